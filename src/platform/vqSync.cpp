#include "platform/vqSync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <vector>

#include "platform/vqTick.h"

TvqEvent::~TvqEvent() = default;

void TvqEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Waiter* waiter : waiters_) {
    std::lock_guard<std::mutex> waiterLock(waiter->mutex);
    if (waiter->fired == nullptr) {
      // Handing the signal to a waiter consumes it: this is an auto-reset event.
      waiter->fired = this;
      waiter->ready.notify_one();
      return;
    }
  }
  signalled_ = true;
}

void TvqEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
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
  int taken = -1;
  {
    // Unlocked however this block is left: a reserve that runs out of memory leaves no
    // event locked and no waiter registered.
    struct Unlock {
      std::span<TvqEvent*> events;
      ~Unlock() {
        for (TvqEvent* e : events) {
          e->mutex_.unlock();
        }
      }
    };
    for (TvqEvent* e : ordered) {
      e->mutex_.lock();
    }
    Unlock unlock{ordered};
    for (size_t i = 0; i < list.size() && taken < 0; ++i) {
      if (list[i]->signalled_) {
        list[i]->signalled_ = false;
        taken = static_cast<int>(i);
      }
    }
    if (taken < 0 && timeoutMs != 0) {
      for (TvqEvent* e : ordered) {
        e->waiters_.reserve(e->waiters_.size() + 1);
      }
      // Room is reserved in every list: these cannot fail.
      for (TvqEvent* e : ordered) {
        e->waiters_.push_back(&waiter);
      }
    }
  }
  if (taken >= 0 || timeoutMs == 0) {
    return taken;
  }

  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    auto fired = [&] { return waiter.fired != nullptr; };
    if (timeoutMs == kInfinite) {
      waiter.ready.wait(lock, fired);
    } else {
      waiter.ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), fired);
    }
  }

  for (TvqEvent* e : ordered) {
    std::lock_guard<std::mutex> lock(e->mutex_);
    std::erase(e->waiters_, &waiter);
  }
  // A Set that raced with the time-out handed us its signal before we unregistered.
  std::lock_guard<std::mutex> lock(waiter.mutex);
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
