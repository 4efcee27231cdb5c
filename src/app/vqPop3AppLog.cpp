#include "app/vqPop3AppLog.h"

#include <cstdio>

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
