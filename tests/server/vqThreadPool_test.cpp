#include "server/vqThreadPool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/vqException.h"
#include "platform/vqTick.h"
#include "support/vqFailingAllocation.h"

namespace {

// Long enough for any loaded machine, short enough that a broken hand-off fails the test
// instead of hanging it.
constexpr uint32_t kWaitMs = 10000;

// Items take numbers from here as they start, so that tests can compare start order.
std::atomic<int> startSequence{0};

// What one work item did, watched by the test.
struct Probe {
  TvqEvent started;
  TvqEvent release;
  std::atomic<bool> ran{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> startedAs{-1};
  std::atomic<TvqWorkerThread*> thread{nullptr};
};

// kRaise raises the library's error, kRaiseStd a standard one, kRaiseOther something that is
// neither.
enum class Mode { kBlock, kReturn, kRaise, kRaiseStd, kRaiseOther };

// Runs until the test sets its probe's release event (kBlock), or returns or raises at once.
class ProbeItem : public TvqWorkItem {
 public:
  explicit ProbeItem(Probe& probe, Mode mode = Mode::kBlock) : probe_(probe), mode_(mode) {}
  ~ProbeItem() override { probe_.destroyed.store(true); }

  void Execute(TvqWorkerThread* thread) override {
    probe_.thread.store(thread);
    probe_.startedAs.store(startSequence.fetch_add(1));
    probe_.ran.store(true);
    probe_.started.Set();
    switch (mode_) {
      case Mode::kBlock:
        probe_.release.WaitFor(kWaitMs);
        break;
      case Mode::kReturn:
        break;
      case Mode::kRaise:
        throw Exception("item failed");
      case Mode::kRaiseStd:
        throw std::runtime_error("standard failure");
      case Mode::kRaiseOther:
        throw 42;
    }
    probe_.finished.store(true);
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

// Queues count blocking items one after the other, each once the one before runs, so that
// they run on the first count workers in list order. False when one did not start.
bool StartBlocking(TvqThreadPool& pool, Probe* probes, int count) {
  for (int i = 0; i < count; ++i) {
    Queue(pool, probes[i]);
    if (!probes[i].started.WaitFor(kWaitMs)) {
      return false;
    }
  }
  return true;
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
    ASSERT_TRUE(StartBlocking(pool_, probes_.data(), 5));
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

TEST_F(ThreadPoolTest, AFinishingWorkerTakesTheFirstQueuedItemItself) {
  FillWorkersAndQueueOne();
  TvqWorkerThread* first = probes_[0].thread.load();

  // The other four are still busy: the item must not wait for one of them.
  probes_[0].release.Set();
  ASSERT_TRUE(probes_[5].started.WaitFor(kWaitMs));
  EXPECT_EQ(probes_[5].thread.load(), first);
  EXPECT_FALSE(probes_[1].finished.load());
  EXPECT_EQ(pool_.QueueCount(), 0);
  EXPECT_EQ(pool_.ThreadCount(), 5);
}

TEST_F(ThreadPoolTest, AnItemQueuedAsAWorkerFinishesStartsOnItAtOnce) {
  // Queued from the finish event, the item arrives while both workers still count as busy.
  pool_.SetMaxThreadCount(2);
  pool_.OnFinishWorkItem = [this](TvqObject*, TvqWorkItem*, TvqWorkerThread* aThread, bool) {
    if (aThread == probes_[0].thread.load() && !probes_[2].ran.load()) {
      Queue(pool_, probes_[2]);
    }
  };
  ASSERT_TRUE(StartBlocking(pool_, probes_.data(), 2));
  probes_[0].release.Set();
  ASSERT_TRUE(probes_[2].started.WaitFor(kWaitMs));
  EXPECT_EQ(probes_[2].thread.load(), probes_[0].thread.load());
  EXPECT_FALSE(probes_[1].finished.load());
  EXPECT_EQ(pool_.ThreadCount(), 2);
}

TEST_F(ThreadPoolTest, ItemsStartInArrivalOrder) {
  pool_.SetMaxThreadCount(2);
  ASSERT_TRUE(StartBlocking(pool_, probes_.data(), 2));
  // Queued behind two busy workers.
  Queue(pool_, probes_[2]);
  Queue(pool_, probes_[3]);
  Queue(pool_, probes_[4], Mode::kReturn);
  ASSERT_EQ(pool_.QueueCount(), 3);

  probes_[0].release.Set();
  ASSERT_TRUE(probes_[2].started.WaitFor(kWaitMs));
  // A worker is free for a moment here; a new item still waits behind the older ones.
  Queue(pool_, probes_[5], Mode::kReturn);
  probes_[1].release.Set();
  ASSERT_TRUE(probes_[3].started.WaitFor(kWaitMs));
  // Arriving just as a worker frees. Item 3 holds the other worker until 6 has started, so
  // that one worker starts 4, 5 and 6 and their start order is the order they were handed out.
  probes_[2].release.Set();
  Queue(pool_, probes_[6], Mode::kReturn);
  ASSERT_TRUE(probes_[6].started.WaitFor(kWaitMs));
  probes_[3].release.Set();

  for (int i = 1; i < 7; ++i) {
    EXPECT_LT(probes_[i - 1].startedAs.load(), probes_[i].startedAs.load()) << "item " << i;
  }
  EXPECT_EQ(pool_.ThreadCount(), 2);
}

TEST_F(ThreadPoolTest, QueuingTrimsIdleWorkersBeyondTheMinimum) {
  ASSERT_TRUE(StartBlocking(pool_, probes_.data(), 3));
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
  ASSERT_TRUE(StartBlocking(pool_, probes_.data(), 2));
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

namespace {

// A worker whose first allocation fails: that of its first wait for an item with none
// handed over yet.
class StarvedWorker : public TvqWorkerThread {
 public:
  using TvqWorkerThread::TvqWorkerThread;

 protected:
  void Execute() override {
    vqtest::FailingAllocation failing(0);
    TvqWorkerThread::Execute();
  }
};

}  // namespace

TEST_F(ThreadPoolTest, AWorkerWhoseWaitRunsOutOfMemoryStillRunsTheItemsHandedToIt) {
  if (!vqtest::kCanFailAllocations) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  pool_.OnCreateWorkerThread = [&](TvqObject*, TvqWorkerThread*& aThread) {
    aThread = new StarvedWorker(&pool_);
  };
  const int failedBefore = vqtest::allocationsFailed.load();
  Queue(pool_, probes_[0], Mode::kReturn);
  ASSERT_TRUE(WaitUntil([&] { return vqtest::allocationsFailed.load() > failedBefore; }));
  EXPECT_TRUE(probes_[0].started.WaitFor(kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return !pool_.Threads(0)->Busy(); }));
  // Still listed, the worker is the one the next item goes to.
  Queue(pool_, probes_[1], Mode::kReturn);
  EXPECT_TRUE(probes_[1].started.WaitFor(kWaitMs));
  EXPECT_EQ(pool_.ThreadCount(), 1);
}

TEST(TvqThreadPoolErrors, ARaisingItemIsReportedAndItsWorkerRunsTheNextQueuedItem) {
  struct Case {
    Mode mode;
    std::string reported;
  };
  const Case cases[] = {
      {Mode::kRaise, "item failed"},
      {Mode::kRaiseStd, "standard failure"},
      {Mode::kRaiseOther, "Unknown exception in a work item"},
  };
  for (const Case& c : cases) {
    std::array<Probe, 4> probes;
    std::mutex mutex;
    std::vector<std::string> reports;
    TvqThreadPool pool(nullptr);
    pool.SetMaxThreadCount(2);
    pool.OnWorkItemError = [&](TvqObject* sender, TvqWorkItem*, TvqWorkerThread* aThread,
                               const Exception& e) {
      EXPECT_EQ(sender, &pool);
      EXPECT_EQ(aThread, probes[0].thread.load());
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(e.Message());
      throw Exception("the report failed too");
    };
    ASSERT_TRUE(StartBlocking(pool, probes.data(), 2));
    Queue(pool, probes[2], c.mode);
    Queue(pool, probes[3], Mode::kReturn);

    probes[0].release.Set();
    ASSERT_TRUE(probes[3].started.WaitFor(kWaitMs)) << c.reported;
    EXPECT_EQ(probes[2].thread.load(), probes[0].thread.load());
    EXPECT_EQ(probes[3].thread.load(), probes[0].thread.load());
    EXPECT_TRUE(WaitUntil([&] { return probes[2].destroyed.load(); }));
    probes[1].release.Set();
    pool.Stop();
    EXPECT_EQ(reports, std::vector<std::string>{c.reported});
  }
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

TEST(TvqThreadPoolSizing, WorkersGrowToTheMaximumAndShrinkToTheMinimum) {
  struct Case {
    int min;
    int max;
    int most;  // workers at the peak: a minimum above the maximum still makes the minimum
  };
  const Case cases[] = {{1, 5, 5}, {3, 5, 5}, {2, 2, 2}, {4, 2, 4}};
  for (const Case& c : cases) {
    std::array<Probe, 8> probes;
    TvqThreadPool pool(nullptr);
    pool.SetMaxThreadCount(c.max);
    pool.SetMinThreadCount(c.min);
    const int queued = 2;
    for (int i = 0; i < c.most + queued; ++i) {
      Queue(pool, probes[i]);
    }
    for (int i = 0; i < c.most; ++i) {
      ASSERT_TRUE(probes[i].started.WaitFor(kWaitMs)) << c.min << "/" << c.max;
    }
    EXPECT_EQ(pool.ThreadCount(), c.most);
    EXPECT_EQ(pool.QueueCount(), queued);

    // The freed worker takes the next item; the pool does not grow.
    probes[0].release.Set();
    ASSERT_TRUE(probes[c.most].started.WaitFor(kWaitMs));
    EXPECT_EQ(probes[c.most].thread.load(), probes[0].thread.load());
    EXPECT_EQ(pool.ThreadCount(), c.most);

    for (Probe& probe : probes) {
      probe.release.Set();
    }
    ASSERT_TRUE(WaitUntil([&] {
      for (int i = 0; i < c.most + queued; ++i) {
        if (!probes[i].destroyed.load()) {
          return false;
        }
      }
      return true;
    }));
    ASSERT_TRUE(WaitUntil([&] {
      for (int i = 0; i < pool.ThreadCount(); ++i) {
        if (pool.Threads(i)->Busy()) {
          return false;
        }
      }
      return true;
    }));
    // Idle workers beyond the minimum go when the next item comes.
    Queue(pool, probes[7], Mode::kReturn);
    EXPECT_TRUE(probes[7].started.WaitFor(kWaitMs));
    EXPECT_EQ(pool.ThreadCount(), c.min) << c.min << "/" << c.max;
  }
}

TEST(TvqThreadPoolChurn, NoItemIsLeftQueuedWhileTheWorkersFinish) {
  // Two workers: items arrive while one or both of them are finishing the item before. An
  // item that never starts sits queued while the worker that should have taken it is idle.
  constexpr int kRounds = 200;
  std::vector<Probe> probes(3 * kRounds);
  TvqThreadPool pool(nullptr);
  pool.SetMinThreadCount(2);
  pool.SetMaxThreadCount(2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    Probe* p = &probes[3 * round];
    // The second arrives as the last round's item ends.
    Queue(pool, p[0]);
    Queue(pool, p[1]);
    ASSERT_TRUE(p[0].started.WaitFor(kWaitMs)) << "round " << round;
    ASSERT_TRUE(p[1].started.WaitFor(kWaitMs)) << "round " << round;
    // The third arrives as both end.
    p[0].release.Set();
    p[1].release.Set();
    Queue(pool, p[2], Mode::kReturn);
    ASSERT_TRUE(p[2].started.WaitFor(kWaitMs)) << "round " << round;
  }
}
