#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

class TvqPop3Server;

// Texts of the operator programs' log, the same in the window and on the console. A text may
// hold CR LF; each part is one log line.

// "==================" CR LF "Start Server".
std::string LogStartText();
// "Stop Server".
std::string LogStopText();
// A peer address as the log shows it: an IPv4 client of a dual-stack (IPv6 wildcard)
// listener, whose address the socket gives as IPv4 mapped into IPv6, in its IPv4 form, as
// the operator names it in --deny and --allow and finds it in other logs; any other text as
// it is. Every "Host: " below shows this form.
std::string LogHostText(const std::string& peerIp);
// "Accept Connection. Host: " + peer address.
std::string LogAcceptText(const std::string& peerIp);
// "Close Connection. Host: " + peer address.
std::string LogCloseText(const std::string& peerIp);
// "Authenticate user: " + the account's user name.
std::string LogAuthenticateText(const std::string& userName);
// "Error. Host: " + peer address + ": " + message (no host for an error of no connection).
std::string LogErrorText(const std::string& peerIp, const std::string& message);
// "Command: " + command + " " + params, with credentials shown as "***": everything after
// the command word of PASS, every continuation line of an AUTH exchange (rawData empty), the
// digest of APOP and an initial response given on the AUTH line, whatever blanks or
// controls separate the words (a command word that is not followed by a space arrives
// whole, as "PASS\tSECRET").
std::string LogCommandText(const std::string& command, const std::string& params,
                           const std::string& rawData);
// "Reply: " + response.
std::string LogReplyText(const std::string& response);

// A log line made safe for a terminal: what a peer could send to move the cursor, fake
// further lines or turn the text around becomes "\xNN" for each of its bytes: bytes below
// 0x20 and 0x7F, C1 controls (0x80-0x9F alone, or U+0080-U+009F in UTF-8) and the
// bidirectional embeddings, overrides and isolates U+202A-U+202E and U+2066-U+2069 in UTF-8.
std::string EscapeLogLine(const std::string& line);

// The length of the well-formed UTF-8 sequence of two or more bytes at text[i], else 0.
size_t Utf8SequenceAt(const std::string& text, size_t i);

// Whether a line may be dropped when the output cannot keep up. Starts, stops, accepts,
// closes, errors and everything of a login (its commands, the authentication, its replies)
// are kept, so that a flood cannot hide who got in; the other commands and replies may go.
enum class TvqLogPriority { lpKeep, lpMayDrop };

// Receives each log line, one at a time; the window appends it to its pane, the console
// program writes it to standard output.
using TvqLogSink = std::function<void(const std::string& line, TvqLogPriority priority)>;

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
  void AddLog(const std::string& text, TvqLogPriority priority = TvqLogPriority::lpKeep)
      VQ_EXCLUDES(logLock_);
  // Stops the server; the connections it closes then are not logged. The thread that
  // started the server.
  void StopServer();

 private:
  TvqPop3Server& server_;
  // Held while the sink takes a text's lines, so that two texts never interleave.
  TvqMutex logLock_;
  TvqLogSink sink_ VQ_GUARDED_BY(logLock_);
  std::atomic<bool> stopping_{false};
};
