/*
 * Checks what the server log writes: the wording of its lines, the masking of credentials, the
 * escaping of control characters, and whole sessions over loopback. The table tests call the text
 * functions directly. The fixture attaches a log to a real server, and its sink stores each line
 * under a mutex, keeping a second list of the lines marked as droppable. Session tests wait for
 * the expected lines before comparing, as the server logs independently of the client's progress.
 */
#include "app/vqPop3AppLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "pop3/vqPop3Server.h"
#include "pop3/vqPop3TestClient.h"
#include "util/vqEncoder.h"
#include "util/vqUtils.h"

TEST(LogTexts, MatchTheWindowsLines) {
  // One text with a line break inside; the sink receives it as two lines, as the session test
  // shows.
  EXPECT_EQ(LogStartText(), "==================\r\nStart Server");
  EXPECT_EQ(LogStopText(), "Stop Server");
  EXPECT_EQ(LogAcceptText("127.0.0.1"), "Accept Connection. Host: 127.0.0.1");
  EXPECT_EQ(LogCloseText("::1"), "Close Connection. Host: ::1");
  EXPECT_EQ(LogAuthenticateText("QuorelTester"), "Authenticate user: QuorelTester");
  EXPECT_EQ(LogReplyText("+OK"), "Reply: +OK");
}

// Only the mapped prefix ::FFFF: is rewritten, in either letter case and with a hex or dotted
// tail: 7F00:1 is 0x7F00 and 0x0001, so 127.0 and 0.1. Other input, the empty string included,
// comes back unchanged.
TEST(LogHostText, ShowsAnIpv4ClientOfADualStackListenerInItsIpv4Form) {
  const struct {
    const char* peer;
    const char* shown;
  } cases[] = {
      {"::FFFF:7F00:1", "127.0.0.1"},
      {"::ffff:192.0.2.33", "192.0.2.33"},
      {"::FFFF:A00:107", "10.0.1.7"},
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:DB8::1"},
      {"::7F00:1", "::7F00:1"},                // IPv4-compatible, not mapped
      {"64:FF9B::7F00:1", "64:FF9B::7F00:1"},  // a NAT64 prefix is an IPv6 peer of its own
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogHostText(c.peer), c.shown) << c.peer;
  }
  // The line functions convert the address themselves, so callers pass the peer as the socket
  // reports it.
  EXPECT_EQ(LogAcceptText("::FFFF:7F00:1"), "Accept Connection. Host: 127.0.0.1");
  EXPECT_EQ(LogCloseText("::FFFF:7F00:1"), "Close Connection. Host: 127.0.0.1");
  EXPECT_EQ(LogErrorText("::FFFF:7F00:1", "reset"), "Error. Host: 127.0.0.1: reset");
}

// What helps a reader stays: the mechanism of AUTH and the user of APOP. Whatever follows them is
// masked, and so is a lone AUTH parameter that is no mechanism name. PASS is masked even without a
// parameter. When a tab or nothing at all separates the word from its argument, the secret sits
// inside the command itself, so looking at the parameters alone would let it through; the name BOB
// is in upper case there because it is taken from that word.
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
      // A command word not followed by a space arrives whole, in upper case.
      {"PASS\tMOSSBANKHILL", "", "PASS\tmossbankhill", "Command: PASS ***"},
      {"PASS", "\tmossbankhill", "PASS \tmossbankhill", "Command: PASS ***"},
      {"PASSMOSSBANKHILL", "", "PASSmossbankhill", "Command: PASS ***"},
      {"APOP\tBOB\tC4C9", "", "APOP\tbob\tc4c9", "Command: APOP BOB ***"},
      {"APOP", "bob\tc4c9334bac560ecc979e58001b3e22fb", "APOP bob\tc4c9...",
       "Command: APOP bob ***"},
      {"AUTH\tPLAIN\tAHVZZXIACHC=", "", "AUTH\tPLAIN\tAHVzZXIAcHc=", "Command: AUTH PLAIN ***"},
      {"AUTH", "PLAIN\x0B AHVzZXIAcHc=", "AUTH PLAIN\x0B AHVzZXIAcHc=", "Command: AUTH PLAIN ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(LogCommandText(c.command, c.params, c.rawData), c.logged);
  }
}

// Escaping has to go by whole characters, not bytes. 0x9B alone, or as C2 9B, is a control that
// starts a terminal sequence, but the 9F, 98 and 80 inside the four-byte F0 9F 98 80 are part of a
// printable character and must pass. Single bytes from 0xA0 up, such as E9, pass as Windows-1252
// text.
TEST(EscapeLogLine, KeepsTerminalControlsOut) {
  const struct {
    std::string line, logged;
  } cases[] = {
      {"Command: USER bob", "Command: USER bob"},
      {"a\x1B[2Jb\rc\x7F", "a\\x1B[2Jb\\x0Dc\\x7F"},
      // C1 controls, as single bytes and in UTF-8.
      {"a\x9B"
       "2Jb\x85",
       "a\\x9B2Jb\\x85"},
      {"a\xC2\x9B"
       "2J\xC2\x80\xC2\x9F",
       "a\\xC2\\x9B2J\\xC2\\x80\\xC2\\x9F"},
      // Bidirectional embeddings, overrides and isolates.
      {"user\xE2\x80\xAEtxt.exe", "user\\xE2\\x80\\xAEtxt.exe"},
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x80\\xAA\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      // Text passes: UTF-8 (whose later bytes may lie in 0x80-0x9F) and Windows-1252.
      {"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"caf\xE9 \xA0", "caf\xE9 \xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(EscapeLogLine(c.line), c.logged);
  }
}

class Pop3ServerLogTest : public ::testing::Test {
 protected:
  Pop3ServerLogTest() {
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    TvqMailUserAccountItem* account = server_.UserAccounts().Add();
    account->SetUserName("QuorelTester");
    account->SetPassword("mossbankhill");
  }
  // Stops through the log while the sink's mutex and lists are still alive. A test may have
  // stopped it already, so a second stop has to be harmless.
  ~Pop3ServerLogTest() override { log_.StopServer(); }

  void Start() {
    port_ = vqtest::StartOnFreePort(server_);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_NE(port_, 0) << "the server did not start";
  }

  // Returns a copy made under the lock, so that a test can walk through it while the server adds
  // lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(linesLock_);
    return lines_;
  }

  TvqPop3Server server_{nullptr};
  // The mutex and the lists come before log_, whose sink uses them, so they outlive it.
  std::mutex linesLock_;
  std::vector<std::string> lines_;
  std::vector<std::string> mayDrop_;
  TvqPop3ServerLog log_{server_, [this](const std::string& line, TvqLogPriority priority) {
                          std::lock_guard<std::mutex> guard(linesLock_);
                          lines_.push_back(line);
                          if (priority == TvqLogPriority::lpMayDrop) {
                            mayDrop_.push_back(line);
                          }
                        }};
  int32_t port_ = 0;
};

TEST_F(Pop3ServerLogTest, LogsASessionWithThePasswordMasked) {
  server_.SetHostName("host");
  Start();
  vqtest::Pop3Client client;
  ASSERT_TRUE(client.Connect(port_));
  // The greeting is kept because the expected log repeats it word for word.
  const std::string greeting = client.ReadLine();
  client.Command("USER QuorelTester");
  client.Command("PASS mossbankhill");
  client.Command("QUIT");
  ASSERT_TRUE(client.WaitClosed());
  // The client may see the connection end before the close line is logged, so the test waits for
  // the twelfth and last line.
  ASSERT_TRUE(vqtest::WaitUntil([this] { return Lines().size() == 12; }));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "==================",
                         "Start Server",
                         "Accept Connection. Host: 127.0.0.1",
                         "Reply: " + greeting,
                         "Command: USER QuorelTester",
                         "Reply: +OK please send the PASS",
                         "Command: PASS ***",
                         "Authenticate user: QuorelTester",
                         "Reply: +OK 0 messages (0 octets)",
                         "Command: QUIT ",
                         "Reply: +OK Quorelkit POP3 service connection closed",
                         "Close Connection. Host: 127.0.0.1",
                     }));
  // Only what is not part of the login may go when the output cannot keep up.
  std::lock_guard<std::mutex> guard(linesLock_);
  EXPECT_EQ(mayDrop_, (std::vector<std::string>{
                          "Reply: " + greeting,
                          "Command: QUIT ",
                          "Reply: +OK Quorelkit POP3 service connection closed",
                      }));
}

// A client that sends its SASL answer with the AUTH line, before it sees AUTH refused (PLAIN
// is not offered without TLS), has the answer taken for a command: the log shows it masked as
// the answer it is, never in the clear, nor upper-cased as a command word. Only the line right
// after the refusal is, and never a command the server knows.
TEST_F(Pop3ServerLogTest, MasksTheLineSentAsTheAnswerOfARefusedAuth) {
  // The length is given because the text starts with a NUL, where a plain C string would end: 1 +
  // 12 + 1 + 12 = 26 bytes.
  const std::string answer =
      TvqEncoder::EncodeString(std::string("\0QuorelTester\0mossbankhill", 26), cmBase64);
  // The cases mark the limits of the masking. CAPA is a known command and stays readable; of two
  // unknown lines only the first is masked; and an unknown line after a bare AUTH, which names no
  // mechanism, or after NOOP is logged as it came.
  const struct {
    std::string sent;
    std::vector<std::string> logged;
  } cases[] = {
      {"AUTH PLAIN\r\n" + answer + "\r\nQUIT\r\n",
       {"Command: AUTH PLAIN", "Command: AUTH ***", "Command: QUIT "}},
      {"AUTH PLAIN\r\nQuorelTester mossbankhill\r\nQUIT\r\n",
       {"Command: AUTH PLAIN", "Command: AUTH ***", "Command: QUIT "}},
      {"AUTH PLAIN\r\nCAPA\r\nQUIT\r\n",
       {"Command: AUTH PLAIN", "Command: CAPA ", "Command: QUIT "}},
      {"AUTH PLAIN\r\n" + answer + "\r\nXYZZY\r\nQUIT\r\n",
       {"Command: AUTH PLAIN", "Command: AUTH ***", "Command: XYZZY ", "Command: QUIT "}},
      {"AUTH\r\nXYZZY\r\nQUIT\r\n", {"Command: AUTH ", "Command: XYZZY ", "Command: QUIT "}},
      {"NOOP\r\nXYZZY\r\nQUIT\r\n", {"Command: NOOP ", "Command: XYZZY ", "Command: QUIT "}},
  };
  Start();
  int closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // One server and one list serve all cases, so each looks only at the lines added from here on.
    const size_t first = Lines().size();
    vqtest::Pop3Client client;
    ASSERT_TRUE(client.Connect(port_));
    client.ReadLine();
    // Everything goes out in one piece, so the answer is already on its way when the refusal is
    // sent.
    client.Send(c.sent);
    ASSERT_TRUE(client.WaitClosed());
    ++closes;
    // Close lines add up over the cases, so the total must equal the sessions so far; in the third
    // case it waits for 3. By then this session's lines are all in the list, and none can slip
    // into the next case.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
      const std::vector<std::string> lines = Lines();
      return std::count(lines.begin(), lines.end(), "Close Connection. Host: 127.0.0.1") == closes;
    }));
    std::vector<std::string> commands;
    const std::vector<std::string> lines = Lines();
    for (size_t i = first; i < lines.size(); ++i) {
      if (lines[i].rfind("Command: ", 0) == 0) {
        commands.push_back(lines[i]);
      }
      // The upper-case form is looked for too, since a line taken for a command word is
      // upper-cased, which would hide it from a search for the original. The third text finds the
      // password sent in plain.
      for (const std::string& secret : {answer, AsciiUpperCase(answer), std::string("mossbank")}) {
        EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
      }
    }
    EXPECT_EQ(commands, c.logged);
  }
}

TEST_F(Pop3ServerLogTest, StopLogsNoCloseLines) {
  Start();
  vqtest::Pop3Client client;
  ASSERT_TRUE(client.Connect(port_));
  client.ReadLine();
  // The client is still connected, so it is the stop that ends its session. The stop line must
  // come last, with no close line before it.
  log_.StopServer();
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines.back(), "Stop Server");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("Close Connection", 0), std::string::npos) << line;
  }
}
