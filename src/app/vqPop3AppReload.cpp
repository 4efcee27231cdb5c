/*
 * Applies changed settings to running servers without stopping them. ReloadPop3App first does
 * everything that can be refused, then updates each server, and finally compares the new options
 * with those of the start to report what has to wait. The comparison works on the recorded option
 * lists, grouped by key, and not on the parsed fields, so an option counts as changed when it is
 * given differently.
 */
#include "app/vqPop3AppReload.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "app/vqPop3AppGuard.h"
#include "app/vqPop3AppServer.h"
#include "app/vqPop3AppTls.h"
#include "pop3/vqPop3Server.h"

namespace {

// The keys a reload applies; every other key, also one added later, waits for a restart.
constexpr std::array<const char*, 9> kReloadableKeys = {"accounts",
                                                        "demo-account",
                                                        "allow",
                                                        "deny",
                                                        "allow-only",
                                                        "lock-user",
                                                        "max-connections-per-address",
                                                        "connection-period",
                                                        "max-failed-logins"};

using TvqKeyValues = std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>;

// Each key's values in order, the keys in order of first appearance.
void AddKeyValues(TvqKeyValues& keys, const TvqPop3AppSettings& settings) {
  for (const TvqAppOption& option : settings.Options) {
    const std::string key = Pop3AppKeyOf(option.Name);
    auto found = std::find_if(keys.begin(), keys.end(),
                              [&key](const auto& entry) { return entry.first == key; });
    if (found == keys.end()) {
      keys.push_back({key, {}});
      found = keys.end() - 1;
    }
    // Two options "--allow A" and "--allow B" give the key "allow" the values A and B. A flag adds
    // an empty optional, so its mere presence can be compared too.
    found->second.push_back(option.Value);
  }
}

}  // namespace

std::string Pop3AppKeyOf(const std::string& option) {
  // "--no-demo-account" becomes "demo-account", the spelling used in a configuration file and in
  // kReloadableKeys.
  std::string key = option.starts_with("--") ? option.substr(2) : option;
  return key.starts_with("no-") ? key.substr(3) : key;
}

std::vector<std::string> ChangedPop3AppKeys(const TvqPop3AppSettings& running,
                                            const TvqPop3AppSettings& wanted) {
  TvqKeyValues before;
  AddKeyValues(before, running);
  TvqKeyValues after;
  AddKeyValues(after, wanted);
  std::vector<std::string> changed;
  // A missing key yields an empty list, which differs from the one empty optional of a flag that
  // was given.
  auto valuesOf = [](const TvqKeyValues& keys, const std::string& key) {
    const auto found = std::find_if(keys.begin(), keys.end(),
                                    [&key](const auto& entry) { return entry.first == key; });
    return found == keys.end() ? std::vector<std::optional<std::string>>() : found->second;
  };
  for (const TvqKeyValues* side : {&before, &after}) {
    for (const auto& [key, values] : *side) {
      // The same values in another order count as a change. A key present on both sides is visited
      // twice, and the search in changed keeps it from being listed twice.
      if (valuesOf(before, key) != valuesOf(after, key) &&
          std::find(changed.begin(), changed.end(), key) == changed.end()) {
        changed.push_back(key);
      }
    }
  }
  return changed;
}

bool IsReloadablePop3AppKey(const std::string& key) {
  return std::find(kReloadableKeys.begin(), kReloadableKeys.end(), key) != kReloadableKeys.end();
}

std::vector<std::string> ReloadPop3App(const std::vector<std::string>& args,
                                       const TvqEnvironment& env, const TvqPop3AppSettings& started,
                                       const TvqPop3AppRunning& running) {
  const TvqPop3AppSettings wanted = ParsePop3AppArgs(args, env);
  std::vector<TvqAppAccount> accounts;
  if (!wanted.AccountsFile.empty()) {
    // The true refuses an empty file: one caught while it is being rewritten would otherwise take
    // away every account it held.
    accounts = LoadAccountsFile(wanted.AccountsFile, true);
  }
  // The last step that may fail; it replaces the certificate only when the files are good.
  if (running.Certificate->HasFiles()) {
    running.Certificate->Load();
  }

  // Servers are updated one after the other, so for a moment the first may use the new accounts
  // while the next still has the old.
  for (TvqPop3Server* server : running.Servers) {
    SetPop3Accounts(*server, wanted, accounts);
    ApplyPop3GuardSettings(*server, *running.Guard, wanted);
  }
  const size_t accountCount = accounts.size() + (wanted.DemoAccount ? 1 : 0);
  std::string applied = "Reload: applied accounts (" + std::to_string(accountCount) + ")";
  if (running.Certificate->HasFiles()) {
    applied += ", certificate " + started.CertFile;
  }
  applied += ", guard settings";
  std::vector<std::string> lines = {applied};
  // The baseline is the start and not the previous reload, so a change that waits is named again
  // at each reload.
  for (const std::string& key : ChangedPop3AppKeys(started, wanted)) {
    if (!IsReloadablePop3AppKey(key)) {
      lines.push_back("Reload: " + key + " changed; the value in use is kept until a restart");
    }
  }
  return lines;
}
