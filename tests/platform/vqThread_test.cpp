/*
 * Checks the life of a thread object: start, wait, self-deletion and a start that fails. Body can
 * be held inside Execute by an event, which lets a test look at the object while its thread is
 * unfinished.
 */
#include "platform/vqThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/vqException.h"
#include "platform/vqSync.h"
#include "platform/vqTick.h"

namespace {

class Body : public TvqThread {
 public:
  explicit Body(TvqEvent* release = nullptr, std::atomic<int>* destroyed = nullptr)
      : release_(release), destroyed_(destroyed) {}
  ~Body() override {
    // The wait has to happen here, since the members that Execute uses are gone once this
    // destructor ends. Terminate does not set the release event, so a test must set it or this
    // wait never returns.
    Terminate();
    WaitFor();
    if (destroyed_) {
      destroyed_->fetch_add(1);
    }
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> wasCurrent{false};

 protected:
  void Execute() override {
    wasCurrent.store(IsCurrentThread());
    if (release_) {
      release_->WaitFor(kInfinite);
    }
    ran.store(true);
  }

 private:
  TvqEvent* release_;
  std::atomic<int>* destroyed_;
};

}  // namespace

TEST(TvqThread, WaitForReturnsOnceTheBodyHasRun) {
  TvqEvent release;
  Body body(&release);
  body.Start();
  EXPECT_FALSE(body.ran.load());
  release.Set();
  body.WaitFor();
  EXPECT_TRUE(body.ran.load());
  EXPECT_TRUE(body.wasCurrent.load());
  EXPECT_FALSE(body.IsCurrentThread());
}

TEST(TvqThread, BodiesRunOneAfterAnotherOnRecycledThreads) {
  for (int i = 0; i < 200; ++i) {
    Body body;
    body.Start();
    body.WaitFor();
    ASSERT_TRUE(body.ran.load()) << i;
  }
}

TEST(TvqThread, FreeOnTerminateDeletesTheObjectOnItsOwnThread) {
  TvqEvent release;
  std::atomic<int> destroyed{0};
  auto* body = new Body(&release, &destroyed);
  // Set before Start, because from then on the object may delete itself and must not be touched.
  // The outcome is read from a counter that outlives it.
  body->SetFreeOnTerminate(true);
  body->Start();
  release.Set();
  uint32_t start = GetTickCount();
  while (destroyed.load() == 0 && GetTickCount() - start < 5000) {
    std::this_thread::yield();
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(TvqThread, AStartThatCannotMakeAThreadRaisesAndMayBeTriedAgain) {
  Body body;
  // Only the next attempt fails, so the second Start on the same object succeeds.
  FailNextThreadHostsForTest(1);
  EXPECT_THROW(body.Start(), EOSError);
  EXPECT_FALSE(body.Started());
  body.WaitFor();  // never started: returns at once
  body.Start();
  body.WaitFor();
  EXPECT_TRUE(body.ran.load());
}

TEST(TvqThread, WaitForOnANeverStartedThreadReturns) {
  Body body;
  body.WaitFor();
  EXPECT_FALSE(body.Started());
}
