#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>

class QFrame;

// A picture that answers a click, with the hand cursor.
class TvqClickableImage : public QLabel {
 public:
  explicit TvqClickableImage(QWidget* parent);

  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The base of the sample windows: a logo strip on top whose click opens the support page,
// and a main panel below for the window's own controls. 623 x 446 pixels inside, as the
// samples are laid out.
class TvqDemoBaseForm : public QWidget {
 public:
  explicit TvqDemoBaseForm(QWidget* parent = nullptr);

  // The support page's address; empty opens nothing.
  virtual std::string GetSupportUrl() const = 0;
  // Opens the support page with the desktop's default handler for its address.
  void imLogoLeftClick();

  QFrame* pnlLogo;
  TvqClickableImage* imLogoLeft;
  TvqClickableImage* imLogoMiggle;
  TvqClickableImage* imLogoRight;
  QFrame* pnlMain;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
