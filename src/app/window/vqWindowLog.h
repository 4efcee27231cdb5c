#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/vqPop3AppLogQueue.h"

class QPlainTextEdit;

// The window's end of the log: lines from any thread are queued, and the window's thread
// shows them in its pane a batch at a time, at most one batch per kMinBatchIntervalMs, so
// that a flood of lines costs the window a few appends a second rather than one per line.
// A batch is at most kMaxBatchLines lines, the oldest that wait, and a longer backlog is
// shown over several batches: however many lines the pane keeps (up to a million), one
// batch holds the window's thread about as long as one of the default pane does, and the
// window paints and answers between them. The pane keeps the most recent maxLines lines.
// Lives on the window's thread.
class TvqWindowLog : public QObject {
 public:
  static constexpr int kMinBatchIntervalMs = 20;
  static constexpr size_t kMaxBatchLines = 10000;

  explicit TvqWindowLog(size_t maxLines);

  // The pane the lines go to; the window's thread, before the first line is shown.
  void SetView(QPlainTextEdit* view);
  // Queues a line, already escaped as the log writes it. Any thread; never waits for the
  // window.
  void Push(const std::string& line);
  // Shows everything that waits now, in as many batches as it takes. The window's thread.
  void Flush();
  // Drops what waits and every later line: the window is being destroyed.
  void Close();

  // Calls posted to the window's thread, and batches taken from the queue: for tests and
  // benchmarks that check the hand-over.
  uint64_t WakeCount() const { return wakes_.load(); }
  uint64_t TakeCount() const { return takes_; }

 private:
  // The window's thread: a wake arrived; shows at once or when the interval has passed.
  void Due();
  // Shows up to count batches, and comes back for the rest after the interval.
  void ShowBatches(size_t count);
  // Shows one batch; true when more lines wait.
  bool ShowBatch();

  QPlainTextEdit* view_ = nullptr;
  QTimer deferred_;
  QElapsedTimer sinceFlush_;
  std::atomic<uint64_t> wakes_{0};
  uint64_t takes_ = 0;
  // Last: its wake posts to this object, whose other members exist by then.
  TvqLogLineQueue queue_;
};
