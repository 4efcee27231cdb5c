#include "server/vqThreadPool.h"

#include <chrono>
#include <thread>

#include "platform/vqTick.h"

namespace {

constexpr int kMaxWorkers = 64;
// How long a worker that has finished an item looks for the next one before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
// How long a worker whose wait for an item failed (memory ran out) pauses before it waits
// again.
constexpr auto kWaitRetryPause = std::chrono::milliseconds(10);
// Reported for an item that raised something other than a standard exception.
constexpr const char* kUnknownItemError = "Unknown exception in a work item";

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

TvqThreadPool::TvqThreadPool(TvqComponent* owner) : TvqComponent(owner) {}

TvqThreadPool::~TvqThreadPool() {
  Stop();
}

void TvqThreadPool::SetMinThreadCount(int value) {
  if (value >= 1 && value <= kMaxWorkers) {
    minThreadCount_.store(value);
  }
}

void TvqThreadPool::SetMaxThreadCount(int value) {
  if (value >= 2 && value <= kMaxWorkers) {
    maxThreadCount_.store(value);
  }
}

int TvqThreadPool::ThreadCount() {
  TvqLock lock(lock_);
  return static_cast<int>(threads_.size());
}

TvqWorkerThread* TvqThreadPool::Threads(int index) {
  TvqLock lock(lock_);
  return threads_.at(static_cast<size_t>(index)).get();
}

int TvqThreadPool::QueueCount() {
  TvqLock lock(lock_);
  return static_cast<int>(queue_.size());
}

void TvqThreadPool::QueueWorkItem(std::unique_ptr<TvqWorkItem> item) {
  DoQueueWorkItem(item.get());
  // Declared before the lock so that a refused item is freed outside it.
  std::unique_ptr<TvqWorkItem> refused;
  TvqLock lock(lock_);
  // The minimum is made first, so that a worker that cannot be made refuses the item before
  // the pool has taken it.
  EnsureMinThreads();
  // Behind those already waiting, even when a worker is idle: items start in arrival order.
  queue_.push_back(std::move(item));
  try {
    ProcessQueue();
  } catch (...) {
    // Items are handed over from the front, so when no worker can be made this one is still
    // the last queued.
    refused = std::move(queue_.back());
    queue_.pop_back();
    throw;
  }
  TrimIdleThreads();
}

void TvqThreadPool::ProcessQueue() {
  while (!queue_.empty()) {
    TvqWorkerThread* thread = IdleOrNewThread();
    if (thread == nullptr) {
      return;
    }
    std::unique_ptr<TvqWorkItem> item = std::move(queue_.front());
    queue_.pop_front();
    thread->RunItem(std::move(item));
  }
}

bool TvqThreadPool::TakeNextItem(TvqWorkerThread* thread) {
  TvqLock lock(lock_);
  if (queue_.empty() || thread->Terminated()) {
    // From here RunItem may hand the worker an item: its own item_ is no longer its own.
    thread->busy_.store(false);
    return false;
  }
  thread->item_ = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void TvqThreadPool::Stop() {
  std::deque<std::unique_ptr<TvqWorkItem>> dropped;
  {
    TvqLock lock(lock_);
    dropped.swap(queue_);
    for (auto& thread : threads_) {
      thread->Stop();
    }
  }
  // Dropped items release what they hold (a server item its connection) outside the lock.
  dropped.clear();
  for (;;) {
    std::unique_ptr<TvqWorkerThread> thread;
    {
      TvqLock lock(lock_);
      if (threads_.empty()) {
        break;
      }
      thread = std::move(threads_.front());
      threads_.erase(threads_.begin());
    }
    // Waits until the worker has finished the item it is running.
    thread.reset();
  }
  // Trimmed workers free themselves; they are idle, so this is only their way out.
  TvqMutexLock retireLock(retireMutex_);
  retired_.Wait(retireMutex_, [this]() VQ_REQUIRES(retireMutex_) { return retiring_ == 0; });
}

TvqWorkerThread* TvqThreadPool::CreateWorkerThread() {
  TvqWorkerThread* thread = nullptr;
  DoCreateWorkerThread(thread);
  if (thread == nullptr) {
    // The constructor lists the worker in threads_, which owns it.
    thread = InitializeCOM() ? new TvqWorkerThreadCom(this) : new TvqWorkerThread(this);
  }
  if (!thread->Started()) {
    try {
      thread->Start();
    } catch (...) {
      // A worker that cannot run is not kept: the listing would count it for ever.
      TvqLock lock(lock_);
      std::erase_if(threads_, [thread](const auto& listed) { return listed.get() == thread; });
      throw;
    }
  }
  return thread;
}

TvqWorkerThread* TvqThreadPool::FindIdleThread() {
  for (auto& thread : threads_) {
    // A stopped worker is on its way out and would free an item handed to it unrun.
    if (!thread->Busy() && !thread->Terminated()) {
      return thread.get();
    }
  }
  return nullptr;
}

TvqWorkerThread* TvqThreadPool::IdleOrNewThread() {
  TvqWorkerThread* thread = FindIdleThread();
  if (thread == nullptr && static_cast<int>(threads_.size()) < MaxThreadCount()) {
    thread = CreateWorkerThread();
  }
  return thread;
}

void TvqThreadPool::EnsureMinThreads() {
  while (static_cast<int>(threads_.size()) < MinThreadCount()) {
    CreateWorkerThread();
  }
}

void TvqThreadPool::TrimIdleThreads() {
  for (int i = static_cast<int>(threads_.size()) - 1; i >= MinThreadCount(); --i) {
    auto position = threads_.begin() + i;
    if (!(*position)->Busy()) {
      // The idle worker ends and frees itself on its own thread, so that the queuing thread
      // (the listener) never waits for it; Stop and the destructor wait for the retiring.
      TvqWorkerThread* thread = position->release();
      threads_.erase(position);
      {
        TvqMutexLock retireLock(retireMutex_);
        ++retiring_;
      }
      thread->Retire();
    }
  }
}

void TvqThreadPool::RetireDone() {
  TvqMutexLock retireLock(retireMutex_);
  --retiring_;
  // Notified under the lock: once Stop sees the count at 0 the pool may be destroyed.
  retired_.NotifyAll();
}

void TvqThreadPool::DoCreateWorkerThread(TvqWorkerThread*& aThread) {
  if (OnCreateWorkerThread) {
    OnCreateWorkerThread(this, aThread);
  }
}

void TvqThreadPool::DoQueueWorkItem(TvqWorkItem* aItem) {
  if (OnQueueWorkItem) {
    OnQueueWorkItem(this, aItem);
  }
}

void TvqThreadPool::DoRunWorkItem(TvqWorkItem* aItem, TvqWorkerThread* aThread) {
  if (OnRunWorkItem) {
    OnRunWorkItem(this, aItem, aThread);
  }
}

void TvqThreadPool::DoFinishWorkItem(TvqWorkItem* aItem, TvqWorkerThread* aThread,
                                     bool aTerminated) {
  if (OnFinishWorkItem) {
    OnFinishWorkItem(this, aItem, aThread, aTerminated);
  }
}

void TvqThreadPool::DoWorkItemError(TvqWorkItem* aItem, TvqWorkerThread* aThread,
                                    const Exception& e) {
  if (OnWorkItemError) {
    OnWorkItemError(this, aItem, aThread, e);
  }
}

TvqWorkerThread::TvqWorkerThread(TvqThreadPool* pool) : pool_(pool) {
  TvqLock lock(pool->lock_);
  pool->threads_.emplace_back(this);
}

TvqWorkerThread::~TvqWorkerThread() {
  Stop();
  WaitFor();
  if (retired_.load()) {
    // Last use of the pool: it may be destroyed as soon as this returns.
    pool_->RetireDone();
  }
}

void TvqWorkerThread::Retire() {
  retired_.store(true);
  SetFreeOnTerminate(true);
  // The stop event alone ends the idle worker, and it is the last thing touched here: once
  // it is set the worker may free itself. Marking it terminated first would let a worker
  // that has just finished an item end and free itself before the event is set.
  stopEvent_.Set();
}

void TvqWorkerThread::RunItem(std::unique_ptr<TvqWorkItem> item) {
  item_ = std::move(item);
  busy_.store(true);
  workEvent_.Set();
}

void TvqWorkerThread::Stop() {
  Terminate();
  stopEvent_.Set();
}

void TvqWorkerThread::SpinUntilHandedAnItem() {
  // Under load the next item mostly comes within microseconds; taking it while still
  // running saves the sleep and the wake-up that handing it to a sleeping thread costs.
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (unsigned pass = 1; !busy_.load(std::memory_order_acquire) && !Terminated(); ++pass) {
    CpuRelax();
    if (pass % 64 == 0 && std::chrono::steady_clock::now() > until) {
      return;
    }
  }
}

void TvqWorkerThread::RunCurrentItem() {
  std::exception_ptr failure;
  try {
    pool_->DoRunWorkItem(item_.get(), this);
    item_->Execute(this);
    pool_->DoFinishWorkItem(item_.get(), this, Terminated());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ReportFailure(failure);
  }
}

void TvqWorkerThread::ReportFailure(std::exception_ptr failure) {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      pool_->DoWorkItemError(item_.get(), this, e);
    } catch (const std::exception& e) {
      pool_->DoWorkItemError(item_.get(), this, Exception(e.what()));
    } catch (...) {
      pool_->DoWorkItemError(item_.get(), this, Exception(kUnknownItemError));
    }
  } catch (...) {
    // The report failed in its turn: nobody is left to tell, and the worker goes on.
  }
}

int TvqWorkerThread::WaitForWork() {
  for (;;) {
    try {
      return TvqEvent::WaitForAny({&stopEvent_, &workEvent_}, kInfinite);
    } catch (const std::exception&) {
      // Ended, the worker would stay listed, and the items handed to it would never run: it
      // waits again once memory may have been freed. An item or a stop signalled meanwhile
      // is taken then without any allocation.
      std::this_thread::sleep_for(kWaitRetryPause);
    }
  }
}

void TvqWorkerThread::Execute() {
  try {
    for (;;) {
      SpinUntilHandedAnItem();
      if (WaitForWork() != 1) {
        return;
      }
      do {
        RunCurrentItem();
        // Freed before the next is taken: a server item releases its connection here.
        item_.reset();
      } while (pool_->TakeNextItem(this));
      if (Terminated()) {
        return;
      }
    }
  } catch (...) {
    // Only taking the pool's lock is left outside the item's boundary: when the host fails
    // at that, the worker ends quietly.
  }
}
