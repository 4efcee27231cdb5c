#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class TvqPop3Server;

// Texts of the operator programs' log, the same in the window and on the console. A text may
// hold CR LF; each part is one log line.

// "==================" CR LF "Start Server".
std::string LogStartText();
// "Stop Server".
std::string LogStopText();
// "Accept Connection. Host: " + peer address.
std::string LogAcceptText(const std::string& peerIp);
// "Close Connection. Host: " + peer address.
std::string LogCloseText(const std::string& peerIp);
// "Authenticate user: " + the account's user name.
std::string LogAuthenticateText(const std::string& userName);
// "Command: " + command + " " + params, with credentials shown as "***": the argument of
// PASS, every continuation line of an AUTH exchange (rawData empty), the digest of APOP and
// an initial response given on the AUTH line.
std::string LogCommandText(const std::string& command, const std::string& params,
                           const std::string& rawData);
// "Reply: " + response.
std::string LogReplyText(const std::string& response);

// A log line made safe for a terminal: bytes below 0x20 and 0x7F, which a peer could send
// to move the cursor or fake further lines, become "\xNN".
std::string EscapeLogLine(const std::string& line);

// Receives each log line, one at a time; the window appends it to its pane, the console
// program writes it to standard output.
using TvqLogSink = std::function<void(const std::string& line)>;

// The operator programs' log of one server: its start and stop, connections, logins,
// commands and replies, as lines to a sink. Takes the server's OnStart, OnStop,
// OnAcceptConnection, OnCloseConnection, OnAuthenticate, OnReceiveCommand and OnSendResponse
// for its lifetime; create and destroy it while the server is stopped. The events arrive on
// the listener thread and on workers at once: lines are handed to the sink one at a time.
class TvqPop3ServerLog {
 public:
  TvqPop3ServerLog(TvqPop3Server& server, TvqLogSink sink);
  ~TvqPop3ServerLog();
  TvqPop3ServerLog(const TvqPop3ServerLog&) = delete;
  TvqPop3ServerLog& operator=(const TvqPop3ServerLog&) = delete;

  // Adds text as log lines (CR LF separates lines). Any thread.
  void AddLog(const std::string& text);
  // Stops the server; the connections it closes then are not logged. The thread that
  // started the server.
  void StopServer();

 private:
  TvqPop3Server& server_;
  TvqLogSink sink_;
  std::mutex logLock_;
  std::atomic<bool> stopping_{false};
};
