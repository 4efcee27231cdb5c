#pragma once

#include <string>

#include "app/vqPop3AppSettings.h"
#include "server/vqServerGuard.h"

class TvqPop3Server;
class TvqPop3ServerLog;

// "Refuse Connection. Host: " + address + " Reason: " + reason.
std::string LogRefuseConnectionText(const std::string& peerIp, TvqGuardRefusal reason);
// "Refuse Login. Host: " + address + " Reason: " + reason + " User: " + user name. The user
// name, which the peer chose, comes last, so that it cannot pass for the host of the line.
std::string LogRefuseLoginText(const std::string& userName, const std::string& peerIp,
                               TvqGuardRefusal reason);

// Readies a stopped server's guard for a run: attached unless the settings leave it out, the
// login check with its growing delays always on; the connect check on only when an address
// list or a per-address limit asks for it, since many users may share one address; the
// lists, the limit and the locked users of the settings. The server closes a connection
// after the settings' count of refused logins in a row, guard or not.
void PreparePop3Guard(TvqPop3Server& server, TvqServerGuard& guard,
                      const TvqPop3AppSettings& settings);

// The part of PreparePop3Guard that a running server takes: the guard's lists, limit and
// locked users and the server's count of refused logins, each counting from the next check;
// the guard stays attached or not. Any thread.
void ApplyPop3GuardSettings(TvqPop3Server& server, TvqServerGuard& guard,
                            const TvqPop3AppSettings& settings);

// Logs each connection and login the guard refuses, one line each. Takes the guard's
// OnConnectionRefused and OnLoginRefused; set up while the server is stopped.
void LogGuardRefusals(TvqServerGuard& guard, TvqPop3ServerLog& log);
