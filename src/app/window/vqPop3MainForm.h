#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/vqPop3AppLog.h"
#include "app/vqPop3AppServer.h"
#include "app/vqPop3AppTls.h"
#include "app/vqPop3AppWindowSettings.h"
#include "app/window/vqDemoBaseForm.h"
#include "app/window/vqQtMessagePump.h"
#include "app/window/vqWindowLog.h"
#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"
#include "server/vqServerGuard.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The operator window of the POP3 server: port, TLS mode and root folder, Start and Stop,
// and the log of every connection, command, reply and login, with the console program's
// lines. The server, its file handler, guard and certificate are those of the console
// program, set up by the same shared code; the window adds its controls and the hand-over
// of log lines to its thread. Lives on the window's thread.
class TMainForm : public TvqDemoBaseForm {
 public:
  // Reads the certificate files of the settings, if any: raises EvqCryptError when they
  // cannot be used. stateFolder as for TvqPop3AppCertificate.
  TMainForm(const TvqPop3WindowSettings& settings, std::vector<TvqAppAccount> accounts,
            const std::string& stateFolder = std::string());
  // Stops the server; the lines it logs then are dropped.
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  std::string GetSupportUrl() const override;

  // Starts the server with the window's fields; an error is shown and nothing started.
  void btnStartClick();
  // Stops the server; the sessions it ends are not logged as closed.
  void btnStopClick();

  TvqPop3Server& Server() { return vqPop3Server1; }
  TvqPop3ServerLog& ServerLog() { return serverLog_; }
  TvqWindowLog& WindowLog() { return windowLog_; }

  // Shows an error to the operator: a message box with the text, unless replaced (a test
  // records the text instead of waiting on a modal box).
  std::function<void(const QString& text)> ShowError;

  QLabel* Label4;
  QLabel* Label6;
  QLabel* Label5;
  QLabel* Label2;
  QLineEdit* edtPort;
  QLabel* Label7;
  QComboBox* cbUseTls;
  QLabel* Label3;
  QLineEdit* edtRootDir;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QLabel* Label1;
  QPlainTextEdit* memLog;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Put off while Start or Stop runs, and carried out when it is over.
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  // Runs Start's or Stop's action with the buttons off and a close put off, then shows its
  // error, if any; nothing while another runs.
  void RunBusy(const std::function<void()>& action);
  void SetBusy(bool busy);

  const TvqPop3WindowSettings settings_;
  const std::vector<TvqAppAccount> accounts_;
  // Before the server: the lines of its last events still arrive here.
  TvqWindowLog windowLog_;
  // Made before the server, so that they outlive its last check and handshake.
  TvqServerGuard guard_{nullptr};
  TvqPop3AppCertificate vqCertificateStore1;
  TvqPop3Server vqPop3Server1{nullptr};
  TvqPop3FileHandler vqPop3FileHandler1{nullptr};
  TvqPop3ServerLog serverLog_;
  std::unique_ptr<TvqPop3NtlmAccounts> ntlmAccounts_;
  TvqQtMessagePump pump_;
  bool busy_ = false;
  bool closePending_ = false;
};
