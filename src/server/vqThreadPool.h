#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/vqComponent.h"
#include "platform/vqException.h"
#include "platform/vqSync.h"
#include "platform/vqThread.h"

class TvqThreadPool;
class TvqWorkerThread;

// One unit of work. The pool owns it from QueueWorkItem on and frees it after it ran, or
// unrun when the pool stops.
class TvqWorkItem : public TvqObject {
 public:
  virtual void Execute(TvqWorkerThread* thread) = 0;
};

using TvqCreateWorkerThreadEvent =
    std::function<void(TvqObject* sender, TvqWorkerThread*& aThread)>;
using TvqWorkItemEvent = std::function<void(TvqObject* sender, TvqWorkItem* aItem)>;
using TvqRunWorkItemEvent =
    std::function<void(TvqObject* sender, TvqWorkItem* aItem, TvqWorkerThread* aThread)>;
using TvqFinishWorkItemEvent = std::function<void(TvqObject* sender, TvqWorkItem* aItem,
                                                  TvqWorkerThread* aThread, bool aTerminated)>;
using TvqWorkItemErrorEvent = std::function<void(TvqObject* sender, TvqWorkItem* aItem,
                                                 TvqWorkerThread* aThread, const Exception& e)>;

// Runs work items on a small set of workers: an idle worker takes a new item at once, a new
// worker is made while there are fewer than MaxThreadCount, and otherwise the item waits in
// a first-in first-out queue. A worker that finishes takes the first queued item itself, so
// no item waits while a worker is idle and items start in the order they came. Idle workers
// beyond MinThreadCount are freed when the next item is queued. Settings and events are set
// up before use, by the creating thread.
class TvqThreadPool : public TvqComponent {
 public:
  explicit TvqThreadPool(TvqComponent* owner);
  ~TvqThreadPool() override;

  // Takes ownership of item and runs or queues it. Any thread. A failure to create a
  // worker is raised here, and the item is then freed unrun; an item taken runs, or is freed
  // unrun by Stop.
  void QueueWorkItem(std::unique_ptr<TvqWorkItem> item);
  // Frees every queued item unrun, then ends and frees every worker, waiting for those that
  // are running an item. The pool makes new workers on demand afterwards. Never from a worker.
  void Stop();

  int MinThreadCount() const { return minThreadCount_.load(); }
  // Stores 1 to 64; other values are ignored.
  void SetMinThreadCount(int value);
  int MaxThreadCount() const { return maxThreadCount_.load(); }
  // Stores 2 to 64; other values are ignored.
  void SetMaxThreadCount(int value);
  bool InitializeCOM() const { return initializeCom_.load(); }
  void SetInitializeCOM(bool value) { initializeCom_.store(value); }

  // The workers, in list order (borrowed); any thread.
  int ThreadCount();
  TvqWorkerThread* Threads(int index);
  // Items waiting for a worker; any thread.
  int QueueCount();

  TvqCreateWorkerThreadEvent OnCreateWorkerThread;
  TvqWorkItemEvent OnQueueWorkItem;
  TvqRunWorkItemEvent OnRunWorkItem;
  TvqFinishWorkItemEvent OnFinishWorkItem;
  // An item, or its run or finish event, raised: told on the worker, which goes on with the
  // next item (a raising item gets no finish event). A standard error comes as an Exception
  // with its text; a handler's own error is dropped.
  TvqWorkItemErrorEvent OnWorkItemError;

 protected:
  // A new listed worker: the OnCreateWorkerThread handler's, else a plain or COM worker.
  // Runs under the pool's lock.
  virtual TvqWorkerThread* CreateWorkerThread();
  virtual void DoCreateWorkerThread(TvqWorkerThread*& aThread);
  virtual void DoQueueWorkItem(TvqWorkItem* aItem);
  virtual void DoRunWorkItem(TvqWorkItem* aItem, TvqWorkerThread* aThread);
  virtual void DoFinishWorkItem(TvqWorkItem* aItem, TvqWorkerThread* aThread, bool aTerminated);
  virtual void DoWorkItemError(TvqWorkItem* aItem, TvqWorkerThread* aThread, const Exception& e);

 private:
  friend class TvqWorkerThread;

  // Hands queued items, first come first, to idle or new workers while there are any.
  void ProcessQueue() VQ_REQUIRES(lock_);
  // Called by a worker after its item: gives it the first queued item to run next, or marks
  // it idle and returns false. Both are decided under the lock, so an item queued at the same
  // moment either is taken here or finds the worker idle.
  bool TakeNextItem(TvqWorkerThread* thread) VQ_EXCLUDES(lock_);
  TvqWorkerThread* FindIdleThread() VQ_REQUIRES(lock_);
  TvqWorkerThread* IdleOrNewThread() VQ_REQUIRES(lock_);
  void EnsureMinThreads() VQ_REQUIRES(lock_);
  // Unlists idle workers beyond MinThreadCount and lets each end and free itself.
  void TrimIdleThreads() VQ_REQUIRES(lock_);
  // Called by a retired worker as the last thing it does with the pool.
  void RetireDone() VQ_EXCLUDES(retireMutex_);

  TvqCriticalSection lock_;
  std::vector<std::unique_ptr<TvqWorkerThread>> threads_ VQ_GUARDED_BY(lock_);
  std::deque<std::unique_ptr<TvqWorkItem>> queue_ VQ_GUARDED_BY(lock_);
  std::atomic<int> minThreadCount_{1};
  std::atomic<int> maxThreadCount_{5};
  std::atomic<bool> initializeCom_{false};
  // Workers trimmed and not yet gone; Stop waits for them.
  TvqMutex retireMutex_;
  TvqConditionVariable retired_;
  int retiring_ VQ_GUARDED_BY(retireMutex_) = 0;
};

// A thread of the pool: waits for an item handed over by RunItem, runs it, and then runs the
// queued items the pool gives it until the queue is empty.
class TvqWorkerThread : public TvqThread {
 public:
  // Lists the new worker in pool's Threads, which owns it from then on. The pool starts it
  // once it is fully constructed (a thread started inside the base constructor could run
  // before the derived part exists).
  explicit TvqWorkerThread(TvqThreadPool* pool);
  // Stops the thread, waits for it and frees a left-over item.
  ~TvqWorkerThread() override;

  TvqThreadPool* Pool() const { return pool_; }
  bool Busy() const { return busy_.load(); }
  // Hands item over and wakes the thread. Under the pool's lock, on an idle worker.
  void RunItem(std::unique_ptr<TvqWorkItem> item);
  // Marks the thread terminated and wakes it.
  void Stop();
  // Stops an unlisted idle worker that then frees itself on its own thread.
  void Retire();

 protected:
  void Execute() override;

 private:
  friend class TvqThreadPool;

  void SpinUntilHandedAnItem();
  // Waits for the stop (0) or for an item (1); a wait that fails is tried again.
  int WaitForWork();
  // Runs item_ and its events inside the item's own error boundary.
  void RunCurrentItem();
  // Tells the pool what item_ raised, as an Exception.
  void ReportFailure(std::exception_ptr failure);

  TvqThreadPool* pool_;
  // Set and cleared by the pool under its lock; read without it.
  std::atomic<bool> busy_{false};
  // Written on an idle worker by RunItem before WorkEvent is set, and read by the worker
  // after it wakes: the event orders the hand-off. While busy, the worker frees it, and
  // TakeNextItem refills it under the pool's lock.
  std::unique_ptr<TvqWorkItem> item_;
  TvqEvent workEvent_;
  TvqEvent stopEvent_;
  std::atomic<bool> retired_{false};  // set before the body is told to stop
};

// The worker made when InitializeCOM is set. COM has no counterpart on this host, so it runs
// exactly as the plain worker does.
class TvqWorkerThreadCom : public TvqWorkerThread {
 public:
  using TvqWorkerThread::TvqWorkerThread;
};
