/*
 * Turns the server's events into log lines with the credentials masked. The constructor hangs a
 * handler on each event it logs; the handler builds its text with one of the Log...Text functions
 * and passes it to AddLog, which splits it at CR LF and calls the sink under a lock. EscapeLogLine
 * is not part of that path, so a sink that writes to a terminal has to call it itself.
 */
#include "app/vqPop3AppLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "platform/vqStringList.h"
#include "pop3/vqPop3Server.h"

namespace {
const std::string kMasked = "***";
// USER, PASS, APOP and AUTH all have four letters, so masking can cut at a fixed offset even when
// no space follows the word.
constexpr size_t kCommandWordLength = 4;

// What separates the words of a command line for masking: any blank or control, as a
// client may use a tab where a space belongs.
bool IsSeparator(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and pass for a blank without this
  // cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

bool StartsWithWord(const std::string& text, const char* word) {
  return text.size() >= kCommandWordLength && SameText(text.substr(0, kCommandWordLength), word);
}

// The command word, the first word after it, and the rest masked when there is a rest.
std::string MaskAfterSecondWord(const std::string& line) {
  // In "APOP bob c4c9" start stops at 5, end at 8 and rest at 9, which gives "APOP bob ***". "AUTH
  // PLAIN" has nothing after its second word and comes back unchanged.
  size_t start = kCommandWordLength;
  while (start < line.size() && IsSeparator(line[start])) {
    ++start;
  }
  size_t end = start;
  while (end < line.size() && !IsSeparator(line[end])) {
    ++end;
  }
  size_t rest = end;
  while (rest < line.size() && IsSeparator(line[rest])) {
    ++rest;
  }
  if (rest == line.size()) {
    return line;
  }
  return line.substr(0, kCommandWordLength) + " " + line.substr(start, end - start) + " " + kMasked;
}

// Decides the priority of a line only; masking looks at the start of the whole line instead.
bool IsLoginCommand(const std::string& command) {
  return command == "USER" || command == "PASS" || command == "APOP" || command == "AUTH";
}

void AppendEscaped(std::string& escaped, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Room for the backslash, the "x", two hex digits and the closing null: 0x1B becomes "\x1B".
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(bytes[i]));
    escaped += code;
  }
}

// The length of the UTF-8 sequence at text[i] when it encodes a character a terminal would
// act on (a C1 control or a bidirectional control), else 0.
size_t ControlSequenceAt(const std::string& text, size_t i) {
  // Reads past the end give 0, which no pattern below accepts, so a sequence cut short at the end
  // of the text does not match.
  const auto byte = [&](size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  // U+0085, for example, is C2 85.
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    return 2;
  }
  // U+202E is E2 80 AE and U+2066 is E2 81 A6, hence the two ranges of the third byte.
  if (byte(0) == 0xE2 && ((byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) ||
                          (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9))) {
    return 3;
  }
  return 0;
}

}  // namespace

// i must not be beyond the end of text. A continuation byte or ASCII at i gives 0, as does a
// sequence the text ends inside; C3 A9 gives 2.
size_t Utf8SequenceAt(const std::string& text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                                                       : 0;
  if (length == 0 || i + length > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (next < 0x80 || next > 0xBF) {
      return 0;
    }
  }
  return length;
}

std::string LogStartText() {
  return "==================\r\nStart Server";
}

std::string LogStopText() {
  return "Stop Server";
}

std::string LogHostText(const std::string& peerIp) {
  in6_addr address6{};
  // Text that is not an IPv6 address, plain IPv4 and the empty string included, fails to parse and
  // is returned as it came.
  if (::inet_pton(AF_INET6, peerIp.c_str(), &address6) != 1 || !IN6_IS_ADDR_V4MAPPED(&address6)) {
    return peerIp;
  }
  in_addr address4{};
  // The last four of the sixteen bytes are the IPv4 address, already in the network order
  // inet_ntop expects.
  std::memcpy(&address4, &address6.s6_addr[12], sizeof address4);
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &address4, text, sizeof text) ? std::string(text) : peerIp;
}

std::string LogAcceptText(const std::string& peerIp) {
  return "Accept Connection. Host: " + LogHostText(peerIp);
}

std::string LogCloseText(const std::string& peerIp) {
  return "Close Connection. Host: " + LogHostText(peerIp);
}

std::string LogAuthenticateText(const std::string& userName) {
  return "Authenticate user: " + userName;
}

std::string LogErrorText(const std::string& peerIp, const std::string& message) {
  return peerIp.empty() ? "Error: " + message
                        : "Error. Host: " + LogHostText(peerIp) + ": " + message;
}

std::string LogCommandText(const std::string& command, const std::string& params,
                           const std::string& rawData) {
  // The line as the client sent it, but for the letter case of its first word.
  const std::string line = command + " " + params;
  // Must come before the AUTH case below: a continuation line has its secret as the second word,
  // which MaskAfterSecondWord would show. PASS is looked for in line because command itself may
  // hold a tab and the password.
  if (StartsWithWord(line, "PASS") || (command == "AUTH" && rawData.empty())) {
    return "Command: " + line.substr(0, kCommandWordLength) + " " + kMasked;
  }
  // The second word stays readable: the user name of APOP, the mechanism of AUTH.
  if (StartsWithWord(line, "APOP") || StartsWithWord(line, "AUTH")) {
    return "Command: " + MaskAfterSecondWord(line);
  }
  return "Command: " + line;
}

std::string LogReplyText(const std::string& response) {
  return "Reply: " + response;
}

std::string EscapeLogLine(const std::string& line) {
  std::string escaped;
  escaped.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        AppendEscaped(escaped, &line[i], 1);
      } else {
        escaped += line[i];
      }
      ++i;
    } else if (const size_t control = ControlSequenceAt(line, i)) {
      // Tested before Utf8SequenceAt, which would accept these sequences as ordinary characters
      // and let them through.
      AppendEscaped(escaped, &line[i], control);
      i += control;
    } else if (const size_t character = Utf8SequenceAt(line, i)) {
      // Copied whole, since a continuation byte such as the 80 in C3 80 would be escaped if it
      // were looked at alone.
      escaped.append(line, i, character);
      i += character;
    } else {
      // A byte of no UTF-8 character: an 8-bit C1 control is escaped, other single-byte
      // text (such as Windows-1252) passes.
      if (byte <= 0x9F) {
        AppendEscaped(escaped, &line[i], 1);
      } else {
        escaped += line[i];
      }
      ++i;
    }
  }
  return escaped;
}

// The handlers capture this and replace whatever the events held before. They leave the bool
// arguments and the account alone, so logging does not change what the server decides.
TvqPop3ServerLog::TvqPop3ServerLog(TvqPop3Server& server, TvqLogSink sink)
    : server_(server), sink_(std::move(sink)) {
  server_.OnStart = [this](TvqObject*) { AddLog(LogStartText()); };
  server_.OnStop = [this](TvqObject*) { AddLog(LogStopText()); };
  server_.OnAcceptConnection = [this](TvqObject*, TvqUserConnection* connection, bool&) {
    AddLog(LogAcceptText(connection->PeerIP()));
  };
  server_.OnServerError = [this](TvqObject*, TvqUserConnection* connection, const Exception& e) {
    AddLog(LogErrorText(connection ? connection->PeerIP() : std::string(), e.Message()));
  };
  server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection* connection) {
    if (!stopping_.load()) {
      AddLog(LogCloseText(connection->PeerIP()));
    }
  };
  server_.OnAuthenticate = [this](TvqObject*, TvqPop3CommandConnection*,
                                  TvqMailUserAccountItem*& account, const std::string&, bool&,
                                  bool&) {
    if (account) {
      AddLog(LogAuthenticateText(account->UserName()));
    }
  };
  server_.OnReceiveCommand = [this](TvqObject*, TvqCommandConnection*,
                                    TvqTcpCommandParams* params) {
    AddLog(LogCommandText(params->Command(), params->Params(), params->RawData()),
           IsLoginCommand(params->Command()) ? TvqLogPriority::lpKeep : TvqLogPriority::lpMayDrop);
  };
  server_.OnSendResponse = [this](TvqObject*, TvqCommandConnection*, const std::string& command,
                                  const std::string& response) {
    // A reply takes its priority from the command it answers, so the outcome of a login is kept
    // along with the attempt.
    AddLog(LogReplyText(response),
           IsLoginCommand(command) ? TvqLogPriority::lpKeep : TvqLogPriority::lpMayDrop);
  };
}

TvqPop3ServerLog::~TvqPop3ServerLog() {
  // Each handler points to this object, so none may stay behind in the server, which outlives it.
  server_.OnStart = nullptr;
  server_.OnStop = nullptr;
  server_.OnAcceptConnection = nullptr;
  server_.OnCloseConnection = nullptr;
  server_.OnServerError = nullptr;
  server_.OnAuthenticate = nullptr;
  server_.OnReceiveCommand = nullptr;
  server_.OnSendResponse = nullptr;
}

void TvqPop3ServerLog::AddLog(const std::string& text, TvqLogPriority priority) {
  TvqMutexLock guard(logLock_);
  size_t start = 0;
  // "A\r\nB" sends "A" with end at 1, moves start to 3 and leaves "B" to the call after the loop.
  // Empty text still gives one empty line. The sink runs under logLock_ and must not call AddLog.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    sink_(text.substr(start, end - start), priority);
  }
  sink_(text.substr(start), priority);
}

void TvqPop3ServerLog::StopServer() {
  // Set before Stop, because the close events it causes read the flag while it runs. It is cleared
  // on failure as well, or later closes would go unlogged.
  stopping_.store(true);
  try {
    server_.Stop();
  } catch (...) {
    stopping_.store(false);
    throw;
  }
  stopping_.store(false);
}
