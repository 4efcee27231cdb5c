#pragma once

#include <atomic>
#include <thread>

// The thread class: a body (Execute) run on its own thread once Start is called.
// A derived class stops and joins the thread in its own destructor (Terminate, then
// WaitFor), before any member that Execute uses is destroyed.
class TvqThread {
 public:
  TvqThread() = default;
  TvqThread(const TvqThread&) = delete;
  TvqThread& operator=(const TvqThread&) = delete;
  virtual ~TvqThread();

  // Starts the body; once only. Any thread.
  void Start();
  // Asks the body to end (it reads Terminated). Any thread.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits until the body has returned; does nothing when it never started or was joined.
  // Never from the thread itself.
  void WaitFor();
  bool Started() const { return thread_.joinable(); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == id_.load(); }

 protected:
  virtual void Execute() = 0;

 private:
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
  std::atomic<bool> terminated_{false};
};
