#include "app/vqPop3AppLog.h"

#include <cstdio>

#include "pop3/vqPop3Server.h"

namespace {
const std::string kMasked = "***";

// The first word of params and the masked rest, when there is a rest.
std::string MaskAfterFirstWord(const std::string& params) {
  const size_t start = params.find_first_not_of(' ');
  if (start == std::string::npos) {
    return params;
  }
  const size_t end = params.find(' ', start);
  if (end == std::string::npos || params.find_first_not_of(' ', end) == std::string::npos) {
    return params;
  }
  return params.substr(0, end) + " " + kMasked;
}
}  // namespace

std::string LogStartText() {
  return "==================\r\nStart Server";
}

std::string LogStopText() {
  return "Stop Server";
}

std::string LogAcceptText(const std::string& peerIp) {
  return "Accept Connection. Host: " + peerIp;
}

std::string LogCloseText(const std::string& peerIp) {
  return "Close Connection. Host: " + peerIp;
}

std::string LogAuthenticateText(const std::string& userName) {
  return "Authenticate user: " + userName;
}

std::string LogCommandText(const std::string& command, const std::string& params,
                           const std::string& rawData) {
  std::string shown = params;
  if (command == "PASS" || (command == "AUTH" && rawData.empty())) {
    shown = kMasked;
  } else if (command == "APOP" || command == "AUTH") {
    shown = MaskAfterFirstWord(params);
  }
  return "Command: " + command + " " + shown;
}

std::string LogReplyText(const std::string& response) {
  return "Reply: " + response;
}

std::string EscapeLogLine(const std::string& line) {
  std::string escaped;
  escaped.reserve(line.size());
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

TvqPop3ServerLog::TvqPop3ServerLog(TvqPop3Server& server, TvqLogSink sink)
    : server_(server), sink_(std::move(sink)) {
  server_.OnStart = [this](TvqObject*) { AddLog(LogStartText()); };
  server_.OnStop = [this](TvqObject*) { AddLog(LogStopText()); };
  server_.OnAcceptConnection = [this](TvqObject*, TvqUserConnection* connection, bool&) {
    AddLog(LogAcceptText(connection->PeerIP()));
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
    AddLog(LogCommandText(params->Command(), params->Params(), params->RawData()));
  };
  server_.OnSendResponse = [this](TvqObject*, TvqCommandConnection*, const std::string&,
                                  const std::string& response) { AddLog(LogReplyText(response)); };
}

TvqPop3ServerLog::~TvqPop3ServerLog() {
  server_.OnStart = nullptr;
  server_.OnStop = nullptr;
  server_.OnAcceptConnection = nullptr;
  server_.OnCloseConnection = nullptr;
  server_.OnAuthenticate = nullptr;
  server_.OnReceiveCommand = nullptr;
  server_.OnSendResponse = nullptr;
}

void TvqPop3ServerLog::AddLog(const std::string& text) {
  std::lock_guard<std::mutex> guard(logLock_);
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    sink_(text.substr(start, end - start));
  }
  sink_(text.substr(start));
}

void TvqPop3ServerLog::StopServer() {
  stopping_.store(true);
  try {
    server_.Stop();
  } catch (...) {
    stopping_.store(false);
    throw;
  }
  stopping_.store(false);
}
