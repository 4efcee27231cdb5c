#pragma once

#include <atomic>
#include <thread>

#include "platform/vqSync.h"

// The thread class: a body (Execute) run on a thread of its own once Start is called.
// A derived class stops the body and waits for it in its own destructor (Terminate, then
// WaitFor), before any member that Execute uses is destroyed, unless the object frees itself
// (SetFreeOnTerminate).
//
// Bodies run on operating-system threads that are kept parked between bodies, so making and
// ending a thread object costs a hand-off rather than a kernel thread (the worker pool makes
// and frees workers as its load changes).
class TvqThread {
 public:
  TvqThread() = default;
  TvqThread(const TvqThread&) = delete;
  TvqThread& operator=(const TvqThread&) = delete;
  virtual ~TvqThread();

  // Starts the body; once only. Any thread. Raises EOSError when no thread can be made; the
  // object then counts as never started.
  void Start();
  // Asks the body to end (it reads Terminated). Any thread.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits until the body has returned; returns at once when it never started, and when
  // called from the body itself.
  void WaitFor();
  bool Started() const { return started_.load(); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == id_.load(); }
  // When set, the object deletes itself once its body has returned: its owner gives it up
  // and must not touch it after the body may have ended. Set before the body can end.
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }

 protected:
  virtual void Execute() = 0;

 private:
  friend class TvqThreadHosts;
  // Runs the body on the calling host thread, then reports it done or frees the object.
  void Run();

  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<std::thread::id> id_{};
  TvqMutex doneMutex_;
  TvqConditionVariable doneChanged_;
  bool done_ VQ_GUARDED_BY(doneMutex_) = false;
};

// Test seam: the next count starts fail as when the process is out of threads.
void FailNextThreadHostsForTest(int count);
