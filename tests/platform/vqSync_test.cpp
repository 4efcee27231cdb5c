#include "platform/vqSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/vqTick.h"
#include "support/vqFailingAllocation.h"

TEST(TvqEvent, AutoResetWakesOneWaiterAndClears) {
  TvqEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  event.Set();
  event.Set();  // setting twice still lets only one wait through
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(0));
}

TEST(TvqEvent, TimesOutWhenNotSet) {
  TvqEvent event;
  uint32_t start = GetTickCount();
  EXPECT_FALSE(event.WaitFor(30));
  EXPECT_GE(GetTickCount() - start, 25u);
}

TEST(TvqEvent, WaitForAnyTakesTheFirstSignalledInListOrder) {
  TvqEvent stop, work;
  work.Set();
  stop.Set();
  EXPECT_EQ(TvqEvent::WaitForAny({&stop, &work}, 0), 0);
  EXPECT_EQ(TvqEvent::WaitForAny({&stop, &work}, 0), 1);
  EXPECT_EQ(TvqEvent::WaitForAny({&stop, &work}, 0), -1);
}

TEST(TvqEvent, EverySetFromAnotherThreadWakesOneWait) {
  TvqEvent a, b;
  constexpr int kRounds = 2000;
  std::atomic<int> taken{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      int index = TvqEvent::WaitForAny({&a, &b}, kInfinite);
      ASSERT_GE(index, 0);
      taken.fetch_add(1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Wait until the previous signal was taken, so no two Sets merge into one.
    while (taken.load() < i) {
      std::this_thread::yield();
    }
    (i % 2 ? a : b).Set();
  }
  waiter.join();
  EXPECT_EQ(taken.load(), kRounds);
}

TEST(TvqCriticalSection, IsReentrant) {
  TvqCriticalSection section;
  // The analysis does not model reentrancy; the inner enter runs in its own function.
  auto enterAgain = [&section] { TvqLock inner(section); };
  TvqLock outer(section);
  enterAgain();
  SUCCEED();
}

TEST(TvqConditionVariable, AWaitLeftByItsPredicateRaisingLeavesTheMutexToTheCallersGuard) {
  TvqMutex mutex;
  TvqConditionVariable changed;
  std::atomic<bool> taken{false};
  std::thread other;
  {
    TvqMutexLock lock(mutex);
    EXPECT_THROW(changed.Wait(mutex, []() -> bool { throw std::runtime_error("predicate"); }),
                 std::runtime_error);
    // Still held: another thread gets it only once the guard is gone.
    other = std::thread([&] {
      TvqMutexLock inner(mutex);
      taken.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
  }
  other.join();
  EXPECT_TRUE(taken.load());
}

namespace {
uint32_t fakeNow = 0;
uint32_t FakeTicks() {
  return fakeNow;
}
}  // namespace

TEST(GetTickCount, FollowsTheTestSeamAndWraps) {
  SetTickSource(&FakeTicks);
  fakeNow = 0xFFFFFFF0u;
  uint32_t start = GetTickCount();
  fakeNow = 0x10;
  EXPECT_EQ(GetTickCount() - start, 0x20u);
  SetTickSource(nullptr);
}

TEST(TvqEvent, AWaitThatRunsOutOfMemoryLeavesTheEventsUsable) {
  if (!vqtest::kCanFailAllocations) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  // Whichever allocation of the wait fails, the events stay unlocked and no waiter stays
  // registered: a later Set from another thread neither blocks nor wakes a gone waiter.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    ASSERT_LT(allowed, 20);
    TvqEvent first;
    TvqEvent second;
    bool failed = false;
    {
      vqtest::FailingAllocation failing(allowed);
      try {
        EXPECT_EQ(TvqEvent::WaitForAny({&first, &second}, 1), -1);
      } catch (const std::bad_alloc&) {
      }
      failed = failing.Failed();
    }
    auto setting = std::async(std::launch::async, [&] {
      first.Set();
      second.Set();
    });
    ASSERT_EQ(setting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(TvqEvent::WaitForAny({&first, &second}, 0), 0);
    EXPECT_EQ(TvqEvent::WaitForAny({&first, &second}, 0), 1);
    if (!failed) {
      break;
    }
  }
}
