#include "server/vqTcpServerTimers.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/vqSocketUtils.h"
#include "platform/vqTick.h"

namespace {

constexpr uint64_t kMaxArmedWait = uint64_t{1} << 31;

}  // namespace

TvqTcpServerTimers::~TvqTcpServerTimers() {
  Clear();
  if (timer_ >= 0) {
    ::close(timer_);
  }
}

void TvqTcpServerTimers::Open() {
  if (timer_ >= 0) {
    return;
  }
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) {
    RaiseSystemError(errno);
  }
  TvqLock lock(lock_);
  Arm();
}

void TvqTcpServerTimers::Add(TvqUserConnection& connection, uint8_t slot, uint32_t delay,
                             TvqTimerAction action) {
  const Key key{&connection, slot};
  // Made before the lock and released after it, as is what the call drops: a last reference
  // released destroys its connection.
  Queue dropped;
  Pending pending{key, Entry{TvqUserConnectionRef(&connection), std::move(action)}};
  TvqLock lock(lock_);
  // Both nodes are made before anything changes, so that memory running out leaves the slot
  // as it was.
  auto indexed = index_.find(key);
  const bool replacing = indexed != index_.end();
  if (!replacing) {
    indexed = index_.emplace(key, queue_.end()).first;
  }
  Queue::iterator queued;
  try {
    queued = queue_.emplace(Now() + delay, std::move(pending));
  } catch (...) {
    if (!replacing) {
      index_.erase(indexed);
    }
    throw;
  }
  if (replacing) {
    dropped.insert(queue_.extract(indexed->second));
  }
  indexed->second = queued;
  if (queued == queue_.begin()) {
    try {
      Arm();
    } catch (...) {
      // A caller told of the failure takes the entry for not made: it must not run later.
      Erase(queued, dropped);
      throw;
    }
  }
}

void TvqTcpServerTimers::Remove(TvqUserConnection& connection) {
  Queue dropped;
  TvqLock lock(lock_);
  for (auto it = index_.lower_bound(Key{&connection, 0});
       it != index_.end() && it->first.first == &connection;) {
    Erase((it++)->second, dropped);
  }
}

void TvqTcpServerTimers::Clear() {
  Queue dropped;
  TvqLock lock(lock_);
  index_.clear();
  dropped.swap(queue_);
}

void TvqTcpServerTimers::TakeDue(Queue& due) {
  uint64_t expirations = 0;
  [[maybe_unused]] ssize_t read = ::read(timer_, &expirations, sizeof expirations);
  TvqLock lock(lock_);
  const uint64_t now = Now();
  while (!queue_.empty() && queue_.begin()->first <= now) {
    Erase(queue_.begin(), due);
  }
  Arm();
}

void TvqTcpServerTimers::Fire() {
  TvqLock lock(lock_);
  // 1 ns: a zero value would disarm the timer instead.
  const itimerspec now{{0, 0}, {0, 1}};
  if (::timerfd_settime(timer_, 0, &now, nullptr) != 0) {
    RaiseSystemError(errno);
  }
}

size_t TvqTcpServerTimers::Count() {
  TvqLock lock(lock_);
  return queue_.size();
}

uint64_t TvqTcpServerTimers::Now() {
  // Read under the lock, so no reading is older than the last: every unsigned step is
  // forward, however long the queue stood empty (a step read as signed would take 24.8
  // quiet days for time gone back, and stop the clock). While entries wait, Arm wakes the
  // listener often enough that no step reaches the counter's whole range.
  const uint32_t tick = GetTickCount();
  now_ += ticked_ ? tick - lastTick_ : 0;
  lastTick_ = tick;
  ticked_ = true;
  return now_;
}

void TvqTcpServerTimers::Arm() {
  if (timer_ < 0) {
    return;  // armed when opened
  }
  if (failArms_.load() > 0) {
    failArms_.fetch_sub(1);
    RaiseSystemError(ENOMEM);
  }
  itimerspec due{};
  if (!queue_.empty()) {
    const uint64_t now = Now();
    const uint64_t deadline = queue_.begin()->first;
    // At most half the tick counter's range ahead: the check then finds nothing due and
    // arms again, reading the counter before it can wrap past its last reading.
    const uint64_t wait = std::min<uint64_t>(deadline > now ? deadline - now : 0, kMaxArmedWait);
    // A due entry still needs a non-zero value: zero would disarm the timer.
    due.it_value = wait == 0 ? timespec{0, 1}
                             : timespec{static_cast<time_t>(wait / 1000),
                                        static_cast<long>(wait % 1000) * 1000000};
  }
  if (::timerfd_settime(timer_, 0, &due, nullptr) != 0) {
    RaiseSystemError(errno);
  }
}

void TvqTcpServerTimers::Erase(Queue::iterator it, Queue& dropped) {
  index_.erase(it->second.key);
  dropped.insert(queue_.extract(it));
}
