#pragma once

#include <string>
#include <vector>

#include "app/vqPop3AppSettings.h"

class TvqPop3AppCertificate;
class TvqPop3Server;
class TvqServerGuard;

// The configuration key of an option: its name without "--", and without "no-" for a flag
// that switches something off ("--no-guard" is "guard").
std::string Pop3AppKeyOf(const std::string& option);

// The keys whose options differ between two runs' settings (their values compared in order),
// in the order they first appear in running, then in wanted.
std::vector<std::string> ChangedPop3AppKeys(const TvqPop3AppSettings& running,
                                            const TvqPop3AppSettings& wanted);

// Whether a running console server takes a key's new value at a reload: the accounts, the
// demo account and the guard's lists and limits; the certificate files are read again under
// the names the server started with.
bool IsReloadablePop3AppKey(const std::string& key);

// The parts of a running console server that a reload changes; all outlive the reload.
struct TvqPop3AppRunning {
  std::vector<TvqPop3Server*> Servers;  // the main server and the further listeners' servers
  TvqServerGuard* Guard = nullptr;
  TvqPop3AppCertificate* Certificate = nullptr;
};

// What SIGHUP does: reads the options and their configuration file again, then the accounts
// file, then the certificate files, and only when all of them could be used applies them:
// every server's accounts, the certificate for later handshakes, the guard's settings. Raises
// EvqAppSettingsError or EvqCryptError otherwise, everything in use kept. Returns the log
// lines: what was applied, then one for each changed key that needs a restart, compared with
// the settings the server started with.
std::vector<std::string> ReloadPop3App(const std::vector<std::string>& args,
                                       const TvqEnvironment& env, const TvqPop3AppSettings& started,
                                       const TvqPop3AppRunning& running);
