#include "command/vqTcpCommandServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/vqTcpServerTestSupport.h"
#include "server/vqTcpServerThread.h"
#include "support/vqTlsTestClient.h"
#include "support/vqTlsTestKit.h"

namespace {

using vqtest::kWaitMs;
using vqtest::TestClient;
using vqtest::WaitUntil;

// The lines of "LIST n": numbered, every fifth one starting with a dot, and one line of
// exactly BatchSize characters.
TvqStringList Listing(int count, int32_t batchSize) {
  TvqStringList lines;
  for (int i = 0; i < count; ++i) {
    std::string line = i % 5 == 0 ? "." : "";
    line += std::to_string(i);
    line += " lorem ipsum dolor sit amet";
    if (i == count / 2) {
      line = std::string(static_cast<size_t>(batchSize), 'B');
    }
    lines.Add(line);
  }
  return lines;
}

// What a client must read for "LIST n": the first line, the stuffed lines, the terminator.
std::string ExpectedListing(int count, int32_t batchSize) {
  std::string bytes = "+OK listing\r\n";
  for (const std::string& line : Listing(count, batchSize)) {
    if (line[0] == '.') {
      bytes += '.';
    }
    bytes += line;
    bytes += "\r\n";
  }
  return bytes + ".\r\n";
}

// A small protocol: ECHO, LIST (multi-line), ASK (a continuation line: the answer "again"
// asks for another, "slow" waits for the test first), SLOWASK (as ASK, then waits for the
// test before its step ends), SLOW (waits for the test), FAIL,
// NUMBER and REFUSE (errors), STLS (asks for TLS), SLOWTLS (asks for TLS, sends its reply
// at once and goes on for a while), HELDTLS (waits for the test, then asks for TLS) and BYE
// (closes).
class TestProtocolServer : public TvqTcpCommandServer {
 public:
  TestProtocolServer() : TvqTcpCommandServer(nullptr) {}
  ~TestProtocolServer() override { Stop(); }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logLock_);
    return log_;
  }
  void Record(const std::string& entry) {
    std::lock_guard<std::mutex> lock(logLock_);
    log_.push_back(entry);
  }

  TvqEvent slowStarted;
  TvqEvent slowRelease;
  std::atomic<int> commandsReceived{0};
  std::atomic<int> readsSeen{0};
  std::atomic<int> suspendedReplies{0};
  std::atomic<bool> keepOversized{false};
  // The socket send buffer of new connections (0: the host's), to show a slow link.
  std::atomic<int> sendBufferSize{0};
  // The last connection accepted, and the one whose LATER reply is deferred.
  TvqUserConnectionRef Accepted() {
    std::lock_guard<std::mutex> lock(logLock_);
    return accepted_;
  }
  TvqUserConnectionRef Deferred() {
    std::lock_guard<std::mutex> lock(logLock_);
    return deferred_;
  }

 protected:
  void RegisterCommands() override {
    Add("ECHO", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      SendResponse(c, p->Command(), "+OK " + p->Params());
    });
    Add("LIST", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      SendResponse(c, p->Command(), "+OK listing");
      SendMultipleLines(
          c, std::make_unique<TvqStringList>(Listing(std::stoi(p->Params()), BatchSize())), 0, ".");
      TvqLock lock(c->LockSection());
      if (c->PendingLines()) {
        ++suspendedReplies;  // the rest waits for write notifications
      }
    });
    Add("LINES", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      // LINES n size terminator: n lines of size characters ("-": no terminator).
      std::istringstream words(p->Params());
      int count = 0;
      size_t size = 0;
      std::string terminator;
      words >> count >> size >> terminator;
      auto lines = std::make_unique<TvqStringList>();
      for (int i = 0; i < count; ++i) {
        lines->Add(std::string(size, 'x'));
      }
      SendMultipleLines(c, std::move(lines), 0, terminator == "-" ? "" : terminator);
    });
    Add("ASK", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) { Ask(c, p); });
    Add("SLOWASK", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      Ask(c, p);
      slowStarted.Set();
      slowRelease.WaitFor(kWaitMs);
    });
    Add("SLOW", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      Record("slow-start");
      slowStarted.Set();
      slowRelease.WaitFor(kWaitMs);
      Record("slow-end");
      SendResponse(c, p->Command(), "+OK slow");
    });
    Add("FAIL", [](TvqCommandConnection*, TvqTcpCommandParams*) { throw Exception("boom"); });
    Add("ODD", [](TvqCommandConnection*, TvqTcpCommandParams*) { throw 42; });
    Add("LATER", [this](TvqCommandConnection* c, TvqTcpCommandParams*) {
      DeferReply(c);
      std::lock_guard<std::mutex> lock(logLock_);
      deferred_ = TvqUserConnectionRef(c);
    });
    Add("NUMBER", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      SendResponse(c, p->Command(), "+OK " + std::to_string(std::stoi(p->Params())));
    });
    Add("REFUSE", [](TvqCommandConnection*, TvqTcpCommandParams* p) {
      throw EvqTcpCommandServerError(p->Command(), "-ERR refused", -1);
    });
    Add("HOLD", [](TvqCommandConnection*, TvqTcpCommandParams* p) {
      throw EvqTcpCommandServerError(p->Command(), "-ERR held", -1, false, 600000);
    });
    Add("STLS", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      StartTls(c);
      SendResponse(c, p->Command(), "+OK begin TLS");
    });
    Add("SLOWTLS", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      StartTls(c);
      SendResponse(c, p->Command(), "+OK begin TLS");
      // As a write step on another worker may send it while the command still runs.
      c->WriteData(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    Add("HELDTLS", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      slowStarted.Set();
      slowRelease.WaitFor(kWaitMs);
      StartTls(c);
      Record("tls-requested");
      SendResponse(c, p->Command(), "+OK begin TLS");
    });
    Add("BYE", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
      SendResponseAndClose(c, p->Command(), "+OK bye");
    });
  }
  void DoReadConnection(TvqUserConnection* connection, TvqStream* data) override {
    ++readsSeen;
    TvqTcpCommandServer::DoReadConnection(connection, data);
  }
  void DoReceiveCommand(TvqCommandConnection* connection, TvqTcpCommandParams* params) override {
    ++commandsReceived;
    TvqTcpCommandServer::DoReceiveCommand(connection, params);
  }
  void HandleCommandException(TvqCommandConnection* connection, TvqTcpCommandParams* params,
                              const std::exception& /*e*/) override {
    SendResponse(connection, params->Command(), "-ERR failed");
  }
  void HandleMaxDataSizeError(TvqCommandConnection* /*connection*/, bool& handled) override {
    handled = keepOversized;
  }
  void DoAcceptConnection(TvqUserConnection* connection, bool& handled) override {
    if (const int size = sendBufferSize.load()) {
      ::setsockopt(connection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    {
      std::lock_guard<std::mutex> lock(logLock_);
      accepted_ = TvqUserConnectionRef(connection);
    }
    TvqTcpCommandServer::DoAcceptConnection(connection, handled);
    SendResponse(static_cast<TvqCommandConnection*>(connection), "", "+OK ready");
  }
  void DoCloseConnection(TvqUserConnection* connection) override {
    Record("close");
    TvqTcpCommandServer::DoCloseConnection(connection);
  }

 private:
  // The handler first, so that the answer always meets it.
  void Ask(TvqCommandConnection* c, TvqTcpCommandParams* p) {
    InstallLineHandler(c, std::make_unique<TvqTcpCommandHandlerInfo>(
                              "ANSWER", [this](TvqCommandConnection* c2, TvqTcpCommandParams* p2) {
                                if (p2->Params() == "again") {
                                  SendResponse(c2, p2->Command(), "+ again");
                                  return;
                                }
                                if (p2->Params() == "slow") {
                                  slowStarted.Set();
                                  slowRelease.WaitFor(kWaitMs);
                                }
                                InstallCommandHandler(c2);
                                SendResponse(c2, p2->Command(), "+OK got [" + p2->Params() + "]");
                              }));
    SendResponse(c, p->Command(), "+ go ahead");
  }
  void Add(const std::string& name, TvqTcpCommandHandlerInfo::Handler handler) {
    Commands().Add(std::make_unique<TvqTcpCommandHandlerInfo>(name, std::move(handler)));
  }

  std::mutex logLock_;
  std::vector<std::string> log_;
  TvqUserConnectionRef accepted_;
  TvqUserConnectionRef deferred_;
};

class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetLocalBinding("127.0.0.1");
    server_.OnServerError = [this](TvqObject*, TvqUserConnection*, const Exception& e) {
      std::lock_guard<std::mutex> lock(errorsLock_);
      errors_.push_back(e.Message());
    };
    server_.AfterConstruction();
  }
  void TearDown() override { server_.Stop(); }

  void Start() {
    server_.SetPort(vqtest::FreePort());
    server_.Start();
  }

  // A connected client that has read its greeting.
  void Connect(TestClient& client, int receiveBuffer = 0) {
    ASSERT_TRUE(client.Connect(server_.Port(), false, receiveBuffer));
    ASSERT_EQ(ReadLine(client), "+OK ready");
  }

  // A greeted client, which has asked the question first when ask says so.
  void ConnectAsking(TestClient& client, bool ask) {
    Connect(client);
    if (ask) {
      Ask(client);
    }
  }

  // Sends the question whose answer the client's next line is.
  void Ask(TestClient& client) {
    ASSERT_TRUE(client.Send("ASK\r\n"));
    ASSERT_EQ(ReadLine(client), "+ go ahead");
  }

  static std::string ReadLine(TestClient& client) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      const std::string byte = client.Receive(1);
      if (byte.empty()) {
        return line;
      }
      line += byte;
    }
    return line.substr(0, line.size() - 2);
  }

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(errorsLock_);
    return errors_;
  }

  // The test CA, whose certificate for localhost the server presents once ServeTls is called.
  static const tlstest::TestCertificate& Authority() {
    static const tlstest::TestCertificate authority =
        tlstest::MakeCertificate("Test CA", nullptr, true);
    return authority;
  }
  // Explicit TLS with the certificate for localhost; before Start.
  void ServeTls() {
    static const tlstest::TestCertificate leaf =
        tlstest::MakeCertificate("localhost", &Authority());
    tlsCertificate_ = std::make_unique<TvqCertificate>(leaf.Context());
    server_.OnGetCertificate = [this](TvqObject*, TvqCertificate*& given, TvqCertificateList&,
                                      bool&) { given = tlsCertificate_.get(); };
    server_.SetUseTLS(stExplicitAllow);
  }
  // The handshake on a client whose request was answered, and a command served over TLS.
  static void ExpectServedOverTls(TestClient& client) {
    tlstest::TlsTestClient tls(client.Handle(), Authority().certificate.get());
    ASSERT_TRUE(tls.Connect()) << tls.Error();
    ASSERT_TRUE(tls.Send("ECHO over tls\r\n"));
    EXPECT_EQ(tls.Receive(14), "+OK over tls\r\n");
  }

  std::unique_ptr<TvqCertificate> tlsCertificate_;
  TestProtocolServer server_;
  std::mutex errorsLock_;
  std::vector<std::string> errors_;
};

TEST_F(CommandServerTest, LinesAreFramedAcrossReads) {
  std::vector<std::string> words;
  std::mutex wordsLock;
  server_.OnReceiveCommand = [&](TvqObject*, TvqCommandConnection*, TvqTcpCommandParams* p) {
    std::lock_guard<std::mutex> lock(wordsLock);
    words.push_back(p->Command() + "|" + p->Params() + "|" + p->RawData());
  };
  Start();
  TestClient client;
  Connect(client);

  // A command split in two reads runs once its end arrives.
  ASSERT_TRUE(client.Send("ECHO a\r\nEC"));
  EXPECT_EQ(ReadLine(client), "+OK a");
  ASSERT_TRUE(client.Send("HO b\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK b");
  // A line split between its CR and its LF is held back until the LF, and runs once.
  ASSERT_TRUE(client.Send("ECHO c\r"));
  ASSERT_TRUE(WaitUntil([&] { return server_.commandsReceived == 2; }));
  ASSERT_TRUE(client.Send("\n"));
  EXPECT_EQ(ReadLine(client), "+OK c");
  // Lower case with two spaces; blank lines are ignored.
  ASSERT_TRUE(client.Send("echo  d\r\n \t \r\n\r\nECHO e\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK  d");
  EXPECT_EQ(ReadLine(client), "+OK e");

  std::lock_guard<std::mutex> lock(wordsLock);
  EXPECT_EQ(words, (std::vector<std::string>{"ECHO|a|ECHO a", "ECHO|b|ECHO b", "ECHO|c|ECHO c",
                                             "ECHO| d|echo  d", "ECHO|e|ECHO e"}));
}

TEST_F(CommandServerTest, MaxDataSizeClosesWithoutReply) {
  server_.SetMaxDataSize(10);
  Start();
  TestClient exact;
  Connect(exact);
  ASSERT_TRUE(exact.Send("ECHO 123\r\n"));  // 10 bytes are allowed
  EXPECT_EQ(ReadLine(exact), "+OK 123");

  TestClient over;
  Connect(over);
  ASSERT_TRUE(over.Send("ABCDEFGHIJK"));
  EXPECT_EQ(over.ReceiveUntilClosed(), "");
  EXPECT_TRUE(over.PeerClosed());
  ASSERT_TRUE(WaitUntil([&] { return !Errors().empty(); }));
  EXPECT_EQ(Errors()[0], "Data size limit is exceeded");
}

// The input that overflows arrives while the commands read before it still wait behind a
// running one: those commands run first, then the overflow takes effect.
TEST_F(CommandServerTest, OverflowLeavesTheCommandsReadBeforeIt) {
  const struct {
    const char* name;
    bool handled;
    const char* replies;
  } cases[] = {{"closed", false, "+OK slow\r\n+OK a\r\n"},
               {"handled", true, "+OK slow\r\n+OK a\r\n+OK b\r\n"}};
  std::atomic<int> reads{0};
  server_.OnReadConnection = [&](TvqObject*, TvqUserConnection*, TvqStream*) { ++reads; };
  server_.SetMaxDataSize(10);
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.keepOversized = c.handled;
    TestClient client;
    Connect(client);
    ASSERT_TRUE(client.Send("SLOW\r\n"));
    ASSERT_TRUE(server_.slowStarted.WaitFor(kWaitMs));
    const int readsBefore = reads;
    ASSERT_TRUE(client.Send("ECHO a\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return reads == readsBefore + 1; }));
    ASSERT_TRUE(client.Send("ABCDEFGHIJK"));
    ASSERT_TRUE(WaitUntil([&] { return reads == readsBefore + 2; }));
    server_.slowRelease.Set();
    const std::string before = "+OK slow\r\n+OK a\r\n";
    std::string received;
    if (c.handled) {
      received = client.Receive(before.size());
      ASSERT_TRUE(client.Send("ECHO b\r\n"));
      received += ReadLine(client) + "\r\n";
    } else {
      received = client.ReceiveUntilClosed();
      EXPECT_TRUE(client.PeerClosed());
    }
    EXPECT_EQ(received, c.replies);
  }
}

// A read that arrives while the read before it still has the connection's turn waits for that
// step; once its command runs outside the Lock, the waiting read is queued again and runs
// beside the command.
TEST_F(CommandServerTest, AReadLeftToTheStepThatRunsACommandRunsBesideTheCommand) {
  server_.SetMaxThreadCount(2);
  TvqEvent inFirstRead, secondQueued;
  std::atomic<int> reads{0};
  server_.ThreadPool().OnQueueWorkItem = [&](TvqObject*, TvqWorkItem* item) {
    auto* step = dynamic_cast<TvqTcpServerWorkItem*>(item);
    if (step != nullptr && step->Kind() == TvqTcpServerWorkItem::kRead && reads.load() == 1) {
      secondQueued.Set();
    }
  };
  server_.OnReadConnection = [&](TvqObject*, TvqUserConnection*, TvqStream*) {
    if (++reads == 1) {
      inFirstRead.Set();
      // The second read's step reaches the other worker meanwhile and is left to this one.
      secondQueued.WaitFor(kWaitMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("SLOW\r\n"));
  ASSERT_TRUE(inFirstRead.WaitFor(kWaitMs));
  ASSERT_TRUE(client.Send("ECHO a\r\n"));
  ASSERT_TRUE(server_.slowStarted.WaitFor(kWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return reads.load() == 2; }));
  server_.slowRelease.Set();
  EXPECT_EQ(ReadLine(client), "+OK slow");
  EXPECT_EQ(ReadLine(client), "+OK a");
  server_.Stop();  // before the locals its handlers use go
}

TEST_F(CommandServerTest, ContinuationLineGoesToThePendingCommand) {
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("ASK\r\n"));
  EXPECT_EQ(ReadLine(client), "+ go ahead");
  ASSERT_TRUE(client.Send("ab"));
  ASSERT_TRUE(client.Send("c\r"));
  ASSERT_TRUE(client.Send("\n"));
  EXPECT_EQ(ReadLine(client), "+OK got [abc]");
  ASSERT_TRUE(client.Send("ASK\r\n"));
  EXPECT_EQ(ReadLine(client), "+ go ahead");
  ASSERT_TRUE(client.Send("\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK got []");
  ASSERT_TRUE(client.Send("ECHO back\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK back");
}

// The client's answer and what it sent behind it: the step gets the line up to its first
// CR LF, and the rest goes, in order, to the handler the step leaves installed.
TEST_F(CommandServerTest, LinesSentBehindAnAnswerGoToTheHandlerItsStepLeaves) {
  const struct {
    const char* name;
    bool askFirst;
    std::vector<std::string> writes;
    std::vector<std::string> replies;
  } cases[] = {
      {"commands behind the answer",
       true,
       {"abc\r\nECHO one\r\nECHO two\r\n"},
       {"+OK got [abc]", "+OK one", "+OK two"}},
      {"an answer split across reads, then a command",
       true,
       {"ab", "c\r\nECHO one\r\n"},
       {"+OK got [abc]", "+OK one"}},
      {"an empty answer, then a command", true, {"\r\nECHO one\r\n"}, {"+OK got []", "+OK one"}},
      {"a further line for a step that asks for one",
       true,
       {"again\r\nabc\r\nECHO one\r\n"},
       {"+ again", "+OK got [abc]", "+OK one"}},
      {"question, answer and command in one write",
       false,
       {"ASK\r\nabc\r\nECHO one\r\n"},
       {"+ go ahead", "+OK got [abc]", "+OK one"}},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    ConnectAsking(client, c.askFirst);
    for (const std::string& bytes : c.writes) {
      ASSERT_TRUE(client.Send(bytes));
    }
    for (const std::string& reply : c.replies) {
      EXPECT_EQ(ReadLine(client), reply);
    }
  }
}

// What arrives while the step that installed a handler runs on waits for that step's end,
// behind what came with its command: a line split across the two stays whole.
TEST_F(CommandServerTest, InputReadWhileAStepRunsOnFollowsWhatCameWithItsCommand) {
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("SLOWASK\r\nab"));
  ASSERT_TRUE(server_.slowStarted.WaitFor(kWaitMs));
  const int reads = server_.readsSeen;
  ASSERT_TRUE(client.Send("c\r\nECHO one\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return server_.readsSeen > reads; }));
  // The read step has parsed what it read once it lets the connection go.
  const TvqUserConnectionRef accepted = server_.Accepted();
  { TvqLock lock(static_cast<TvqCommandConnection*>(accepted.Get())->LockSection()); }
  server_.slowRelease.Set();
  EXPECT_EQ(ReadLine(client), "+ go ahead");
  EXPECT_EQ(ReadLine(client), "+OK got [abc]");
  EXPECT_EQ(ReadLine(client), "+OK one");
}

// A flood pipelined behind an answer while its step still runs is held for the step, within
// the input marks; once the step ends every command is answered.
TEST_F(CommandServerTest, FloodBehindAnAnswerHoldsReadsWhileItsStepRuns) {
  Start();
  TestClient client;
  Connect(client);
  TvqUserConnectionRef connection = server_.Accepted();
  auto* commandConnection = static_cast<TvqCommandConnection*>(connection.Get());
  ASSERT_TRUE(client.Send("ASK\r\n"));
  ASSERT_EQ(ReadLine(client), "+ go ahead");
  ASSERT_TRUE(client.Send("slow\r\n"));
  ASSERT_TRUE(server_.slowStarted.WaitFor(kWaitMs));
  // 256 KB, four times what the marks let in, in small writes: no one read passes a mark.
  constexpr int kPieces = 64;
  constexpr int kCommandsPerPiece = 512;
  std::string piece;
  for (int i = 0; i < kCommandsPerPiece; ++i) {
    piece += "ECHO x\r\n";
  }
  std::atomic<bool> sent{true};
  std::thread sender([&] {
    for (int i = 0; i < kPieces && sent; ++i) {
      sent = client.Send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return (connection->SelectedEvents() & FD_READ) == 0; }));
  {
    TvqLock lock(connection->LockSection());
    // The mark may be passed by what one step adds before it looks.
    EXPECT_LE(commandConnection->DataHandler()->Buffer().Size() +
                  commandConnection->Runner().QueuedBytes(),
              TvqCommandRunner::kInputHighMark + 2 * TvqUserConnection::kReadStepBytes);
  }
  server_.slowRelease.Set();
  std::string expected = "+OK got [slow]\r\n";
  for (int i = 0; i < kPieces * kCommandsPerPiece; ++i) {
    expected += "+OK x\r\n";
  }
  EXPECT_TRUE(client.Receive(expected.size(), 60000) == expected);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST_F(CommandServerTest, OversizedContinuationClosesWithoutReply) {
  server_.SetMaxDataSize(16);
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("ASK\r\n"));
  EXPECT_EQ(ReadLine(client), "+ go ahead");
  ASSERT_TRUE(client.Send(std::string(38, 'x') + "\r\n"));
  EXPECT_EQ(client.ReceiveUntilClosed(), "");
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(CommandServerTest, PipelinedCommandsAreAnsweredInOrder) {
  Start();
  TestClient client;
  Connect(client, 4096);
  std::string burst;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    burst += "ECHO " + std::to_string(i) + "\r\n";
    expected += "+OK " + std::to_string(i) + "\r\n";
  }
  // A multi-line reply in the middle: what follows it waits until it is handed over.
  burst += "LIST 3000\r\nECHO after\r\n";
  expected += ExpectedListing(3000, server_.BatchSize()) + "+OK after\r\n";
  ASSERT_TRUE(client.Send(burst));
  EXPECT_EQ(client.Receive(expected.size()), expected);
}

// A reply the socket took at once is reported with the next input, as one that waited for
// room to send is, and before that input runs.
TEST_F(CommandServerTest, CompletedListingIsReportedWithTheNextInput) {
  std::atomic<int> completions{0};
  server_.OnSendMultipleLines = [&](TvqObject*, TvqCommandConnection*) { ++completions; };
  Start();
  TestClient client;
  Connect(client);
  const std::string listing = ExpectedListing(3, server_.BatchSize());
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(client.Send("LIST 3\r\n"));
    EXPECT_EQ(client.Receive(listing.size()), listing);
    ASSERT_TRUE(client.Send("ECHO x\r\n"));
    EXPECT_EQ(ReadLine(client), "+OK x");
    EXPECT_EQ(completions.load(), round);
  }
}

TEST_F(CommandServerTest, EveryReplyLeavesWholeWhateverItsLastBatch) {
  // Batches tell the host that more follows; what the last one leaves must go out with it,
  // also when the reply has no terminator or its batches are exactly full. Held back, it
  // would leave only at the host's timer, some 200 ms later: so the replies must all come in
  // far less time than the timer would take for them (a margin of many times over).
  Start();
  TestClient client;
  Connect(client);
  const size_t exact = static_cast<size_t>(server_.BatchSize()) - 3;
  const struct {
    int count;
    size_t size;
    std::string terminator;
  } cases[] = {{1, 10, "."},    {1, 10, "-"},    {3, exact, "-"}, {3, exact, "."},
               {40, 1000, "-"}, {40, 1000, "."}, {2, 20000, "-"}};
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size) + " " + c.terminator);
      std::string expected;
      for (int i = 0; i < c.count; ++i) {
        expected += std::string(c.size, 'x') + "\r\n";
      }
      if (c.terminator != "-") {
        expected += c.terminator + "\r\n";
      }
      ASSERT_TRUE(client.Send("LINES " + std::to_string(c.count) + " " + std::to_string(c.size) +
                              " " + c.terminator + "\r\n"));
      ASSERT_TRUE(client.Receive(expected.size()) == expected);
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(200) * kRounds * std::size(cases) / 4);
  ASSERT_TRUE(client.Send("ECHO after\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK after");
}

TEST_F(CommandServerTest, SlowReaderGetsTheWholeListingWhileOthersAreServed) {
  server_.SetMaxThreadCount(2);
  Start();
  constexpr int kLines = 150000;  // about 5 MB per reply, more than a socket buffers
  const std::string expected = ExpectedListing(kLines, server_.BatchSize());
  constexpr int kSlowClients = 2;
  TestClient slow[kSlowClients];
  std::string received[kSlowClients];
  for (int i = 0; i < kSlowClients; ++i) {
    Connect(slow[i], 8192);
    ASSERT_TRUE(slow[i].Send("LIST " + std::to_string(kLines) + "\r\n"));
    received[i] = slow[i].Receive(4096);
  }
  ASSERT_TRUE(WaitUntil([&] { return server_.suspendedReplies == kSlowClients; }));
  // Both replies wait on full sockets, yet with two workers a third client is served.
  TestClient fast;
  Connect(fast);
  ASSERT_TRUE(fast.Send("ECHO quick\r\n"));
  EXPECT_EQ(ReadLine(fast), "+OK quick");

  int maxWorkers = 0;
  for (bool pending = true; pending;) {
    pending = false;
    for (int i = 0; i < kSlowClients; ++i) {
      if (received[i].size() < expected.size()) {
        const std::string chunk =
            slow[i].Receive(std::min<size_t>(65536, expected.size() - received[i].size()));
        ASSERT_FALSE(chunk.empty()) << "reply " << i << " stalled at " << received[i].size();
        received[i] += chunk;
        pending = true;
      }
    }
    maxWorkers = std::max(maxWorkers, server_.ThreadPool().ThreadCount());
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // a slow reader
  }
  for (int i = 0; i < kSlowClients; ++i) {
    EXPECT_TRUE(received[i] == expected) << "reply " << i << " differs";
  }
  EXPECT_LE(maxWorkers, 2);
}

TEST_F(CommandServerTest, ErrorsCloseOnlyTheirConnection) {
  Start();
  TestClient other;
  Connect(other);
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("REFUSE\r\nECHO still\r\n"));
  EXPECT_EQ(ReadLine(client), "-ERR refused");
  EXPECT_EQ(ReadLine(client), "+OK still");

  // An error of the system's own type, and one of the standard library's.
  const struct {
    const char* command;
    const char* error;
    const char* reply;
  } failures[] = {
      {"FAIL", "boom", "-ERR failed\r\n"},
      {"NUMBER x", "stoi", "-ERR failed\r\n"},
      // Not an error class at all: the connection still closes, and the console hears of it.
      {"ODD", "Unknown error", ""}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.command);
    TestClient failing;
    Connect(failing);
    const size_t errorsBefore = Errors().size();
    ASSERT_TRUE(failing.Send(std::string(f.command) + "\r\nECHO never\r\n"));
    EXPECT_EQ(failing.ReceiveUntilClosed(), f.reply);
    EXPECT_TRUE(failing.PeerClosed());
    ASSERT_TRUE(WaitUntil([&] { return Errors().size() > errorsBefore; }));
    EXPECT_EQ(Errors()[errorsBefore], f.error);
  }

  ASSERT_TRUE(other.Send("ECHO alive\r\n"));
  EXPECT_EQ(ReadLine(other), "+OK alive");
  ASSERT_TRUE(client.Send("ECHO alive\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK alive");
}

TEST_F(CommandServerTest, CloseAfterResponseRunsNothingAfterIt) {
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("BYE\r\nECHO late\r\n"));
  EXPECT_EQ(client.ReceiveUntilClosed(), "+OK bye\r\n");
  EXPECT_TRUE(client.PeerClosed());
}

// What a client sent in plain text behind its TLS request is never run as if it had come
// over TLS.
TEST_F(CommandServerTest, PlainInputBehindATlsRequestIsDropped) {
  const struct {
    const char* name;
    bool askFirst;
    std::string write;
    std::vector<std::string> replies;
  } cases[] = {
      {"commands", false, "STLS\r\nECHO injected\r\nECHO", {"+OK begin TLS"}},
      // The request reaches the command handler with the input held behind an answer.
      {"behind an answer",
       true,
       "abc\r\nSTLS\r\nECHO injected\r\nECHO",
       {"+OK got [abc]", "+OK begin TLS"}},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    ConnectAsking(client, c.askFirst);
    const int received = server_.commandsReceived;
    ASSERT_TRUE(client.Send(c.write));
    for (const std::string& reply : c.replies) {
      EXPECT_EQ(ReadLine(client), reply);
    }
    // The next bytes are taken as the client's hello: plain text there ends the connection.
    ASSERT_TRUE(client.Send(" more\r\n"));
    EXPECT_EQ(client.ReceiveUntilClosed(), "");
    EXPECT_EQ(server_.commandsReceived - received, static_cast<int>(c.replies.size()));
  }
}

// The client's hello and first command, sent while the command that asked for TLS still runs,
// wait for its end and are served over TLS: before, the switch came first and that command's
// end dropped the first command as plain input behind the request.
TEST_F(CommandServerTest, TheFirstCommandOverTlsWaitsForTheRequestsEnd) {
  ServeTls();
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("SLOWTLS\r\n"));
  EXPECT_EQ(ReadLine(client), "+OK begin TLS");
  ExpectServedOverTls(client);
  server_.Stop();
}

// A step judges whether the switch may happen and makes it inside the connection's Lock. A
// TLS request made meanwhile (the test holds the Lock as such a step would) waits for it:
// before, it landed between the two, the step switched before the request's reply was queued,
// and that reply went to the new stream with no session, dropping the connection.
TEST_F(CommandServerTest, ATlsRequestWaitsForAStepHoldingTheConnection) {
  ServeTls();
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("HELDTLS\r\n"));
  ASSERT_TRUE(server_.slowStarted.WaitFor(kWaitMs));
  TvqUserConnectionRef accepted = server_.Accepted();
  auto* connection = static_cast<TvqUserConnectionTls*>(accepted.Get());
  {
    TvqLock step(connection->LockSection());
    server_.slowRelease.Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(connection->TlsPending());
    const std::vector<std::string> log = server_.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "tls-requested"), 0);
  }
  EXPECT_EQ(ReadLine(client), "+OK begin TLS");
  ExpectServedOverTls(client);
  server_.Stop();
}

// The peer's close reaches the server while its command still runs: the commands received
// before it run to their end, then the connection closes, and meanwhile the listener keeps
// accepting and other clients are served.
TEST_F(CommandServerTest, PeerCloseWaitsForTheRunningCommand) {
  const struct {
    const char* name;
    bool reset;
  } cases[] = {{"orderly close", false}, {"reset", true}};
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logStart = server_.Log().size();
    TestClient client;
    Connect(client);
    ASSERT_TRUE(client.Send("SLOW\r\nECHO after\r\n"));
    ASSERT_TRUE(server_.slowStarted.WaitFor(kWaitMs));
    if (c.reset) {
      client.Reset();
    } else {
      client.ShutdownSend();
    }
    TestClient other;
    Connect(other);
    ASSERT_TRUE(other.Send("ECHO meanwhile\r\n"));
    EXPECT_EQ(ReadLine(other), "+OK meanwhile");
    server_.slowRelease.Set();
    if (!c.reset) {
      EXPECT_EQ(client.ReceiveUntilClosed(), "+OK slow\r\n+OK after\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return server_.Log().size() >= logStart + 3; }));
    const std::vector<std::string> log = server_.Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(logStart), log.end()),
              (std::vector<std::string>{"slow-start", "slow-end", "close"}));
    other.Close();
    // Its close is logged after it has left the list: the next case starts once both are.
    ASSERT_TRUE(WaitUntil(
        [&] { return server_.ConnectionCount() == 0 && server_.Log().size() >= logStart + 4; }));
  }
}

// Many clients pipelining, some leaving in the middle of a multi-line reply, while the
// server stops under them.
TEST_F(CommandServerTest, ClientsLeavingMidReplyWhileTheServerStops) {
  server_.SetMaxThreadCount(4);
  Start();
  constexpr int kClients = 12;
  std::string expectedAll = "+OK ready\r\n";
  for (int round = 0; round < 5; ++round) {
    expectedAll +=
        "+OK " + std::to_string(round) + "\r\n" + ExpectedListing(400, server_.BatchSize());
  }
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TestClient client;
      if (!client.Connect(server_.Port(), false, 4096)) {
        return;
      }
      std::string burst;
      for (int round = 0; round < 5; ++round) {
        burst += "ECHO " + std::to_string(round) + "\r\nLIST 400\r\n";
      }
      client.Send(burst);
      if (i % 3 == 0) {  // leaves in the middle of a reply
        client.Receive(3000, 2000);
        client.Reset();
      } else if (i % 3 == 1) {  // still reading when the server stops
        for (std::string chunk = "x"; !chunk.empty();) {
          chunk = client.Receive(2048, 2000);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } else if (client.Receive(expectedAll.size()) == expectedAll) {
        ++completed;
      }
    });
  }
  const bool someCompleted = WaitUntil([&] { return completed >= 2; });
  server_.Stop();
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_TRUE(someCompleted);
  EXPECT_FALSE(server_.Active());
}

// Output owed to the peer goes out before the connection closes, whether the close was asked
// for by a command or follows the peer's end of input. The reply is far larger than the
// sockets hold, so most of it waits in the send buffer when the close comes.
TEST_F(CommandServerTest, CloseWaitsUntilTheOutputOwedHasGone) {
  const struct {
    const char* name;
    const char* last;
    bool halfClose;
  } cases[] = {{"close asked for", "BYE\r\n", false}, {"end of input", "ECHO after\r\n", true}};
  server_.sendBufferSize = 4096;
  Start();
  const std::string big(200 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_.commandsReceived;
    TestClient client;
    Connect(client, 4096);
    ASSERT_TRUE(client.Send("ECHO " + big + "\r\n" + c.last));
    if (c.halfClose) {
      client.ShutdownSend();
    }
    // The client reads nothing until the last command has run.
    ASSERT_TRUE(WaitUntil([&] { return server_.commandsReceived == before + 2; }));
    const std::string expected =
        "+OK " + big + "\r\n" + (c.halfClose ? "+OK after\r\n" : "+OK bye\r\n");
    EXPECT_TRUE(client.ReceiveUntilClosed() == expected);
    EXPECT_TRUE(client.PeerClosed());
  }
}

// A client that pipelines without reading its replies holds the server to a bounded amount
// of memory: reads stop while the replies wait, and go on once it reads; nothing is lost.
TEST_F(CommandServerTest, FloodOfUnreadRepliesHoldsReads) {
  server_.sendBufferSize = 4096;
  Start();
  TestClient client;
  Connect(client, 4096);
  TvqUserConnectionRef connection = server_.Accepted();
  // 960 KB of commands, 840 KB of replies: over three times what the marks let through.
  constexpr int kCommands = 120000;
  std::string burst;
  for (int i = 0; i < kCommands; ++i) {
    burst += "ECHO x\r\n";
  }
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = client.Send(burst); });
  auto* commandConnection = static_cast<TvqCommandConnection*>(connection.Get());
  ASSERT_TRUE(WaitUntil([&] {
    return server_.commandsReceived > 0 && (connection->SelectedEvents() & FD_READ) == 0;
  }));
  {
    TvqLock lock(connection->LockSection());
    // Each mark may be passed by what one step adds before it looks.
    EXPECT_LE(connection->UnsentBytes(),
              TvqUserConnection::kOutputHighMark + 2 * TvqUserConnection::kOutputLowMark);
    EXPECT_LE(commandConnection->Runner().QueuedBytes(),
              TvqCommandRunner::kInputHighMark + 2 * TvqUserConnection::kReadStepBytes);
  }
  EXPECT_LT(server_.commandsReceived, kCommands);
  std::string expected;
  for (int i = 0; i < kCommands; ++i) {
    expected += "+OK x\r\n";
  }
  // Through 4 KiB socket buffers a sanitizer build on two cores needs a while.
  EXPECT_TRUE(client.Receive(expected.size(), 60000) == expected);
  sender.join();
  EXPECT_TRUE(sent);
}

// A slow reader of a long multi-line reply: a batch is added only once the last has drained.
TEST_F(CommandServerTest, SlowReaderOfAListingHoldsAboutABatch) {
  server_.sendBufferSize = 4096;
  Start();
  TestClient client;
  Connect(client, 4096);
  TvqUserConnectionRef connection = server_.Accepted();
  constexpr int kLines = 20000;
  const std::string expected = ExpectedListing(kLines, server_.BatchSize());
  ASSERT_TRUE(client.Send("LIST " + std::to_string(kLines) + "\r\n"));
  std::string received;
  int64_t mostUnsent = 0;
  while (received.size() < expected.size()) {
    const std::string chunk =
        client.Receive(std::min<size_t>(1024, expected.size() - received.size()));
    ASSERT_FALSE(chunk.empty()) << "stalled at " << received.size();
    received += chunk;
    TvqLock lock(connection->LockSection());
    mostUnsent = std::max(mostUnsent, connection->UnsentBytes());
  }
  EXPECT_TRUE(received == expected);
  // A batch, the longest line stuffed and ended, and no more.
  EXPECT_LE(mostUnsent, server_.BatchSize() + 3);
}

// MaxDataSize bounds a line, not a pipelined burst of complete lines.
TEST_F(CommandServerTest, BurstLargerThanMaxDataSizeIsAnswered) {
  server_.SetMaxDataSize(64 * 1024);
  Start();
  TestClient client;
  Connect(client);
  std::string burst;
  std::string expected;
  for (int i = 0; i < 12000; ++i) {
    burst += "ECHO " + std::to_string(i) + "\r\n";
    expected += "+OK " + std::to_string(i) + "\r\n";
  }
  ASSERT_TRUE(client.Send(burst));
  EXPECT_TRUE(client.Receive(expected.size()) == expected);

  // An overlong line after complete ones: those are answered, then the connection closes
  // and the error is reported.
  TestClient over;
  Connect(over);
  ASSERT_TRUE(over.Send("ECHO a\r\nECHO " + std::string(70 * 1024, 'y') + "\r\nECHO b\r\n"));
  EXPECT_EQ(over.ReceiveUntilClosed(), "+OK a\r\n");
  EXPECT_TRUE(over.PeerClosed());
  ASSERT_TRUE(WaitUntil([&] { return !Errors().empty(); }));
  EXPECT_EQ(Errors()[0], "Data size limit is exceeded");
}

// A command that gives its reply later holds the commands after it, in order, with no
// worker held meanwhile; a client that left meanwhile is simply closed.
TEST_F(CommandServerTest, DeferredReplyHoldsTheCommandsAfterIt) {
  server_.SetMaxThreadCount(2);
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("LATER\r\nECHO after\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return bool(server_.Deferred()); }));
  // Both workers are free: another client is served meanwhile.
  TestClient other;
  Connect(other);
  ASSERT_TRUE(other.Send("ECHO meanwhile\r\n"));
  EXPECT_EQ(ReadLine(other), "+OK meanwhile");
  EXPECT_EQ(server_.commandsReceived, 2);
  auto* deferred = static_cast<TvqCommandConnection*>(server_.Deferred().Get());
  server_.FinishDeferredReply(deferred, "LATER", "+OK later", false);
  EXPECT_EQ(ReadLine(client), "+OK later");
  EXPECT_EQ(ReadLine(client), "+OK after");

  // The peer resets while its reply is deferred: the connection closes, the late reply
  // goes nowhere.
  TestClient leaving;
  Connect(leaving);
  const int connections = server_.ConnectionCount();
  ASSERT_TRUE(leaving.Send("LATER\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return server_.Deferred().Get() != deferred; }));
  leaving.Reset();
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == connections - 1; }));
  server_.FinishDeferredReply(static_cast<TvqCommandConnection*>(server_.Deferred().Get()), "LATER",
                              "+OK later", false);

  // A reply held back for a while is due at once when the peer ends its input, also when
  // the end came with the command: it is sent, the commands behind it run, and the
  // connection closes then, not when the wait would have ended.
  for (const bool endWithTheCommand : {false, true}) {
    TestClient done;
    Connect(done);
    ASSERT_TRUE(done.Send("HOLD\r\nECHO after\r\n"));
    if (!endWithTheCommand) {
      ASSERT_TRUE(WaitUntil([&] { return server_.ListenerThread()->TimerCount() == 1; }));
    }
    done.ShutdownSend();
    EXPECT_EQ(done.ReceiveUntilClosed(), "-ERR held\r\n+OK after\r\n") << endWithTheCommand;
    EXPECT_TRUE(done.PeerClosed());
  }
}

// The listener waits on no connection and on no lock a command may hold: while a worker
// holds one connection's lock (as a paced send does) and the server-wide lock is held (as a
// long update does), clients are greeted and served, and a reset is handled.
TEST_F(CommandServerTest, ListenerWaitsOnNoConnectionAndNoServerLock) {
  Start();
  TestClient busy;
  Connect(busy);
  TvqUserConnectionRef held = server_.Accepted();
  TestClient served;
  Connect(served);
  const size_t logStart = server_.Log().size();
  {
    TvqLock connectionLock(held->LockSection());
    struct ServerLock {
      TvqTcpServer& server;
      explicit ServerLock(TvqTcpServer& s) VQ_NO_THREAD_SAFETY_ANALYSIS : server(s) {
        server.LockConnections();
      }
      ~ServerLock() VQ_NO_THREAD_SAFETY_ANALYSIS { server.UnlockConnections(); }
    } serverLock(server_);
    busy.Reset();
    TestClient fresh;
    Connect(fresh);
    ASSERT_TRUE(served.Send("ECHO meanwhile\r\n"));
    EXPECT_EQ(ReadLine(served), "+OK meanwhile");
    EXPECT_EQ(server_.Log().size(), logStart);  // the close waits for the worker's turn
  }
  EXPECT_TRUE(WaitUntil([&] { return !held->Active(); }));
}

}  // namespace
