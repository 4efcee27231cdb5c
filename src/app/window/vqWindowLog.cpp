#include "app/window/vqWindowLog.h"

#include <QPlainTextEdit>
#include <QScrollBar>

TvqWindowLog::TvqWindowLog(size_t maxLines)
    : queue_(maxLines, [this] {
        wakes_.fetch_add(1);
        // A posted call runs on this object's thread; Qt drops it if the object is gone.
        QMetaObject::invokeMethod(
            this, [this] { Due(); }, Qt::QueuedConnection);
      }) {
  deferred_.setSingleShot(true);
  QObject::connect(&deferred_, &QTimer::timeout, this, [this] { ShowBatches(1); });
}

void TvqWindowLog::SetView(QPlainTextEdit* view) {
  view_ = view;
  view_->setMaximumBlockCount(static_cast<int>(queue_.MaxLines()));
}

void TvqWindowLog::Push(const std::string& line) {
  queue_.Push(LogLineToUtf8(line));
}

void TvqWindowLog::Due() {
  if (deferred_.isActive()) {
    return;
  }
  const qint64 since = sinceFlush_.isValid() ? sinceFlush_.elapsed() : kMinBatchIntervalMs;
  if (since < kMinBatchIntervalMs) {
    deferred_.start(static_cast<int>(kMinBatchIntervalMs - since));
    return;
  }
  ShowBatches(1);
}

void TvqWindowLog::Flush() {
  // The queue holds at most MaxLines lines: so many batches take what waits now, however
  // fast lines still arrive.
  ShowBatches(queue_.MaxLines() / kMaxBatchLines + 1);
}

void TvqWindowLog::ShowBatches(size_t count) {
  deferred_.stop();
  bool more = true;
  for (size_t i = 0; i < count && more; ++i) {
    more = ShowBatch();
  }
  if (more) {
    // No wake comes for lines that already wait: the timer brings the window back to them,
    // with its paints and input handled in between.
    deferred_.start(kMinBatchIntervalMs);
  }
}

bool TvqWindowLog::ShowBatch() {
  TvqLogLineQueue::TvqBatch batch = queue_.Take(kMaxBatchLines);
  ++takes_;
  sinceFlush_.start();
  if (batch.Lines.empty() || view_ == nullptr) {
    return batch.More;
  }
  // Lines that gave way in the queue are older than those the pane keeps: nothing is lost
  // that the pane would have shown.
  std::string text = batch.Lines.front();
  for (size_t i = 1; i < batch.Lines.size(); ++i) {
    text += '\n';
    text += batch.Lines[i];
  }
  // One append for the batch, following the end only when the operator is looking at it.
  QScrollBar* bar = view_->verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (batch.Lines.size() >= queue_.MaxLines()) {
    // A full batch leaves nothing of the pane: appending it and then trimming the pane's
    // every old line costs the window's thread several times as long under a flood.
    view_->setPlainText(shown);
  } else {
    view_->appendPlainText(shown);
  }
  if (atEnd) {
    bar->setValue(bar->maximum());
  }
  return batch.More;
}

void TvqWindowLog::Close() {
  queue_.Close();
}
