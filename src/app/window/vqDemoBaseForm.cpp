/*
 * Shows a logo strip along the top of the window and gives the rest to a main panel, where derived
 * forms put their controls. The constructor paints the three pictures once; a resize only moves
 * them, the outer two keeping their widths while the middle one fills the gap. A left click on one
 * of them runs the same handler, which asks the derived form for an address and opens it.
 */
#include "app/window/vqDemoBaseForm.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QUrl>

namespace {

constexpr int kClientWidth = 623;
constexpr int kClientHeight = 446;
constexpr int kLogoHeight = 78;
// The outer pictures take 406 + 209 = 615 pixels, which leaves 8 for the middle one at the initial
// width of 623.
constexpr int kLogoLeftWidth = 406;
constexpr int kLogoRightWidth = 209;
const QColor kLogoDark(0x10, 0x2a, 0x5c);
const QColor kLogoLight(0x2f, 0x6f, 0xb3);

// The strip's pictures, drawn here rather than kept as files: the left one carries the name,
// the middle one is stretched between the others, the right one names what the kit is.
void FillAcross(QPainter& painter, const QRect& area, const QColor& from, const QColor& to) {
  // Both ends have y = 0, so the colour changes only from left to right. The stops 0 and 1 fall on
  // the edges of area.
  QLinearGradient fill(area.left(), 0, area.right(), 0);
  fill.setColorAt(0, from);
  fill.setColorAt(1, to);
  painter.fillRect(area, fill);
}

// The fill ends in kLogoLight, the colour of the middle picture and the one LogoRight starts from,
// so the three join without a visible edge.
QPixmap LogoLeft() {
  QPixmap picture(kLogoLeftWidth, kLogoHeight);
  QPainter painter(&picture);
  FillAcross(painter, picture.rect(), kLogoDark, kLogoLight);
  painter.setRenderHint(QPainter::Antialiasing);
  // The mark: a ring with a spark, the "Q" of the name.
  painter.setPen(QPen(QColor(0xf2, 0xb1, 0x34), 6));
  painter.drawEllipse(QRect(18, 15, 48, 48));
  painter.drawLine(52, 50, 68, 66);
  painter.setPen(Qt::white);
  QFont name("Sans Serif", 26, QFont::Bold);
  // Replaces the point size given above: a size in pixels keeps the text within the fixed strip
  // height whatever the screen's resolution.
  name.setPixelSize(34);
  painter.setFont(name);
  painter.drawText(QRect(82, 6, kLogoLeftWidth - 90, 44), Qt::AlignLeft | Qt::AlignVCenter,
                   "Quorelkit");
  QFont tagline("Sans Serif");
  tagline.setPixelSize(13);
  painter.setFont(tagline);
  painter.drawText(QRect(84, 48, kLogoLeftWidth - 90, 22), Qt::AlignLeft | Qt::AlignVCenter,
                   "POP3 Server SSL / TLS");
  return picture;
}

QPixmap LogoMiddle() {
  // One pixel of width is enough for a single colour, as the label stretches it.
  QPixmap picture(1, kLogoHeight);
  picture.fill(kLogoLight);
  return picture;
}

QPixmap LogoRight() {
  QPixmap picture(kLogoRightWidth, kLogoHeight);
  QPainter painter(&picture);
  FillAcross(painter, picture.rect(), kLogoLight, kLogoDark);
  painter.setPen(QColor(0xdd, 0xe8, 0xf6));
  QFont text("Sans Serif");
  text.setPixelSize(12);
  painter.setFont(text);
  painter.drawText(QRect(8, 8, kLogoRightWidth - 16, kLogoHeight - 16),
                   Qt::AlignRight | Qt::AlignVCenter, "Internet server\ncomponents\nSupport");
  return picture;
}

}  // namespace

TvqClickableImage::TvqClickableImage(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
}

void TvqClickableImage::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Letting go of the button outside the picture cancels the click. OnClick is tested because
  // calling an empty std::function throws.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      OnClick) {
    OnClick();
  }
}

// Each widget gets a parent here, so Qt deletes it with the form. pnlLogo must stay declared ahead
// of the pictures, which take it as their parent.
TvqDemoBaseForm::TvqDemoBaseForm(QWidget* parent)
    : QWidget(parent),
      pnlLogo(new QFrame(this)),
      imLogoLeft(new TvqClickableImage(pnlLogo)),
      imLogoMiggle(new TvqClickableImage(pnlLogo)),
      imLogoRight(new TvqClickableImage(pnlLogo)),
      pnlMain(new QFrame(this)) {
  pnlLogo->setObjectName("pnlLogo");
  imLogoLeft->setObjectName("imLogoLeft");
  imLogoMiggle->setObjectName("imLogoMiggle");
  imLogoRight->setObjectName("imLogoRight");
  pnlMain->setObjectName("pnlMain");
  pnlLogo->setFrameShape(QFrame::NoFrame);
  pnlMain->setFrameShape(QFrame::NoFrame);
  imLogoLeft->setPixmap(LogoLeft());
  imLogoMiggle->setPixmap(LogoMiddle());
  imLogoMiggle->setScaledContents(true);
  imLogoRight->setPixmap(LogoRight());
  for (TvqClickableImage* image : {imLogoLeft, imLogoMiggle, imLogoRight}) {
    image->OnClick = [this] { imLogoLeftClick(); };
  }
  QFont font("Tahoma", 8);
  setFont(font);
  // Qt holds back the resize event of a hidden widget until it is shown, so a derived resizeEvent
  // runs when its own controls exist.
  resize(kClientWidth, kClientHeight);
}

// Asks for the address at each click, never during construction, when the pure virtual
// GetSupportUrl could not be called.
void TvqDemoBaseForm::imLogoLeftClick() {
  const std::string address = GetSupportUrl();
  if (!address.empty()) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
  }
}

void TvqDemoBaseForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  pnlLogo->setGeometry(0, 0, w, kLogoHeight);
  imLogoLeft->setGeometry(0, 0, kLogoLeftWidth, kLogoHeight);
  imLogoRight->setGeometry(w - kLogoRightWidth, 0, kLogoRightWidth, kLogoHeight);
  // Below 615 pixels the difference turns negative and is held at 0; the right picture then
  // overlaps the left one.
  imLogoMiggle->setGeometry(kLogoLeftWidth, 0, std::max(0, w - kLogoLeftWidth - kLogoRightWidth),
                            kLogoHeight);
  pnlMain->setGeometry(0, kLogoHeight, w, height() - kLogoHeight);
}
