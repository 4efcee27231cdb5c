/*
 * Tests connection timers on a real loopback server whose tick clock moves only when a test moves
 * it. A test connects clients, adds named timers, then has the listener check them at a chosen
 * fake time and compares the names of the actions that ran. Server callbacks and timer actions run
 * on other threads, so the accepted connections, the names and the listener flag are touched under
 * one mutex, and the close and error counts are atomic.
 */
#include "server/vqTcpServerTimers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "server/vqTcpServerTestSupport.h"
#include "server/vqTcpServerThread.h"

using vqtest::TestClient;
using vqtest::WaitUntil;

namespace {

// The clock starts just before the 32-bit wrap, so that the deadlines below lie across it.
constexpr uint32_t kStart = 0xFFFFFFFFu - 1000;

class TcpServerTimersTest : public ::testing::Test {
 protected:
  TcpServerTimersTest() {
    server_.SetPort(vqtest::FreePort());
    server_.OnAcceptConnection = [this](TvqObject*, TvqUserConnection* connection, bool&) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The reference keeps the connection object alive after its close, so a test may still pass
      // the raw pointer to AddTimer then.
      accepted_.emplace_back(connection);
    };
    server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection*) { ++closes_; };
    server_.OnServerError = [this](TvqObject*, TvqUserConnection*, const Exception&) { ++errors_; };
  }
  ~TcpServerTimersTest() override {
    // The callbacks use members that are destroyed before server_, so the server has to stop while
    // they still exist.
    server_.Stop();
    accepted_.clear();
  }

  TvqTcpServerThread& Listener() { return *server_.ListenerThread(); }

  // A connected client and the server's side of it.
  TvqUserConnection* Connect(TestClient& client) {
    // Counted before connecting, so that an accept that finishes at once is not missed. Clients
    // connect one at a time, which makes the last entry this client's.
    const size_t before = Accepted();
    EXPECT_TRUE(client.Connect(server_.Port()));
    EXPECT_TRUE(WaitUntil([&] { return Accepted() > before; }));
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.back().Get();
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

  // A timer whose action records its name and whether it ran on the listener.
  void Add(TvqUserConnection* connection, uint8_t slot, uint32_t delay, const std::string& name) {
    server_.AddTimer(connection, slot, delay, [this, name](TvqUserConnection*) {
      std::lock_guard<std::mutex> lock(mutex_);
      ran_.push_back(name);
      // Stays true once set, so a single look at the end of a test covers every action before it.
      onListener_ = onListener_ || Listener().IsCurrentThread();
    });
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ran = ran_;
    // Workers may finish in any order; sorting lets tests compare with a fixed alphabetical list.
    std::sort(ran.begin(), ran.end());
    return ran;
  }

  // The listener's check at the given fake time, as the timer descriptor would start it.
  void CheckAt(uint32_t elapsed) {
    // The sum wraps on purpose: 1000 gives 0xFFFFFFFF, 1001 gives 0 and 1500 gives 499.
    clock_.Set(kStart + elapsed);
    const uint64_t before = Listener().TimerCheckCount();
    Listener().FireTimers();
    // Waits for the check only. Due actions run on workers, so a test must wait for their results
    // separately.
    ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCheckCount() > before; }));
  }

  // Declared before server_, so the fake clock is in place before the server is built and outlives
  // it.
  vqtest::FakeTickClock clock_{kStart};
  TvqTcpServer server_{nullptr};
  std::mutex mutex_;
  std::vector<TvqUserConnectionRef> accepted_;
  std::vector<std::string> ran_;
  bool onListener_ = false;
  std::atomic<int> closes_{0};
  std::atomic<int> errors_{0};
};

}  // namespace

TEST_F(TcpServerTimersTest, DueTimersRunOnWorkersOnceTheirDeadlineHasPassedAcrossTheTickWrap) {
  server_.Start();
  TestClient a, b, c;
  TvqUserConnection* first = Connect(a);
  TvqUserConnection* second = Connect(b);
  TvqUserConnection* third = Connect(c);
  Add(third, 0, 3000, "third");
  Add(first, 0, 1000, "first");
  Add(second, 0, 2000, "second");
  // A later timer of the same slot replaces the earlier one; another slot is its own.
  Add(first, 0, 1500, "first again");
  Add(first, 1, 500, "first, other slot");
  // Five were added, but "first again" took the place of "first".
  EXPECT_EQ(Listener().TimerCount(), 4u);

  CheckAt(499);
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(Listener().TimerCount(), 4u);
  // Deadlines 500, 1500 and 2000 are due, the last one exactly on its tick; 3000 stays.
  CheckAt(2000);
  EXPECT_TRUE(WaitUntil([&] { return Ran().size() == 3; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"first again", "first, other slot", "second"}));
  EXPECT_EQ(Listener().TimerCount(), 1u);
  CheckAt(3000);
  EXPECT_TRUE(WaitUntil([&] { return Ran().size() == 4; }));
  EXPECT_EQ(Listener().TimerCount(), 0u);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_FALSE(onListener_);
}

TEST_F(TcpServerTimersTest, TheTimersOfAClosedConnectionAreDroppedUnrun) {
  server_.Start();
  TestClient gone, stays;
  TvqUserConnection* closing = Connect(gone);
  TvqUserConnection* open = Connect(stays);
  Add(closing, 0, 100, "closed");
  Add(closing, 1, 100, "closed, other slot");
  Add(open, 0, 200, "open");
  gone.Reset();
  ASSERT_TRUE(WaitUntil([&] { return closes_.load() == 1; }));
  // Read without waiting: the timers must be gone by the time the close is reported.
  EXPECT_EQ(Listener().TimerCount(), 1u);
  // Added after its close: dropped at once.
  Add(closing, 0, 100, "closed, late");
  EXPECT_EQ(Listener().TimerCount(), 1u);

  CheckAt(1000);
  EXPECT_TRUE(WaitUntil([&] { return Ran().size() == 1; }));
  EXPECT_EQ(Ran(), std::vector<std::string>{"open"});

  // Those pending when the server stops go with it.
  Add(open, 0, 100, "at stop");
  server_.Stop();
  EXPECT_EQ(Ran(), std::vector<std::string>{"open"});
  EXPECT_THROW(Add(open, 0, 100, "stopped"), EvqTcpServerError);
}

TEST_F(TcpServerTimersTest, AnActionThatFailsIsReportedAndClosesItsConnection) {
  server_.Start();
  TestClient client;
  TvqUserConnection* connection = Connect(client);
  server_.AddTimer(connection, 0, 10, [](TvqUserConnection*) { throw Exception("boom"); });
  CheckAt(10);
  EXPECT_TRUE(WaitUntil([&] { return closes_.load() == 1; }));
  // Not waited for, so the error must be reported before the close.
  EXPECT_EQ(errors_.load(), 1);
  client.ReceiveUntilClosed();
  EXPECT_TRUE(client.PeerClosed());
}
