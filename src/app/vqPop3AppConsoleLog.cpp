#include "app/vqPop3AppConsoleLog.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace {
// How long a line may wait before it is written, and how much may wait before the writer is
// woken at once (a batch), lines that may go are dropped, or lines to keep hold their
// producer back (a descriptor that does not take them).
constexpr auto kFlushInterval = std::chrono::milliseconds(10);
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;
constexpr size_t kMaxKeptBytes = 64 * 1024 * 1024;

size_t ChunkFor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    return std::numeric_limits<size_t>::max();
  }
  return PIPE_BUF;
}
}  // namespace

TvqConsoleLogWriter::TvqConsoleLogWriter(int fd)
    : fd_(fd), chunk_(ChunkFor(fd)), thread_([this] { Run(); }) {}

TvqConsoleLogWriter::~TvqConsoleLogWriter() {
  {
    TvqMutexLock guard(lock_);
    stop_ = true;
  }
  wake_.NotifyOne();
  drained_.NotifyAll();
  thread_.join();
}

void TvqConsoleLogWriter::Write(const std::string& line, TvqLogPriority priority) {
  bool full;
  {
    TvqMutexLock guard(lock_);
    if (priority == TvqLogPriority::lpMayDrop) {
      if (pending_.size() + line.size() >= kMaxPendingBytes) {
        ++dropped_;
        return;
      }
    } else if (pending_.size() >= kMaxKeptBytes) {
      wake_.NotifyOne();
      drained_.Wait(lock_, [this]() VQ_REQUIRES(lock_) {
        return stop_ || stuck_ || pending_.size() < kMaxKeptBytes;
      });
      if (pending_.size() >= kMaxKeptBytes) {
        ++dropped_;
        return;
      }
    }
    // The count goes where the lines were lost, before the line that follows them.
    QueueDroppedCount();
    pending_ += line;
    pending_ += '\n';
    full = pending_.size() >= kBatchBytes;
  }
  if (full) {
    wake_.NotifyOne();
  }
}

void TvqConsoleLogWriter::QueueDroppedCount() {
  if (dropped_ > 0) {
    pending_.append("(").append(std::to_string(dropped_)).append(" log lines dropped)\n");
    dropped_ = 0;
  }
}

void TvqConsoleLogWriter::Run() {
  for (;;) {
    std::string batch;
    bool stopping;
    {
      TvqMutexLock guard(lock_);
      wake_.WaitFor(lock_, kFlushInterval, [this]() VQ_REQUIRES(lock_) {
        return stop_ || pending_.size() >= kBatchBytes;
      });
      QueueDroppedCount();
      batch.swap(pending_);
      stopping = stop_;
    }
    drained_.NotifyAll();
    if (!WriteBatch(batch)) {
      return;
    }
    if (stopping) {
      TvqMutexLock guard(lock_);
      if (pending_.empty()) {
        return;
      }
    }
  }
}

bool TvqConsoleLogWriter::WriteBatch(const std::string& batch) {
  // The lines an earlier batch lost are counted before this one, after the end of a line it
  // cut, so that no line of the log is ever joined to the next one.
  std::string note;
  if (cut_) {
    note += '\n';
  }
  if (lost_ > 0) {
    note.append("(").append(std::to_string(lost_)).append(" log lines dropped)\n");
  }
  const size_t noteLines = lost_;
  const bool wasCut = cut_;
  const size_t noteSize = note.size();
  // Copied only after a loss: a batch may be large.
  const std::string& text = note.empty() ? batch : note.append(batch);
  size_t done = 0;
  const bool written = WriteAll(text, done);
  lost_ = done < noteSize ? noteLines : 0;
  lost_ += static_cast<size_t>(std::count(
      text.begin() + static_cast<std::ptrdiff_t>(std::max(done, noteSize)), text.end(), '\n'));
  cut_ = done > 0 ? text[done - 1] != '\n' : wasCut;
  return written;
}

bool TvqConsoleLogWriter::WriteAll(const std::string& text, size_t& done) {
  done = 0;
  while (done < text.size()) {
    pollfd room{fd_, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(kStuckTimeOut.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      SetStuck(true);
      TvqMutexLock guard(lock_);
      if (stop_) {
        return false;
      }
      continue;
    }
    if (ready < 0 || (room.revents & POLLNVAL) != 0) {
      return true;  // the descriptor is gone; the server goes on without its log
    }
    const ssize_t n = ::write(fd_, text.data() + done, std::min(text.size() - done, chunk_));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return true;  // as above: a reader gone, a full disk
    }
    done += static_cast<size_t>(n);
    SetStuck(false);
  }
  return true;
}

void TvqConsoleLogWriter::SetStuck(bool stuck) {
  // Only this thread writes stuck_, so its own copy tells it without the lock.
  if (stuckSeen_ == stuck) {
    return;
  }
  stuckSeen_ = stuck;
  {
    TvqMutexLock guard(lock_);
    stuck_ = stuck;
  }
  if (stuck) {
    drained_.NotifyAll();
  }
}
