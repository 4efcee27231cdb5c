#include "platform/vqThread.h"

#include <cassert>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/vqException.h"

// The parked operating-system threads that thread bodies run on.
class TvqThreadHosts {
 public:
  static TvqThreadHosts& Instance() {
    // Never destroyed: parked hosts may still wait on it while the process exits.
    static TvqThreadHosts* hosts = new TvqThreadHosts;
    return *hosts;
  }

  // Hands body to a parked host, or to a new one when none is parked; raises
  // std::system_error when a new one cannot be made.
  void Run(TvqThread* body) {
    if (failStarts_.load() > 0) {
      failStarts_.fetch_sub(1);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    {
      TvqMutexLock lock(mutex_);
      if (!parked_.empty()) {
        Host* host = parked_.back();
        parked_.pop_back();
        BodyOf(*host) = body;
        host->wake.NotifyOne();
        return;
      }
    }
    std::thread([this, body] { Serve(body); }).detach();
  }

  // Starts still to fail, set by the test seam.
  std::atomic<int> failStarts_{0};

 private:
  // Hosts parked at once beyond this end instead; so do hosts left unused for kIdleTime.
  static constexpr size_t kMaxParked = 64;
  static constexpr auto kIdleTime = std::chrono::seconds(10);

  struct Host {
    TvqConditionVariable wake;
    TvqThread* body = nullptr;  // only through BodyOf
  };

  // A host's body, guarded by mutex_: Host cannot name the lock of the object around it
  // for the analysis, so the slot is reached only through this.
  TvqThread*& BodyOf(Host& host) VQ_REQUIRES(mutex_) { return host.body; }

  void Serve(TvqThread* first) {
    Host host;
    TvqThread* body = first;
    for (;;) {
      body->Run();  // body may be gone from here on
      TvqMutexLock lock(mutex_);
      if (parked_.size() >= kMaxParked) {
        return;
      }
      BodyOf(host) = nullptr;
      parked_.push_back(&host);
      auto handed = [this, &host]() VQ_REQUIRES(mutex_) { return BodyOf(host) != nullptr; };
      if (!host.wake.WaitFor(mutex_, kIdleTime, handed)) {
        std::erase(parked_, &host);
        return;
      }
      body = BodyOf(host);
    }
  }

  TvqMutex mutex_;
  std::vector<Host*> parked_ VQ_GUARDED_BY(mutex_);
};

TvqThread::~TvqThread() {
  // The derived destructor must have waited for the body (or the body frees itself).
  assert(!started_.load() || IsCurrentThread() || done_);
}

void TvqThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    assert(!"TvqThread started twice");
    return;
  }
  try {
    TvqThreadHosts::Instance().Run(this);
  } catch (const std::system_error& e) {
    // No host could be made (the process is out of threads or memory): the body never runs.
    started_.store(false);
    throw EOSError("Cannot create a thread: " + OSErrorText(e.code().value()), e.code().value());
  }
}

void TvqThread::WaitFor() {
  if (!started_.load() || IsCurrentThread()) {
    return;
  }
  TvqMutexLock lock(doneMutex_);
  doneChanged_.Wait(doneMutex_, [this]() VQ_REQUIRES(doneMutex_) { return done_; });
}

void TvqThread::Run() {
  id_.store(std::this_thread::get_id());
  Execute();
  if (freeOnTerminate_.load()) {
    delete this;
    return;
  }
  id_.store(std::thread::id());
  // Notified under the lock: once a waiter sees done_, it may free this object.
  TvqMutexLock lock(doneMutex_);
  done_ = true;
  doneChanged_.NotifyAll();
}

void FailNextThreadHostsForTest(int count) {
  TvqThreadHosts::Instance().failStarts_.store(count);
}
