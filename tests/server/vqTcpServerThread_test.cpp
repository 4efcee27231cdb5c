#include "server/vqTcpServerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/vqTick.h"
#include "server/vqTcpServerTestSupport.h"

using vqtest::TestClient;
using vqtest::WaitUntil;

namespace {

// The clock behind GetTickCount while a sweep test runs. It starts just before the 32-bit
// wrap, so that every idle time below is measured across it.
std::atomic<uint32_t> fakeNow{0};
uint32_t FakeTicks() {
  return fakeNow.load();
}
constexpr uint32_t kStart = 0xFFFFFFFFu - 1000;

class SessionSweepTest : public ::testing::Test {
 protected:
  SessionSweepTest() {
    fakeNow = kStart;
    SetTickSource(&FakeTicks);
    server_.SetPort(vqtest::FreePort());
    server_.OnWriteConnection = [this](TvqObject*, TvqUserConnection*) { ++writes_; };
    server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection*) { ++closes_; };
  }
  ~SessionSweepTest() override {
    server_.Stop();
    SetTickSource(nullptr);
  }

  // Connects at the current fake time and waits until the write notification that follows
  // the accept has been handled: after that nothing touches the connection's activity.
  void ConnectIdle(TestClient& client) {
    const int before = writes_.load();
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(WaitUntil([&] { return writes_.load() > before; }));
  }

  // Runs one sweep at the given fake time, as the timer would.
  void SweepAt(uint32_t elapsed) {
    fakeNow = kStart + elapsed;
    TvqTcpServerThread& listener = *server_.ListenerThread();
    const uint64_t before = listener.SweepCount();
    listener.FireSessionTimer();
    ASSERT_TRUE(WaitUntil([&] { return listener.SweepCount() > before; }));
  }

  uint32_t TimerInterval() { return server_.ListenerThread()->SessionTimerInterval(); }

  std::atomic<int> writes_{0};
  std::atomic<int> closes_{0};
  TvqTcpServer server_{nullptr};
};

}  // namespace

TEST_F(SessionSweepTest, AClientIdlePastTheTimeOutIsClosedAndTheTimerFollowsTheNearestExpiry) {
  server_.Start();
  EXPECT_EQ(TimerInterval(), 600000u);
  TestClient client;
  ConnectIdle(client);

  SweepAt(590000);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(TimerInterval(), 10000u);

  SweepAt(600001);
  // The close itself runs on a worker: the listener never waits on a connection.
  EXPECT_TRUE(WaitUntil([&] { return closes_.load() == 1; }));
  EXPECT_EQ(server_.ConnectionCount(), 0);
  client.ReceiveUntilClosed();
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_EQ(TimerInterval(), 600000u);  // nobody left: the full time-out again
}

TEST_F(SessionSweepTest, TheNearestOfSeveralExpiriesSetsTheTimer) {
  server_.Start();
  TestClient older, newer;
  ConnectIdle(older);
  fakeNow = kStart + 100000;
  ConnectIdle(newer);

  SweepAt(300000);
  EXPECT_EQ(server_.ConnectionCount(), 2);
  EXPECT_EQ(TimerInterval(), 300000u);  // the older one expires first

  SweepAt(600001);
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  EXPECT_EQ(TimerInterval(), 99999u);
}

TEST_F(SessionSweepTest, NoClientIsTimedOutWithinFiveSeconds) {
  server_.SetSessionTimeOut(5000);
  server_.Start();
  TestClient client;
  ConnectIdle(client);

  SweepAt(4000);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(TimerInterval(), 1000u);

  SweepAt(5000);
  EXPECT_EQ(server_.ConnectionCount(), 1);

  SweepAt(5001);
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
}

TEST_F(SessionSweepTest, ASweepThatRunsOutOfMemoryIsTriedAgainAndTheListenerGoesOn) {
  std::atomic<int> errors{0};
  std::atomic<bool> refuse{false};
  server_.OnServerError = [&](TvqObject*, TvqUserConnection*, const Exception&) { ++errors; };
  // The close of the expired client cannot be queued, the first time.
  server_.ThreadPool().OnQueueWorkItem = [&](TvqObject*, TvqWorkItem*) {
    if (refuse.exchange(false)) {
      throw std::bad_alloc();
    }
  };
  server_.Start();
  TestClient client;
  ConnectIdle(client);

  refuse = true;
  SweepAt(600001);
  EXPECT_TRUE(WaitUntil([&] { return closes_.load() == 1; }));
  client.ReceiveUntilClosed();
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_EQ(errors.load(), 1);
  EXPECT_FALSE(refuse.load());

  TestClient later;
  ConnectIdle(later);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(TimerInterval(), 600000u);
  server_.Stop();  // before the locals its handlers use go
}

TEST_F(SessionSweepTest, ActivityRecordedWhileTheSweepRunsIsNotTakenForAgesOfIdleness) {
  server_.Start();
  TestClient client;
  ConnectIdle(client);

  // The sweep's clock reads one tick before the connection's last activity, as when a
  // worker records activity between the sweep's reading of the clock and its look.
  SweepAt(static_cast<uint32_t>(-1));
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(closes_.load(), 0);
  EXPECT_EQ(TimerInterval(), 600000u);
}

TEST_F(SessionSweepTest, ATimeOutSwitchedOffStopsTheTimer) {
  server_.Start();
  TestClient client;
  ConnectIdle(client);
  server_.SetSessionTimeOut(0);

  SweepAt(900000);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(TimerInterval(), 0u);
}

TEST(TvqTcpServerThread, DataArrivingDuringAReadIsDeliveredAfterItAndReadsNeverOverlap) {
  TvqTcpServer server(nullptr);
  server.SetPort(vqtest::FreePort());
  server.SetMaxThreadCount(4);
  TvqEvent inRead, release;
  std::atomic<int> reads{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> maxConcurrent{0};
  std::mutex mutex;
  std::string received;
  server.OnReadConnection = [&](TvqObject*, TvqUserConnection*, TvqStream* data) {
    const int now = ++concurrent;
    maxConcurrent = std::max(maxConcurrent.load(), now);
    std::string bytes(static_cast<size_t>(data->Size()), '\0');
    data->ReadBuffer(bytes.data(), bytes.size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      received += bytes;
    }
    if (++reads == 1) {
      inRead.Set();
      release.WaitFor(vqtest::kWaitMs);
    }
    --concurrent;
  };
  server.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(server.Port()));
  ASSERT_TRUE(client.Send("first"));
  ASSERT_TRUE(inRead.WaitFor(vqtest::kWaitMs));
  // Arrives while the first read's handler runs with reads switched off.
  ASSERT_TRUE(client.Send("second"));
  release.Set();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received == "firstsecond";
  }));
  EXPECT_EQ(maxConcurrent.load(), 1);
  server.Stop();
}

// A step that arrives while another step of its connection runs is left to that step's
// worker instead of waiting for the connection's Lock on a worker of its own: with two
// workers, one held by a long read, the other still serves everyone else.
TEST(TvqTcpServerThread, AStepArrivingDuringALongStepOfItsConnectionHoldsNoWorker) {
  TvqTcpServer server(nullptr);
  server.SetPort(vqtest::FreePort());
  server.SetMaxThreadCount(2);
  TvqEvent inRead, release, secondQueued;
  std::atomic<TvqUserConnection*> slow{nullptr};
  std::mutex mutex;
  std::string slowReceived, othersReceived;
  server.ThreadPool().OnQueueWorkItem = [&](TvqObject*, TvqWorkItem* item) {
    auto* step = dynamic_cast<TvqTcpServerWorkItem*>(item);
    if (step != nullptr && step->Kind() == TvqTcpServerWorkItem::kRead &&
        step->Connection()->GetConnection() == slow.load()) {
      secondQueued.Set();
    }
  };
  server.OnReadConnection = [&](TvqObject*, TvqUserConnection* c, TvqStream* data) {
    std::string bytes(static_cast<size_t>(data->Size()), '\0');
    data->ReadBuffer(bytes.data(), bytes.size());
    TvqUserConnection* expected = nullptr;
    const bool first = slow.compare_exchange_strong(expected, c);
    {
      std::lock_guard<std::mutex> lock(mutex);
      (first || c == slow.load() ? slowReceived : othersReceived) += bytes;
    }
    if (first) {
      inRead.Set();
      // Longer than the wait for the other client below, so that only a free worker serves it.
      release.WaitFor(3 * vqtest::kWaitMs);
    }
  };
  server.Start();
  TestClient held;
  ASSERT_TRUE(held.Connect(server.Port()));
  ASSERT_TRUE(held.Send("first"));
  ASSERT_TRUE(inRead.WaitFor(vqtest::kWaitMs));
  ASSERT_TRUE(held.Send("second"));
  // Queued before the other client's read, so that it is taken first.
  ASSERT_TRUE(secondQueued.WaitFor(vqtest::kWaitMs));
  TestClient other;
  ASSERT_TRUE(other.Connect(server.Port()));
  ASSERT_TRUE(other.Send("hello"));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return othersReceived == "hello";
  }));
  release.Set();
  // The step left behind runs once the long one is done, on its worker.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return slowReceived == "firstsecond";
  }));
  server.Stop();
}

// Room to send is reported after the accept and after a send that would have blocked, never
// because a read step re-armed the socket: a read costs no write work item.
TEST(TvqTcpServerThread, WriteNotificationsComeOnlyWhenASendWouldHaveBlocked) {
  TvqTcpServer server(nullptr);
  server.SetPort(vqtest::FreePort());
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};
  std::atomic<int64_t> bytesRead{0};
  server.OnWriteConnection = [&](TvqObject*, TvqUserConnection*) { ++writes; };
  server.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* c, bool&) {
    // A small send buffer, so that an echo the client does not read blocks.
    const int size = 4096;
    ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  };
  server.OnReadConnection = [&](TvqObject*, TvqUserConnection* c, TvqStream* data) {
    ++reads;
    bytesRead += data->Size();
    c->WriteData(data);
  };
  server.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(server.Port(), false, 4096));
  // One after the accept, as the socket can take data.
  ASSERT_TRUE(WaitUntil([&] { return writes.load() == 1; }));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(client.Send("ping"));
    ASSERT_EQ(client.Receive(4), "ping");
  }
  EXPECT_EQ(writes.load(), 1);
  // An echo larger than the sockets hold, which the client reads only later, blocks; the
  // rest leaves on write notifications.
  const std::string big(1024 * 1024, 'b');
  std::thread sender([&] { client.Send(big); });
  ASSERT_TRUE(WaitUntil([&] { return bytesRead.load() >= 80 + 128 * 1024; }));
  EXPECT_TRUE(client.Receive(big.size()) == big);
  sender.join();
  EXPECT_GT(writes.load(), 1);
  server.Stop();
}
