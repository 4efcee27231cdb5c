#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

// Writes log lines to a file descriptor from a thread of its own, in batches, so that the
// server's workers never wait for a terminal or a pipe: a line is queued under a short lock
// and written within a few milliseconds. When the descriptor cannot keep up, lines beyond a
// bound are dropped and counted, and the count is written in their place.
class TvqConsoleLogWriter {
 public:
  explicit TvqConsoleLogWriter(int fd);
  // Writes what is still queued, then ends the thread.
  ~TvqConsoleLogWriter();
  TvqConsoleLogWriter(const TvqConsoleLogWriter&) = delete;
  TvqConsoleLogWriter& operator=(const TvqConsoleLogWriter&) = delete;

  // Queues one line (without its line end). Any thread.
  void Write(const std::string& line);

 private:
  void Run();
  void WriteAll(const std::string& text);

  int fd_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::string pending_;  // guarded by lock_
  size_t dropped_ = 0;   // guarded by lock_
  bool stop_ = false;    // guarded by lock_
  std::thread thread_;   // started last, once the members it uses exist
};
