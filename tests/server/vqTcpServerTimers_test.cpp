#include "server/vqTcpServerTimers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "server/vqTcpServerTestSupport.h"
#include "server/vqTcpServerThread.h"
#include "support/vqFailingAllocation.h"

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

// A queue that stood empty for longer than half the tick counter's range (a quiet server,
// 24.8 days and more) still runs the next timers after their delay, not weeks later.
TEST_F(TcpServerTimersTest, TimersAfterAQuietTimeRunAfterTheirDelay) {
  server_.Start();
  TestClient client;
  TvqUserConnection* connection = Connect(client);
  Add(connection, 0, 100, "before");
  CheckAt(100);
  ASSERT_TRUE(WaitUntil([&] { return Ran().size() == 1; }));

  uint32_t elapsed = 100;
  size_t ran = 1;
  for (const vqtest::QuietSpell& c : vqtest::kQuietSpells) {
    SCOPED_TRACE(c.name);
    elapsed += c.ms;
    clock_.Set(kStart + elapsed);
    Add(connection, 0, 100, c.name);
    CheckAt(elapsed + 99);
    EXPECT_EQ(Ran().size(), ran);
    CheckAt(elapsed + 100);
    ++ran;
    EXPECT_TRUE(WaitUntil([&] { return Ran().size() == ran; }));
  }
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

TEST_F(TcpServerTimersTest, MemoryRunningOutLeavesEachEntryWholeAndRemovable) {
  if (!vqtest::kCanFailAllocations) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  server_.Start();
  TestClient client;
  TvqUserConnection* connection = Connect(client);
  size_t taken = 0;
  // Each call, with its first, second, ... allocation failing, and then with none failing.
  // An Add that raises leaves the slots as they were; the others never raise.
  struct Case {
    const char* name;
    std::function<void(TvqTcpServerTimers&, TvqTimerAction&)> call;
    bool mayRaise;
    // When the call succeeds: the entries it takes, those due at 100 and those due later.
    size_t taken;
    std::vector<std::string> dueAfter;
    std::vector<std::string> laterAfter;
  };
  const Case cases[] = {
      {"an Add that replaces an entry",
       [&](TvqTcpServerTimers& t, TvqTimerAction& a) { t.Add(*connection, 0, 200, std::move(a)); },
       true,
       0,
       {"slot 1"},
       {"new"}},
      {"an Add to a slot of its own",
       [&](TvqTcpServerTimers& t, TvqTimerAction& a) { t.Add(*connection, 2, 200, std::move(a)); },
       true,
       0,
       {"slot 0", "slot 1"},
       {"new"}},
      {"a Remove",
       [&](TvqTcpServerTimers& t, TvqTimerAction&) { t.Remove(*connection); },
       false,
       0,
       {},
       {}},
      {"a TakeDue",
       [&](TvqTcpServerTimers& t, TvqTimerAction&) {
         clock_.Set(kStart + 100);
         TvqTcpServerTimers::Queue due;
         t.TakeDue(due);
         taken = due.size();
       },
       false,
       2,
       {},
       {}},
  };
  std::vector<std::string> ran;
  auto named = [&ran](std::string name) {
    return [&ran, name](TvqUserConnection*) { ran.push_back(name); };
  };
  // The names of the entries due at now, in slot order.
  auto runDue = [&](TvqTcpServerTimers& timers, uint32_t now) {
    clock_.Set(kStart + now);
    TvqTcpServerTimers::Queue due;
    timers.TakeDue(due);
    ran.clear();
    for (auto& [deadline, pending] : due) {
      pending.entry.action(nullptr);
    }
    std::sort(ran.begin(), ran.end());
    return ran;
  };
  for (const Case& c : cases) {
    for (int allowed = 0;; ++allowed) {
      SCOPED_TRACE(std::string(c.name) + ", allowed " + std::to_string(allowed));
      ASSERT_LT(allowed, 20);
      clock_.Set(kStart);
      TvqTcpServerTimers timers;
      timers.Add(*connection, 0, 100, named("slot 0"));
      timers.Add(*connection, 1, 100, named("slot 1"));
      taken = 0;
      TvqTimerAction action = named("new");
      bool raised = false;
      bool failed = false;
      {
        vqtest::FailingAllocation failing(allowed);
        try {
          c.call(timers, action);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        failed = failing.Failed();
      }
      EXPECT_TRUE(c.mayRaise || !raised);
      if (raised) {
        EXPECT_EQ(runDue(timers, 100), (std::vector<std::string>{"slot 0", "slot 1"}));
      } else {
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(runDue(timers, 100), c.dueAfter);
        EXPECT_EQ(runDue(timers, 200), c.laterAfter);
      }
      EXPECT_EQ(timers.Count(), 0u);
      timers.Add(*connection, 3, 100, named("after"));
      timers.Remove(*connection);
      EXPECT_EQ(timers.Count(), 0u);
      if (!failed) {
        break;
      }
    }
  }
}

TEST_F(TcpServerTimersTest, AListenerThatCannotArmItsTimerGoesOnAndTriesAgain) {
  server_.Start();
  TestClient client;
  TvqUserConnection* connection = Connect(client);
  Add(connection, 0, 10, "due at the failure");
  Add(connection, 1, 20, "due later");
  // The listener cannot arm its descriptor for the later entry, nor at the first retry; the
  // due entries run all the same, and the failure is reported once.
  const uint64_t before = Listener().TimerCheckCount();
  Listener().FailNextTimerArmsForTest(2);
  CheckAt(10);
  clock_.Set(kStart + 20);
  EXPECT_TRUE(WaitUntil([&] { return Listener().TimerCheckCount() >= before + 3; }));
  EXPECT_TRUE(WaitUntil([&] { return Ran().size() == 2; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"due at the failure", "due later"}));
  EXPECT_EQ(errors_.load(), 1);
  EXPECT_EQ(closes_.load(), 0);

  // Once it has succeeded, a new failure is reported again.
  TestClient later;
  TvqUserConnection* next = Connect(later);
  Add(next, 0, 10, "after");
  Listener().FailNextTimerArmsForTest(1);
  CheckAt(40);
  EXPECT_TRUE(WaitUntil([&] { return Ran().size() == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return errors_.load() == 2; }));
}

TEST_F(TcpServerTimersTest, AnEntryWhoseActionCannotBeQueuedClosesItsConnection) {
  std::atomic<int> writes{0};
  std::atomic<bool> refuse{false};
  server_.OnWriteConnection = [&](TvqObject*, TvqUserConnection*) { ++writes; };
  server_.ThreadPool().OnQueueWorkItem = [&](TvqObject*, TvqWorkItem*) {
    if (refuse.exchange(false)) {
      throw std::bad_alloc();
    }
  };
  server_.Start();
  TestClient starved, other;
  TvqUserConnection* connection = Connect(starved);
  Connect(other);
  // Quiet from here: the write steps that follow the accepts have run.
  ASSERT_TRUE(WaitUntil([&] { return writes.load() == 2; }));
  Add(connection, 0, 10, "never");
  refuse = true;
  CheckAt(10);
  starved.ReceiveUntilClosed();
  EXPECT_TRUE(starved.PeerClosed());
  EXPECT_TRUE(WaitUntil([&] { return closes_.load() == 1; }));
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(errors_.load(), 1);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  server_.Stop();  // before the locals its handlers use go
}
