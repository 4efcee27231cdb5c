/*
 * Ties the operator's controls to the POP3 server. The constructor does the lasting work once: it
 * builds the controls, loads the certificate and connects file handler, certificate and log; each
 * Start of a stopped server then applies the current fields. Log lines go through windowLog_,
 * whose view is memLog. Both buttons act through RunBusy, because window events are still handled
 * while the server starts, and a second click or a close could otherwise cut in.
 */
#include "app/window/vqPop3MainForm.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "app/vqPop3AppGuard.h"
#include "app/vqPop3AppLogQueue.h"
#include "platform/vqMessagePump.h"
#include "util/vqUtils.h"

namespace {

// At the initial size the main panel is 446 - 78 = 368 pixels high, so the log starts at 368 - 154
// = 214, just under its label at 193.
constexpr int kLogHeight = 154;

QString FromLocal(const std::string& text) {
  const std::string utf8 = LogLineToUtf8(text);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->move(x, y);
  label->adjustSize();
  return label;
}

// "~/" at the start of the root folder is the home folder, as a shell reads it.
std::string ExpandHome(const std::string& path) {
  // Only "~" alone or "~/..." is expanded; "~name/mail" comes back unchanged.
  if (path != "~" && path.rfind("~/", 0) != 0) {
    return path;
  }
  // Drops just the tilde and keeps the slash: with the home folder /home/op, "~/mail" becomes
  // "/home/op/mail".
  return QDir::homePath().toStdString() + path.substr(1);
}

}  // namespace

TMainForm::TMainForm(const TvqPop3WindowSettings& settings, std::vector<TvqAppAccount> accounts,
                     const std::string& stateFolder)
    : settings_(settings),
      accounts_(std::move(accounts)),
      windowLog_(settings.MaxLogLines),
      vqCertificateStore1(settings.Server, stateFolder),
      serverLog_(vqPop3Server1, [this](const std::string& line, TvqLogPriority) {
        // The console's lines, escaped as it writes them.
        windowLog_.Push(EscapeLogLine(line));
      }) {
  setWindowTitle("Quorel POP3 Server SSL / TLS - Sample");
  ShowError = [this](const QString& text) { QMessageBox::critical(this, windowTitle(), text); };
  CreateControls();
  // Has to follow CreateControls, which makes memLog.
  windowLog_.SetView(memLog);

  vqCertificateStore1.SetContactEmail(settings_.CertificateEmail);
  // May raise EvqCryptError and so end the construction. The destructor does not run then, which
  // is why the pump is registered as the very last step: no pointer to a destroyed pump_ stays
  // behind.
  vqCertificateStore1.Load();
  vqPop3Server1.AfterConstruction();
  vqPop3FileHandler1.SetServer(&vqPop3Server1);
  vqCertificateStore1.Attach(vqPop3Server1);
  // It reads the server's account list, which each Start fills, while the server runs.
  ntlmAccounts_ = std::make_unique<TvqPop3NtlmAccounts>(vqPop3Server1);
  LogGuardRefusals(guard_, serverLog_);
  // Start waits for the listener with this pump, so that the window keeps painting.
  SetThreadMessagePump(&pump_);
}

TMainForm::~TMainForm() {
  // Closed first, so that lines logged during the stop below are dropped instead of reaching a
  // window that is going away.
  windowLog_.Close();
  // Stops the server while all members still exist, since its events use the log, guard and
  // certificate.
  serverLog_.StopServer();
  // Comes after the stop, which can still use the pump, and before pump_ is destroyed.
  SetThreadMessagePump(nullptr);
}

// Positions are relative to pnlMain, so they do not count the logo strip. The panel owns the
// widgets. memLog gets no geometry here, as resizeEvent sets it.
void TMainForm::CreateControls() {
  QWidget* main = pnlMain;
  Label4 = MakeLabel(main, "Label4",
                     "This is a sample POP3 SSL / TLS server. You can use any SSL-enabled POP3 "
                     "client (such as TvqPop3 or MS Outlook client to connect to this server.",
                     24, 8);
  Label4->setWordWrap(true);
  // Overrides the size MakeLabel computed: the wrapped text needs a fixed width to break at.
  Label4->setGeometry(24, 8, 585, 33);
  Label6 = MakeLabel(main, "Label6",
                     "This server uses self-signed server certificate to establish the SSL "
                     "connection. In real application you will need to request a certificate "
                     "from trusted issuer or use your own self-signed certificate.",
                     24, 40);
  Label6->setWordWrap(true);
  Label6->setGeometry(24, 40, 579, 26);
  for (QLabel* label : {Label4, Label6}) {
    label->setStyleSheet("color: navy;");
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  // Names the demo user; the password is the one configured, never shown.
  Label5 = MakeLabel(main, "Label5",
                     "Log in as " + FromLocal(settings_.Server.DemoUserName) +
                         " with the password configured for the demo account.",
                     24, 80);
  QFont bold = Label5->font();
  bold.setBold(true);
  Label5->setFont(bold);
  Label5->adjustSize();

  Label2 = MakeLabel(main, "Label2", "Port", 8, 115);
  edtPort = new QLineEdit(QString::number(settings_.Server.Port), main);
  edtPort->setObjectName("edtPort");
  edtPort->setGeometry(56, 112, 57, 21);
  Label7 = MakeLabel(main, "Label7", "SSL / TLS Mode", 152, 115);
  cbUseTls = new QComboBox(main);
  cbUseTls->setObjectName("cbUseTls");
  // The position of an entry is the TLS mode number itself: the index is set from TlsMode here and
  // read back into it at Start, so "Implicit" must stay at 1, the window's default.
  cbUseTls->addItems({"None", "Implicit", "Allow Explicit", "Require Explicit"});
  cbUseTls->setCurrentIndex(settings_.Server.TlsMode);
  cbUseTls->setGeometry(240, 112, 161, 21);
  Label3 = MakeLabel(main, "Label3", "Root Dir", 8, 143);
  edtRootDir = new QLineEdit(FromLocal(settings_.Server.RootDir), main);
  edtRootDir->setObjectName("edtRootDir");
  edtRootDir->setGeometry(56, 140, 553, 21);
  btnStart = new QPushButton("Start", main);
  btnStart->setObjectName("btnStart");
  btnStart->setGeometry(56, 168, 75, 25);
  QObject::connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  btnStop = new QPushButton("Stop", main);
  btnStop->setObjectName("btnStop");
  btnStop->setGeometry(144, 168, 75, 25);
  QObject::connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  Label1 = MakeLabel(main, "Label1", "Log", 8, 193);
  memLog = new QPlainTextEdit(main);
  memLog->setObjectName("memLog");
  memLog->setReadOnly(true);
  memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Without this the document would keep an undo history of the lines added and removed.
  memLog->setUndoRedoEnabled(false);
}

std::string TMainForm::GetSupportUrl() const {
  return settings_.SupportUrl;
}

void TMainForm::btnStartClick() {
  RunBusy([this] {
    // A running server keeps its settings: its Start only says that it is started.
    if (!vqPop3Server1.Active()) {
      // A fresh copy for each run: the fields replace port, TLS mode and root folder, and the rest
      // stays as configured.
      TvqPop3AppSettings run = settings_.Server;
      // The fields are read and checked before the server is prepared, so a bad port or an empty
      // root folder leaves it as it was.
      run.Port = ParseAppPort(edtPort->text().trimmed().toStdString());
      run.TlsMode = cbUseTls->currentIndex();
      const std::string root = edtRootDir->text().trimmed().toStdString();
      if (root.empty()) {
        throw EvqAppSettingsError("no root folder: enter the folder that holds the maildrops");
      }
      // The tilde is expanded first, then the ending is completed, so "~/mail" and "~/mail/" are
      // both accepted.
      run.RootDir = EnsureTrailingBackslash(ExpandHome(root));
      PreparePop3Server(vqPop3Server1, vqPop3FileHandler1, run, accounts_);
      PreparePop3Guard(vqPop3Server1, guard_, run);
    }
    vqPop3Server1.Start();
  });
}

void TMainForm::btnStopClick() {
  RunBusy([this] { serverLog_.StopServer(); });
}

void TMainForm::RunBusy(const std::function<void()>& action) {
  // Disabled buttons stop clicks, but the public click methods can also be called directly while
  // an action is running.
  if (busy_) {
    return;
  }
  SetBusy(true);
  // Holds the text beyond the catch block, so that it can be shown after the window is usable
  // again.
  QString error;
  try {
    action();
  } catch (const Exception& e) {
    error = FromLocal(e.Message());
  }
  SetBusy(false);
  // Once the buttons are back: the message box runs an event loop of its own.
  if (!error.isEmpty()) {
    ShowError(error);
  }
}

void TMainForm::SetBusy(bool busy) {
  busy_ = busy;
  btnStart->setEnabled(!busy);
  btnStop->setEnabled(!busy);
  if (!busy && closePending_) {
    // Cleared before the close is scheduled, so one request leads to one close. With this form as
    // its context, the timer does nothing once the form is gone.
    closePending_ = false;
    // After the click that started or stopped has returned.
    QTimer::singleShot(0, this, [this] { close(); });
  }
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  // The base goes first: it sizes pnlMain, whose height and width place the log below.
  TvqDemoBaseForm::resizeEvent(event);
  // The log fills the width at the bottom, as the window is laid out.
  memLog->setGeometry(0, pnlMain->height() - kLogHeight, pnlMain->width(), kLogHeight);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (busy_) {
    // Only a flag is kept, so several attempts to close during one action lead to a single close
    // afterwards.
    closePending_ = true;
    event->ignore();
    return;
  }
  TvqDemoBaseForm::closeEvent(event);
}
