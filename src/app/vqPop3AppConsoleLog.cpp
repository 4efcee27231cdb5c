#include "app/vqPop3AppConsoleLog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {
// How long a line may wait before it is written, and how much may wait before the writer is
// woken at once (a batch), lines that may go are dropped, or lines to keep hold their
// producer back (a descriptor that does not take them).
constexpr auto kFlushInterval = std::chrono::milliseconds(10);
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;
constexpr size_t kMaxKeptBytes = 64 * 1024 * 1024;
}  // namespace

TvqConsoleLogWriter::TvqConsoleLogWriter(int fd) : fd_(fd), thread_([this] { Run(); }) {}

TvqConsoleLogWriter::~TvqConsoleLogWriter() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_one();
  drained_.notify_all();
  thread_.join();
}

void TvqConsoleLogWriter::Write(const std::string& line, TvqLogPriority priority) {
  bool full;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (priority == TvqLogPriority::lpMayDrop) {
      if (pending_.size() + line.size() >= kMaxPendingBytes) {
        ++dropped_;
        return;
      }
    } else if (pending_.size() >= kMaxKeptBytes) {
      wake_.notify_one();
      drained_.wait(guard, [this] { return stop_ || pending_.size() < kMaxKeptBytes; });
    }
    // The count goes where the lines were lost, before the line that follows them.
    QueueDroppedCount();
    pending_ += line;
    pending_ += '\n';
    full = pending_.size() >= kBatchBytes;
  }
  if (full) {
    wake_.notify_one();
  }
}

void TvqConsoleLogWriter::QueueDroppedCount() {
  if (dropped_ > 0) {
    pending_.append("(").append(std::to_string(dropped_)).append(" log lines dropped)\n");
    dropped_ = 0;
  }
}

void TvqConsoleLogWriter::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait_for(guard, kFlushInterval,
                   [this] { return stop_ || pending_.size() >= kBatchBytes; });
    QueueDroppedCount();
    std::string batch;
    batch.swap(pending_);
    const bool stopping = stop_;
    guard.unlock();
    drained_.notify_all();
    WriteAll(batch);
    guard.lock();
    if (stopping && pending_.empty()) {
      return;
    }
  }
}

void TvqConsoleLogWriter::WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the descriptor is gone; the server goes on without its log
    }
    done += static_cast<size_t>(n);
  }
}
