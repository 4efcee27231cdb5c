#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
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

// A mutex that is not reentrant, for short holds that never nest: cheaper than a section, and
// the one a TvqConditionVariable waits on, as a wait releases it whole, which a section
// entered twice would not be.
class VQ_CAPABILITY("mutex") TvqMutex {
 public:
  TvqMutex() = default;
  TvqMutex(const TvqMutex&) = delete;
  TvqMutex& operator=(const TvqMutex&) = delete;

  void Enter() VQ_ACQUIRE() { mutex_.lock(); }
  void Leave() VQ_RELEASE() { mutex_.unlock(); }

 private:
  friend class TvqConditionVariable;
  std::mutex mutex_;
};

// RAII guard over a TvqMutex.
class VQ_SCOPED_CAPABILITY TvqMutexLock {
 public:
  explicit TvqMutexLock(TvqMutex& mutex) VQ_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Enter(); }
  ~TvqMutexLock() VQ_RELEASE() { mutex_.Leave(); }
  TvqMutexLock(const TvqMutexLock&) = delete;
  TvqMutexLock& operator=(const TvqMutexLock&) = delete;

 private:
  TvqMutex& mutex_;
};

// A condition variable that waits on a TvqMutex the caller holds. It is std::condition_variable
// on the mutex's own std::mutex, so that, unlike condition_variable_any, making one allocates
// nothing: a waiter on the stack cannot fail for memory. The predicate runs with the mutex
// held; the analysis does not follow it into the wait, so it is annotated VQ_REQUIRES itself.
class TvqConditionVariable {
 public:
  TvqConditionVariable() = default;
  TvqConditionVariable(const TvqConditionVariable&) = delete;
  TvqConditionVariable& operator=(const TvqConditionVariable&) = delete;

  void NotifyOne() noexcept { ready_.notify_one(); }
  void NotifyAll() noexcept { ready_.notify_all(); }

  // Returns once ready() holds, as std::condition_variable::wait.
  template <class Predicate>
  void Wait(TvqMutex& mutex, Predicate ready) VQ_REQUIRES(mutex) {
    Adopted held(mutex);
    ready_.wait(held.lock, std::move(ready));
  }
  // Returns ready() once it holds or timeout has passed, as std::condition_variable::wait_for.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(TvqMutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      VQ_REQUIRES(mutex) {
    Adopted held(mutex);
    return ready_.wait_for(held.lock, timeout, std::move(ready));
  }

 private:
  // The caller's hold as the unique_lock the wait takes, given back however the wait ends:
  // the caller's guard releases the mutex, not this.
  struct Adopted {
    explicit Adopted(TvqMutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable ready_;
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
    TvqMutex mutex;
    TvqConditionVariable ready;
    TvqEvent* fired VQ_GUARDED_BY(mutex) = nullptr;
  };

  // With every event of ordered locked at once: takes the first signalled event of list and
  // returns its index, or, when none is and enlist is set, lists waiter with each of them.
  // Unchecked: the analysis tracks locks it can name, not a set chosen at run time.
  static int TakeOrEnlist(std::span<TvqEvent* const> list, std::span<TvqEvent*> ordered,
                          Waiter& waiter, bool enlist) VQ_NO_THREAD_SAFETY_ANALYSIS;

  TvqMutex mutex_;
  bool signalled_ VQ_GUARDED_BY(mutex_) = false;
  std::vector<Waiter*> waiters_ VQ_GUARDED_BY(mutex_);  // in arrival order
};
