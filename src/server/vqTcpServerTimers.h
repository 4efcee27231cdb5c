#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"
#include "server/vqTcpServer.h"

// Deferred work of the listener's connections: entries of (deadline, connection, action),
// earliest first, behind a timer descriptor that the listener waits on. A connection holds
// at most one entry per slot (a later one replaces it), so the entries are bounded by the
// connections. The listener takes the due entries and hands their actions to the pool; it
// never runs one itself. Deadlines are GetTickCount milliseconds, extended past the
// counter's wrap. Any thread; every call takes the lock, a leaf: nothing else is taken or
// called under it, and the references it drops are released after it is left.
class TvqTcpServerTimers {
 public:
  struct Entry {
    TvqUserConnectionRef connection;
    TvqTimerAction action;
  };
  using Key = std::pair<TvqUserConnection*, uint8_t>;
  struct Pending {
    Key key;
    Entry entry;
  };
  // Entries by deadline. An entry leaves the queue by moving its node elsewhere, which takes
  // no memory: Remove, Clear and TakeDue never fail for want of it.
  using Queue = std::multimap<uint64_t, Pending>;

  TvqTcpServerTimers() = default;
  TvqTcpServerTimers(const TvqTcpServerTimers&) = delete;
  TvqTcpServerTimers& operator=(const TvqTcpServerTimers&) = delete;
  ~TvqTcpServerTimers();

  // Creates the timer descriptor, which becomes readable when the earliest entry is due.
  void Open();
  int Descriptor() const { return timer_; }

  // Due delay milliseconds from now, replacing the entry of connection's slot if any. When it
  // raises, the slot is as it was (memory ran out) or empty (the descriptor could not be
  // armed for the new entry).
  void Add(TvqUserConnection& connection, uint8_t slot, uint32_t delay, TvqTimerAction action)
      VQ_EXCLUDES(lock_);
  // Drops every entry of connection (its close).
  void Remove(TvqUserConnection& connection) VQ_EXCLUDES(lock_);
  // Drops every entry.
  void Clear() VQ_EXCLUDES(lock_);
  // Reads the descriptor, moves the entries due now into due and arms the descriptor for the
  // next one. When arming fails it raises, with the due entries in due all the same; the
  // caller tries again later.
  void TakeDue(Queue& due) VQ_EXCLUDES(lock_);

  // Test seam: the descriptor becomes readable now, so that the listener checks the
  // entries against the tick count again.
  void Fire() VQ_EXCLUDES(lock_);
  size_t Count() VQ_EXCLUDES(lock_);
  // Test seam: the next count armings of the descriptor fail as when the kernel is short
  // of memory.
  void FailNextArmsForTest(int count) { failArms_.store(count); }

 private:
  // The tick count, extended to 64 bits from the last reading.
  uint64_t Now() VQ_REQUIRES(lock_);
  void Arm() VQ_REQUIRES(lock_);
  // Unlinks it and moves its node to dropped, to be released outside the lock.
  void Erase(Queue::iterator it, Queue& dropped) VQ_REQUIRES(lock_);

  int timer_ = -1;
  TvqCriticalSection lock_;
  Queue queue_ VQ_GUARDED_BY(lock_);
  std::map<Key, Queue::iterator> index_ VQ_GUARDED_BY(lock_);
  uint32_t lastTick_ VQ_GUARDED_BY(lock_) = 0;
  uint64_t now_ VQ_GUARDED_BY(lock_) = 0;
  bool ticked_ VQ_GUARDED_BY(lock_) = false;
  std::atomic<int> failArms_{0};
};
