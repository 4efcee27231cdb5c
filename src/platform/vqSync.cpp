/*
 * Implements an auto-reset event on which a thread can wait alone or together with other events.
 * The waiting thread keeps one Waiter on its stack, registers it with each event and sleeps on
 * that Waiter's own condition variable. Set marks the first Waiter not yet fired, or else leaves
 * the event signalled. Locks are taken event first, then Waiter.
 */
#include "platform/vqSync.h"

#include <algorithm>
#include <chrono>

#include "platform/vqTick.h"

TvqEvent::~TvqEvent() = default;

void TvqEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Waiter* waiter : waiters_) {
    std::lock_guard<std::mutex> waiterLock(waiter->mutex);
    // A Waiter already fired by another of its events may still be registered here; passing over
    // it keeps this signal for someone else.
    if (waiter->fired == nullptr) {
      // Handing the signal to a waiter consumes it: this is an auto-reset event.
      waiter->fired = this;
      waiter->ready.notify_one();
      return;
    }
  }
  // Several Sets with nobody waiting leave a single signal.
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
  std::vector<TvqEvent*> list(events);
  // Lock every event in address order, so that two multi-waits never deadlock.
  std::vector<TvqEvent*> ordered(list);
  std::sort(ordered.begin(), ordered.end());
  // An event listed twice must be locked once only, as std::mutex is not recursive.
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

  Waiter waiter;
  for (TvqEvent* e : ordered) {
    e->mutex_.lock();
  }
  int taken = -1;
  for (size_t i = 0; i < list.size() && taken < 0; ++i) {
    if (list[i]->signalled_) {
      list[i]->signalled_ = false;
      taken = static_cast<int>(i);
    }
  }
  // Registering under the same locks as the check above leaves no gap in which a Set could go
  // unnoticed.
  if (taken < 0 && timeoutMs != 0) {
    for (TvqEvent* e : ordered) {
      e->waiters_.push_back(&waiter);
    }
  }
  for (TvqEvent* e : ordered) {
    e->mutex_.unlock();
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

  // The Waiter must be off every list before this function returns and its stack memory goes.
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
