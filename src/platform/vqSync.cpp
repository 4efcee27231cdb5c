#include "platform/vqSync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <vector>

#include "platform/vqTick.h"

TvqEvent::~TvqEvent() = default;

void TvqEvent::Set() {
  TvqMutexLock lock(mutex_);
  for (Waiter* waiter : waiters_) {
    TvqMutexLock waiterLock(waiter->mutex);
    if (waiter->fired == nullptr) {
      // Handing the signal to a waiter consumes it: this is an auto-reset event.
      waiter->fired = this;
      waiter->ready.NotifyOne();
      return;
    }
  }
  signalled_ = true;
}

void TvqEvent::Reset() {
  TvqMutexLock lock(mutex_);
  signalled_ = false;
}

bool TvqEvent::WaitFor(uint32_t timeoutMs) {
  return WaitForAny({this}, timeoutMs) == 0;
}

int TvqEvent::WaitForAny(std::initializer_list<TvqEvent*> events, uint32_t timeoutMs) {
  const std::span<TvqEvent* const> list(events.begin(), events.size());
  // Lock every event in address order, so that two multi-waits never deadlock. The few
  // events of a wait are sorted on the stack: a wait that cannot allocate still waits.
  constexpr size_t kInlineEvents = 4;
  std::array<TvqEvent*, kInlineEvents> inlineOrdered{};
  std::vector<TvqEvent*> heapOrdered;
  std::span<TvqEvent*> ordered;
  if (list.size() <= kInlineEvents) {
    std::copy(list.begin(), list.end(), inlineOrdered.begin());
    ordered = std::span<TvqEvent*>(inlineOrdered.data(), list.size());
  } else {
    heapOrdered.assign(list.begin(), list.end());
    ordered = heapOrdered;
  }
  std::sort(ordered.begin(), ordered.end());
  ordered = ordered.first(
      static_cast<size_t>(std::unique(ordered.begin(), ordered.end()) - ordered.begin()));

  Waiter waiter;
  const int taken = TakeOrEnlist(list, ordered, waiter, timeoutMs != 0);
  if (taken >= 0 || timeoutMs == 0) {
    return taken;
  }

  {
    TvqMutexLock lock(waiter.mutex);
    auto fired = [&waiter]() VQ_REQUIRES(waiter.mutex) { return waiter.fired != nullptr; };
    if (timeoutMs == kInfinite) {
      waiter.ready.Wait(waiter.mutex, fired);
    } else {
      waiter.ready.WaitFor(waiter.mutex, std::chrono::milliseconds(timeoutMs), fired);
    }
  }

  for (TvqEvent* e : ordered) {
    TvqMutexLock lock(e->mutex_);
    std::erase(e->waiters_, &waiter);
  }
  // A Set that raced with the time-out handed us its signal before we unregistered.
  TvqMutexLock lock(waiter.mutex);
  if (waiter.fired == nullptr) {
    return -1;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == waiter.fired) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int TvqEvent::TakeOrEnlist(std::span<TvqEvent* const> list, std::span<TvqEvent*> ordered,
                           Waiter& waiter, bool enlist) {
  // Unlocked however this is left: a reserve that runs out of memory leaves no event locked
  // and no waiter registered.
  struct Unlock {
    std::span<TvqEvent*> events;
    ~Unlock() {
      for (TvqEvent* e : events) {
        e->mutex_.Leave();
      }
    }
  };
  for (TvqEvent* e : ordered) {
    e->mutex_.Enter();
  }
  Unlock unlock{ordered};
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->signalled_) {
      list[i]->signalled_ = false;
      return static_cast<int>(i);
    }
  }
  if (enlist) {
    for (TvqEvent* e : ordered) {
      e->waiters_.reserve(e->waiters_.size() + 1);
    }
    // Room is reserved in every list: these cannot fail.
    for (TvqEvent* e : ordered) {
      e->waiters_.push_back(&waiter);
    }
  }
  return -1;
}
