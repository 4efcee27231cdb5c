#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "app/vqPop3AppLog.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

// Writes log lines to a file descriptor from a thread of its own, in batches, so that the
// server's workers never wait for a terminal or a pipe: a line is queued under a short lock
// and written within a few milliseconds. When the descriptor cannot keep up, the queue is
// bounded two ways: lines that may be dropped are dropped once 8 MiB wait (a line in their
// place says how many), and lines to keep are always queued, until 64 MiB wait: then the
// thread that logs waits for the writer to take the queue. So the log holds at most 64 MiB
// queued and the batch being written. A descriptor that takes nothing at all for
// kStuckTimeOut (a pipe nobody reads, a terminal on hold) is stuck: lines to keep are then
// dropped and counted too, instead of holding back the server's threads for as long, until
// it takes bytes again; and the writer, told to stop, gives up what a stuck descriptor does
// not take.
class TvqConsoleLogWriter {
 public:
  explicit TvqConsoleLogWriter(int fd);
  // Writes what is still queued (a stuck descriptor's rest given up), then ends the thread.
  ~TvqConsoleLogWriter();
  TvqConsoleLogWriter(const TvqConsoleLogWriter&) = delete;
  TvqConsoleLogWriter& operator=(const TvqConsoleLogWriter&) = delete;

  // Queues one line (without its line end). Any thread; waits only as said above.
  void Write(const std::string& line, TvqLogPriority priority) VQ_EXCLUDES(lock_);

  static constexpr std::chrono::milliseconds kStuckTimeOut{2000};

 private:
  void Run() VQ_EXCLUDES(lock_);
  // Writes a batch after the count of the lines earlier batches lost; a batch or part of
  // one the descriptor refuses (a full disk) is counted in turn. False as WriteAll.
  bool WriteBatch(const std::string& batch) VQ_EXCLUDES(lock_);
  // False when the descriptor was stuck while stopping: the rest of text is given up. done
  // is what was written, less than the whole when the descriptor failed or was given up.
  bool WriteAll(const std::string& text, size_t& done) VQ_EXCLUDES(lock_);
  // The writer saw the descriptor take nothing for kStuckTimeOut (stuck), or take bytes.
  void SetStuck(bool stuck) VQ_EXCLUDES(lock_);
  // Queues the line that counts the dropped lines, if any.
  void QueueDroppedCount() VQ_REQUIRES(lock_);

  int fd_;
  // Bytes written at once: a whole batch to a regular file, else PIPE_BUF, which a pipe
  // takes whenever poll reports room, so that a write does not block beyond the wait for
  // room, which has a time-out.
  size_t chunk_;
  TvqMutex lock_;
  TvqConditionVariable wake_;     // the writer: a batch is due, or stop
  TvqConditionVariable drained_;  // producers held back: queue taken, descriptor stuck
  std::string pending_ VQ_GUARDED_BY(lock_);
  size_t dropped_ VQ_GUARDED_BY(lock_) = 0;
  bool stop_ VQ_GUARDED_BY(lock_) = false;
  bool stuck_ VQ_GUARDED_BY(lock_) = false;  // written by the writer thread only
  bool stuckSeen_ = false;  // writer thread only: stuck_ as it last set it, read without lock_
  size_t lost_ = 0;         // writer thread only: lines written batches lost
  bool cut_ = false;        // writer thread only: the log ends inside a line
  std::thread thread_;      // started last, once the members it uses exist
};
