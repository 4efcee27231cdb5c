/*
 * Carries the settings into the server and its guard, and gives the guard's refusals their lines
 * in the log. PreparePop3Guard settles whether the server uses the guard, then runs the same
 * ApplyPop3GuardSettings that takes later changes. The two text builders serve the handlers that
 * LogGuardRefusals installs.
 */
#include "app/vqPop3AppGuard.h"

#include <limits>

#include "app/vqPop3AppLog.h"
#include "pop3/vqPop3Server.h"

namespace {

TvqStringList ToList(const std::vector<std::string>& lines) {
  TvqStringList list;
  for (const std::string& line : lines) {
    list.Add(line);
  }
  return list;
}

}  // namespace

std::string LogRefuseConnectionText(const std::string& peerIp, TvqGuardRefusal reason) {
  return "Refuse Connection. Host: " + LogHostText(peerIp) + " Reason: " + GuardRefusalText(reason);
}

std::string LogRefuseLoginText(const std::string& userName, const std::string& peerIp,
                               TvqGuardRefusal reason) {
  return "Refuse Login. Host: " + LogHostText(peerIp) + " Reason: " + GuardRefusalText(reason) +
         " User: " + userName;
}

void PreparePop3Guard(TvqPop3Server& server, TvqServerGuard& guard,
                      const TvqPop3AppSettings& settings) {
  // Null takes off a guard that an earlier run attached. The settings go into the guard object
  // either way.
  server.SetGuard(settings.Guard ? &guard : nullptr);
  ApplyPop3GuardSettings(server, guard, settings);
}

void ApplyPop3GuardSettings(TvqPop3Server& server, TvqServerGuard& guard,
                            const TvqPop3AppSettings& settings) {
  server.SetMaxFailedLogins(settings.MaxFailedLogins);
  guard.SetEnableLoginCheck(true);
  guard.SetEnableConnectCheck(settings.MaxConnectionsPerAddress > 0 ||
                              !settings.AllowList.empty() || !settings.DenyList.empty());
  // The lists alone count connections without refusing any.
  guard.ConnectionLimit().SetMax(settings.MaxConnectionsPerAddress > 0
                                     ? settings.MaxConnectionsPerAddress
                                     : std::numeric_limits<int32_t>::max());
  // A ConnectionPeriod of 60 is passed on as 60000.
  guard.ConnectionLimit().SetPeriod(settings.ConnectionPeriod * 1000);
  // Handed over even when empty, so that a list cleared in the settings reaches the guard too.
  guard.SetWhiteIPList(ToList(settings.AllowList));
  guard.SetBlackIPList(ToList(settings.DenyList));
  guard.SetAllowWhiteListOnly(settings.AllowListOnly);
  guard.SetLockedUsers(ToList(settings.LockedUsers));
}

void LogGuardRefusals(TvqServerGuard& guard, TvqPop3ServerLog& log) {
  // The handler holds a reference to log, which must outlive the guard's calls to it. AddLog's
  // default priority, lpKeep, applies to refusals.
  guard.OnConnectionRefused = [&log](TvqObject*, const std::string& ip, int32_t,
                                     TvqGuardRefusal reason) {
    log.AddLog(LogRefuseConnectionText(ip, reason));
  };
  guard.OnLoginRefused = [&log](TvqObject*, const std::string& userName, const std::string& ip,
                                int32_t, TvqGuardRefusal reason,
                                int32_t) { log.AddLog(LogRefuseLoginText(userName, ip, reason)); };
}
