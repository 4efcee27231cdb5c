#pragma once

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;

// SIGINT and SIGTERM for the window program, which the console program takes as "stop the
// server": the handler only writes a byte to a pipe, and the window's thread then calls
// onQuit, which closes the window as its operator would, so that the server stops and its
// sessions and updates end as at a Stop rather than the process dying under them. A further
// signal calls onQuit again once the window's thread is back in its event loop, and is
// otherwise absorbed while the object lives: the program keeps it until its server has
// stopped. One at a time in a process; lives on the window's thread.
class TvqQuitSignals : public QObject {
 public:
  // Raises EOSError when the pipe or the handlers cannot be set up.
  explicit TvqQuitSignals(std::function<void()> onQuit);
  // Puts the earlier handlers back; a signal from then on is theirs.
  ~TvqQuitSignals() override;
  TvqQuitSignals(const TvqQuitSignals&) = delete;
  TvqQuitSignals& operator=(const TvqQuitSignals&) = delete;

 private:
  void Received();

  const std::function<void()> onQuit_;
  // A child of this object.
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};
