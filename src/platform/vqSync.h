#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/vqThreadAnnotations.h"

// A reentrant critical section: the same thread may enter it again.
class VQ_CAPABILITY("mutex") TvqCriticalSection {
 public:
  TvqCriticalSection() = default;
  TvqCriticalSection(const TvqCriticalSection&) = delete;
  TvqCriticalSection& operator=(const TvqCriticalSection&) = delete;

  void Enter() VQ_ACQUIRE() { mutex_.lock(); }
  void Leave() VQ_RELEASE() { mutex_.unlock(); }
  bool TryEnter() VQ_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// RAII guard over a TvqCriticalSection.
class VQ_SCOPED_CAPABILITY TvqLock {
 public:
  explicit TvqLock(TvqCriticalSection& section) VQ_ACQUIRE(section) : section_(section) {
    section_.Enter();
  }
  ~TvqLock() VQ_RELEASE() { section_.Leave(); }
  TvqLock(const TvqLock&) = delete;
  TvqLock& operator=(const TvqLock&) = delete;

 private:
  TvqCriticalSection& section_;
};

// A lock that many readers share and one writer holds alone; not reentrant.
class VQ_CAPABILITY("mutex") TvqReadWriteLock {
 public:
  TvqReadWriteLock() = default;
  TvqReadWriteLock(const TvqReadWriteLock&) = delete;
  TvqReadWriteLock& operator=(const TvqReadWriteLock&) = delete;

  void Enter() VQ_ACQUIRE() { mutex_.lock(); }
  void Leave() VQ_RELEASE() { mutex_.unlock(); }
  void EnterShared() VQ_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void LeaveShared() VQ_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// RAII guard holding a TvqReadWriteLock shared.
class VQ_SCOPED_CAPABILITY TvqSharedLock {
 public:
  explicit TvqSharedLock(TvqReadWriteLock& lock) VQ_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.EnterShared();
  }
  ~TvqSharedLock() VQ_RELEASE_GENERIC() { lock_.LeaveShared(); }
  TvqSharedLock(const TvqSharedLock&) = delete;
  TvqSharedLock& operator=(const TvqSharedLock&) = delete;

 private:
  TvqReadWriteLock& lock_;
};

// RAII guard holding a TvqReadWriteLock alone.
class VQ_SCOPED_CAPABILITY TvqExclusiveLock {
 public:
  explicit TvqExclusiveLock(TvqReadWriteLock& lock) VQ_ACQUIRE(lock) : lock_(lock) {
    lock_.Enter();
  }
  ~TvqExclusiveLock() VQ_RELEASE() { lock_.Leave(); }
  TvqExclusiveLock(const TvqExclusiveLock&) = delete;
  TvqExclusiveLock& operator=(const TvqExclusiveLock&) = delete;

 private:
  TvqReadWriteLock& lock_;
};

// An auto-reset event: Set wakes exactly one waiter, or stays signalled until one comes.
// Any thread may Set or wait.
class TvqEvent {
 public:
  TvqEvent() = default;
  TvqEvent(const TvqEvent&) = delete;
  TvqEvent& operator=(const TvqEvent&) = delete;
  ~TvqEvent();

  void Set();
  void Reset();
  // Waits up to timeoutMs (kInfinite: no limit); true when the event was taken.
  bool WaitFor(uint32_t timeoutMs);

  // Waits for the first of several events; returns its index, or -1 on time-out. When
  // several are already signalled, the first in the list is taken.
  static int WaitForAny(std::initializer_list<TvqEvent*> events, uint32_t timeoutMs);

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable ready;
    TvqEvent* fired = nullptr;
  };

  std::mutex mutex_;
  bool signalled_ = false;
  std::vector<Waiter*> waiters_;  // in arrival order; guarded by mutex_
};
