// How the operator window answers while its log is flooded: 20 000 log lines from four
// worker threads within one second, and a queued no-op posted to the window's thread every
// millisecond meanwhile; how long each no-op waited (median, 99th percentile, longest) and
// how long after the last line the pane showed it. The peer, in the same run: the idle
// window (no lines), and the hand-over of one queued call per line.
//   build/bench/window_log            (QT_QPA_PLATFORM=offscreen when there is no display)

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/vqPop3AppLogQueue.h"
#include "app/window/vqPop3MainForm.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"

namespace {

// Each thread logs kLines / kThreads lines, here 5000. The thread count must divide the line
// count, or the remainder would not be logged.
constexpr int kThreads = 4;
constexpr int kLines = 20000;
constexpr auto kFloodTime = std::chrono::seconds(1);

enum class Mode { Idle, Batched, PerLine };

struct Result {
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
  double lastLineMs = 0;  // from the last line logged to its showing in the pane
  int pingCount = 0;
  int paneLines = 0;
  // How often the window took from its log queue during the run, as a difference of two TakeCount
  // readings.
  uint64_t batches = 0;
};

// Sorts its own copy, so the caller's order stays. The index is cut to a whole number and capped
// at the last: of 200 values, share 0.5 picks index 100, and share 1.0 gives 200, capped to 199,
// the longest.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

// Must run on the window's thread, because it pumps that thread's events and reads the pane
// directly. Workers produce the lines while this loop posts no-ops, times them and watches for the
// last line.
Result Run(Mode mode, TMainForm& form) {
  form.memLog->clear();
  const uint64_t takesBefore = form.WindowLog().TakeCount();
  std::atomic<int> running{mode == Mode::Idle ? 0 : kThreads};
  std::atomic<int64_t> lastLoggedNs{0};
  QElapsedTimer clock;
  clock.start();
  std::vector<std::thread> workers;
  const std::string lastLine = "worker 0 line " + std::to_string(kLines / kThreads - 1);
  for (int t = 0; mode != Mode::Idle && t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const auto start = std::chrono::steady_clock::now();
      const int each = kLines / kThreads;
      for (int i = 0; i < each; ++i) {
        // Paced evenly over the second, as busy workers would log.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(kFloodTime) * i / each);
        const std::string line = "worker " + std::to_string(t) + " line " + std::to_string(i);
        if (mode == Mode::Batched) {
          form.ServerLog().AddLog(line, TvqLogPriority::lpMayDrop);
        } else {
          // The peer: one queued call per line, each appending its line.
          const QString text = QString::fromStdString(LogLineToUtf8(line));
          // The text is captured by value because the call runs later on the window's thread, when
          // the worker's string is gone.
          QMetaObject::invokeMethod(
              form.memLog, [&form, text] { form.memLog->appendPlainText(text); },
              Qt::QueuedConnection);
        }
        if (t == 0 && i == each - 1) {
          lastLoggedNs.store(clock.nsecsElapsed());
        }
      }
      // Must follow the store of lastLoggedNs: once the main loop sees no worker running, that
      // time is set.
      running.fetch_sub(1);
    });
  }
  std::vector<double> waits;
  // An idle run has no workers to wait for, so it ends by the clock instead.
  const qint64 endNs = mode == Mode::Idle ? std::chrono::nanoseconds(kFloodTime).count() : 0;
  bool pending = false;
  qint64 postedNs = 0;
  double lastLineMs = 0;
  for (;;) {
    // At most one no-op is in the queue, so a slow window gives fewer and longer waits rather than
    // a pile of them.
    if (!pending) {
      pending = true;
      postedNs = clock.nsecsElapsed();
      QMetaObject::invokeMethod(
          &form,
          [&] {
            // Runs inside processEvents on this same thread, so the plain locals need no lock or
            // atomic.
            waits.push_back(static_cast<double>(clock.nsecsElapsed() - postedNs) / 1e6);
            pending = false;
          },
          Qt::QueuedConnection);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const bool flooding = mode == Mode::Idle ? clock.nsecsElapsed() < endNs : running.load() > 0;
    // Zero means not seen yet. The idle run sets -1 to meet the exit test without a search, and
    // the result turns that into 0.
    if (!flooding && lastLineMs == 0) {
      QTextDocument* document = form.memLog->document();
      if (mode == Mode::Idle) {
        lastLineMs = -1;
      } else {
        // Searches from the end, where the newest lines are.
        for (QTextBlock block = document->lastBlock(); block.isValid(); block = block.previous()) {
          if (block.text().toStdString() == lastLine) {
            lastLineMs = static_cast<double>(clock.nsecsElapsed() - lastLoggedNs.load()) / 1e6;
            break;
          }
        }
      }
    }
    // Leaving while a no-op is queued would let it write to locals that no longer exist, hence the
    // test of pending.
    if (!flooding && lastLineMs != 0 && !pending) {
      break;
    }
    // The pause comes after event processing, so a no-op that ran in the same pass does not
    // include it.
    std::this_thread::sleep_for(std::chrono::microseconds(mode == Mode::Idle ? 1000 : 200));
  }
  for (auto& worker : workers) {
    worker.join();
  }
  Result result;
  result.medianMs = Percentile(waits, 0.5);
  result.p99Ms = Percentile(waits, 0.99);
  result.maxMs = Percentile(waits, 1.0);
  result.lastLineMs = std::max(lastLineMs, 0.0);
  result.pingCount = static_cast<int>(waits.size());
  // An empty document still has one block, so a cleared pane counts as 1.
  result.paneLines = form.memLog->document()->blockCount();
  result.batches = form.WindowLog().TakeCount() - takesBefore;
  return result;
}

void Print(const char* name, const Result& r) {
  std::printf("%-28s no-op wait median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%d no-ops)\n", name,
              r.medianMs, r.p99Ms, r.maxMs, r.pingCount);
  // An idle run with no batches has nothing to report here. The per-line run gets this row through
  // its last-line time.
  if (r.batches > 0 || r.lastLineMs > 0) {
    std::printf(
        "%-28s last line shown %.1f ms after it was logged; %d lines in the pane; "
        "%llu batches\n",
        "", r.lastLineMs, r.paneLines, static_cast<unsigned long long>(r.batches));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication is constructed, since the constructor chooses the platform
  // plugin.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  // The process id keeps the folders of simultaneous runs apart.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("window_log_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "home");
  cryptoapi::SetKeyContainerFolder((folder / "keys").string());
  const std::string home = (folder / "home").string();
  // The lookup answers for HOME alone, with the temporary folder, so the user's environment does
  // not reach the settings through it.
  TvqPop3WindowSettings settings = ParsePop3WindowArgs(
      {"--bind", "127.0.0.1"}, [&home](const std::string& name) -> std::optional<std::string> {
        return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
      });
  int result = 0;
  {
    // The block destroys the window before its state folder is removed below.
    TMainForm form(settings, {}, (folder / "state").string());
    form.show();
    std::printf(
        "%d log lines from %d threads within %lld ms; the window's default pane of %zu "
        "lines\n",
        kLines, kThreads,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kFloodTime).count()),
        settings.MaxLogLines);
    // All three runs share one window; Run clears the pane first, so lines from an earlier run
    // cannot pass for its own.
    const Result idle = Run(Mode::Idle, form);
    const Result batched = Run(Mode::Batched, form);
    const Result perLine = Run(Mode::PerLine, form);
    Print("idle window", idle);
    Print("batched (the window's)", batched);
    Print("one queued call per line", perLine);
    std::printf("ratio batched / idle: median %.2f, p99 %.2f, max %.2f\n",
                batched.medianMs / idle.medianMs, batched.p99Ms / idle.p99Ms,
                batched.maxMs / idle.maxMs);
    std::printf("ratio per-line / batched: median %.2f, p99 %.2f, max %.2f\n",
                perLine.medianMs / batched.medianMs, perLine.p99Ms / batched.p99Ms,
                perLine.maxMs / batched.maxMs);
    // The exit status tells only whether the batched run completed a no-op; the ratios do not
    // affect it.
    result = batched.pingCount > 0 ? 0 : 1;
  }
  cryptoapi::SetKeyContainerFolder(std::string());
  std::filesystem::remove_all(folder);
  return result;
}
