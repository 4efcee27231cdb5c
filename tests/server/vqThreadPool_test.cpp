#include "server/vqThreadPool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vqException.h"
#include "platform/vqTick.h"

namespace {

// Long enough for any loaded machine, short enough that a broken hand-off fails the test
// instead of hanging it.
constexpr uint32_t kWaitMs = 10000;

// What one work item did, watched by the test.
struct Probe {
  TvqEvent started;
  TvqEvent release;
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  std::atomic<TvqWorkerThread*> thread{nullptr};
};

enum class Mode { kBlock, kReturn, kRaise };

// Runs until the test sets its probe's release event (kBlock), or returns or raises at once.
class ProbeItem : public TvqWorkItem {
 public:
  explicit ProbeItem(Probe& probe, Mode mode = Mode::kBlock) : probe_(probe), mode_(mode) {}
  ~ProbeItem() override { probe_.destroyed.store(true); }

  void Execute(TvqWorkerThread* thread) override {
    probe_.thread.store(thread);
    probe_.ran.store(true);
    probe_.started.Set();
    if (mode_ == Mode::kBlock) {
      probe_.release.WaitFor(kWaitMs);
    } else if (mode_ == Mode::kRaise) {
      throw Exception("item failed");
    }
  }

 private:
  Probe& probe_;
  Mode mode_;
};

template <typename Pred>
bool WaitUntil(Pred pred) {
  const uint32_t start = GetTickCount();
  while (!pred()) {
    if (GetTickCount() - start > kWaitMs) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Queue(TvqThreadPool& pool, Probe& probe, Mode mode = Mode::kBlock) {
  pool.QueueWorkItem(std::make_unique<ProbeItem>(probe, mode));
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  ~ThreadPoolTest() override {
    for (Probe& probe : probes_) {
      probe.release.Set();
    }
    pool_.Stop();
  }

  // Five running items on the default five workers, and a sixth item queued behind them.
  void FillWorkersAndQueueOne() {
    for (int i = 0; i < 5; ++i) {
      Queue(pool_, probes_[i]);
      ASSERT_TRUE(probes_[i].started.WaitFor(kWaitMs));
    }
    Queue(pool_, probes_[5]);
    ASSERT_EQ(pool_.ThreadCount(), 5);
    ASSERT_EQ(pool_.QueueCount(), 1);
  }

  // Lets item i finish and waits until its worker is idle again.
  void Finish(int i) {
    TvqWorkerThread* worker = probes_[i].thread.load();
    probes_[i].release.Set();
    ASSERT_TRUE(WaitUntil([&] { return !worker->Busy(); }));
  }

  std::array<Probe, 8> probes_;
  TvqThreadPool pool_{nullptr};
};

}  // namespace

TEST(TvqThreadPoolSettings, ValidatingWritersIgnoreOutOfRangeValues) {
  struct Case {
    bool max;
    int value;
    int expected;
  };
  const Case cases[] = {
      {true, 1, 5},  {true, 65, 5},  {true, 64, 64},  {true, 2, 2},
      {false, 0, 1}, {false, 65, 1}, {false, 64, 64}, {false, 1, 1},
  };
  for (const Case& c : cases) {
    TvqThreadPool pool(nullptr);
    if (c.max) {
      pool.SetMaxThreadCount(c.value);
      EXPECT_EQ(pool.MaxThreadCount(), c.expected) << "max " << c.value;
    } else {
      pool.SetMinThreadCount(c.value);
      EXPECT_EQ(pool.MinThreadCount(), c.expected) << "min " << c.value;
    }
  }
}

TEST_F(ThreadPoolTest, FirstItemRunsOnANewWorkerAndABusyWorkerMakesAnother) {
  Queue(pool_, probes_[0]);
  ASSERT_TRUE(probes_[0].started.WaitFor(kWaitMs));
  EXPECT_EQ(pool_.ThreadCount(), 1);
  EXPECT_EQ(probes_[0].thread.load(), pool_.Threads(0));

  Queue(pool_, probes_[1]);
  ASSERT_TRUE(probes_[1].started.WaitFor(kWaitMs));
  EXPECT_EQ(pool_.ThreadCount(), 2);
  EXPECT_EQ(probes_[1].thread.load(), pool_.Threads(1));
}

TEST_F(ThreadPoolTest, AFinishingWorkerLeavesTheQueueToTheNextIdleOne) {
  FillWorkersAndQueueOne();
  TvqWorkerThread* first = probes_[0].thread.load();

  // The first worker was still busy while it looked at the queue, so the item stays.
  Finish(0);
  EXPECT_EQ(pool_.QueueCount(), 1);
  EXPECT_FALSE(probes_[5].ran.load());

  // The second finishing worker hands it to the first, idle by now.
  probes_[1].release.Set();
  ASSERT_TRUE(probes_[5].started.WaitFor(kWaitMs));
  EXPECT_EQ(probes_[5].thread.load(), first);
  EXPECT_EQ(pool_.QueueCount(), 0);
  EXPECT_EQ(pool_.ThreadCount(), 5);
}

TEST_F(ThreadPoolTest, AnItemQueuedWhileAWorkerIsIdleRunsAheadOfOlderQueuedOnes) {
  FillWorkersAndQueueOne();
  TvqWorkerThread* first = probes_[0].thread.load();
  Finish(0);

  Queue(pool_, probes_[6]);
  ASSERT_TRUE(probes_[6].started.WaitFor(kWaitMs));
  EXPECT_EQ(probes_[6].thread.load(), first);
  EXPECT_FALSE(probes_[5].ran.load());
  EXPECT_EQ(pool_.QueueCount(), 1);
}

TEST_F(ThreadPoolTest, QueuingTrimsIdleWorkersBeyondTheMinimum) {
  for (int i = 0; i < 3; ++i) {
    Queue(pool_, probes_[i]);
    ASSERT_TRUE(probes_[i].started.WaitFor(kWaitMs));
  }
  TvqWorkerThread* first = probes_[0].thread.load();
  for (int i = 0; i < 3; ++i) {
    Finish(i);
  }
  ASSERT_EQ(pool_.ThreadCount(), 3);

  Queue(pool_, probes_[3]);
  ASSERT_TRUE(probes_[3].started.WaitFor(kWaitMs));
  EXPECT_EQ(probes_[3].thread.load(), first);
  EXPECT_EQ(pool_.ThreadCount(), 1);
}

TEST_F(ThreadPoolTest, MinimumAboveMaximumStillMakesTheMinimum) {
  pool_.SetMaxThreadCount(2);
  pool_.SetMinThreadCount(4);
  Queue(pool_, probes_[0], Mode::kReturn);
  EXPECT_EQ(pool_.ThreadCount(), 4);
}

TEST_F(ThreadPoolTest, StopFreesQueuedItemsUnrunAndWaitsForRunningOnes) {
  pool_.SetMaxThreadCount(2);
  for (int i = 0; i < 2; ++i) {
    Queue(pool_, probes_[i]);
    ASSERT_TRUE(probes_[i].started.WaitFor(kWaitMs));
  }
  Queue(pool_, probes_[2]);
  Queue(pool_, probes_[3]);
  ASSERT_EQ(pool_.QueueCount(), 2);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool_.Stop();
    stopped.store(true);
  });
  EXPECT_TRUE(
      WaitUntil([&] { return probes_[2].destroyed.load() && probes_[3].destroyed.load(); }));
  EXPECT_FALSE(stopped.load());  // items 0 and 1 still run
  probes_[0].release.Set();
  probes_[1].release.Set();
  stopper.join();

  EXPECT_FALSE(probes_[2].ran.load());
  EXPECT_FALSE(probes_[3].ran.load());
  EXPECT_TRUE(probes_[0].destroyed.load());
  EXPECT_TRUE(probes_[1].destroyed.load());
  EXPECT_EQ(pool_.ThreadCount(), 0);

  // The pool makes workers on demand again.
  Queue(pool_, probes_[4], Mode::kReturn);
  EXPECT_TRUE(probes_[4].started.WaitFor(kWaitMs));
}

TEST_F(ThreadPoolTest, AWorkerThatCannotStartIsNotKeptAndTheCallerIsTold) {
  FailNextThreadHostsForTest(1);
  EXPECT_THROW(Queue(pool_, probes_[0], Mode::kReturn), EOSError);
  EXPECT_EQ(pool_.ThreadCount(), 0);
  EXPECT_TRUE(probes_[0].destroyed.load());

  Queue(pool_, probes_[1], Mode::kReturn);
  ASSERT_TRUE(probes_[1].started.WaitFor(kWaitMs));
  EXPECT_EQ(pool_.ThreadCount(), 1);
}

TEST_F(ThreadPoolTest, ARaisingItemDoesNotEndItsWorker) {
  Queue(pool_, probes_[0], Mode::kRaise);
  ASSERT_TRUE(probes_[0].started.WaitFor(kWaitMs));
  Finish(0);

  Queue(pool_, probes_[1], Mode::kReturn);
  ASSERT_TRUE(probes_[1].started.WaitFor(kWaitMs));
  EXPECT_EQ(probes_[1].thread.load(), probes_[0].thread.load());
  EXPECT_EQ(pool_.ThreadCount(), 1);
}

TEST_F(ThreadPoolTest, EventsFollowEachItemAndAHandlerMayMakeTheWorker) {
  std::mutex mutex;
  std::vector<std::string> log;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(what);
  };
  TvqWorkerThread* made = nullptr;
  pool_.OnCreateWorkerThread = [&](TvqObject* sender, TvqWorkerThread*& aThread) {
    EXPECT_EQ(sender, &pool_);
    aThread = made = new TvqWorkerThreadCom(&pool_);  // listed, so the pool owns it
    note("create");
  };
  pool_.OnQueueWorkItem = [&](TvqObject*, TvqWorkItem*) { note("queue"); };
  pool_.OnRunWorkItem = [&](TvqObject*, TvqWorkItem*, TvqWorkerThread* aThread) {
    EXPECT_EQ(aThread, made);
    note("run");
  };
  pool_.OnFinishWorkItem = [&](TvqObject*, TvqWorkItem*, TvqWorkerThread*, bool aTerminated) {
    EXPECT_FALSE(aTerminated);
    note("finish");
  };

  Queue(pool_, probes_[0], Mode::kReturn);
  ASSERT_TRUE(probes_[0].started.WaitFor(kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return !made->Busy(); }));
  EXPECT_EQ(pool_.Threads(0), made);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(log, (std::vector<std::string>{"queue", "create", "run", "finish"}));
}

TEST_F(ThreadPoolTest, InitializeComMakesComWorkers) {
  pool_.SetInitializeCOM(true);
  Queue(pool_, probes_[0], Mode::kReturn);
  ASSERT_TRUE(probes_[0].started.WaitFor(kWaitMs));
  EXPECT_NE(dynamic_cast<TvqWorkerThreadCom*>(probes_[0].thread.load()), nullptr);
}

// An item that only counts itself.
class CountItem : public TvqWorkItem {
 public:
  explicit CountItem(std::atomic<int>& ran) : ran_(ran) {}
  void Execute(TvqWorkerThread*) override { ran_.fetch_add(1); }

 private:
  std::atomic<int>& ran_;
};

TEST(TvqThreadPoolChurn, WorkersTrimmedAsTheyFinishFreeThemselvesSafely) {
  // Several queuing threads and items that end at once: idle workers are trimmed again
  // and again just as they finish, while they may be on their way out.
  constexpr int kQueuers = 4;
  constexpr int kItemsEach = 20000;
  std::atomic<int> ran{0};
  {
    TvqThreadPool pool(nullptr);
    pool.SetMaxThreadCount(8);
    std::vector<std::thread> queuers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::atomic<int> queued{0};
    for (int q = 0; q < kQueuers; ++q) {
      queuers.emplace_back([&] {
        for (int i = 0; i < kItemsEach && std::chrono::steady_clock::now() < deadline; ++i) {
          pool.QueueWorkItem(std::make_unique<CountItem>(ran));
          queued.fetch_add(1);
        }
      });
    }
    for (std::thread& queuer : queuers) {
      queuer.join();
    }
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == queued.load(); }));
  }
}
