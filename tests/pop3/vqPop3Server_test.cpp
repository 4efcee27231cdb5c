/*
 * Runs a real POP3 server on the loopback address and checks it from outside, through clients that
 * send command lines and compare the replies word for word. The fixture supplies accounts, message
 * texts and event handlers; the handlers run while the server works and record state changes,
 * which the tests read back as strings. A test sets up handlers and options, calls Start, connects
 * or logs in, and then looks at replies, recorded states or the closing of the connection. What
 * the server does after its last reply is waited for by polling, since it happens in the server's
 * own time. One test needs no server and checks the message list's counters alone.
 */
#include "pop3/vqPop3Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pop3/vqPop3TestClient.h"
#include "util/vqCryptUtils.h"
#include "util/vqUtils.h"

namespace {

using vqtest::Pop3Client;
using vqtest::WaitUntil;

const std::string kClosed = "+OK Quorelkit POP3 service connection closed";

// A server whose maildrops come from its events: every user has the same two messages.
class Pop3ServerTest : public ::testing::Test {
 protected:
  Pop3ServerTest() {
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    TvqMailUserAccountItem* alice = server_.UserAccounts().Add();
    alice->SetUserName("alice");
    alice->SetPassword("secret");
    // With two octets for each line end this message has 14 + 2 + 7 + 6 + 3 = 32 octets and the
    // next 14 + 2 + 3 = 19, which gives the 51 that Login expects. The last two lines begin with a
    // dot so that RETR and TOP have something to stuff.
    messages_.push_back(TvqStringList{"Subject: one", "", "Hello", ".dot", "."});
    messages_.push_back(TvqStringList{"Subject: two", "", "x"});
    // Fills the maildrop from messages_ whoever logs in, so a test changes what a session sees by
    // changing messages_ before that login. Sizes are those of the plain text, before any dot is
    // doubled.
    server_.OnMailBoxInfo = [this](TvqObject*, TvqPop3CommandConnection*,
                                   TvqPop3MessageList* mailBox) {
      for (size_t i = 0; i < messages_.size(); ++i) {
        mailBox->Add(std::make_unique<TvqPop3MessageItem>(
            "UID" + std::to_string(i + 1), static_cast<int32_t>(TextSizeOfLines(messages_[i]))));
      }
    };
    server_.OnRetrieve = [this](TvqObject*, TvqPop3CommandConnection*, int32_t number,
                                TvqStringList* lines, bool& success) {
      // The two ways to fail differ for the client: success = false gives an ordinary error and
      // the session goes on, while an exception ends the connection.
      if (retrieveFails_) {
        success = false;
        return;
      }
      if (retrieveThrows_) {
        throw Exception("disk on fire");
      }
      // Message numbers start at 1 and the vector at 0, hence number - 1.
      lines->Assign(messages_[static_cast<size_t>(number - 1)]);
    };
    // Records one string for each state change. Entering psUpdate adds a mark per message in
    // order, so deleting the second of two messages gives "UPDATE - D". The lock is needed because
    // States() reads the same vector from the test's thread.
    server_.OnStateChanged = [this](TvqObject*, TvqPop3CommandConnection* connection) {
      std::lock_guard<std::mutex> guard(eventsLock_);
      std::string entry = Pop3StateName(connection->State());
      if (connection->State() == psUpdate) {
        for (int i = 0; i < connection->MailBox().Count(); ++i) {
          entry += connection->MailBox().Items(i)->Deleted() ? " D" : " -";
        }
        // The outcome of the update is set from within the handler; QUIT then answers with an
        // error instead of the closing line when it is true.
        connection->SetUpdateFailed(updateFails_);
      }
      states_.push_back(entry);
    };
  }
  // The members declared after server_ are destroyed before it, and the handlers use them.
  // Stopping here, while the whole fixture still exists, keeps a late event from touching a dead
  // mutex or vector.
  ~Pop3ServerTest() override { server_.Stop(); }

  // A failed ASSERT in here leaves only this method, not the test that called it; such a test runs
  // on with port_ at 0.
  void Start() {
    port_ = vqtest::StartOnFreePort(server_);
    ASSERT_NE(port_, 0) << "the server did not start";
  }

  // A connected client whose greeting has been read.
  std::unique_ptr<Pop3Client> Connect(std::string* greeting = nullptr) {
    auto client = std::make_unique<Pop3Client>();
    EXPECT_TRUE(client->Connect(port_));
    std::string line = client->ReadLine();
    if (greeting) {
      *greeting = line;
    }
    return client;
  }

  // Fits only maildrops with the fixture's two messages, because the PASS reply is compared with
  // its totals. Tests that replace messages_ with another number of them send USER and PASS
  // themselves.
  std::unique_ptr<Pop3Client> Login(const std::string& user = "alice",
                                    const std::string& password = "secret") {
    auto client = Connect();
    EXPECT_EQ(client->Command("USER " + user), "+OK please send the PASS");
    EXPECT_EQ(client->Command("PASS " + password), "+OK 2 messages (51 octets)");
    return client;
  }

  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> States() {
    std::lock_guard<std::mutex> guard(eventsLock_);
    return states_;
  }

  TvqPop3Server server_{nullptr};
  int32_t port_ = 0;
  std::vector<TvqStringList> messages_;
  // The flags are atomic because a test may set them while a session is open and the handlers read
  // them on the server's side.
  std::atomic<bool> retrieveFails_{false};
  std::atomic<bool> retrieveThrows_{false};
  std::atomic<bool> updateFails_{false};
  std::mutex eventsLock_;
  std::vector<std::string> states_;
};

// Takes everything from the "<" to the end of the line, brackets included, as the APOP digest
// covers them too. Without a time stamp the result is empty.
std::string TimeStampOf(const std::string& greeting) {
  const size_t start = greeting.find('<');
  return start == std::string::npos ? std::string() : greeting.substr(start);
}

TEST(TvqPop3MessageList, CountsFollowMarksUnmarksAndClear) {
  TvqPop3MessageList list;
  for (const int32_t size : {10, 20, 30, 40}) {
    list.Add(std::make_unique<TvqPop3MessageItem>("U" + std::to_string(size), size));
  }
  EXPECT_EQ(list.ActiveCount(), 4);
  EXPECT_EQ(list.TotalSize(), 100);
  // A message marked twice counts once.
  list.MarkDeleted(2);
  list.MarkDeleted(2);
  list.MarkDeleted(4);
  // Messages 1 and 3 are left, 10 + 30 = 40 octets. Counting the second mark of message 2 again
  // would give 1 and 20.
  EXPECT_EQ(list.ActiveCount(), 2);
  EXPECT_EQ(list.TotalSize(), 40);
  EXPECT_FALSE(list.IsValidNumber(2));
  list.UnmarkAll();
  EXPECT_EQ(list.ActiveCount(), 4);
  EXPECT_EQ(list.TotalSize(), 100);
  for (int number = 1; number <= 4; ++number) {
    EXPECT_TRUE(list.IsValidNumber(number)) << number;
  }
  // Marks after an unmark, and a new listing after a clear, start from their own state.
  list.MarkDeleted(1);
  list.UnmarkAll();
  // The second call finds nothing marked and must not add message 1 to the counters once more.
  list.UnmarkAll();
  EXPECT_EQ(list.ActiveCount(), 4);
  list.MarkDeleted(3);
  list.Clear();
  EXPECT_EQ(list.ActiveCount(), 0);
  EXPECT_EQ(list.TotalSize(), 0);
  list.Add(std::make_unique<TvqPop3MessageItem>("V", 7));
  // Message 3 was marked when the list was cleared. If its mark outlived the clear, this call
  // would raise the count above 1 and the size above 7.
  list.UnmarkAll();
  EXPECT_EQ(list.ActiveCount(), 1);
  EXPECT_EQ(list.TotalSize(), 7);
}

TEST_F(Pop3ServerTest, GreetsWithAUniqueTimeStamp) {
  server_.SetHostName("mail.test");
  Start();
  std::string first, second;
  // The returned client is dropped at the end of the statement; only its greeting is of interest.
  Connect(&first);
  Connect(&second);
  // The time stamp is 26 upper-case hex digits, "@" and the configured host name, and nothing may
  // follow the closing bracket. The dot in the host name is escaped so that it matches only
  // itself.
  const std::regex form(R"(\+OK Quorelkit POP3 service ready <[0-9A-F]{26}@mail\.test>)");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(TimeStampOf(first), TimeStampOf(second));
}

TEST_F(Pop3ServerTest, SaslOnlyRefusesThePop3Logins) {
  server_.SetUseAuth(pmUseSASL);
  Start();
  std::string greeting;
  auto client = Connect(&greeting);
  // Without APOP there is no use for a time stamp, so the greeting ends after the service name.
  EXPECT_EQ(greeting, "+OK Quorelkit POP3 service ready");
  for (const char* command : {"USER alice", "PASS secret", "APOP alice 0123"}) {
    EXPECT_EQ(client->Command(command), "-ERR Invalid command") << command;
  }
  std::string first;
  // The list lacks the USER line that a server with the default setting reports.
  EXPECT_EQ(client->MultiLine("CAPA", &first),
            (std::vector<std::string>{"TOP", "UIDL", "SASL NTLM CRAM-MD5 SCRAM-SHA-256",
                                      "PIPELINING", "IMPLEMENTATION Quorelkit POP3 service"}));
}

TEST_F(Pop3ServerTest, UserAndPassLogInWithoutRegardToCase) {
  Start();
  auto client = Connect();
  EXPECT_EQ(client->Command("USER ALICE"), "+OK please send the PASS");
  // The password is compared without regard to case here. APOP cannot do that, since its digest is
  // made from the exact password.
  EXPECT_EQ(client->Command("PASS SECRET"), "+OK 2 messages (51 octets)");
  // There is no wait before this check, so it also requires the state event to have run before the
  // PASS reply goes out.
  EXPECT_EQ(States(), std::vector<std::string>{"TRANSACTION"});
  EXPECT_EQ(client->Command("PASS secret"),
            "-ERR that command is valid only in the AUTHORIZATION state!");
  EXPECT_EQ(client->Command("USER alice"),
            "-ERR that command is valid only in the AUTHORIZATION state!");
}

TEST_F(Pop3ServerTest, ARefusedLoginResetsTheSession) {
  Start();
  auto client = Connect();
  // PASS without a USER before it gets the same reply as a wrong password.
  EXPECT_EQ(client->Command("PASS secret"), "-ERR incorrect password or account name");
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS wrong"), "-ERR incorrect password or account name");
  // The user name went with the reset.
  EXPECT_EQ(client->Command("PASS secret"), "-ERR incorrect password or account name");
  // An unknown name is accepted at this point and refused only at PASS, with the same words as a
  // wrong password.
  EXPECT_EQ(client->Command("USER nobody"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS secret"), "-ERR incorrect password or account name");
  // A refused login never enters TRANSACTION, so no state change is reported.
  EXPECT_TRUE(States().empty());
}

TEST_F(Pop3ServerTest, ApopChecksTheDigestOfThisGreeting) {
  Start();
  std::string greeting;
  auto client = Connect(&greeting);
  // The digest is the MD5 of the time stamp, with its brackets, followed directly by the password.
  // A digest made for one greeting is thus useless on another connection.
  const std::string digest = Md5HexDigest(TimeStampOf(greeting) + "secret");
  // The digest has to match in lower case; the same digits in upper case are refused below.
  std::string upper = digest;
  for (char& c : upper) {
    // The cast to unsigned char matters because std::toupper is undefined for negative values,
    // which a plain char can hold.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // APOP takes exactly two arguments. One or three make the command itself invalid, before any
  // password is checked.
  EXPECT_EQ(client->Command("APOP alice"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("APOP alice " + digest + " extra"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("APOP alice " + upper), "-ERR incorrect password or account name");
  // The time stamp stays for the connection: a refused attempt does not end APOP, and the
  // replayable digest of the password alone never logs in.
  EXPECT_EQ(client->Command("APOP alice " + Md5HexDigest("secret")),
            "-ERR incorrect password or account name");
  // Runs of spaces between the arguments count as one separator, so the empty pieces between them
  // do not add to the number of arguments.
  EXPECT_EQ(client->Command("APOP  alice   " + digest), "+OK 2 messages (51 octets)");
}

TEST_F(Pop3ServerTest, StateErrorsNameTheNeededStateAndUnknownCommandsAreRefused) {
  Start();
  auto client = Connect();
  EXPECT_EQ(client->Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
  EXPECT_EQ(client->Command("STAT"), "-ERR that command is valid only in the TRANSACTION state!");
  // An unknown word is reported as invalid and not as a command for the wrong state, both here and
  // after the login below.
  EXPECT_EQ(client->Command("XYZZY 1"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("AUTH LOGIN"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("HELP"),
            "+OK Valid commands: USER, PASS, APOP, AUTH, QUIT, NOOP, HELP, STAT, RETR, TOP, DELE, "
            "RSET, LIST, UIDL, STLS");
  client = Login();
  EXPECT_EQ(client->Command("noop"), "+OK");
  EXPECT_EQ(client->Command("XYZZY"), "-ERR Invalid command");
}

TEST_F(Pop3ServerTest, HelpFollowsTheHelpText) {
  server_.SetHelpText(TvqStringList{"Valid commands:", "USER,", "PASS"});
  Start();
  // The lines are joined with a comma and a space exactly as they stand, so commas within the
  // lines show up doubled.
  EXPECT_EQ(Connect()->Command("HELP"), "+OK Valid commands:, USER,, PASS");
  server_.SetHelpText(TvqStringList{});
  // The text was changed while the server runs and the next connection sees it. An empty text
  // leaves a bare "+OK" with no space behind it.
  EXPECT_EQ(Connect()->Command("HELP"), "+OK");
}

TEST_F(Pop3ServerTest, CapaListsWhatIsOfferedInBothStates) {
  Start();
  // What AUTHORIZATION offers is listed in TRANSACTION too (RFC 2449), the SASL line with it.
  const std::vector<std::string> capabilities = {
      "TOP",        "UIDL",
      "USER",       "SASL NTLM CRAM-MD5 SCRAM-SHA-256",
      "PIPELINING", "IMPLEMENTATION Quorelkit POP3 service"};
  auto client = Connect();
  std::string first;
  EXPECT_EQ(client->MultiLine("CAPA", &first), capabilities);
  EXPECT_EQ(first, "+OK Capability list follows");
  client = Login();
  EXPECT_EQ(client->MultiLine("CAPA", &first), capabilities);
}

TEST_F(Pop3ServerTest, ListingCommandsReportTheMaildrop) {
  Start();
  auto client = Login();
  std::string first;
  EXPECT_EQ(client->Command("STAT"), "+OK 2 51");
  EXPECT_EQ(client->MultiLine("LIST", &first), (std::vector<std::string>{"1 32", "2 19"}));
  EXPECT_EQ(first, "+OK 2 51");
  EXPECT_EQ(client->MultiLine("LIST x", &first), (std::vector<std::string>{"1 32", "2 19"}));
  EXPECT_EQ(client->Command("LIST 2"), "+OK 2 19");
  EXPECT_EQ(client->MultiLine("UIDL", &first), (std::vector<std::string>{"1 UID1", "2 UID2"}));
  EXPECT_EQ(first, "+OK");
  EXPECT_EQ(client->Command("UIDL 1"), "+OK 1 UID1");
  // Numbers that overflow, are negative, not numbers or out of range (for LIST and UIDL such
  // a number asks for the whole listing, as no number does).
  for (const char* command : {"LIST 3", "RETR 99999999999", "RETR -1", "RETR 0", "RETR one",
                              "RETR 4294967297", "DELE", "TOP 0 1", "RETR 1x"}) {
    EXPECT_EQ(client->Command(command), "-ERR no such message") << command;
  }
  // TOP needs two arguments, so a missing line count is a malformed command, whereas DELE without
  // a number is answered as if the message did not exist.
  EXPECT_EQ(client->Command("TOP 1"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("TOP"), "-ERR Invalid command");
}

TEST_F(Pop3ServerTest, ALongListingComesWholeInOrderAcrossManyBatches) {
  constexpr int kMessages = 20000;
  // Each message is "x" and a line end, 3 octets, so the maildrop holds 20000 * 3 = 60000.
  messages_.assign(kMessages, TvqStringList{"x"});
  // Small batches, so that lines are cut at many batch and read boundaries.
  server_.SetBatchSize(1000);
  Start();
  auto client = Connect();
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS secret"), "+OK 20000 messages (60000 octets)");
  // The marks lie at the start, in the middle and at the very end, so skipping is tested at both
  // edges of the listing and between two listed messages.
  const std::set<int> marked = {1, 2, 9999, kMessages};
  for (const int number : marked) {
    EXPECT_EQ(client->Command("DELE " + std::to_string(number)),
              "+OK message " + std::to_string(number) + " deleted");
  }
  std::vector<std::string> sizes;
  std::vector<std::string> uids;
  // Numbers are not closed up after a deletion: the expected listing starts at "3 3" and jumps
  // from 9998 to 10000.
  for (int number = 1; number <= kMessages; ++number) {
    if (marked.count(number) == 0) {
      sizes.push_back(std::to_string(number) + " 3");
      uids.push_back(std::to_string(number) + " UID" + std::to_string(number));
    }
  }
  std::string first;
  EXPECT_EQ(client->MultiLine("LIST", &first), sizes);
  // Four marked messages of 3 octets are gone: 20000 - 4 = 19996 and 60000 - 12 = 59988.
  EXPECT_EQ(first, "+OK 19996 59988");
  EXPECT_EQ(client->MultiLine("UIDL", &first), uids);
  EXPECT_EQ(client->Command("RSET"), "+OK");
  EXPECT_EQ(client->MultiLine("UIDL", &first).size(), static_cast<size_t>(kMessages));
}

// A listing is made as the client reads it, from the session's own listing: the commands
// sent behind it, which change that listing, wait until it has gone out whole.
TEST_F(Pop3ServerTest, CommandsPipelinedBehindAListingWaitForItsEnd) {
  constexpr int kMessages = 20000;
  messages_.assign(kMessages, TvqStringList{"x"});
  server_.SetBatchSize(1000);
  // Sockets far smaller than the listing, so that it waits for the client part way.
  server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection* c, bool&) {
    const int small = 4096;
    ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  };
  Start();
  Pop3Client client;
  ASSERT_TRUE(client.Socket().Connect(port_, false, 4096));
  // The greeting has to be read here, or the next Command would take it for its own reply.
  EXPECT_EQ(client.ReadLine().rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client.Command("PASS secret"), "+OK 20000 messages (60000 octets)");
  ASSERT_TRUE(client.Send("LIST\r\nDELE 20000\r\nDELE 1\r\nUIDL\r\nRSET\r\nSTAT\r\nLIST\r\n"));
  // The server fills the sockets and waits with the rest of the first listing.
  auto* c = static_cast<TvqCommandConnection*>(server_.Connections(0));
  // Both conditions are needed: the listing is not finished and some of its bytes could not be
  // sent. Only then are the commands behind it certain to be waiting. The connection's lock is
  // held while they are read.
  ASSERT_TRUE(WaitUntil([c] {
    TvqLock lock(c->LockSection());
    return c->ReplyPending() && c->UnsentBytes() > 0;
  }));
  const auto lines = [&client] {
    std::vector<std::string> body;
    // An empty line ends the loop as well; no line of a listing is empty, so a read that brings
    // nothing cannot keep the test going forever.
    for (std::string line = client.ReadLine(); line != "." && !line.empty();
         line = client.ReadLine()) {
      body.push_back(line);
    }
    return body;
  };
  std::vector<std::string> all;
  std::vector<std::string> uids;
  for (int number = 1; number <= kMessages; ++number) {
    all.push_back(std::to_string(number) + " 3");
    // The UIDL runs after both DELE commands and before RSET, so its listing lacks the first and
    // the last message.
    if (number != 1 && number != kMessages) {
      uids.push_back(std::to_string(number) + " UID" + std::to_string(number));
    }
  }
  EXPECT_EQ(client.ReadLine(), "+OK 20000 60000");
  // Messages 1 and 20000 must both be here: their DELE commands had already been sent when most of
  // this listing was still to be made.
  EXPECT_EQ(lines(), all);
  EXPECT_EQ(client.ReadLine(), "+OK message 20000 deleted");
  EXPECT_EQ(client.ReadLine(), "+OK message 1 deleted");
  EXPECT_EQ(client.ReadLine(), "+OK");
  EXPECT_EQ(lines(), uids);
  EXPECT_EQ(client.ReadLine(), "+OK");
  // This line answers STAT and the next one opens the second LIST. They are equal because RSET has
  // brought both messages back.
  EXPECT_EQ(client.ReadLine(), "+OK 20000 60000");
  EXPECT_EQ(client.ReadLine(), "+OK 20000 60000");
  EXPECT_EQ(lines(), all);
}

// A client that resets while its listing is being sent leaves the maildrop free and the
// server well, also when the session's end frees the listing (as a provider may).
TEST_F(Pop3ServerTest, AClientThatResetsDuringAListingLeavesTheServerWell) {
  constexpr int kMessages = 20000;
  constexpr int kRounds = 10;
  messages_.assign(kMessages, TvqStringList{"x"});
  server_.SetBatchSize(1000);
  const auto record = server_.OnStateChanged;
  // Wraps the fixture's handler, which still records, and then empties the mailbox when the
  // session is over. If the sending of the listing still used those items at that moment, it would
  // read freed memory.
  server_.OnStateChanged = [record](TvqObject* sender, TvqPop3CommandConnection* connection) {
    record(sender, connection);
    if (connection->State() == psAuthorization) {
      connection->MailBox().Clear();
    }
  };
  Start();
  // Returns false also when the maildrop is still locked by the session that was just reset, so
  // the callers can simply try again.
  const auto login = [this](Pop3Client& client) {
    if (!client.Socket().Connect(port_, false, 4096) || client.ReadLine().rfind("+OK", 0) != 0) {
      return false;
    }
    client.Command("USER alice");
    return client.Command("PASS secret") == "+OK 20000 messages (60000 octets)";
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto client = std::make_unique<Pop3Client>();
    // The last round's session lasts until the server has seen its reset.
    ASSERT_TRUE(WaitUntil([&] {
      // Each attempt needs a new client, because a login refused for a locked maildrop closes its
      // connection.
      client = std::make_unique<Pop3Client>();
      return login(*client);
    }));
    ASSERT_TRUE(client->Send(round % 2 ? "UIDL\r\n" : "LIST\r\n"));
    // Only the first line is read, so the listing is under way when the reset comes.
    EXPECT_EQ(client->ReadLine().rfind("+OK", 0), 0u);
    client->Socket().Reset();
  }
  std::unique_ptr<Pop3Client> client;
  ASSERT_TRUE(WaitUntil([&] {
    client = std::make_unique<Pop3Client>();
    return login(*client);
  }));
  std::string first;
  // A complete listing and a proper QUIT after the rounds show that no reset session kept the
  // maildrop or harmed the server.
  EXPECT_EQ(client->MultiLine("LIST", &first).size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(client->Command("QUIT"), kClosed);
  server_.Stop();  // before the events the handler uses go
}

TEST_F(Pop3ServerTest, RetrAndTopSendDotStuffedLines) {
  Start();
  auto client = Login();
  std::string first;
  client->Send("RETR 1\r\n");
  // The two dot lines arrive with a second dot, which makes the body 34 octets, while the reply
  // line still gives the stored size of 32.
  EXPECT_EQ(client->ReadMultiLine(&first), "Subject: one\r\n\r\nHello\r\n..dot\r\n..\r\n");
  EXPECT_EQ(first, "+OK 32");
  client->Send("TOP 1 0\r\n");
  // The header and the blank line behind it are always part of TOP; the count applies to the body
  // lines after them.
  EXPECT_EQ(client->ReadMultiLine(&first), "Subject: one\r\n\r\n");
  EXPECT_EQ(first, "+OK");
  client->Send("TOP 1 1\r\n");
  EXPECT_EQ(client->ReadMultiLine(&first), "Subject: one\r\n\r\nHello\r\n");
  // This is the largest signed 32-bit value. Adding the header lines to it must not wrap round to
  // a negative count.
  client->Send("TOP 1 2147483647\r\n");
  EXPECT_EQ(client->ReadMultiLine(&first), "Subject: one\r\n\r\nHello\r\n..dot\r\n..\r\n");
  // Message 2 has two lines up to and including the blank one, and 2 - 5 is below zero, so no line
  // is sent, only the end of the reply.
  client->Send("TOP 2 -5\r\n");
  EXPECT_EQ(client->ReadMultiLine(&first), "");
  // A negative count that cancels the header lines out sends nothing as well; a count too
  // large for 32 bits still means the whole message.
  client->Send("TOP 1 -2\r\n");
  EXPECT_EQ(client->ReadMultiLine(&first), "");
  client->Send("TOP 1 99999999999\r\n");
  EXPECT_EQ(client->ReadMultiLine(&first), "Subject: one\r\n\r\nHello\r\n..dot\r\n..\r\n");

  retrieveFails_ = true;
  EXPECT_EQ(client->Command("RETR 2"), "-ERR no such message");
  EXPECT_EQ(client->Command("TOP 2 0"), "-ERR no such message");
  // A failed retrieval leaves the session usable.
  EXPECT_EQ(client->Command("NOOP"), "+OK");
}

TEST_F(Pop3ServerTest, DeleMarksAndRsetUnmarks) {
  Start();
  auto client = Login();
  std::string first;
  EXPECT_EQ(client->Command("DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(client->Command("DELE 1"), "-ERR no such message");
  // The remaining message keeps its number 2; it does not move up to 1.
  EXPECT_EQ(client->Command("STAT"), "+OK 1 19");
  EXPECT_EQ(client->MultiLine("LIST", &first), std::vector<std::string>{"2 19"});
  EXPECT_EQ(client->MultiLine("UIDL", &first), std::vector<std::string>{"2 UID2"});
  EXPECT_EQ(client->Command("LIST 1"), "-ERR no such message");
  EXPECT_EQ(client->Command("RETR 1"), "-ERR no such message");
  EXPECT_EQ(client->Command("LIST 2"), "+OK 2 19");
  EXPECT_EQ(client->Command("RSET"), "+OK");
  EXPECT_EQ(client->Command("STAT"), "+OK 2 51");
  EXPECT_EQ(client->Command("DELE 2"), "+OK message 2 deleted");
  EXPECT_EQ(client->Command("QUIT"), kClosed);
  EXPECT_TRUE(client->WaitClosed());
  // The last state change may come after the client has seen the close, so it is waited for. If it
  // never comes, the comparison below fails and shows what was recorded.
  WaitUntil([this] { return States().size() == 3; });
  EXPECT_EQ(States(), (std::vector<std::string>{"TRANSACTION", "UPDATE - D", "AUTHORIZATION"}));
}

TEST_F(Pop3ServerTest, OnDeleteMayRefuse) {
  // A refusal by the handler looks to the client like a message that does not exist.
  server_.OnDelete = [](TvqObject*, TvqPop3CommandConnection*, int32_t number, bool& canDelete) {
    canDelete = number != 1;
  };
  Start();
  auto client = Login();
  EXPECT_EQ(client->Command("DELE 1"), "-ERR no such message");
  EXPECT_EQ(client->Command("DELE 2"), "+OK message 2 deleted");
}

TEST_F(Pop3ServerTest, QuitReportsAnUpdateThatLeftMessages) {
  updateFails_ = true;
  Start();
  auto client = Login();
  EXPECT_EQ(client->Command("DELE 1"), "+OK message 1 deleted");
  // The error does not keep the session open: the connection closes as after a successful QUIT.
  EXPECT_EQ(client->Command("QUIT"), "-ERR some deleted messages not removed");
  EXPECT_TRUE(client->WaitClosed());
  // QUIT before a login ends the session without an update.
  client = Connect();
  EXPECT_EQ(client->Command("QUIT"), kClosed);
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(Pop3ServerTest, ADroppedSessionDeletesNothingAndFreesTheMaildrop) {
  Start();
  {
    // Leaving the block destroys the client without a QUIT, which the server sees as a dropped
    // connection.
    auto client = Login();
    EXPECT_EQ(client->Command("DELE 1"), "+OK message 1 deleted");
  }
  // The server notices the drop in its own time, and a login before that could still find the
  // maildrop locked.
  ASSERT_TRUE(WaitUntil([this] { return States().size() == 2; }));
  EXPECT_EQ(States(), (std::vector<std::string>{"TRANSACTION", "AUTHORIZATION"}));
  auto again = Login();
  EXPECT_EQ(again->Command("STAT"), "+OK 2 51");
}

TEST_F(Pop3ServerTest, OneSessionPerMaildropInAnyLetterCase) {
  Start();
  auto first = Login();
  auto second = Connect();
  EXPECT_EQ(second->Command("USER Alice"), "+OK please send the PASS");
  EXPECT_EQ(second->Command("PASS secret"), "-ERR maildrop already locked");
  // A locked maildrop ends the connection, unlike a wrong password, after which the client may try
  // again.
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(first->Command("QUIT"), kClosed);
  // The close is awaited so that the first session is over before the next login asks for the same
  // maildrop.
  EXPECT_TRUE(first->WaitClosed());
  auto third = Login("ALICE");
  EXPECT_EQ(third->Command("NOOP"), "+OK");
}

// A long update (thousands of files to delete) holds no server-wide lock: other sessions are
// greeted and log in meanwhile, while the maildrop it updates stays locked until it is done.
TEST_F(Pop3ServerTest, AnUpdateHoldsItsMaildropButNotTheServer) {
  TvqMailUserAccountItem* bob = server_.UserAccounts().Add();
  bob->SetUserName("bob");
  bob->SetPassword("hunter2");
  TvqEvent updating;
  TvqEvent finish;
  const auto record = server_.OnStateChanged;
  // The events are captured by reference and the fixture's handler by value, since
  // server_.OnStateChanged is replaced by this very assignment. The wait has a time limit, so a
  // failed ASSERT further down cannot block the server for good.
  server_.OnStateChanged = [&, record](TvqObject* sender, TvqPop3CommandConnection* connection) {
    record(sender, connection);
    if (connection->State() == psUpdate) {
      updating.Set();
      finish.WaitFor(vqtest::kWaitMs);
    }
  };
  Start();
  auto quitting = Login();
  EXPECT_EQ(quitting->Command("DELE 1"), "+OK message 1 deleted");
  ASSERT_TRUE(quitting->Send("QUIT\r\n"));
  // From here on the update is known to be running and stays so until finish is set, so the logins
  // below really overlap with it.
  ASSERT_TRUE(updating.WaitFor(vqtest::kWaitMs));
  // The mailbox handler ignores the user name, so bob gets the same two messages and Login's
  // totals hold for him too.
  auto other = Login("bob", "hunter2");
  EXPECT_EQ(other->Command("NOOP"), "+OK");
  auto same = Connect();
  EXPECT_EQ(same->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(same->Command("PASS secret"), "-ERR maildrop already locked");
  finish.Set();
  EXPECT_EQ(quitting->ReadLine(), kClosed);
  EXPECT_TRUE(quitting->WaitClosed());
  auto again = Login();
  EXPECT_EQ(again->Command("NOOP"), "+OK");
  server_.Stop();  // before the events the handler uses go
}

TEST_F(Pop3ServerTest, ExactlyOneOfManyRacingLoginsWins) {
  constexpr int kRounds = 5;
  constexpr int kClients = 8;
  // A maildrop of its own for each round: the last round's winner may still hold its own
  // while the server has yet to see that client go.
  for (int round = 0; round < kRounds; ++round) {
    TvqMailUserAccountItem* racer = server_.UserAccounts().Add();
    racer->SetUserName("racer" + std::to_string(round));
    racer->SetPassword("secret");
  }
  server_.SetMaxThreadCount(8);
  Start();
  for (int round = 0; round < kRounds; ++round) {
    const std::string user = "racer" + std::to_string(round);
    // The clients of a round connect and send USER first, one after another, so that only the PASS
    // commands race.
    std::vector<std::unique_ptr<Pop3Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(Connect());
      // Another letter case names the same maildrop.
      ASSERT_EQ(clients.back()->Command("USER " + (i % 2 ? user : "RACER" + user.substr(5))),
                "+OK please send the PASS");
    }
    std::atomic<int> winners{0};
    std::atomic<int> locked{0};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
      // The reference to the vector's element stays valid because the vector does not change until
      // the threads have been joined.
      threads.emplace_back([&client, &winners, &locked] {
        const std::string reply = client->Command("PASS secret");
        winners += reply == "+OK 2 messages (51 octets)" ? 1 : 0;
        locked += reply == "-ERR maildrop already locked" ? 1 : 0;
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    // Together the two counts must make up the 8 clients, so a client that got any other reply, or
    // none, fails the round.
    EXPECT_EQ(locked, kClients - 1) << "round " << round;
  }
}

TEST_F(Pop3ServerTest, AnUnexpectedErrorDeniesAccessAndCloses) {
  retrieveThrows_ = true;
  Start();
  auto client = Login();
  // The client sees only this fixed text, with its trailing space, and nothing of the exception's
  // message.
  EXPECT_EQ(client->Command("RETR 1"), "-ERR access denied ");
  EXPECT_TRUE(client->WaitClosed());
}

// A message that is cut short after it was sized, as a file truncated meanwhile: the text
// ends after cutAt bytes once it is read a second time.
class TruncatedOnSecondRead : public TvqMemoryStream {
 public:
  TruncatedOnSecondRead(const std::string& text, int64_t cutAt) : cutAt_(cutAt) {
    WriteString(text);
    // Writing leaves the position at the end, so the stream is rewound for the first reader.
    SetPosition(0);
  }
  // A read at position 0 starts a new pass. The first pass gives the whole text; later ones stop
  // at cutAt_. With cutAt 5, a read of 100 bytes at position 0 returns 5, and the next one, at
  // position 5, returns 0. The lower bound of 0 keeps a position beyond the cut from turning into
  // a huge count in the cast to size_t.
  size_t Read(void* buffer, size_t count) override {
    if (Position() == 0) {
      ++passes_;
    }
    if (passes_ > 1) {
      count = static_cast<size_t>(std::max<int64_t>(
          0, std::min<int64_t>(static_cast<int64_t>(count), cutAt_ - Position())));
    }
    return TvqMemoryStream::Read(buffer, count);
  }

 private:
  int64_t cutAt_;
  int passes_ = 0;
};

TEST_F(Pop3ServerTest, AMessageThatFailsPartWayEndsTheConnectionWithoutAnotherReply) {
  // Cut inside the first line and after it: no error line may follow the "+OK", since the
  // client would read it as text; the missing "." tells it the retrieval failed.
  for (const int64_t cutAt : {int64_t{5}, int64_t{16}}) {
    server_.OnRetrieveStream = [cutAt](TvqObject*, TvqPop3CommandConnection*, int32_t,
                                       std::unique_ptr<TvqStream>& message, bool&) {
      message = std::make_unique<TruncatedOnSecondRead>("Subject: one\r\n\r\nHello\r\n", cutAt);
    };
    Start();
    auto client = Login();
    client->Send("RETR 1\r\n");
    // The announced size is that of the full text, 14 + 2 + 7 = 23, because the cut shows only on
    // the second pass.
    EXPECT_EQ(client->ReadLine(), "+OK 23") << cutAt;
    EXPECT_TRUE(client->WaitClosed()) << cutAt;
    EXPECT_EQ(client->Buffered().find("-ERR"), std::string::npos) << client->Buffered();
    EXPECT_EQ(client->Buffered().find("\r\n.\r\n"), std::string::npos) << client->Buffered();
    // The server is stopped before the next round replaces the handler and starts it again.
    server_.Stop();
  }
}

TEST_F(Pop3ServerTest, AnAcceptHandlerThatHandlesTheConnectionSuppressesTheGreeting) {
  server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection*, bool& handled) {
    handled = true;
  };
  Start();
  Pop3Client client;
  ASSERT_TRUE(client.Connect(port_));
  // If a greeting had been sent, Command would return it here instead of the reply to NOOP. The
  // connection still serves commands although the handler took it over.
  EXPECT_EQ(client.Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
}

TEST_F(Pop3ServerTest, BadInputNeverStopsTheSession) {
  Start();
  auto client = Login();
  // NUL bytes read as spaces; other bytes pass through to an unknown command word.
  EXPECT_TRUE(client->Send(std::string("NO\0OP\r\n", 7)));
  EXPECT_EQ(client->ReadLine(), "-ERR Invalid command");
  EXPECT_EQ(client->Command("\x80\xFF\x01\x7F"), "-ERR Invalid command");
  // The literal is split so that the "2" is not taken as a further digit of the hex escape. The
  // six bytes read as "LIST 2".
  EXPECT_EQ(client->Command(std::string("LIST\x00"
                                        "2",
                                        6)),
            "+OK 2 19");
  EXPECT_EQ(client->Command("NOOP"), "+OK");
}

TEST_F(Pop3ServerTest, ALineLongerThanTheLimitClosesWithoutReply) {
  EXPECT_EQ(server_.MaxDataSize(), 64 * 1024);
  Start();
  auto client = Connect();
  // There is no line end in these 65537 bytes, so the limit has to apply to a line that is still
  // incomplete.
  ASSERT_TRUE(client->Send(std::string(64 * 1024 + 1, 'A')));
  EXPECT_TRUE(client->WaitClosed());
  // The server goes on.
  EXPECT_EQ(Login()->Command("NOOP"), "+OK");
}

TEST_F(Pop3ServerTest, BehindABalancerTheGreetingWaitsForTheHeaderAndNothingPipelinedIsLost) {
  server_.SetProxyProtocol(true);
  // The test connects from the loopback address, which therefore has to be listed for its header
  // to be accepted.
  server_.SetProxyTrustedAddresses(TvqStringList{"127.0.0.1"});
  Start();
  Pop3Client client;
  // The Connect helper of the fixture cannot be used: it reads the greeting at once, and that
  // comes only after the header.
  ASSERT_TRUE(client.Connect(port_));
  // The commands in the header's segment, sent before the greeting came.
  ASSERT_TRUE(
      client.Send("PROXY TCP4 192.0.2.10 198.51.100.1 50000 110\r\n"
                  "USER alice\r\nPASS secret\r\nQUIT\r\n"));
  EXPECT_TRUE(client.ReadLine().starts_with("+OK Quorelkit POP3 service ready"));
  EXPECT_EQ(client.ReadLine(), "+OK please send the PASS");
  EXPECT_EQ(client.ReadLine(), "+OK 2 messages (51 octets)");
  EXPECT_TRUE(client.ReadLine().starts_with("+OK"));
}

TEST_F(Pop3ServerTest, DeleAndQuitInOnePacketAreBothExecuted) {
  Start();
  auto client = Login();
  ASSERT_TRUE(client->Send("DELE 1\r\nQUIT\r\n"));
  // The client closes without reading either reply. Unlike a reset, this lets the server still
  // carry out what was sent, so the update with message 1 marked must be recorded.
  client->Socket().Close();
  WaitUntil([this] { return States().size() == 3; });
  EXPECT_EQ(States(), (std::vector<std::string>{"TRANSACTION", "UPDATE D -", "AUTHORIZATION"}));
}

// A client that pipelines RETR, DELE of every message and QUIT, with small socket buffers
// on both sides: the QUIT's update runs only once every reply before it has left the server.
// One that resets while a reply is still unsent keeps its mail; one that reads everything
// gets every message, the QUIT reply and the update.
TEST_F(Pop3ServerTest, QuitDeletesOnlyOnceEveryEarlierReplyHasLeft) {
  // Replies to thousands of DELE commands: far more than the sockets take.
  const int kMessages = 3000;
  const int kRetrieved = 30;
  messages_.clear();
  for (int i = 0; i < kMessages; ++i) {
    messages_.push_back(TvqStringList{"Subject: " + std::to_string(i + 1), "", "x"});
  }
  server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection* c, bool&) {
    const int small = 4096;
    ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  };
  Start();
  // The lambda can use kMessages without a capture because it is a const int with a constant
  // initializer and only its value is read.
  const auto pipeline = [](int retrieved) {
    std::string commands;
    for (int i = 1; i <= retrieved; ++i) {
      commands += "RETR " + std::to_string(i) + "\r\n";
    }
    for (int i = 1; i <= kMessages; ++i) {
      commands += "DELE " + std::to_string(i) + "\r\n";
    }
    return commands + "QUIT\r\n";
  };
  // One " D" for each message, as the fixture's handler writes it when every one is marked.
  std::string deletedAll = "UPDATE";
  for (int i = 0; i < kMessages; ++i) {
    deletedAll += " D";
  }

  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reads everything" : "resets");
    {
      // The rounds share states_, so it is emptied under the lock; the round that resets waits for
      // its connection to go first, so nothing late is added.
      std::lock_guard<std::mutex> guard(eventsLock_);
      states_.clear();
    }
    Pop3Client client;
    ASSERT_TRUE(client.Socket().Connect(port_, false, 4096));
    EXPECT_EQ(client.ReadLine().rfind("+OK", 0), 0u);
    EXPECT_EQ(client.Command("USER alice"), "+OK please send the PASS");
    // Only the start is compared, since the subjects grow with the message number and the octet
    // total is of no interest here.
    EXPECT_EQ(client.Command("PASS secret").rfind("+OK 3000 messages", 0), 0u);
    // A multi-line reply holds the commands after it until it has drained, so a client that
    // does not read retrieves one message.
    ASSERT_TRUE(client.Send(pipeline(reads ? kRetrieved : 1)));
    if (!reads) {
      // The QUIT was read and waits for the replies before it; then the client is gone.
      auto* c = static_cast<TvqCommandConnection*>(server_.Connections(0));
      ASSERT_TRUE(WaitUntil([c] {
        TvqLock lock(c->LockSection());
        // Waiting for this under the connection's lock makes sure the reset comes when the QUIT is
        // held back, not before it was read.
        return c->Runner().AwaitsOutput(false);
      }));
      client.Socket().Reset();
      ASSERT_TRUE(WaitUntil([this] { return States().size() == 2; }));
      // There is no UPDATE entry, so the QUIT that was waiting was dropped together with the
      // unsent replies.
      EXPECT_EQ(States(), (std::vector<std::string>{"TRANSACTION", "AUTHORIZATION"}));
      ASSERT_TRUE(WaitUntil([this] { return server_.ConnectionCount() == 0; }));
      continue;
    }
    for (int i = 1; i <= kRetrieved; ++i) {
      std::string first;
      const std::string body = client.ReadMultiLine(&first);
      EXPECT_EQ(first.rfind("+OK", 0), 0u);
      // The sizes can be compared directly because no line of these messages begins with a dot, so
      // stuffing adds nothing.
      EXPECT_EQ(body.size(), TextSizeOfLines(messages_[static_cast<size_t>(i - 1)]));
    }
    for (int i = 1; i <= kMessages; ++i) {
      EXPECT_EQ(client.ReadLine(), "+OK message " + std::to_string(i) + " deleted");
    }
    EXPECT_EQ(client.ReadLine(), kClosed);
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(WaitUntil([this] { return States().size() == 3; }));
    EXPECT_EQ(States(), (std::vector<std::string>{"TRANSACTION", deletedAll, "AUTHORIZATION"}));
  }
}

}  // namespace
