#include "server/vqTcpServer.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/vqNetTestPeer.h"
#include "net/vqWinSock2.h"
#include "platform/vqMessagePump.h"
#include "platform/vqThread.h"
#include "server/vqTcpServerTestSupport.h"
#include "server/vqTcpServerThread.h"

using vqtest::TestClient;
using vqtest::WaitUntil;

namespace {

// What the server reported, from whichever thread reported it.
struct Recorder {
  std::mutex mutex;
  std::vector<TvqUserConnection*> accepted;
  std::vector<TvqUserConnection*> closed;
  std::vector<TvqUserConnection*> started;  // one entry per OnStart and OnStop
  std::vector<std::pair<TvqUserConnection*, std::string>> errors;
  std::vector<std::string> events;  // "accept", "read:<data>", "close", "start", "stop"
  std::atomic<int> writes{0};

  void Note(std::vector<TvqUserConnection*>& list, TvqUserConnection* c, const char* event) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(c);
    events.emplace_back(event);
  }
  size_t Count(const std::vector<TvqUserConnection*>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
};

// The server under test with every event recorded; the echo handler is opt-in.
class TcpServerTest : public ::testing::Test {
 protected:
  TcpServerTest() {
    server_.SetPort(vqtest::FreePort());
    server_.OnAcceptConnection = [this](TvqObject*, TvqUserConnection* c, bool&) {
      log_.Note(log_.accepted, c, "accept");
    };
    server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection* c) {
      log_.Note(log_.closed, c, "close");
    };
    server_.OnServerError = [this](TvqObject*, TvqUserConnection* c, const Exception& e) {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.errors.emplace_back(c, e.Message());
    };
    server_.OnWriteConnection = [this](TvqObject*, TvqUserConnection*) { ++log_.writes; };
    server_.OnStart = [this](TvqObject*) { log_.Note(log_.started, nullptr, "start"); };
    server_.OnStop = [this](TvqObject*) { log_.Note(log_.started, nullptr, "stop"); };
  }
  ~TcpServerTest() override { server_.Stop(); }

  void Echo() {
    server_.OnReadConnection = [](TvqObject*, TvqUserConnection* c, TvqStream* data) {
      c->WriteData(data);
    };
  }

  // Connects a client and waits until the server has accepted it.
  void Connect(TestClient& client) {
    const size_t before = log_.Count(log_.accepted);
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(WaitUntil([&] { return log_.Count(log_.accepted) > before; }));
  }

  Recorder log_;
  TvqTcpServer server_{nullptr};
};

int32_t ErrorCodeOfStart(TvqTcpServer& server, std::string* message = nullptr) {
  try {
    server.Start();
  } catch (const EvqTcpServerError& e) {
    if (message != nullptr) {
      *message = e.Message();
    }
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(TvqTcpServerSettings, DefaultsAndValidatingWriters) {
  TvqTcpServer server(nullptr);
  EXPECT_EQ(server.Port(), 0);
  EXPECT_EQ(server.BatchSize(), 8192);
  EXPECT_EQ(server.MaxConnectionQueue(), 100);
  EXPECT_EQ(server.MinThreadCount(), 1);
  EXPECT_EQ(server.MaxThreadCount(), 5);
  EXPECT_EQ(server.BitsPerSec(), 0);
  EXPECT_FALSE(server.UseIpV6());
  EXPECT_EQ(server.LocalBinding(), "");
  EXPECT_EQ(server.SessionTimeOut(), 600000);
  EXPECT_FALSE(server.Active());

  struct Case {
    int32_t value;
    int32_t expected;
  };
  // Each write starts from 600000; 1 to 4999 leave the old value.
  const Case cases[] = {{3000, 600000}, {4999, 600000}, {1, 600000},
                        {5000, 5000},   {0, 0},         {-1, -1}};
  for (const Case& c : cases) {
    server.SetSessionTimeOut(600000);
    server.SetSessionTimeOut(c.value);
    EXPECT_EQ(server.SessionTimeOut(), c.expected) << c.value;
  }
}

TEST(TvqTcpServerSettings, OperationsNeedAnActiveServer) {
  TvqTcpServer server(nullptr);
  auto code = [](auto operation) {
    try {
      operation();
    } catch (const EvqTcpServerError& e) {
      EXPECT_EQ(e.Message(), "The server is not started");
      return e.ErrorCode();
    }
    return 0;
  };
  EXPECT_EQ(code([&] { server.ConnectionCount(); }), -301);
  EXPECT_EQ(code([&] { server.Connections(0); }), -301);
  EXPECT_EQ(code([&] { server.CloseConnection(nullptr); }), -301);
}

TEST_F(TcpServerTest, PortZeroFailsTheStartWithoutStarting) {
  server_.SetPort(0);
  std::string message;
  EXPECT_EQ(ErrorCodeOfStart(server_, &message), -3);
  EXPECT_EQ(message, "Invalid port number");
  EXPECT_FALSE(server_.Active());
  ASSERT_EQ(log_.ErrorCount(), 1u);
  EXPECT_EQ(log_.errors[0].first, nullptr);
  EXPECT_EQ(log_.errors[0].second, "Invalid port number");
  EXPECT_TRUE(log_.events.empty());  // neither OnStart nor, after Stop, OnStop
  server_.Stop();
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(TcpServerTest, PortInUseFailsWithTheHostsTextWhileMessagesKeepFlowing) {
  const int occupier = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_.Port()));
  ASSERT_EQ(::bind(occupier, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(occupier, 1), 0);

  // The failing listener holds its report until the waiting caller has run its pump.
  struct Pump : TvqMessagePump {
    TvqEvent ran;
    void ProcessMessages() override { ran.Set(); }
  } pump;
  SetThreadMessagePump(&pump);
  std::atomic<bool> pumpedWhileWaiting{false};
  server_.OnServerError = [&](TvqObject*, TvqUserConnection*, const Exception&) {
    pumpedWhileWaiting = pump.ran.WaitFor(vqtest::kWaitMs);
  };
  std::string message;
  const int32_t code = ErrorCodeOfStart(server_, &message);
  SetThreadMessagePump(nullptr);
  ::close(occupier);

  EXPECT_EQ(code, WSAEADDRINUSE);
  EXPECT_EQ(message, SystemErrorText(WSAEADDRINUSE));
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(pumpedWhileWaiting.load());
  EXPECT_FALSE(server_.Active());
}

TEST_F(TcpServerTest, BadLocalBindingFailsTheStart) {
  server_.SetLocalBinding("localhost");  // names are never looked up
  EXPECT_EQ(ErrorCodeOfStart(server_), -2);
  EXPECT_FALSE(server_.Active());
}

TEST_F(TcpServerTest, StartTwiceFailsAndStopOnAStoppedServerDoesNothing) {
  server_.Start();
  EXPECT_TRUE(server_.Active());
  std::string message;
  EXPECT_EQ(ErrorCodeOfStart(server_, &message), -300);
  EXPECT_EQ(message, "The server is already started");
  EXPECT_TRUE(server_.Active());
  server_.Stop();
  server_.Stop();
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(log_.events, (std::vector<std::string>{"start", "stop"}));

  // A stopped server starts again on the same port.
  server_.Start();
  EXPECT_TRUE(server_.Active());
}

TEST_F(TcpServerTest, EchoesOnIPv4AndIPv6) {
  Echo();
  for (bool ipv6 : {false, true}) {
    server_.SetUseIpV6(ipv6);
    server_.SetPort(vqtest::FreePort(ipv6));
    server_.Start();
    TestClient client;
    ASSERT_TRUE(client.Connect(server_.Port(), ipv6));
    ASSERT_TRUE(client.Send("hello"));
    EXPECT_EQ(client.Receive(5), "hello");
    EXPECT_EQ(server_.ConnectionCount(), 1);
    TvqUserConnection* connection = server_.Connections(0);
    EXPECT_EQ(connection->PeerIP(), ipv6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(connection->LocalPort(), server_.Port());
    if (ipv6) {
      // The IPv6 wildcard serves IPv4 clients too, even on a host whose new sockets are
      // IPv6-only by default (net.ipv6.bindv6only = 1).
      TestClient v4;
      ASSERT_TRUE(v4.Connect(server_.Port(), false));
      ASSERT_TRUE(v4.Send("mapped"));
      EXPECT_EQ(v4.Receive(6), "mapped");
      ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 2; }));
      server_.LockConnections();
      std::vector<std::string> peers{server_.Connections(0)->PeerIP(),
                                     server_.Connections(1)->PeerIP()};
      server_.UnlockConnections();
      std::sort(peers.begin(), peers.end());
      EXPECT_EQ(peers, (std::vector<std::string>{"::1", "::FFFF:7F00:1"}));
    }
    server_.Stop();
  }
}

TEST_F(TcpServerTest, NewConnectionsTakeTheServersTransferSettings) {
  struct Probe : TvqUserConnection {};
  server_.SetBatchSize(1000);
  server_.SetBitsPerSec(123456);
  int created = 0;
  server_.OnCreateConnection = [&](TvqObject*, TvqUserConnection*& c) {
    if (++created == 2) {
      c = new Probe();  // the second one is the application's own class
    }
  };
  server_.Start();
  TestClient first, second;
  Connect(first);
  Connect(second);
  // Borrowed connections are used under ConnectionLock, which keeps them listed.
  server_.LockConnections();
  TvqUserConnection* a = server_.Connections(0);
  TvqUserConnection* b = server_.Connections(1);
  EXPECT_EQ(dynamic_cast<Probe*>(a), nullptr);
  EXPECT_NE(dynamic_cast<Probe*>(b), nullptr);
  for (TvqUserConnection* c : {a, b}) {
    EXPECT_EQ(c->BatchSize(), 1000);
    EXPECT_EQ(c->BitsPerSec(), 123456);
  }
  server_.UnlockConnections();
}

TEST_F(TcpServerTest, StopClosesClientsLastAcceptedFirstThenReportsStop) {
  server_.Start();
  TestClient clients[3];
  for (TestClient& client : clients) {
    Connect(client);
  }
  ASSERT_EQ(server_.ConnectionCount(), 3);
  server_.Stop();

  std::vector<TvqUserConnection*> reversed(log_.accepted.rbegin(), log_.accepted.rend());
  EXPECT_EQ(log_.closed, reversed);
  EXPECT_EQ(log_.events.back(), "stop");
  EXPECT_EQ(log_.events[log_.events.size() - 2], "close");
  for (TestClient& client : clients) {
    client.ReceiveUntilClosed();
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST_F(TcpServerTest, APeerCloseIsReportedOnceHoweverItIsNoticed) {
  struct Case {
    const char* name;
    std::string data;
    bool reset;
  };
  const Case cases[] = {
      {"orderly close", "", false},
      {"orderly close after data", "data", false},
      {"reset", "", true},
      {"reset after data", "data", true},
  };
  server_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t closedBefore = log_.Count(log_.closed);
    TestClient client;
    Connect(client);
    if (!c.data.empty()) {
      ASSERT_TRUE(client.Send(c.data));
    }
    if (c.reset) {
      client.Reset();
    } else {
      client.Close();
    }
    ASSERT_TRUE(WaitUntil([&] { return log_.Count(log_.closed) == closedBefore + 1; }));
    EXPECT_EQ(server_.ConnectionCount(), 0);
    std::lock_guard<std::mutex> lock(log_.mutex);
    EXPECT_EQ(log_.closed.back(), log_.accepted.back());
  }
  // Nothing is closed twice later, either.
  server_.Stop();
  EXPECT_EQ(log_.closed.size(), std::size(cases));
}

TEST_F(TcpServerTest, DataArrivingWithThePeersCloseIsReadBeforeTheClose) {
  server_.OnReadConnection = [this](TvqObject*, TvqUserConnection*, TvqStream* data) {
    std::string bytes(static_cast<size_t>(data->Size()), '\0');
    data->ReadBuffer(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.events.push_back("read:" + bytes);
  };
  server_.Start();
  for (int round = 0; round < 20; ++round) {
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.events.clear();
    }
    TestClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Send("QUIT\r\n"));
    // Odd rounds reset the connection instead: the data sent before still counts.
    if (round % 2 == 0) {
      client.Close();
    } else {
      client.Reset();
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(log_.mutex);
      return !log_.events.empty() && log_.events.back() == "close";
    }));
    std::lock_guard<std::mutex> lock(log_.mutex);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"accept", "read:QUIT\r\n", "close"}))
        << "round " << round;
  }
}

TEST_F(TcpServerTest, WaitingBytesAreReadInOneItemInBatches) {
  const std::string sent = [] {
    std::string bytes(20000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
  }();
  // The listener is held in OnAcceptConnection until all 20000 bytes wait on the socket.
  server_.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* c, bool&) {
    EXPECT_TRUE(WaitUntil([&] {
      int waiting = 0;
      ::ioctl(c->Socket().Handle(), FIONREAD, &waiting);
      return waiting == static_cast<int>(sent.size());
    }));
  };
  std::vector<std::string> reads;
  std::mutex mutex;
  server_.OnReadConnection = [&](TvqObject*, TvqUserConnection*, TvqStream* data) {
    std::string bytes(static_cast<size_t>(data->Size()), '\0');
    data->ReadBuffer(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(mutex);
    reads.push_back(bytes);
  };
  server_.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  ASSERT_TRUE(client.Send(sent));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !reads.empty();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], sent);
}

TEST_F(TcpServerTest, AnUnfinishedSendResumesExactlyWhereItStopped) {
  // Far more than a socket with small buffers takes at once.
  std::string pattern(1 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<char>(i * 7 % 251);
  }
  const std::string tail(100, 'T');
  std::atomic<bool> firstSendFinished{true};
  std::atomic<bool> tailQueued{false};
  TvqEvent written;
  server_.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* c, bool&) {
    const int small = 4096;
    ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TvqMemoryStream big;
    big.WriteString(pattern);
    big.SetPosition(0);
    firstSendFinished = c->WriteData(&big);
    // A 100-byte write behind the unsent rest is queued after it, not sent before it.
    TvqMemoryStream last;
    last.WriteString(tail);
    last.SetPosition(0);
    tailQueued = !c->WriteData(&last);
    written.Set();
  };
  server_.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port(), false, 4096));
  ASSERT_TRUE(written.WaitFor(vqtest::kWaitMs));
  EXPECT_FALSE(firstSendFinished.load());
  EXPECT_TRUE(tailQueued.load());

  // The client reads only now; every later part goes out on write notifications.
  const std::string received = client.Receive(pattern.size() + tail.size());
  ASSERT_EQ(received.size(), pattern.size() + tail.size());
  EXPECT_TRUE(received == pattern + tail);
  TvqUserConnection* c = server_.Connections(0);
  EXPECT_TRUE(WaitUntil([&] {
    TvqLock lock(c->LockSection());
    return c->SendBuffer().Size() == 0;
  }));
}

TEST_F(TcpServerTest, APacedClientHoldsNeitherTheListenerNorItsLockAndAnAbortEndsItsPace) {
  const std::string greeting = nettest::Pattern(3000);
  // The first client gets a byte a second (its second batch is due in over 15 minutes), the
  // second 3000 bytes in about 0.1 s. Both greetings are written on the listener.
  std::atomic<int> accepted{0};
  server_.SetBatchSize(1000);
  server_.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* c, bool&) {
    c->SetBitsPerSec(accepted++ == 0 ? 8 : 240000);
    TvqMemoryStream data;
    data.WriteString(greeting);
    data.SetPosition(0);
    c->WriteData(&data);
  };
  server_.Start();
  TestClient slow;
  ASSERT_TRUE(slow.Connect(server_.Port()));
  EXPECT_EQ(slow.Receive(1000), greeting.substr(0, 1000));
  TvqUserConnection* paced = server_.Connections(0);
  // The bytes may arrive before the sender has counted them.
  EXPECT_TRUE(WaitUntil([paced] { return paced->PacingOwed(); }));

  // The listener goes on at once, and the pool serves the next client at its own pace.
  const auto start = std::chrono::steady_clock::now();
  TestClient fast;
  ASSERT_TRUE(fast.Connect(server_.Port()));
  EXPECT_EQ(fast.Receive(greeting.size()), greeting);
  // 2000 bytes after the first batch, at 30000 bytes a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  // The paced rest waits in the send buffer, and its Lock is free meanwhile.
  {
    TvqLock lock(paced->LockSection());
    EXPECT_EQ(paced->UnsentBytes(), 2000);
  }
  // Closing aborts the pace: the worker waiting for it goes on, and the client sees the close.
  server_.CloseConnection(paced);
  slow.ReceiveUntilClosed();
  EXPECT_TRUE(slow.PeerClosed());
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

TEST_F(TcpServerTest, AClientBurstQueuedWhileTheListenerIsBusyIsAcceptedAndGreetedWhole) {
  // More clients than one wake-up of the listener accepts.
  constexpr int kBurst = 150;
  TvqEvent holding;
  TvqEvent release;
  std::atomic<int> accepted{0};
  server_.SetMaxConnectionQueue(512);
  server_.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* c, bool&) {
    if (accepted++ == 0) {
      holding.Set();
      EXPECT_TRUE(release.WaitFor(vqtest::kWaitMs));
    }
    TvqMemoryStream data;
    data.WriteString("hi\r\n");
    data.SetPosition(0);
    c->WriteData(&data);
  };
  server_.Start();
  TestClient first;
  ASSERT_TRUE(first.Connect(server_.Port()));
  ASSERT_TRUE(holding.WaitFor(vqtest::kWaitMs));
  // Each connect completes in the backlog while the listener is held.
  std::vector<std::unique_ptr<TestClient>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(burst.back()->Connect(server_.Port()));
  }
  EXPECT_EQ(accepted.load(), 1);
  release.Set();
  EXPECT_EQ(first.Receive(4), "hi\r\n");
  int greeted = 0;
  for (auto& client : burst) {
    greeted += client->Receive(4) == "hi\r\n" ? 1 : 0;
  }
  EXPECT_EQ(greeted, kBurst);
  EXPECT_EQ(server_.ConnectionCount(), kBurst + 1);
}

TEST_F(TcpServerTest, SendAndCloseDeliversThenCloses) {
  server_.OnReadConnection = [](TvqObject*, TvqUserConnection* c, TvqStream* data) {
    c->SendAndClose(data);
    EXPECT_TRUE(c->Active());  // the running work item closes it after the handler
  };
  server_.Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("+OK bye\r\n"));
  EXPECT_EQ(client.ReceiveUntilClosed(), "+OK bye\r\n");
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_TRUE(WaitUntil([&] { return log_.Count(log_.closed) == 1; }));
}

TEST_F(TcpServerTest, CloseConnectionClosesOnceWithNotice) {
  server_.Start();
  TestClient client;
  Connect(client);
  TvqUserConnection* c = server_.Connections(0);
  TvqUserConnectionRef held(c);
  server_.CloseConnection(c);
  server_.CloseConnection(c);
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(server_.ConnectionCount(), 0);
  EXPECT_EQ(log_.Count(log_.closed), 1u);
  client.ReceiveUntilClosed();
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(TcpServerTest, AHandlerErrorIsReportedAndClosesItsConnection) {
  server_.OnReadConnection = [](TvqObject*, TvqUserConnection*, TvqStream*) {
    throw Exception("handler failed");
  };
  server_.Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("x"));
  client.ReceiveUntilClosed();
  EXPECT_TRUE(client.PeerClosed());
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(log_.closed) == 1; }));
  std::lock_guard<std::mutex> lock(log_.mutex);
  ASSERT_EQ(log_.errors.size(), 1u);
  EXPECT_EQ(log_.errors[0].first, log_.accepted[0]);
  EXPECT_EQ(log_.errors[0].second, "handler failed");
  EXPECT_EQ(log_.closed[0], log_.accepted[0]);
}

namespace {

// A server whose connection factory yields nothing.
class NoConnectionServer : public TvqTcpServer {
 public:
  using TvqTcpServer::TvqTcpServer;
  ~NoConnectionServer() override { Stop(); }

 protected:
  TvqUserConnectionRef CreateConnection() override {
    return refuse.exchange(false) ? TvqUserConnectionRef() : TvqTcpServer::CreateConnection();
  }

 public:
  std::atomic<bool> refuse{true};
};

}  // namespace

TEST(TvqTcpServerAccept, AClientThatGetsNoConnectionIsDroppedAndTheServerGoesOn) {
  enum class Raise { kNone, kPlatform, kOutOfMemory };
  struct Case {
    const char* name;
    Raise raise;
    const char* message;
  };
  const Case cases[] = {
      {"the factory yields none", Raise::kNone, "Connection is not created"},
      {"OnCreateConnection raises", Raise::kPlatform, "no connection today"},
      {"memory runs out", Raise::kOutOfMemory, "std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoConnectionServer server(nullptr);
    server.SetPort(vqtest::FreePort());
    server.refuse = c.raise == Raise::kNone;
    std::atomic<bool> raise{c.raise != Raise::kNone};
    server.OnCreateConnection = [&](TvqObject*, TvqUserConnection*&) {
      if (raise.exchange(false)) {
        if (c.raise == Raise::kOutOfMemory) {
          throw std::bad_alloc();
        }
        throw Exception("no connection today");
      }
    };
    std::mutex mutex;
    std::vector<std::pair<TvqUserConnection*, std::string>> errors;
    server.OnServerError = [&](TvqObject*, TvqUserConnection* connection, const Exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.emplace_back(connection, e.Message());
    };
    server.OnReadConnection = [](TvqObject*, TvqUserConnection* connection, TvqStream* data) {
      connection->WriteData(data);
    };
    server.Start();

    TestClient refused;
    ASSERT_TRUE(refused.Connect(server.Port()));
    refused.ReceiveUntilClosed();
    EXPECT_TRUE(refused.PeerClosed());
    TestClient served;
    ASSERT_TRUE(served.Connect(server.Port()));
    ASSERT_TRUE(served.Send("ping"));
    EXPECT_EQ(served.Receive(4), "ping");

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, nullptr);
    EXPECT_EQ(errors[0].second, c.message);
  }
}

TEST_F(TcpServerTest, AWorkerThatCannotBeMadeFailsOnlyTheClientThatNeededIt) {
  TvqEvent release;
  std::atomic<TvqUserConnection*> heldConnection{nullptr};
  std::atomic<bool> holding{false};
  server_.OnReadConnection = [&](TvqObject*, TvqUserConnection* c, TvqStream* data) {
    if (c == heldConnection.load() && !holding.exchange(true)) {
      EXPECT_TRUE(release.WaitFor(vqtest::kWaitMs));
    }
    c->WriteData(data);
  };
  server_.Start();
  TestClient held;
  Connect(held);
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    heldConnection = log_.accepted[0];
  }
  // One worker, idle once the accept's write step is done: the hold below takes it.
  ASSERT_TRUE(WaitUntil([&] {
    TvqThreadPool& pool = server_.ThreadPool();
    return log_.writes.load() >= 1 && pool.ThreadCount() == 1 && !pool.Threads(0)->Busy();
  }));
  ASSERT_TRUE(held.Send("hold"));
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

  // The only worker is busy: this client's read needs a new one, which cannot be made.
  FailNextThreadHostsForTest(1);
  TestClient starved;
  Connect(starved);
  ASSERT_TRUE(starved.Send("ping"));
  starved.ReceiveUntilClosed();
  EXPECT_TRUE(starved.PeerClosed());
  FailNextThreadHostsForTest(0);

  release.Set();
  EXPECT_EQ(held.Receive(4), "hold");
  TestClient later;
  Connect(later);
  ASSERT_TRUE(later.Send("ping"));
  EXPECT_EQ(later.Receive(4), "ping");
  std::lock_guard<std::mutex> lock(log_.mutex);
  ASSERT_EQ(log_.errors.size(), 1u);
  EXPECT_EQ(log_.errors[0].first, log_.accepted[1]);
}

// The descriptors /proc/self/fd shows open on /dev/null.
std::vector<int> DevNullDescriptors() {
  std::vector<int> found;
  for (int fd = 0; fd < 4096; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == "/dev/null") {
      found.push_back(fd);
    }
  }
  return found;
}

TEST_F(TcpServerTest, AClientArrivingWhenDescriptorsRunOutIsDroppedAndTheServerRecovers) {
  Echo();
  const std::vector<int> devNullBefore = DevNullDescriptors();
  server_.Start();
  // The sanitizers check a type with a pipe the first time they meet it, so the paths that
  // run out of descriptors below run once before: a client served, a socket error raised,
  // a connection destroyed.
  TestClient early;
  ASSERT_TRUE(early.Connect(server_.Port()));
  ASSERT_TRUE(early.Send("ping"));
  ASSERT_EQ(early.Receive(4), "ping");
  TvqTcpServer rival(nullptr);
  rival.SetPort(server_.Port());
  EXPECT_THROW(rival.Start(), EvqTcpServerError);
  {
    TvqUserConnectionRef destroyed(new TvqUserConnection());
    destroyed->SetNetworkStream(std::make_unique<TvqNetworkStream>());
  }
  TestClient flooding;
  flooding.Open();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: nothing more can be opened, not even by
  // the server's accept.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const bool connected = flooding.ConnectOpened(server_.Port());
  flooding.ReceiveUntilClosed();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(flooding.PeerClosed());
  // Reported once, after the client was dropped; a listener that kept failing on the same
  // client would report it again and again.
  EXPECT_TRUE(WaitUntil([&] { return log_.ErrorCount() == 1; }));

  TestClient served;
  ASSERT_TRUE(served.Connect(server_.Port()));
  ASSERT_TRUE(served.Send("ping"));
  EXPECT_EQ(served.Receive(4), "ping");

  // Not even the spare descriptor left (as when a worker takes the one it frees): the client
  // cannot be dropped and stays pending. The listener tries it again after a pause, not at
  // every wait, and serves it once descriptors are back.
  int spare = -1;
  for (const int fd : DevNullDescriptors()) {
    if (std::find(devNullBefore.begin(), devNullBefore.end(), fd) == devNullBefore.end()) {
      spare = fd;
    }
  }
  ASSERT_GE(spare, 0);
  TestClient pending;
  pending.Open();
  // Every descriptor below the spare's taken, and the limit at the spare's: its close frees
  // none that may be used.
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
    if (fd > spare) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  exhausted.rlim_cur = static_cast<rlim_t>(spare);
  const size_t errorsBefore = log_.ErrorCount();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const auto start = std::chrono::steady_clock::now();
  const bool pendingConnected = pending.ConnectOpened(server_.Port());
  const bool retried = WaitUntil([&] { return log_.ErrorCount() >= errorsBefore + 3; });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const int fd : fillers) {
    ::close(fd);
  }
  ASSERT_TRUE(pendingConnected);
  ASSERT_TRUE(retried);
  // Three tries with two pauses between them; a listener that retried at every wait would
  // have made them at once.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  ASSERT_TRUE(pending.Send("ping"));
  EXPECT_EQ(pending.Receive(4), "ping");
}
