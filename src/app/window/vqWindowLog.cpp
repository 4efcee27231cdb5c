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
  QObject::connect(&deferred_, &QTimer::timeout, this, [this] { Flush(); });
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
  Flush();
}

void TvqWindowLog::Flush() {
  deferred_.stop();
  TvqLogLineQueue::TvqBatch batch = queue_.Take();
  ++takes_;
  sinceFlush_.start();
  if (batch.Lines.empty() || view_ == nullptr) {
    return;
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
}

void TvqWindowLog::Close() {
  queue_.Close();
}
