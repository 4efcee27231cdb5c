/*
 * Runs a deadline queue behind one timerfd. queue_ orders entries by deadline and index_ finds
 * them by connection and slot, so the two change together under lock_. Entries may be added before
 * Open, which arms the timer for them. TakeDue then clears the descriptor, removes what is due and
 * arms for the rest.
 */
#include "server/vqTcpServerTimers.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "net/vqSocketUtils.h"
#include "platform/vqTick.h"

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
  // Declared before the lock, so its destructor runs after the lock is released.
  std::vector<Entry> dropped;
  TvqLock lock(lock_);
  const Key key{&connection, slot};
  if (auto found = index_.find(key); found != index_.end()) {
    Erase(found->second, dropped);
  }
  const uint64_t deadline = Now() + delay;
  // If the replaced entry was first, the timer may stay set for its old deadline; that early
  // wake-up finds nothing due and TakeDue re-arms.
  const bool earliest = queue_.empty() || deadline < queue_.begin()->first;
  auto it = queue_.emplace(
      deadline, Pending{key, Entry{TvqUserConnectionRef(&connection), std::move(action)}});
  index_.emplace(key, it);
  if (earliest) {
    Arm();
  }
}

void TvqTcpServerTimers::Remove(TvqUserConnection& connection) {
  std::vector<Entry> dropped;
  TvqLock lock(lock_);
  // Keys sort by connection, then slot, so slot 0 starts this connection's run.
  for (auto it = index_.lower_bound(Key{&connection, 0});
       it != index_.end() && it->first.first == &connection;) {
    // The iterator moves on before Erase invalidates its node.
    Erase((it++)->second, dropped);
  }
}

void TvqTcpServerTimers::Clear() {
  Queue dropped;
  TvqLock lock(lock_);
  index_.clear();
  dropped.swap(queue_);
}

std::vector<TvqTcpServerTimers::Entry> TvqTcpServerTimers::TakeDue() {
  uint64_t expirations = 0;
  // The result is unused because the deadlines decide what is due; with no expiration the
  // non-blocking read just fails.
  [[maybe_unused]] ssize_t read = ::read(timer_, &expirations, sizeof expirations);
  std::vector<Entry> due;
  TvqLock lock(lock_);
  const uint64_t now = Now();
  while (!queue_.empty() && queue_.begin()->first <= now) {
    Erase(queue_.begin(), due);
  }
  Arm();
  return due;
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
  const uint32_t tick = GetTickCount();
  // Unsigned difference: the counter's wrap is harmless. A reading older than the last
  // (another thread's, taken earlier) does not move time back.
  const uint32_t step = tick - lastTick_;
  // From 0xFFFFFFF0 to 0x10 the step is 32, so now_ grows by 32 across the wrap.
  if (!ticked_ || static_cast<int32_t>(step) > 0) {
    now_ += ticked_ ? step : 0;
    lastTick_ = tick;
    ticked_ = true;
  }
  return now_;
}

void TvqTcpServerTimers::Arm() {
  if (timer_ < 0) {
    return;  // armed when opened
  }
  // Left zero for an empty queue, which disarms the timer.
  itimerspec due{};
  if (!queue_.empty()) {
    const uint64_t now = Now();
    const uint64_t deadline = queue_.begin()->first;
    // Relative milliseconds: 1500 becomes 1 s and 500000000 ns.
    const uint64_t wait = deadline > now ? deadline - now : 0;
    // A due entry still needs a non-zero value: zero would disarm the timer.
    due.it_value = wait == 0 ? timespec{0, 1}
                             : timespec{static_cast<time_t>(wait / 1000),
                                        static_cast<long>(wait % 1000) * 1000000};
  }
  if (::timerfd_settime(timer_, 0, &due, nullptr) != 0) {
    RaiseSystemError(errno);
  }
}

void TvqTcpServerTimers::Erase(Queue::iterator it, std::vector<Entry>& dropped) {
  // The key lives in the queue node, so the index entry goes first.
  index_.erase(it->second.key);
  dropped.push_back(std::move(it->second.entry));
  queue_.erase(it);
}
