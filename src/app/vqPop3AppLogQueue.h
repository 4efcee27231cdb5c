#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

// Carries log lines from the server's threads to the window's thread in batches. Producers
// append under a short lock and never wait for the window; the first line after a take calls
// wake (outside the lock), so the window is asked once per batch, never once per line. The
// window shows only the most recent lines, so the queue keeps at most maxLines of them, the
// oldest giving way, and cuts each line to kMaxLineBytes: its memory stays bounded while the
// window's thread is busy or stalled.
class TvqLogLineQueue {
 public:
  // A batch: the lines in arrival order, how many older lines gave way before them, and
  // whether later lines still wait, for which the taker comes back without a wake.
  struct TvqBatch {
    std::vector<std::string> Lines;
    size_t Dropped = 0;
    bool More = false;
  };

  // Longer lines are cut there and end in a note of how many bytes were left out.
  static constexpr size_t kMaxLineBytes = 2048;

  // maxLines is at least 1; wake may run on any producer's thread.
  TvqLogLineQueue(size_t maxLines, std::function<void()> wake);
  TvqLogLineQueue(const TvqLogLineQueue&) = delete;
  TvqLogLineQueue& operator=(const TvqLogLineQueue&) = delete;

  // Queues one line (without its line end). Any thread. Nothing after Close.
  void Push(const std::string& line) VQ_EXCLUDES(lock_);
  // Takes the oldest lines that wait, at most most of them. Once it has taken the last, the
  // next Push wakes the window again. The window's thread.
  TvqBatch Take(size_t most = SIZE_MAX) VQ_EXCLUDES(lock_);
  // Drops what waits and every later line: the window is going away.
  void Close() VQ_EXCLUDES(lock_);

  size_t MaxLines() const { return maxLines_; }

 private:
  const size_t maxLines_;
  const std::function<void()> wake_;
  TvqCriticalSection lock_;
  std::deque<std::string> lines_ VQ_GUARDED_BY(lock_);
  size_t dropped_ VQ_GUARDED_BY(lock_) = 0;
  // A wake was sent and its Take has not come yet.
  bool wakePending_ VQ_GUARDED_BY(lock_) = false;
  bool closed_ VQ_GUARDED_BY(lock_) = false;
};

// A log line as text for the window: well-formed UTF-8 stays, every other byte is read as
// Windows-1252 (the text's single-byte code page) and written as UTF-8; the line and
// paragraph separators U+2028 and U+2029, which a text pane breaks at, become "\xNN" text.
std::string LogLineToUtf8(const std::string& line);
