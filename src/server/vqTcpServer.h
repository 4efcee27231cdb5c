#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/vqSocket.h"
#include "net/vqSocketUtils.h"
#include "platform/vqComponent.h"
#include "platform/vqException.h"
#include "platform/vqStream.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"
#include "server/vqProxyProtocol.h"
#include "server/vqServerGuard.h"
#include "server/vqThreadPool.h"

class TvqTcpServer;
class TvqTcpServerThread;
class TvqTcpServerConnectionList;
class TvqUserConnection;

// Deferred work for one connection, run by a pool worker once its time has come.
using TvqTimerAction = std::function<void(TvqUserConnection* connection)>;
// A connection's timer slots, one per use.
inline constexpr uint8_t kTimerSlotDeferredReply = 0;
inline constexpr uint8_t kTimerSlotProxyHeader = 1;

// The reference-counted role of a server connection. Holders add one reference and release
// one; the release that brings the count to 0 destroys the connection, on whatever thread.
class IvqUserConnection_ {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual TvqUserConnection* GetConnection() = 0;

 protected:
  ~IvqUserConnection_() = default;
};

// Holds one reference to a connection for its own lifetime (an empty holder holds none).
class TvqUserConnectionRef {
 public:
  TvqUserConnectionRef() = default;
  // Adds a reference to connection (nullptr: holds none).
  explicit TvqUserConnectionRef(IvqUserConnection_* connection);
  TvqUserConnectionRef(const TvqUserConnectionRef& other);
  TvqUserConnectionRef(TvqUserConnectionRef&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  TvqUserConnectionRef& operator=(TvqUserConnectionRef other) noexcept {
    std::swap(connection_, other.connection_);
    return *this;
  }
  ~TvqUserConnectionRef() { Reset(); }

  TvqUserConnection* Get() const { return connection_; }
  TvqUserConnection* operator->() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  // Releases the reference held, if any.
  void Reset();

 private:
  TvqUserConnection* connection_ = nullptr;
};

// One client of a TvqTcpServer: the connection with its lock, its outgoing buffer and its
// activity time. Reads, writes and closes run inside Lock; pacing is deferred to the work
// items, which wait for it outside every lock. Created by the server (or an
// OnCreateConnection handler) and destroyed by its last reference, never deleted directly.
class TvqUserConnection : public TvqConnection, public IvqUserConnection_ {
 public:
  TvqUserConnection();
  ~TvqUserConnection() override;

  void AddRef() override { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override;
  TvqUserConnection* GetConnection() override { return this; }
  int32_t RefCount() const { return refCount_.load(); }

  // Enter and leave the connection's reentrant lock. A connection's lock may be held while
  // taking the server's ConnectionLock, never the reverse.
  void Lock() VQ_ACQUIRE(lock_) { lock_.Enter(); }
  void Unlock() VQ_RELEASE(lock_) { lock_.Leave(); }
  // For RAII guards: TvqLock guard(connection->LockSection()).
  TvqCriticalSection& LockSection() { return lock_; }

  // Bytes accepted for sending and not yet sent; its position is the first unsent byte.
  // Inside Lock.
  TvqMemoryStream& SendBuffer() { return sendBuffer_; }
  bool CloseAfterSend() const { return closeAfterSend_.load(); }
  // Tick count of the last transfer call. Any thread.
  uint32_t LastActivity() const { return lastActivity_.load(); }
  void UpdateLastActivity();

  // Accepts the client on the listening socket the holder was given, marks the connection
  // active and learns the local address.
  void OpenSession();
  // Reports the session ready: at once for a plain stream, after its handshake for TLS.
  void StartSession();
  void PrepareServerSession();
  // Queues data and marks the connection to be closed once everything queued has gone
  // out (or the peer is gone, or the session times out).
  void SendAndClose(TvqStream* data);

  // Per-connection bounds: a read step appends at most kReadStepBytes; reads stop while more
  // than kOutputHighMark bytes wait to be sent and resume once kOutputLowMark or fewer do.
  static constexpr int64_t kReadStepBytes = 64 * 1024;
  static constexpr int64_t kOutputHighMark = 256 * 1024;
  static constexpr int64_t kOutputLowMark = 64 * 1024;

  // Bytes accepted for sending that the socket has not taken yet. Inside Lock.
  int64_t UnsentBytes() { return sendBuffer_.Size() - sendBuffer_.Position(); }
  // Output is owed to the peer: bytes not yet sent, or (in descendants) replies still to be
  // made for input already read. Inside Lock.
  virtual bool OutputOwed();
  // The connection takes more input now: its input has not ended, it is not closing, and its
  // unsent output is below the marks. Inside Lock.
  virtual bool WantsInput();
  // Unsent output went over the high mark and has not yet fallen to the low mark: no more
  // input is read and no more replies are made until it has. Inside Lock.
  bool OutputHeld();
  // The events last asked for on the socket (FD_READ, FD_WRITE, FD_CLOSE); for inspection.
  int32_t SelectedEvents() const { return selectedEvents_.load(); }
  // The engine closes the connection now: the peer is gone, or a close was asked for (or the
  // input ended) and nothing is owed to the peer any more. Takes Lock.
  bool CloseDue();

  bool NeedClose() override;
  void ReleaseObjects() override;
  void Close(bool notifyPeer) override;
  void CloseSession(bool notifyPeer) override;
  // Appends what the socket has to data; a connection no longer active reads nothing.
  bool ReadData(TvqStream* data) override;
  // Queues data (nullptr: nothing new) after what SendBuffer still holds and sends as much
  // as the socket takes; false when something is left for the next write notification.
  bool WriteData(TvqStream* data) override;

 private:
  friend class TvqTcpServer;
  friend class TvqTcpServerConnectionList;
  friend class TvqTcpServerThread;
  friend class TvqTcpServerWorkItem;

  void AppendToSendBuffer(TvqStream& data);
  // After a send that would have blocked: the next write notification is due as soon as
  // the socket takes data again.
  void RearmWrite();

  std::atomic<int32_t> refCount_{0};
  TvqCriticalSection lock_;
  TvqMemoryStream sendBuffer_;
  std::atomic<bool> closeAfterSend_{false};
  // Reads are held for unsent output, until it falls to the low mark. Inside Lock.
  bool outputHeld_ = false;
  // Written by workers inside Lock, read by the time-out sweep under the list lock.
  std::atomic<uint32_t> lastActivity_;

  // The engine's bookkeeping. listIndex_ is guarded by the listener's list lock.
  // pollTag_ is set once when notifications are first asked for; selectedEvents_ is
  // written inside Lock and read by the listener thread. listener_ is the listener while
  // the connection is listed and registered with it.
  int32_t listIndex_ = -1;
  uint64_t pollTag_ = 0;
  std::atomic<int32_t> selectedEvents_{0};
  std::atomic<TvqTcpServerThread*> listener_{nullptr};
  // A write notification is due: set by a selection with FD_WRITE and after a send that
  // would have blocked, taken by the listener when it reports room to send.
  std::atomic<bool> writeDue_{false};
  // A read or write item is queued and has not started: a further notification of the
  // same kind would find nothing that item does not.
  std::atomic<bool> readQueued_{false};
  std::atomic<bool> writeQueued_{false};
  // The connection's steps take turns: a step arriving while another has the turn is left to
  // that step's worker (a bit per kind in stepsLeft_), which runs it when it is done, instead
  // of holding a worker of its own on the Lock, e.g. for the length of a handshake's
  // signature. Its queued flag stays set until it starts, so at most one step of each kind
  // is left. A step that goes on with work outside the Lock hands the turn back
  // (TvqTcpServer::HandBackStep), so that later steps run beside it.
  TvqCriticalSection stepLock_;
  // The worker whose step has the turn; a default id while no step has it.
  std::thread::id stepOwner_ VQ_GUARDED_BY(stepLock_);
  uint8_t stepsLeft_ VQ_GUARDED_BY(stepLock_) = 0;

  // The PROXY protocol header of a listener that expects one: pending from the accept until
  // it has been read, starting while the session starts, failed once refused, none once
  // started. It leaves pending once, by compare-and-swap: the read step (inside Lock), the
  // header's timer or a close, whichever comes first, and only that one goes on. Read
  // without Lock only to skip the header step of a connection that has none.
  enum : uint8_t { kProxyNone = 0, kProxyPending = 1, kProxyStarting = 2, kProxyFailed = 3 };
  std::atomic<uint8_t> proxyState_{kProxyNone};
  // The header's bytes taken off the socket so far, at most kMaxProxyHeaderLength. Inside
  // Lock.
  std::string proxyHeader_;
};

// A read (Kind 0) or write (Kind 1) notification of one connection, run by the pool. It
// holds a reference to the connection for its whole life.
class TvqTcpServerWorkItem : public TvqWorkItem {
 public:
  // kClose closes the connection with notice to the peer (kCloseAbort: without), on behalf
  // of the listener, which never waits for a connection's lock.
  // kTimer runs the action of a timer that became due.
  enum : uint8_t { kRead = 0, kWrite = 1, kClose = 2, kCloseAbort = 3, kTimer = 4 };

  TvqTcpServerWorkItem(TvqTcpServer* server, IvqUserConnection_* connection, uint8_t kind)
      : server_(server), connection_(connection), kind_(kind) {}
  TvqTcpServerWorkItem(TvqTcpServer* server, IvqUserConnection_* connection, TvqTimerAction action)
      : server_(server), connection_(connection), kind_(kTimer), action_(std::move(action)) {}

  TvqTcpServer* Server() const { return server_; }
  IvqUserConnection_* Connection() const { return connection_.Get(); }
  uint8_t Kind() const { return kind_; }

  // Runs the read or write step and closes the connection when it needs closing. Every
  // platform exception is reported through OnServerError and closes the connection.
  void Execute(TvqWorkerThread* thread) override;

 private:
  // One read or write step of the connection (kind), errors reported through Fail.
  void RunStep(TvqUserConnection* connection, uint8_t kind);
  // Reports e through OnServerError and closes the connection; nothing leaves it.
  void Fail(TvqUserConnection* connection, const Exception& e);

  TvqTcpServer* server_;
  TvqUserConnectionRef connection_;
  uint8_t kind_;
  TvqTimerAction action_;
};

using TvqServerErrorEvent =
    std::function<void(TvqObject* sender, TvqUserConnection* aConnection, const Exception& e)>;
using TvqCreateConnectionEvent =
    std::function<void(TvqObject* sender, TvqUserConnection*& aConnection)>;
using TvqAcceptConnectionEvent =
    std::function<void(TvqObject* sender, TvqUserConnection* aConnection, bool& handled)>;
using TvqConnectionEvent = std::function<void(TvqObject* sender, TvqUserConnection* aConnection)>;
using TvqConnectionDataEvent =
    std::function<void(TvqObject* sender, TvqUserConnection* aConnection, TvqStream* aData)>;

// The protocol-independent TCP server: a listener thread accepts clients and turns socket
// readiness into read and write work items for a worker pool. Connection events run on the
// listener thread and on workers, concurrently; OnStarting, OnStart and OnStop run on the
// thread that calls Start or Stop. Settings and events are set up by the creating thread;
// settings are read when used (see each). A derived server calls Stop in its own destructor,
// so that its overrides still exist while the connections close.
class TvqTcpServer : public TvqComponent {
 public:
  explicit TvqTcpServer(TvqComponent* owner);
  ~TvqTcpServer() override;

  // Opens the listener and waits for it, keeping the calling thread's messages flowing.
  // Raises EvqTcpServerError: -300 when active, else the failing step's message and code.
  void Start();
  // Stops the pool and the listener, closing every connection, then OnStop. Nothing when
  // not active.
  void Stop();
  bool Active() const { return listenerThread_ != nullptr; }

  // Closes connection with notice to the peer; -301 when not active. Any thread.
  void CloseConnection(TvqUserConnection* connection);
  // Closes connection and raises OnCloseConnection, once per connection however often it
  // is called; a connection no longer listed is left alone. Any thread. A descendant may
  // put the close off (never waiting for it) and perform it later through this operation.
  virtual void CloseUserConnection(IvqUserConnection_* connection, bool notifyPeer);
  // The listed connections in accept order; -301 when not active. The caller holds no
  // reference: keep ConnectionLock (LockConnections) while using one. Any thread.
  int ConnectionCount();
  TvqUserConnection* Connections(int index);
  void LockConnections() VQ_ACQUIRE(connectionLock_) { connectionLock_.Enter(); }
  void UnlockConnections() VQ_RELEASE(connectionLock_) { connectionLock_.Leave(); }

  // The read step: reads switched off, the socket read into data, reads switched on again
  // (data still waiting is then reported anew). True when data is nullptr or grew. Inside
  // the connection's Lock, on a worker.
  bool ReceiveData(TvqUserConnection* connection, TvqStream* data);
  // Asks for reads again when they were held and the connection wants input now; asks for
  // none while it does not. Any worker; take the connection's Lock.
  void ResumeReads(TvqUserConnection* connection);
  void HoldReads(TvqUserConnection* connection);

  // Listener thread: accept a client on listenSocket; queue a read or write work item
  // (nothing while stopping).
  void AcceptConnection(TvqSocket& listenSocket);
  void QueueRead(IvqUserConnection_* connection);
  void QueueWrite(IvqUserConnection_* connection);
  // Closes the connection on a worker (CloseUserConnection): the listener hands its closes
  // here. Closed at once when no item can be queued (the server stopping closes all anyway).
  void QueueClose(IvqUserConnection_* connection, bool notifyPeer) VQ_EXCLUDES(queueLock_);
  // Runs action (connection) on a pool worker once delay milliseconds of GetTickCount have
  // passed, holding a reference meanwhile but no worker and no lock. A connection has one
  // timer per slot: a later one replaces it. Dropped unrun when the connection closes or
  // the server stops. An error of the action is reported and closes the connection.
  // -301 when not active. Any thread.
  void AddTimer(IvqUserConnection_* connection, uint8_t slot, uint32_t delay,
                TvqTimerAction action);

  // The pool (created on first use); its settings are the server's thread counts.
  TvqThreadPool& ThreadPool();
  // The listener while active, else nullptr; for inspection by tests.
  TvqTcpServerThread* ListenerThread() const { return listenerThread_.get(); }

  std::string ServerName() const;
  void SetServerName(const std::string& value);
  // Read at Start; Start fails with -3 when below 1.
  int32_t Port() const { return port_.load(); }
  void SetPort(int32_t value) { port_.store(value); }
  // Copied into each new connection.
  int32_t BatchSize() const { return batchSize_.load(); }
  virtual void SetBatchSize(int32_t value);
  // The listen backlog, read at Start.
  int32_t MaxConnectionQueue() const { return maxConnectionQueue_.load(); }
  void SetMaxConnectionQueue(int32_t value) { maxConnectionQueue_.store(value); }
  int32_t MinThreadCount() { return ThreadPool().MinThreadCount(); }
  void SetMinThreadCount(int32_t value) { ThreadPool().SetMinThreadCount(value); }
  int32_t MaxThreadCount() { return ThreadPool().MaxThreadCount(); }
  void SetMaxThreadCount(int32_t value) { ThreadPool().SetMaxThreadCount(value); }
  // Pacing copied into each new connection; 0 or less: none.
  int32_t BitsPerSec() const { return bitsPerSec_.load(); }
  void SetBitsPerSec(int32_t value) { bitsPerSec_.store(value); }
  // Read at Start: listen on the IPv6 wildcard when LocalBinding is empty.
  bool UseIpV6() const { return useIpV6_.load(); }
  void SetUseIpV6(bool value) { useIpV6_.store(value); }
  // Read at Start: the numeric address to listen on; empty: all addresses.
  std::string LocalBinding() const;
  void SetLocalBinding(const std::string& value);
  // Idle milliseconds after which a connection is closed, read at each sweep; 0 or less:
  // never. Values from 1 to 4999 are ignored.
  int32_t SessionTimeOut() const { return sessionTimeOut_.load(); }
  void SetSessionTimeOut(int32_t value);
  // Consulted for every accepted client (none: every client is served), and cleared when
  // the guard is destroyed. Creator's thread; a change waits for the checks in progress.
  TvqServerGuard* Guard() const { return guard_.Get(); }
  void SetGuard(TvqServerGuard* value);
  // The attached guard, for checks from any thread.
  TvqServerGuardLink& GuardLink() { return guard_; }
  // Read at each accept: every client first sends a PROXY protocol header (version 1 or 2),
  // before anything else, also before a TLS handshake. Its client address and port become
  // the connection's peer for the guard, the events and the log. A client from an address
  // that ProxyTrustedAddresses does not hold, or whose header is malformed, too long,
  // incomplete when it closes or later than ProxyHeaderTimeOut, is reported through
  // OnServerError and closed.
  bool ProxyProtocol() const { return proxyProtocol_.load(); }
  void SetProxyProtocol(bool value) { proxyProtocol_.store(value); }
  // The load balancers that may send the header: addresses and CIDR prefixes (10.0.0.0/8,
  // fd00::/8); empty by default, so that no client is served until it is set. Raises
  // EvqSocketError -2 for an entry that is neither, and keeps the list. Any thread.
  TvqStringList ProxyTrustedAddresses() const;
  void SetProxyTrustedAddresses(const TvqStringList& value);
  // Milliseconds from the accept within which the header must have arrived, read at each
  // accept; values below 1 are ignored.
  int32_t ProxyHeaderTimeOut() const { return proxyHeaderTimeOut_.load(); }
  void SetProxyHeaderTimeOut(int32_t value);

  TvqNotifyEvent OnStarting;
  TvqNotifyEvent OnStart;
  TvqNotifyEvent OnStop;
  TvqServerErrorEvent OnServerError;
  TvqCreateConnectionEvent OnCreateConnection;
  TvqAcceptConnectionEvent OnAcceptConnection;
  TvqConnectionEvent OnCloseConnection;
  TvqConnectionDataEvent OnReadConnection;
  TvqConnectionEvent OnWriteConnection;

 protected:
  // Reads what arrived and hands it to DoReadConnection, inside the connection's Lock.
  virtual void ProcessRead(TvqUserConnection* connection);
  // Sends what waits in SendBuffer, then DoWriteConnection, inside the connection's Lock.
  virtual void ProcessWrite(TvqUserConnection* connection);
  virtual void DoServerError(TvqUserConnection* connection, const Exception& e);
  virtual void DoCreateConnection(TvqUserConnection*& connection);
  virtual void DoAcceptConnection(TvqUserConnection* connection, bool& handled);
  virtual void DoCloseConnection(TvqUserConnection* connection);
  virtual void DoReadConnection(TvqUserConnection* connection, TvqStream* data);
  virtual void DoWriteConnection(TvqUserConnection* connection);
  virtual void DoStarting();
  virtual void DoStart();
  virtual void DoStop();
  // Frees the pool. Safe to call more than once.
  virtual void ReleaseObjects();
  // The connection for a new client: DoCreateConnection's, else CreateDefaultConnection.
  virtual TvqUserConnectionRef CreateConnection();
  virtual TvqUserConnectionRef CreateDefaultConnection();
  virtual std::unique_ptr<TvqThreadPool> CreateThreadPool();
  // Gives the connection its network stream: a plain TvqNetworkStream here.
  virtual void AttachNetworkStream(TvqUserConnection* connection);
  void Notification(TvqComponent* component, TvqOperation operation) override;
  // Called by a read or write step that goes on with long work outside the connection's
  // Lock (a command): later steps of the connection run beside it, and those left to it so
  // far are queued again. Nothing when the calling worker's step does not have the turn.
  void HandBackStep(TvqUserConnection* connection);

 private:
  friend class TvqTcpServerThread;
  friend class TvqTcpServerWorkItem;

  // The connection's OnReady: OnAcceptConnection, once per connection.
  void ConnectionReady(TvqUserConnection* connection);
  // Listener thread: the accept of a client that must send a PROXY header first; its
  // session starts once the header has been read.
  void AcceptProxied(TvqUserConnection* connection);
  // The read step of a connection while its header is pending, on a worker: takes what the
  // socket holds of the header, never a byte past it. True when the session has started
  // and the read step goes on with the bytes after the header; false when the header is
  // incomplete (the next read notification goes on), refused (reported and closed) or is
  // handled by another step.
  bool ReadProxyHeader(TvqUserConnection* connection);
  // The header's bytes the socket holds, consumed; failure is the code of the refusal when
  // there is one. Inside the connection's Lock.
  TvqProxyHeader TakeProxyHeader(TvqUserConnection& connection, int32_t& failure);
  // The header's timer, on a worker: refuses a connection whose header is still pending.
  void ProxyHeaderTimedOut(TvqUserConnection* connection);
  // Moves the header's state from pending to state; false when it was no longer pending.
  // Any thread.
  static bool LeavePending(TvqUserConnection& connection, uint8_t state);
  // Reports the refusal (code) of a connection's header and closes it without notice.
  void RefuseProxied(TvqUserConnection* connection, int32_t code);
  void Queue(IvqUserConnection_* connection, uint8_t kind) VQ_EXCLUDES(queueLock_);
  // A step left behind, queued again: its queued flag is still set and stays so.
  void QueueLeftStep(TvqUserConnection* connection, uint8_t kind) VQ_EXCLUDES(queueLock_);
  // Listener thread: a due timer's action becomes a work item (nothing while stopping).
  void QueueTimerAction(IvqUserConnection_* connection, TvqTimerAction action)
      VQ_EXCLUDES(queueLock_);
  // The read step's one re-selection, with reads only when the connection wants input.
  void RearmReads(TvqUserConnection* connection);
  void InternalStop() VQ_EXCLUDES(queueLock_);
  // Reports e through DoServerError; an error of the report goes to DoServerError (none).
  void ReportError(TvqUserConnection* connection, const Exception& e);

  // Created first: the listener and the workers use it until they end.
  TvqCriticalSection connectionLock_;
  // Start and Stop (the caller's thread) set and clear it; the listener and the workers
  // only run while it is set.
  std::unique_ptr<TvqTcpServerThread> listenerThread_;
  std::unique_ptr<TvqThreadPool> threadPool_;
  // Serialises queuing with the start of InternalStop, so that no work item is queued once
  // stopping_ is set.
  TvqMutex queueLock_;
  bool stopping_ VQ_GUARDED_BY(queueLock_) = false;

  mutable TvqMutex settingsLock_;
  std::string serverName_ VQ_GUARDED_BY(settingsLock_);
  std::string localBinding_ VQ_GUARDED_BY(settingsLock_);
  std::atomic<int32_t> port_{0};
  std::atomic<int32_t> batchSize_{8192};
  std::atomic<int32_t> maxConnectionQueue_{100};
  std::atomic<int32_t> bitsPerSec_{0};
  std::atomic<bool> useIpV6_{false};
  std::atomic<int32_t> sessionTimeOut_{600000};
  TvqServerGuardLink guard_;
  std::atomic<bool> proxyProtocol_{false};
  std::atomic<int32_t> proxyHeaderTimeOut_{5000};
  mutable TvqCriticalSection proxyLock_;
  // Replaced whole by the setter, so that an accept matches against one list without
  // holding the lock while it does.
  std::shared_ptr<const TvqProxyAddressList> proxyAddresses_ VQ_GUARDED_BY(proxyLock_);
  TvqStringList proxyTrustedAddresses_ VQ_GUARDED_BY(proxyLock_);
};
