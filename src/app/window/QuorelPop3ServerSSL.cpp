// The operator window of the POP3 server: the console program's server with its settings
// and log, started and stopped from a window.

#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <cstdio>
#include <string>
#include <vector>

#include "app/vqPop3AppProcess.h"
#include "app/vqPop3AppWindowSettings.h"
#include "app/window/vqPop3MainForm.h"
#include "app/window/vqQuitSignals.h"

namespace {

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "QuorelPop3ServerSSL: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Qt has taken its own options (-platform, -display ...) out of the arguments.
  std::vector<std::string> args;
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    args.push_back(arguments[i].toLocal8Bit().toStdString());
  }
  TvqPop3WindowSettings settings;
  std::vector<TvqAppAccount> accounts;
  try {
    settings = ParsePop3WindowArgs(args, ProcessEnvironment);
    if (settings.Server.ShowHelp) {
      std::fputs(Pop3WindowUsage().c_str(), stdout);
      return 0;
    }
    if (!settings.Server.AccountsFile.empty()) {
      accounts = LoadAccountsFile(settings.Server.AccountsFile);
    }
  } catch (const EvqAppSettingsError& e) {
    return Fail(std::string(e.what()) + "\nTry 'QuorelPop3ServerSSL --help'.", 2);
  }
  PreparePop3Process();
  try {
    // SIGINT and SIGTERM close the window as its operator would, and the window's end stops
    // the server. Made before the window, so that a further signal while the server stops
    // with it is absorbed rather than ending the process under its sessions.
    TvqQuitSignals quitSignals([] { QApplication::closeAllWindows(); });
    TMainForm form(settings, std::move(accounts));
    form.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, form.size(),
                                         form.screen()->availableGeometry()));
    form.show();
    return QApplication::exec();
  } catch (const Exception& e) {
    return Fail(e.what(), 1);
  }
}
