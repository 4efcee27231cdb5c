#include "server/vqTcpServer.h"

#include "server/vqTcpServerThread.h"

namespace {

constexpr int32_t kMinSessionTimeOut = 5000;
constexpr int32_t kAllEvents = FD_READ | FD_WRITE | FD_CLOSE;

}  // namespace

TvqTcpServer::TvqTcpServer(TvqComponent* owner) : TvqComponent(owner) {
  StartupSockets();
}

TvqTcpServer::~TvqTcpServer() {
  Stop();
  ReleaseObjects();
  CleanupSockets();
}

void TvqTcpServer::Start() {
  if (Active()) {
    RaiseTcpServerError(kErrServerAlreadyStarted);
  }
  DoStarting();
  // Made before the listener runs, which queues into it from its own thread.
  ThreadPool();
  listenerThread_ = std::make_unique<TvqTcpServerThread>(this);
  try {
    listenerThread_->StartAndWait();
  } catch (const Exception&) {
    InternalStop();
    throw;
  }
  DoStart();
}

void TvqTcpServer::Stop() {
  if (Active()) {
    InternalStop();
    DoStop();
  }
}

void TvqTcpServer::InternalStop() {
  {
    TvqMutexLock lock(queueLock_);
    stopping_ = true;
  }
  struct ClearStopping {
    TvqTcpServer* server;
    ~ClearStopping() {
      TvqMutexLock lock(server->queueLock_);
      server->stopping_ = false;
    }
  } clearStopping{this};
  // Workers first: they use the listener's list and selections until they end. A worker
  // waiting for a connection's pace would hold the stop for as long: aborted, it goes on.
  listenerThread_->AbortAllConnections();
  ThreadPool().Stop();
  listenerThread_->StopAndWait();
  listenerThread_.reset();
}

void TvqTcpServer::CloseConnection(TvqUserConnection* connection) {
  if (!Active()) {
    RaiseTcpServerError(kErrServerNotStarted);
  }
  CloseUserConnection(connection, true);
}

void TvqTcpServer::CloseUserConnection(IvqUserConnection_* connection, bool notifyPeer) {
  if (connection == nullptr || listenerThread_ == nullptr) {
    return;
  }
  // Held for the whole call: the list's reference goes with the removal.
  TvqUserConnectionRef held(connection);
  // Only the caller that unlists the connection closes it, so it closes once.
  if (!listenerThread_->RemoveConnection(*held.Get())) {
    return;
  }
  // A peer gone, or timed out, before its PROXY header was whole: the one line that says so.
  if (held->proxyState_.load(std::memory_order_relaxed) != TvqUserConnection::kProxyNone &&
      LeavePending(*held.Get(), TvqUserConnection::kProxyFailed)) {
    ReportError(held.Get(), EvqTcpServerError(SocketErrorText(kErrProxyHeaderIncomplete),
                                              kErrProxyHeaderIncomplete));
  }
  held->Abort();
  held->Close(notifyPeer);
  DoCloseConnection(held.Get());
}

int TvqTcpServer::ConnectionCount() {
  if (!Active()) {
    RaiseTcpServerError(kErrServerNotStarted);
  }
  return listenerThread_->ConnectionCount();
}

TvqUserConnection* TvqTcpServer::Connections(int index) {
  if (!Active()) {
    RaiseTcpServerError(kErrServerNotStarted);
  }
  return listenerThread_->ConnectionAt(index);
}

bool TvqTcpServer::ReceiveData(TvqUserConnection* connection, TvqStream* data) {
  if (!Active()) {
    RaiseTcpServerError(kErrServerNotStarted);
  }
  const int64_t sizeBefore = data != nullptr ? data->Size() : 0;
  try {
    connection->ReadData(data);
  } catch (...) {
    RearmReads(connection);
    throw;
  }
  // One re-arm per read step: it reports data that is still waiting, and asks for no more
  // once the input ended or the connection holds as much as its bounds allow.
  RearmReads(connection);
  return data == nullptr || data->Size() > sizeBefore;
}

void TvqTcpServer::RearmReads(TvqUserConnection* connection) {
  TvqLock lock(connection->LockSection());
  listenerThread_->SelectEvents(*connection,
                                connection->WantsInput() ? kAllEvents : FD_WRITE | FD_CLOSE, false);
}

void TvqTcpServer::ResumeReads(TvqUserConnection* connection) {
  TvqLock lock(connection->LockSection());
  if (listenerThread_ == nullptr || connection->pollTag_ == 0 ||
      (connection->selectedEvents_.load() & FD_READ) != 0 || !connection->WantsInput()) {
    return;
  }
  listenerThread_->SelectEvents(*connection, kAllEvents, false);
}

void TvqTcpServer::HoldReads(TvqUserConnection* connection) {
  TvqLock lock(connection->LockSection());
  if (listenerThread_ == nullptr || (connection->selectedEvents_.load() & FD_READ) == 0 ||
      connection->WantsInput()) {
    return;
  }
  listenerThread_->SelectEvents(*connection, FD_WRITE | FD_CLOSE, false);
}

void TvqTcpServer::AcceptConnection(TvqSocket& listenSocket) {
  TvqUserConnectionRef connection;
  bool accepting = false;
  auto fail = [&](const Exception& e) {
    try {
      // Closing the connection must never close the listening socket.
      if (connection && connection->Socket().Handle() == listenSocket.Handle()) {
        connection->Socket().SetHandle(INVALID_SOCKET, kAfUnspec);
      }
      // A client that got no connection, or that could not be accepted for want of
      // descriptors, is still pending: left there, it would be reported again at once, for
      // ever.
      const auto* socketError = dynamic_cast<const EvqSocketError*>(&e);
      if (!accepting || (socketError != nullptr && socketError->ErrorCode() == WSAEMFILE)) {
        listenerThread_->DropPendingClient();
      }
      DoServerError(connection.Get(), e);
      // Unlisting takes ConnectionLock, which a command may hold: a worker does it.
      QueueClose(connection.Get(), false);
    } catch (const Exception& e2) {
      ReportError(nullptr, e2);
    } catch (const std::exception& e2) {
      ReportError(nullptr, Exception(e2.what()));
    }
  };
  try {
    connection = CreateConnection();
    if (!connection) {
      RaiseTcpServerError(kErrConnectionNotCreated);
    }
    listenerThread_->AddConnection(connection);
    connection->Socket().SetHandle(listenSocket.Handle(), listenSocket.AddressFamily());
    AttachNetworkStream(connection.Get());
    connection->NetworkStream().SetReadLimit(TvqUserConnection::kReadStepBytes);
    connection->SetBatchSize(BatchSize());
    connection->SetBitsPerSec(BitsPerSec());
    // Captures no more than two pointers: ConnectionReady clears OnReady while it runs.
    connection->OnReady = [this, c = connection.Get()](TvqObject*) { ConnectionReady(c); };
    accepting = true;
    connection->OpenSession();
    if (ProxyProtocol()) {
      AcceptProxied(connection.Get());
      return;
    }
    if (!guard_.CheckConnection(connection->PeerIP(), Port())) {
      RaiseTcpServerError(kErrConnectionBlocked);
    }
    listenerThread_->SelectEvents(*connection.Get(), kAllEvents);
    connection->StartSession();
  } catch (const Exception& e) {
    fail(e);
  } catch (const std::exception& e) {
    // Memory run out, say: this client fails as with the engine's own errors; escaping, it
    // would end the listener and the process with it.
    fail(Exception(e.what()));
  }
}

void TvqTcpServer::ConnectionReady(TvqUserConnection* connection) {
  bool handled = false;
  DoAcceptConnection(connection, handled);
  connection->OnReady = nullptr;
}

void TvqTcpServer::QueueRead(IvqUserConnection_* connection) {
  Queue(connection, TvqTcpServerWorkItem::kRead);
}

void TvqTcpServer::QueueWrite(IvqUserConnection_* connection) {
  Queue(connection, TvqTcpServerWorkItem::kWrite);
}

void TvqTcpServer::HandBackStep(TvqUserConnection* connection) {
  uint8_t left = 0;
  {
    TvqLock lock(connection->stepLock_);
    if (connection->stepOwner_ != std::this_thread::get_id()) {
      return;
    }
    connection->stepOwner_ = std::thread::id();
    left = connection->stepsLeft_;
    connection->stepsLeft_ = 0;
  }
  for (const uint8_t kind : {TvqTcpServerWorkItem::kRead, TvqTcpServerWorkItem::kWrite}) {
    if ((left & (1u << kind)) != 0) {
      QueueLeftStep(connection, kind);
    }
  }
}

void TvqTcpServer::QueueLeftStep(TvqUserConnection* connection, uint8_t kind) {
  TvqMutexLock lock(queueLock_);
  if (stopping_) {
    return;  // the listener closes every connection as it stops
  }
  try {
    ThreadPool().QueueWorkItem(std::make_unique<TvqTcpServerWorkItem>(this, connection, kind));
  } catch (...) {
    // The next notification of this kind queues a step of its own.
    (kind == TvqTcpServerWorkItem::kRead ? connection->readQueued_ : connection->writeQueued_)
        .store(false);
    throw;
  }
}

void TvqTcpServer::QueueClose(IvqUserConnection_* connection, bool notifyPeer) {
  if (connection == nullptr) {
    return;
  }
  TvqMutexLock lock(queueLock_);
  if (stopping_) {
    return;  // the listener closes every connection as it stops
  }
  ThreadPool().QueueWorkItem(std::make_unique<TvqTcpServerWorkItem>(
      this, connection,
      notifyPeer ? TvqTcpServerWorkItem::kClose : TvqTcpServerWorkItem::kCloseAbort));
}

void TvqTcpServer::AddTimer(IvqUserConnection_* connection, uint8_t slot, uint32_t delay,
                            TvqTimerAction action) {
  if (!Active()) {
    RaiseTcpServerError(kErrServerNotStarted);
  }
  listenerThread_->AddTimer(*connection->GetConnection(), slot, delay, std::move(action));
}

void TvqTcpServer::QueueTimerAction(IvqUserConnection_* connection, TvqTimerAction action) {
  TvqMutexLock lock(queueLock_);
  if (stopping_) {
    return;  // the connection closes with the listener
  }
  ThreadPool().QueueWorkItem(
      std::make_unique<TvqTcpServerWorkItem>(this, connection, std::move(action)));
}

void TvqTcpServer::Queue(IvqUserConnection_* connection, uint8_t kind) {
  if (connection == nullptr) {
    return;
  }
  TvqUserConnection* target = connection->GetConnection();
  std::atomic<bool>& queued =
      kind == TvqTcpServerWorkItem::kRead ? target->readQueued_ : target->writeQueued_;
  TvqMutexLock lock(queueLock_);
  if (stopping_ || queued.exchange(true)) {
    return;
  }
  try {
    // The pool owns the item from here; the item holds a reference to the connection.
    ThreadPool().QueueWorkItem(std::make_unique<TvqTcpServerWorkItem>(this, connection, kind));
  } catch (...) {
    queued.store(false);
    throw;
  }
}

void TvqTcpServer::ProcessRead(TvqUserConnection* connection) {
  TvqMemoryStream data;
  TvqLock lock(connection->LockSection());
  if (ReceiveData(connection, &data)) {
    data.SetPosition(0);
    DoReadConnection(connection, &data);
  }
}

void TvqTcpServer::ProcessWrite(TvqUserConnection* connection) {
  TvqLock lock(connection->LockSection());
  connection->WriteData(nullptr);
  DoWriteConnection(connection);
  // Output that drained below the low mark lets held reads go on.
  ResumeReads(connection);
}

void TvqTcpServer::ReportError(TvqUserConnection* connection, const Exception& e) {
  try {
    DoServerError(connection, e);
  } catch (const Exception& e2) {
    try {
      DoServerError(nullptr, e2);
    } catch (const Exception&) {
      // The error handler fails on its own errors too: nobody is left to tell.
    }
  }
}

TvqThreadPool& TvqTcpServer::ThreadPool() {
  // Made on first use rather than in the constructor, so that a derived CreateThreadPool
  // is the one that runs.
  if (!threadPool_) {
    threadPool_ = CreateThreadPool();
  }
  return *threadPool_;
}

std::string TvqTcpServer::ServerName() const {
  TvqMutexLock lock(settingsLock_);
  return serverName_;
}

void TvqTcpServer::SetServerName(const std::string& value) {
  TvqMutexLock lock(settingsLock_);
  serverName_ = value;
}

void TvqTcpServer::SetBatchSize(int32_t value) {
  batchSize_.store(value);
}

std::string TvqTcpServer::LocalBinding() const {
  TvqMutexLock lock(settingsLock_);
  return localBinding_;
}

void TvqTcpServer::SetLocalBinding(const std::string& value) {
  TvqMutexLock lock(settingsLock_);
  localBinding_ = value;
}

void TvqTcpServer::SetSessionTimeOut(int32_t value) {
  if (value >= kMinSessionTimeOut || value <= 0) {
    sessionTimeOut_.store(value);
  }
}

void TvqTcpServer::SetGuard(TvqServerGuard* value) {
  TvqServerGuard* old = guard_.Get();
  if (old == value) {
    return;
  }
  if (old != nullptr) {
    old->RemoveFreeNotification(this);
  }
  guard_.Set(value);
  if (value != nullptr) {
    value->FreeNotification(this);
  }
}

void TvqTcpServer::Notification(TvqComponent* component, TvqOperation operation) {
  TvqComponent::Notification(component, operation);
  if (operation == TvqOperation::opRemove && component != nullptr && component == guard_.Get()) {
    guard_.Set(nullptr);
  }
}

void TvqTcpServer::DoServerError(TvqUserConnection* connection, const Exception& e) {
  if (OnServerError) {
    OnServerError(this, connection, e);
  }
}

void TvqTcpServer::DoCreateConnection(TvqUserConnection*& connection) {
  if (OnCreateConnection) {
    OnCreateConnection(this, connection);
  }
}

void TvqTcpServer::DoAcceptConnection(TvqUserConnection* connection, bool& handled) {
  if (OnAcceptConnection) {
    OnAcceptConnection(this, connection, handled);
  }
}

void TvqTcpServer::DoCloseConnection(TvqUserConnection* connection) {
  if (OnCloseConnection) {
    OnCloseConnection(this, connection);
  }
}

void TvqTcpServer::DoReadConnection(TvqUserConnection* connection, TvqStream* data) {
  if (OnReadConnection) {
    OnReadConnection(this, connection, data);
  }
}

void TvqTcpServer::DoWriteConnection(TvqUserConnection* connection) {
  if (OnWriteConnection) {
    OnWriteConnection(this, connection);
  }
}

void TvqTcpServer::DoStarting() {
  if (OnStarting) {
    OnStarting(this);
  }
}

void TvqTcpServer::DoStart() {
  if (OnStart) {
    OnStart(this);
  }
}

void TvqTcpServer::DoStop() {
  if (OnStop) {
    OnStop(this);
  }
}

void TvqTcpServer::ReleaseObjects() {
  threadPool_.reset();
}

TvqUserConnectionRef TvqTcpServer::CreateConnection() {
  TvqUserConnection* connection = nullptr;
  DoCreateConnection(connection);
  if (connection == nullptr) {
    return CreateDefaultConnection();
  }
  return TvqUserConnectionRef(connection);
}

TvqUserConnectionRef TvqTcpServer::CreateDefaultConnection() {
  return TvqUserConnectionRef(new TvqUserConnection());
}

std::unique_ptr<TvqThreadPool> TvqTcpServer::CreateThreadPool() {
  return std::make_unique<TvqThreadPool>(nullptr);
}

void TvqTcpServer::AttachNetworkStream(TvqUserConnection* connection) {
  connection->SetNetworkStream(std::make_unique<TvqNetworkStream>());
}

void TvqTcpServerWorkItem::Execute(TvqWorkerThread* /*thread*/) {
  TvqUserConnection* connection = nullptr;
  try {
    connection = connection_->GetConnection();
    if (kind_ == kClose || kind_ == kCloseAbort) {
      server_->CloseUserConnection(connection_.Get(), kind_ == kClose);
      return;
    }
    if (kind_ == kTimer) {
      action_(connection);
      return;
    }
  } catch (const Exception& e) {
    Fail(connection, e);
    return;
  } catch (const std::exception& e) {
    Fail(connection, Exception(e.what()));
    return;
  } catch (...) {
    Fail(connection, Exception("Unknown error"));
    return;
  }
  // Paced before it takes the turn, so that a pace holds back no other step of the
  // connection.
  connection->WaitForPacing();
  uint8_t kind = kind_;
  const std::thread::id self = std::this_thread::get_id();
  {
    // The step that has the turn passes through the check below once it is done, after this
    // decision (both under stepLock_), so a step left here is never forgotten.
    TvqLock lock(connection->stepLock_);
    if (connection->stepOwner_ != std::thread::id()) {
      connection->stepsLeft_ |= static_cast<uint8_t>(1u << kind);
      return;
    }
    connection->stepOwner_ = self;
  }
  for (;;) {
    RunStep(connection, kind);
    TvqLock lock(connection->stepLock_);
    if (connection->stepOwner_ != self) {
      return;  // handed back meanwhile: its left steps were queued then
    }
    const uint8_t left = connection->stepsLeft_;
    if (left == 0) {
      connection->stepOwner_ = std::thread::id();
      return;
    }
    // Reads first: a write left meanwhile finds the output the read step added.
    kind = (left & (1u << kRead)) != 0 ? kRead : kWrite;
    connection->stepsLeft_ = static_cast<uint8_t>(left & ~(1u << kind));
  }
}

void TvqTcpServerWorkItem::RunStep(TvqUserConnection* connection, uint8_t kind) {
  try {
    // Paced here (a step left to another's worker; the others waited before their turn),
    // holding no lock, so that the listener, a close and a timer never wait for it; an abort
    // ends the wait. Until the step starts a further notification of this kind
    // stays covered by it, so a connection keeps at most one worker waiting.
    connection->WaitForPacing();
    // From here a new notification of this kind needs an item of its own.
    (kind == kRead ? connection->readQueued_ : connection->writeQueued_).store(false);
    {
      // A close or a timer action on another worker may run meanwhile, under Lock.
      TvqLock lock(connection->LockSection());
      connection->InitProgress(0, 0);
    }
    // Behind a load balancer nothing is read before the PROXY header; the step that reads
    // its end goes on with what follows it.
    if (kind == kRead &&
        connection->proxyState_.load(std::memory_order_relaxed) != TvqUserConnection::kProxyNone &&
        !server_->ReadProxyHeader(connection)) {
      return;
    }
    if (kind == kRead) {
      // One step takes everything available, and what a TLS stream still holds decrypted.
      while (connection->Active()) {
        server_->ProcessRead(connection);
        TvqLock lock(connection->LockSection());
        if (connection->NetworkStream().NextAction() == naWrite) {
          connection->WriteData(nullptr);
        }
        if (!connection->NetworkStream().HasReadData()) {
          break;
        }
      }
    } else {
      server_->ProcessWrite(connection);
    }
    // A close asked for, or the end of input, waits for the output owed to the peer: the
    // write step that sends its last byte closes it.
    if (connection->CloseDue()) {
      server_->CloseUserConnection(connection_.Get(), true);
    }
  } catch (const Exception& e) {
    Fail(connection, e);
  } catch (const std::exception& e) {
    // Errors of any kind end only their connection, reported like the engine's own.
    Fail(connection, Exception(e.what()));
  } catch (...) {
    Fail(connection, Exception("Unknown error"));
  }
}

void TvqTcpServerWorkItem::Fail(TvqUserConnection* connection, const Exception& e) {
  try {
    server_->DoServerError(connection, e);
    server_->CloseUserConnection(connection_.Get(), true);
  } catch (const Exception& e2) {
    server_->ReportError(nullptr, e2);
  } catch (const std::exception& e2) {
    server_->ReportError(nullptr, Exception(e2.what()));
  } catch (...) {
    server_->ReportError(nullptr, Exception("Unknown error"));
  }
}
