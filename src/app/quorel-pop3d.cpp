// The console POP3 server: the window's server without the window, its log on standard
// output. SIGINT or SIGTERM stops it; SIGHUP reads its settings again and applies what can
// change while it runs. Under systemd (Type=notify) it reports when it is ready, reloading
// and stopping.

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/vqPop3AppConsoleLog.h"
#include "app/vqPop3AppGuard.h"
#include "app/vqPop3AppLog.h"
#include "app/vqPop3AppProcess.h"
#include "app/vqPop3AppReload.h"
#include "app/vqPop3AppServer.h"
#include "app/vqPop3AppSettings.h"
#include "app/vqPop3AppTls.h"
#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"

namespace {

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "quorel-pop3d: %s\n", message.c_str());
  return code;
}

// Tells the service manager of a reload beginning; the time lets it tell this reload from
// an earlier one. Without a service manager it does nothing.
void NotifyReloading() {
  // The steady clock is the host's monotonic clock, the one systemd reads.
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", static_cast<unsigned long long>(microseconds));
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are blocked before any thread starts, so every thread inherits the
  // mask and only sigwait below receives them; and first of all, so that a SIGHUP sent while
  // the server starts (reading its files) waits for the loop instead of ending the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGHUP reads the settings again.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  TvqPop3AppSettings settings;
  std::vector<TvqAppAccount> accounts;
  try {
    settings = ParsePop3AppArgs(args, ProcessEnvironment);
    if (settings.ShowHelp) {
      std::fputs(Pop3AppUsage().c_str(), stdout);
      return 0;
    }
    if (!settings.AccountsFile.empty()) {
      accounts = LoadAccountsFile(settings.AccountsFile);
    }
  } catch (const EvqAppSettingsError& e) {
    return Fail(std::string(e.what()) + "\nTry 'quorel-pop3d --help'.", 2);
  }

  PreparePop3Process();

  // The writer outlives the server, so that the last lines, "Stop Server" among them, go out.
  TvqConsoleLogWriter output(STDOUT_FILENO);
  // Made before the server, so that it outlives the server's last check.
  TvqServerGuard guard(nullptr);
  // Made before the server, so that it outlives the server's last handshake.
  TvqPop3AppCertificate certificate(settings);
  try {
    certificate.Load();
  } catch (const Exception& e) {
    return Fail(e.what(), 1);
  }
  TvqPop3Server server(nullptr);
  server.AfterConstruction();
  TvqPop3FileHandler handler(nullptr);
  handler.SetServer(&server);
  // Terminal controls a peer sent are shown escaped.
  TvqPop3ServerLog log(server, [&output](const std::string& line, TvqLogPriority priority) {
    output.Write(EscapeLogLine(line), priority);
  });
  std::vector<std::unique_ptr<TvqPop3AppListener>> listeners;
  // A mail root others may change is a settings error, found once the root has been made.
  try {
    PreparePop3Server(server, handler, settings, accounts);
    for (const TvqAppListener& listener : settings.Listeners) {
      listeners.push_back(std::make_unique<TvqPop3AppListener>(
          server, listener, settings, accounts, certificate, guard,
          [&output](const std::string& line, TvqLogPriority priority) {
            output.Write(EscapeLogLine(line), priority);
          }));
    }
  } catch (const EvqAppSettingsError& e) {
    return Fail(std::string(e.what()) + "\nTry 'quorel-pop3d --help'.", 2);
  }
  certificate.Attach(server);
  const TvqPop3NtlmAccounts ntlmAccounts(server);
  PreparePop3Guard(server, guard, settings);
  LogGuardRefusals(guard, log);
  int port = settings.Port;
  try {
    server.Start();
    for (const auto& listener : listeners) {
      port = listener->Server().Port();
      listener->Server().Start();
    }
  } catch (const Exception& e) {
    // The servers that started stop as at any stop, so that the log does not end on a start.
    listeners.clear();
    log.StopServer();
    return Fail("cannot start the server on port " + std::to_string(port) + ": " + e.what(), 1);
  }

  sd_notify(0, "READY=1");

  TvqPop3AppRunning running{{&server}, &guard, &certificate};
  for (const auto& listener : listeners) {
    running.Servers.push_back(&listener->Server());
  }
  int received = 0;
  while (sigwait(&stopSignals, &received) == 0 && received == SIGHUP) {
    NotifyReloading();
    try {
      for (const std::string& line : ReloadPop3App(args, ProcessEnvironment, settings, running)) {
        log.AddLog(line);
      }
    } catch (const Exception& e) {
      log.AddLog("Reload failed, the settings in use are kept: " + e.Message());
    }
    sd_notify(0, "READY=1");
  }
  sd_notify(0, "STOPPING=1");
  // The further listeners stop first: their sessions hold locks of the main server's table.
  listeners.clear();
  log.StopServer();
  return 0;
}
