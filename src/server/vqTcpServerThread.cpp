#include "server/vqTcpServerThread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "net/vqIpAddress.h"
#include "net/vqSocketUtils.h"
#include "platform/vqTick.h"

namespace {

// Tags of the listener's own descriptors; connection tags are never below 2^32.
constexpr uint64_t kStopTag = 1;
constexpr uint64_t kTimerTag = 2;
constexpr uint64_t kListenTag = 3;
constexpr uint64_t kTimersTag = 4;

constexpr int kMaxEventsPerWait = 256;
// Clients accepted for one report of the listening socket at most.
constexpr int kMaxAcceptsPerWake = 64;
// How long a client that no descriptor is left for stays pending before it is tried again.
constexpr std::chrono::milliseconds kAcceptPause{100};
// A connection idle for this long or less is never timed out.
constexpr uint32_t kMinIdleMs = 5000;
// The shortest timer interval: an expiry that is due now must not make the sweep spin.
constexpr uint32_t kMinTimerMs = 10;
// A sweep, timer check or resumption of accepts that failed (memory or the kernel's
// resources ran out) is tried again after this long: raised, it would end the listener.
constexpr std::chrono::milliseconds kRetryDelay{100};

void CloseDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int CheckedDescriptor(int fd) {
  if (fd < 0) {
    RaiseSystemError(errno);
  }
  return fd;
}

void AddToEpoll(int epoll, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    RaiseSystemError(errno);
  }
}

itimerspec TimerSpec(uint32_t valueMs, uint32_t intervalMs) {
  auto toSpec = [](uint32_t ms) {
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  };
  return itimerspec{toSpec(intervalMs), toSpec(valueMs)};
}

uint32_t BytesWaiting(TSocket handle) {
  uint32_t waiting = 0;
  if (vqws::ioctlsocket(handle, FIONREAD, &waiting) != 0) {
    return 0;
  }
  return waiting;
}

}  // namespace

TvqTcpServerThread::TvqTcpServerThread(TvqTcpServer* server)
    : server_(server), connectionLock_(server->connectionLock_) {}

TvqTcpServerThread::~TvqTcpServerThread() {
  StopAndWait();
  CloseDescriptor(epoll_);
  CloseDescriptor(stopEvent_);
  CloseDescriptor(timer_);
  CloseDescriptor(spare_);
}

void TvqTcpServerThread::StartAndWait() {
  startError_.clear();
  startErrorCode_ = 0;
  Start();
  while (!WaitWithMessages(startedEvent_, nullptr, 0, false, kInfinite)) {
  }
  if (!startError_.empty() || startErrorCode_ != 0) {
    throw EvqTcpServerError(
        startError_.empty() ? SocketErrorText(kErrUnknownStartError) : startError_,
        startErrorCode_ != 0 ? startErrorCode_ : kErrUnknownStartError);
  }
}

void TvqTcpServerThread::StopAndWait() {
  if (!Started()) {
    return;
  }
  // The thread may have ended on its own already; the descriptor is still open then.
  if (stopEvent_ >= 0) {
    stopRequested_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopEvent_, &one, sizeof one);
  }
  WaitFor();
}

void TvqTcpServerThread::DropPendingClient() {
  assert(IsCurrentThread());
  auto acceptAndClose = [this] {
    const TSocket client = vqws::accept(listenSocket_.Handle(), nullptr, nullptr);
    if (client != INVALID_SOCKET) {
      vqws::closesocket(client);
    }
    return client != INVALID_SOCKET;
  };
  if (acceptAndClose() || WSAGetLastError() != WSAEMFILE) {
    return;
  }
  // A worker may have taken the descriptor the spare freed last time.
  if (spare_ < 0) {
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (spare_ >= 0) {
    CloseDescriptor(spare_);
    const bool dropped = acceptAndClose();
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (dropped) {
      return;
    }
  }
  PauseAccepting();
}

void TvqTcpServerThread::PauseAccepting() {
  epoll_event event{};
  event.data.u64 = kListenTag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listenSocket_.Handle(), &event) == 0) {
    resumeAccepts_.pending = true;
    resumeAccepts_.at = std::chrono::steady_clock::now() + kAcceptPause;
  }
}

void TvqTcpServerThread::ResumeAccepting() {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenTag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listenSocket_.Handle(), &event) != 0) {
    RaiseSystemError(errno);
  }
}

int TvqTcpServerThread::WaitTimeout() const {
  const Retry* earliest = nullptr;
  for (const Retry* retry : {&resumeAccepts_, &retrySweep_, &retryTimers_}) {
    if (retry->pending && (earliest == nullptr || retry->at < earliest->at)) {
      earliest = retry;
    }
  }
  if (earliest == nullptr) {
    return -1;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(earliest->at - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void TvqTcpServerThread::RunRetried(void (TvqTcpServerThread::*step)(), Retry& retry) {
  retry.pending = false;
  std::exception_ptr failure;
  try {
    (this->*step)();
    retry.reported = false;
    return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  retry.pending = true;
  retry.at = std::chrono::steady_clock::now() + kRetryDelay;
  if (!retry.reported) {
    retry.reported = true;
    ReportFailure(nullptr, failure);
  }
}

void TvqTcpServerThread::FailConnection(TvqUserConnection* connection, std::exception_ptr failure) {
  ReportFailure(connection, failure);
  try {
    server_->QueueClose(connection, false);
  } catch (const std::exception&) {
    // Still listed: the session sweep tries the close again.
    ReportFailure(nullptr, std::current_exception());
  }
}

void TvqTcpServerThread::ReportFailure(TvqUserConnection* connection, std::exception_ptr failure) {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      server_->ReportError(connection, e);
    } catch (const std::exception& e) {
      server_->ReportError(connection, Exception(e.what()));
    }
  } catch (const std::exception&) {
    // Memory still short, say: nobody is left to tell.
  }
}

void TvqTcpServerThread::Execute() {
  std::exception_ptr error;
  bool started = false;
  try {
    OpenListener();
    StartSessionTimer();
    started = true;
    startedEvent_.Set();
    RunLoop();
  } catch (const Exception&) {
    error = std::current_exception();
  } catch (const std::exception& e) {
    // Escaping the thread, it would end the process: it ends the loop as any other error.
    error = std::make_exception_ptr(Exception(e.what()));
  }
  try {
    StopSessionTimer();
    CloseListener();
  } catch (const Exception&) {
    if (!error) {
      error = std::current_exception();
    }
  } catch (const std::exception& e) {
    if (!error) {
      error = std::make_exception_ptr(Exception(e.what()));
    }
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      if (!started) {
        startError_ = e.Message();
        if (const auto* socketError = dynamic_cast<const EvqSocketError*>(&e)) {
          startErrorCode_ = socketError->ErrorCode();
        }
      }
      ReportError(e);
    }
  }
  if (!started) {
    startedEvent_.Set();
  }
}

void TvqTcpServerThread::OpenListener() {
  if (server_->Port() < 1) {
    RaiseSocketError(kErrInvalidPort);
  }
  stopEvent_ = CheckedDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  timer_ = CheckedDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  epoll_ = CheckedDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  spare_ = CheckedDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  AddToEpoll(epoll_, stopEvent_, EPOLLIN, kStopTag);
  AddToEpoll(epoll_, timer_, EPOLLIN, kTimerTag);
  timers_.Open();
  AddToEpoll(epoll_, timers_.Descriptor(), EPOLLIN, kTimersTag);

  std::unique_ptr<TvqIPAddress> address =
      CreateBindAddress(server_->LocalBinding(), server_->UseIpV6());
  TSocket handle = vqws::socket(address->GetAddressFamily(), SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    RaiseLastSocketError();
  }
  listenSocket_.SetHandle(handle, address->GetAddressFamily());
  // Lets a restarted server bind while its old connections linger in TIME_WAIT. On this host
  // it does not let a second listener share the port: a port in use still fails with 10048.
  const int reuse = 1;
  if (vqws::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    RaiseLastSocketError();
  }
  if (address->IsIpV6()) {
    // IPv4 clients too, as IPv4 mapped into IPv6, whatever the host's default for new sockets
    // (net.ipv6.bindv6only); a numeric IPv6 address other than the wildcard serves IPv6 alone
    // either way.
    const int v6Only = 0;
    if (vqws::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) {
      RaiseLastSocketError();
    }
  }
  address->SetPort(server_->Port());
  if (vqws::bind(handle, address->GetSockAddr(), address->GetSockAddrSize()) != 0) {
    RaiseLastSocketError();
  }
  // Level-triggered: each wait reports the listener again while clients are pending, and
  // each report accepts those pending, up to a bound.
  AddToEpoll(epoll_, handle, EPOLLIN, kListenTag);
  if (vqws::listen(handle, server_->MaxConnectionQueue()) != 0) {
    RaiseLastSocketError();
  }
}

void TvqTcpServerThread::RunLoop() {
  epoll_event events[kMaxEventsPerWait];
  for (;;) {
    const int count = ::epoll_wait(epoll_, events, kMaxEventsPerWait, WaitTimeout());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      RaiseSystemError(errno);
    }
    const auto now = std::chrono::steady_clock::now();
    if (resumeAccepts_.pending && now >= resumeAccepts_.at) {
      RunRetried(&TvqTcpServerThread::ResumeAccepting, resumeAccepts_);
    }
    if (retrySweep_.pending && now >= retrySweep_.at) {
      RunRetried(&TvqTcpServerThread::SessionSweep, retrySweep_);
    }
    if (retryTimers_.pending && now >= retryTimers_.at) {
      RunRetried(&TvqTcpServerThread::RunDueTimers, retryTimers_);
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) {
        // Pairs with StopAndWait's store: what the stopping thread did before it is
        // visible here (the descriptor wakes us, the atomic tells the race detector).
        stopRequested_.load(std::memory_order_acquire);
        return;
      }
      if (tag == kTimerTag) {
        uint64_t expirations = 0;
        [[maybe_unused]] ssize_t read = ::read(timer_, &expirations, sizeof expirations);
        RunRetried(&TvqTcpServerThread::SessionSweep, retrySweep_);
      } else if (tag == kTimersTag) {
        RunRetried(&TvqTcpServerThread::RunDueTimers, retryTimers_);
      } else if (tag == kListenTag) {
        AcceptPending();
      } else {
        HandleSocketEvent(tag, events[i].events);
      }
    }
  }
}

void TvqTcpServerThread::AcceptPending() {
  // A burst is taken off the backlog at once, so that it does not overflow; the bound lets
  // the sockets already connected be served between two rounds.
  for (int accepted = 0; accepted < kMaxAcceptsPerWake && !resumeAccepts_.pending; ++accepted) {
    if (accepted > 0) {
      pollfd pending{static_cast<int>(listenSocket_.Handle()), POLLIN, 0};
      if (::poll(&pending, 1, 0) <= 0 || (pending.revents & POLLIN) == 0) {
        return;
      }
    }
    server_->AcceptConnection(listenSocket_);
  }
}

void TvqTcpServerThread::HandleSocketEvent(uint64_t tag, uint32_t events) {
  assert(IsCurrentThread());
  TvqUserConnectionRef connection;
  {
    TvqLock lock(listLock_);
    connection = TvqUserConnectionRef(connections_.FindByTag(tag));
  }
  if (!connection) {
    return;  // closed since the event was posted
  }
  // A step that cannot be queued fails this connection only: the listener goes on with the
  // others.
  try {
    const int32_t selected = connection->selectedEvents_.load();
    // A worker may close the socket meanwhile; then nothing is waiting and the close below
    // finds the connection no longer listed.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 &&
        BytesWaiting(static_cast<TSocket>(tag & 0xFFFFFFFFu)) == 0) {
      if ((selected & FD_CLOSE) != 0) {
        server_->QueueClose(connection.Get(), false);
      }
      return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && (selected & FD_READ) != 0) {
      server_->QueueRead(connection.Get());
    }
    // Room to send is also reported along with every arrival of data; only a due one counts.
    if ((events & EPOLLOUT) != 0 && (selected & FD_WRITE) != 0 &&
        connection->writeDue_.exchange(false)) {
      server_->QueueWrite(connection.Get());
    }
  } catch (const std::exception&) {
    FailConnection(connection.Get(), std::current_exception());
  }
}

void TvqTcpServerThread::SelectEvents(TvqUserConnection& connection, int32_t events,
                                      bool reportWrite) {
  // Inside the connection's Lock the socket cannot be closed under us.
  TvqLock guard(connection.LockSection());
  const TSocket handle = connection.Socket().Handle();
  if (handle == INVALID_SOCKET) {
    return;
  }
  int operation = EPOLL_CTL_MOD;
  if (connection.pollTag_ == 0) {
    TvqLock lock(listLock_);
    if (connections_.IndexSocket(connection) == 0) {
      return;  // no longer listed
    }
    connection.listener_.store(this);
    operation = EPOLL_CTL_ADD;
  }
  // Stored before the re-arm, so that the event it posts is judged by the new selection.
  connection.selectedEvents_.store(events);
  if ((events & FD_WRITE) != 0 && reportWrite) {
    connection.writeDue_.store(true);
  }
  // Room to send is asked for only while a write notification is due: a socket has room
  // nearly always, so every re-arm of reads would otherwise post an event and wake this
  // thread for nothing.
  const bool wantsRoom = (events & FD_WRITE) != 0 && connection.writeDue_.load();
  epoll_event event{};
  event.events = EPOLLET | ((events & FD_READ) != 0 ? EPOLLIN : 0u) | (wantsRoom ? EPOLLOUT : 0u);
  event.data.u64 = connection.pollTag_;
  if (::epoll_ctl(epoll_, operation, handle, &event) != 0) {
    RaiseSystemError(errno);
  }
}

void TvqTcpServerThread::AddConnection(TvqUserConnectionRef connection) {
  TvqLock lock(listLock_);
  connections_.Append(std::move(connection));
}

TvqUserConnectionRef TvqTcpServerThread::RemoveConnection(TvqUserConnection& connection) {
  TvqUserConnectionRef removed;
  {
    // Also under ConnectionLock: a caller holding it may still use the connections it found
    // there (Connections), which must stay listed until it lets go.
    TvqLock serverLock(connectionLock_);
    TvqLock lock(listLock_);
    removed = connections_.Remove(connection);
  }
  if (removed) {
    timers_.Remove(connection);
  }
  return removed;
}

void TvqTcpServerThread::AddTimer(TvqUserConnection& connection, uint8_t slot, uint32_t delay,
                                  TvqTimerAction action) {
  timers_.Add(connection, slot, delay, std::move(action));
  // Added before the check and removed after the unlisting: a close that ran meanwhile
  // either finds the entry or is seen here.
  bool listed = false;
  {
    TvqLock lock(listLock_);
    listed = connection.listIndex_ >= 0;
  }
  if (!listed) {
    timers_.Remove(connection);
  }
}

void TvqTcpServerThread::RunDueTimers() {
  assert(IsCurrentThread());
  // Released here, after the timers' lock: a last reference destroys its connection.
  TvqTcpServerTimers::Queue due;
  std::exception_ptr failure;
  try {
    timers_.TakeDue(due);
  } catch (const std::exception&) {
    // The descriptor is not armed: the entries taken are queued all the same, and the check
    // is tried again.
    failure = std::current_exception();
  }
  for (auto& [deadline, pending] : due) {
    try {
      server_->QueueTimerAction(pending.entry.connection.Get(), std::move(pending.entry.action));
    } catch (const std::exception&) {
      // The connection may wait on the action (a deferred reply).
      FailConnection(pending.entry.connection.Get(), std::current_exception());
    }
  }
  timerCheckCount_.fetch_add(1);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

TvqUserConnectionRef TvqTcpServerThread::FindConnectionBySocket(TSocket handle) {
  TvqLock lock(listLock_);
  return TvqUserConnectionRef(connections_.FindBySocket(handle));
}

TvqUserConnection* TvqTcpServerThread::ConnectionAt(int index) {
  TvqLock lock(listLock_);
  return connections_.At(index);
}

int TvqTcpServerThread::ConnectionCount() {
  TvqLock lock(listLock_);
  return connections_.Count();
}

void TvqTcpServerThread::AbortAllConnections() {
  TvqLock lock(listLock_);
  connections_.ForEachFromLast([](TvqUserConnection& connection) { connection.Abort(); });
}

void TvqTcpServerThread::FireSessionTimer() {
  TvqLock lock(listLock_);
  // 1 ns: a zero value would disarm the timer instead.
  const itimerspec now{{0, 0}, {0, 1}};
  if (::timerfd_settime(timer_, 0, &now, nullptr) != 0) {
    RaiseSystemError(errno);
  }
}

uint32_t TvqTcpServerThread::SessionTimerInterval() {
  TvqLock lock(listLock_);
  return timerActive_ ? timerInterval_ : 0;
}

void TvqTcpServerThread::StartSessionTimer() {
  TvqLock lock(listLock_);
  StopSessionTimer();
  const int32_t timeOut = server_->SessionTimeOut();
  if (timeOut > 0) {
    SetSessionTimer(static_cast<uint32_t>(timeOut));
  }
}

void TvqTcpServerThread::SetSessionTimer(uint32_t elapse) {
  const uint32_t ms = elapse < kMinTimerMs ? kMinTimerMs : elapse;
  const itimerspec every = TimerSpec(ms, ms);
  if (::timerfd_settime(timer_, 0, &every, nullptr) != 0) {
    RaiseSystemError(errno);
  }
  timerActive_ = true;
  timerInterval_ = elapse;
}

void TvqTcpServerThread::StopSessionTimer() {
  TvqLock lock(listLock_);
  if (!timerActive_) {
    return;
  }
  const itimerspec off = TimerSpec(0, 0);
  if (::timerfd_settime(timer_, 0, &off, nullptr) != 0) {
    RaiseSystemError(errno);
  }
  timerActive_ = false;
}

void TvqTcpServerThread::SessionSweep() {
  assert(IsCurrentThread());
  StopSessionTimer();
  const int32_t timeOut = server_->SessionTimeOut();
  std::vector<TvqUserConnectionRef> expired;
  if (timeOut > 0) {
    const auto limit = static_cast<uint32_t>(timeOut);
    TvqLock lock(listLock_);
    const uint32_t now = GetTickCount();
    uint32_t next = limit;
    connections_.ForEachFromLast([&](TvqUserConnection& connection) {
      // Unsigned differences: the tick counter's wrap is harmless. A worker may record
      // activity after now was read; that connection is busy, not idle for ~49 days.
      const uint32_t sinceNow = now - connection.LastActivity();
      const uint32_t idle = static_cast<int32_t>(sinceNow) < 0 ? 0 : sinceNow;
      if (idle > kMinIdleMs && idle > limit) {
        expired.emplace_back(&connection);
      } else if (limit - idle < next) {
        next = limit - idle;
      }
    });
    SetSessionTimer(next);
  }
  for (TvqUserConnectionRef& connection : expired) {
    try {
      // On a worker: a paced or busy connection holds its lock, and the listener never waits.
      server_->QueueClose(connection.Get(), true);
    } catch (const EvqSocketError&) {
      // A socket that fails while closing is closed all the same; the sweep goes on.
    } catch (const Exception& e) {
      server_->ReportError(connection.Get(), e);
    }
  }
  sweepCount_.fetch_add(1);
}

void TvqTcpServerThread::CloseListener() {
  listenSocket_.Close();
  CloseAllConnections();
}

void TvqTcpServerThread::CloseAllConnections() {
  assert(IsCurrentThread());
  try {
    for (;;) {
      TvqUserConnectionRef connection;
      {
        TvqLock serverLock(connectionLock_);
        TvqLock lock(listLock_);
        connection = connections_.RemoveLast();
      }
      if (!connection) {
        break;
      }
      connection->Abort();
      connection->Close(false);
      server_->DoCloseConnection(connection.Get());
    }
  } catch (const Exception& e) {
    ReportError(e);
  }
  std::vector<TvqUserConnectionRef> rest;
  {
    TvqLock serverLock(connectionLock_);
    TvqLock lock(listLock_);
    rest = connections_.RemoveAll();
  }
  timers_.Clear();
  // Released here, outside the lock: a last release destroys the connection.
}

void TvqTcpServerThread::ReportError(const Exception& e) {
  server_->ReportError(nullptr, e);
}
