#pragma once

#include <string>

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
