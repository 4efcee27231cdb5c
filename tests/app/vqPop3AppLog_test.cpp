#include "app/vqPop3AppLog.h"

#include <gtest/gtest.h>

TEST(LogTexts, MatchTheWindowsLines) {
  EXPECT_EQ(LogStartText(), "==================\r\nStart Server");
  EXPECT_EQ(LogStopText(), "Stop Server");
  EXPECT_EQ(LogAcceptText("127.0.0.1"), "Accept Connection. Host: 127.0.0.1");
  EXPECT_EQ(LogCloseText("::1"), "Close Connection. Host: ::1");
  EXPECT_EQ(LogAuthenticateText("QuorelTester"), "Authenticate user: QuorelTester");
  EXPECT_EQ(LogReplyText("+OK"), "Reply: +OK");
}

TEST(LogCommandText, MasksEveryCredential) {
  const struct {
    std::string command, params, rawData, logged;
  } cases[] = {
      {"PASS", "mossbankhill", "PASS mossbankhill", "Command: PASS ***"},
      {"PASS", "", "PASS", "Command: PASS ***"},
      {"AUTH", "dXNlciBkaWdlc3Q=", "", "Command: AUTH ***"},
      {"AUTH", "CRAM-MD5", "AUTH CRAM-MD5", "Command: AUTH CRAM-MD5"},
      {"AUTH", "PLAIN AHVzZXIAcHc=", "AUTH PLAIN AHVzZXIAcHc=", "Command: AUTH PLAIN ***"},
      {"APOP", "bob c4c9334bac560ecc979e58001b3e22fb", "APOP bob c4c9...", "Command: APOP bob ***"},
      {"APOP", "bob", "APOP bob", "Command: APOP bob"},
      {"USER", "bob", "USER bob", "Command: USER bob"},
      {"NOOP", "", "NOOP", "Command: NOOP "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(LogCommandText(c.command, c.params, c.rawData), c.logged);
  }
}

TEST(EscapeLogLine, KeepsTerminalControlsOut) {
  EXPECT_EQ(EscapeLogLine("Command: USER bob"), "Command: USER bob");
  EXPECT_EQ(EscapeLogLine("a\x1B[2Jb\rc\x7F"), "a\\x1B[2Jb\\x0Dc\\x7F");
  EXPECT_EQ(EscapeLogLine("caf\xC3\xA9"), "caf\xC3\xA9");
}
