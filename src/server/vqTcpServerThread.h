#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "net/vqSocket.h"
#include "platform/vqSync.h"
#include "platform/vqThread.h"
#include "platform/vqThreadAnnotations.h"
#include "server/vqTcpServer.h"
#include "server/vqTcpServerConnectionList.h"
#include "server/vqTcpServerTimers.h"

// The listener of an active TvqTcpServer: owns the listening socket and the connection list
// and turns socket readiness into server actions. One epoll set holds every socket, a stop
// eventfd and the session timerfd; accepts, close notifications and time-out sweeps run on
// this thread, reads and writes become work items for the server's pool.
//
// Notifications follow the rules the engine relies on. Client sockets are edge-triggered and
// every SelectEvents re-arms with EPOLL_CTL_MOD, which reports at once whatever already
// holds: data waiting, room to send. After that a read is reported when data arrives and a
// write only when room appears after a send that would have blocked, so a writable socket
// never reports in a loop. A peer's orderly close is readable and reaches the server as a
// read that finds the end of data; only a reset or error with nothing left to read is the
// close notification, so received data is always read before a connection is closed.
class TvqTcpServerThread : public TvqThread {
 public:
  explicit TvqTcpServerThread(TvqTcpServer* server);
  // Stops and joins the thread when it runs, then closes its descriptors.
  ~TvqTcpServerThread() override;

  // Caller's thread: starts the thread and waits, keeping the caller's messages flowing,
  // until the listener is open. A failure raises EvqTcpServerError with its message and code.
  void StartAndWait();
  // Caller's thread: tells the thread to close everything and waits until it has ended.
  void StopAndWait();
  // Listener thread: takes a pending client off the listening socket and closes it, using
  // the spare descriptor when the process has none left; when not even that is left, the
  // client stays pending and accepts pause for a moment.
  void DropPendingClient();

  // Asks for the events (FD_READ, FD_WRITE, FD_CLOSE) on the connection's socket, replacing
  // the previous selection; what already holds is reported at once, room to send only when
  // reportWrite (a read step's re-selection keeps a write notification due only when a send
  // would have blocked). Nothing for a connection that is closed. Any thread; takes the
  // connection's Lock.
  void SelectEvents(TvqUserConnection& connection, int32_t events, bool reportWrite = true);

  // The connection list, each call under the list's own lock (taken here); an unlisting
  // under the server's ConnectionLock too. Any thread.
  void AddConnection(TvqUserConnectionRef connection);
  // Unlists connection; the list's reference, empty when it was not listed.
  TvqUserConnectionRef RemoveConnection(TvqUserConnection& connection);
  TvqUserConnectionRef FindConnectionBySocket(TSocket handle);
  // Borrowed: the caller holds ConnectionLock while it uses the connection.
  TvqUserConnection* ConnectionAt(int index);
  int ConnectionCount();
  // Aborts every listed connection, so that the transfers and paces in progress end: the
  // server stopping does it before it waits for its workers. Any thread.
  void AbortAllConnections();

  // TvqTcpServer::AddTimer: an entry for a connection closed meanwhile is dropped at once.
  void AddTimer(TvqUserConnection& connection, uint8_t slot, uint32_t delay, TvqTimerAction action);
  // Test seam: makes the listener check the timers against the tick count now; the
  // number of checks run so far; the number of timers pending.
  void FireTimers() { timers_.Fire(); }
  uint64_t TimerCheckCount() const { return timerCheckCount_.load(); }
  size_t TimerCount() { return timers_.Count(); }
  // Test seam: the next count armings of the timers' descriptor fail.
  void FailNextTimerArmsForTest(int count) { timers_.FailNextArmsForTest(count); }

  // Test seam: makes the session timer fire now; the number of sweeps run so far; the
  // interval the timer was last set to (0 while it is not set).
  void FireSessionTimer();
  uint64_t SweepCount() const { return sweepCount_.load(); }
  uint32_t SessionTimerInterval();

 protected:
  void Execute() override;

 private:
  void OpenListener();
  void RunLoop();
  void AcceptPending();
  // A listener step that failed for want of memory or of the kernel's resources and is run
  // again at at: raised, the failure would end the listener and every connection with it.
  // Its error is reported the first time, not at every try, until the step succeeds again.
  struct Retry {
    bool pending = false;
    bool reported = false;
    std::chrono::steady_clock::time_point at;
  };

  // Stops and restarts watching the listening socket (see resumeAccepts_).
  void PauseAccepting();
  void ResumeAccepting();
  // How long the next wait may last: until the earliest pending retry, or for ever (-1).
  int WaitTimeout() const;
  // Runs step; when it raises, reports the error as Retry says and sets retry pending, so
  // that the loop runs the step again after a short delay.
  void RunRetried(void (TvqTcpServerThread::*step)(), Retry& retry);
  // A step of connection that could not be queued (no worker can be made, memory has run
  // out) is lost: reports failure and closes connection, which would otherwise wait on the
  // step for ever.
  void FailConnection(TvqUserConnection* connection, std::exception_ptr failure);
  // Reports failure with connection (nullptr: none); a report that fails in its turn has
  // nowhere to go, and the listener goes on.
  void ReportFailure(TvqUserConnection* connection, std::exception_ptr failure);
  void HandleSocketEvent(uint64_t tag, uint32_t events);
  void StartSessionTimer();
  void SetSessionTimer(uint32_t elapse) VQ_REQUIRES(listLock_);
  void StopSessionTimer();
  void SessionSweep();
  void RunDueTimers();
  void CloseListener();
  void CloseAllConnections();
  // Reports e without connection; an error of the report itself has nowhere to go.
  void ReportError(const Exception& e);

  TvqTcpServer* server_;
  TvqCriticalSection& connectionLock_;
  // Set once the listener is open or has failed to open; StartAndWait waits for it.
  TvqEvent startedEvent_;
  // Written by this thread before startedEvent_ is set, read by StartAndWait after.
  std::string startError_;
  int32_t startErrorCode_ = 0;
  // Created by this thread while it opens the listener (before startedEvent_ is set) and
  // closed by the destructor, so that StopAndWait never signals a closed descriptor.
  int epoll_ = -1;
  int stopEvent_ = -1;
  int timer_ = -1;
  // Held open so that a client can still be taken off the listening socket and closed when
  // the process runs out of descriptors.
  int spare_ = -1;
  // A client pending while no descriptor is left, not even the spare, cannot be dropped: the
  // listening socket is not watched while resumeAccepts_ is pending, so that it is not
  // reported again at every wait. The retries are this thread's alone.
  Retry resumeAccepts_;
  Retry retrySweep_;
  Retry retryTimers_;
  std::atomic<bool> stopRequested_{false};
  TvqSocket listenSocket_;
  // Guards the list, its socket index and the timer, and nothing else: the listener looks
  // connections up under it for every socket event, so it is never held for long and never
  // while waiting for anything. Taken after the server's ConnectionLock, never before.
  TvqCriticalSection listLock_;
  TvqTcpServerConnectionList connections_ VQ_GUARDED_BY(listLock_);
  bool timerActive_ VQ_GUARDED_BY(listLock_) = false;
  uint32_t timerInterval_ VQ_GUARDED_BY(listLock_) = 0;
  std::atomic<uint64_t> sweepCount_{0};
  // Its own lock, a leaf; never taken together with listLock_.
  TvqTcpServerTimers timers_;
  std::atomic<uint64_t> timerCheckCount_{0};
};
