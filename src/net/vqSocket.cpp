/*
 * Moves data between a TvqStream and a socket in batches and manages the life of the connection
 * around it. TvqConnection owns the socket holder and the network stream, while the stream makes
 * the socket calls and reports progress through its pointer back to the connection. Transfer
 * methods return false when the step must be repeated later, because the socket would block or a
 * write is held by pacing, and true when it is finished or stopped. Throttle either sleeps on the
 * spot or moves pacedUntil_ forward, which PacingOwed and WaitForPacing then read. An abort ends
 * both kinds of wait.
 */
#include "net/vqSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "net/vqSocketUtils.h"
#include "platform/vqMessagePump.h"
#include "platform/vqTick.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

uint32_t MillisecondsSince(SteadyClock::time_point start) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  // Capped one below kInfinite, so a very long time cannot be mistaken for the infinite marker.
  return static_cast<uint32_t>(std::min<int64_t>(elapsed, kInfinite - 1));
}

// Steady-clock microseconds, the unit of deferred pacing.
int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// The one buffer of a transfer call.
std::unique_ptr<uint8_t[]> AllocateTransferBuffer(int32_t size) {
  try {
    // The bytes are left uninitialised, so a caller may pass on only the part it has filled.
    return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
}

bool IsBrokenConnection(int32_t code) {
  // Relies on these codes being adjacent: network down, network unreachable, network reset,
  // connection aborted, connection reset.
  return code >= WSAENETDOWN && code <= WSAECONNRESET;
}

}  // namespace

void TvqSocket::Close() {
  if (handle_ != INVALID_SOCKET) {
    vqws::shutdown(handle_, SD_BOTH);
    vqws::closesocket(handle_);
    // Forgetting the handle makes a second Close harmless; the system may have given the same
    // number to another socket by then.
    handle_ = INVALID_SOCKET;
  }
  addressFamily_ = kAfUnspec;
}

// Replaces the handle without closing the old one, which Accept depends on to leave the listening
// socket open.
void TvqSocket::SetHandle(TSocket handle, int32_t addressFamily) {
  handle_ = handle;
  addressFamily_ = addressFamily;
}

// Returns true when event was signalled, and false when secondEvent was or when a slice ended and
// messages were processed. The caller repeats the call with the same startTick, which carries the
// time limit across the slices; without a pump the whole timeOut is waited in one go and its end
// raises the timeout error.
bool WaitWithMessages(TvqEvent& event, TvqEvent* secondEvent, uint32_t startTick, bool noMessages,
                      uint32_t timeOut) {
  TvqMessagePump* pump = noMessages ? nullptr : ThreadMessagePump();
  SteadyClock::time_point callStart = SteadyClock::now();
  uint32_t wait = timeOut;
  if (pump != nullptr) {
    // The pump has no queue to wake us, so it runs at every slice.
    wait = std::min<uint32_t>(timeOut, kMessagePumpSliceMs);
  }
  int index = secondEvent ? TvqEvent::WaitForAny({&event, secondEvent}, wait)
                          : (event.WaitFor(wait) ? 0 : -1);
  if (index >= 0) {
    return index == 0;
  }
  if (pump == nullptr || (timeOut != kInfinite && MillisecondsSince(callStart) >= timeOut)) {
    RaiseSocketError(kErrTimeout);
  }
  pump->ProcessMessages();
  // Unsigned subtraction survives the wrap of the tick counter: a start of 0xFFFFFFF0 and a
  // current tick of 0x10 give 32 ms.
  if (timeOut != kInfinite && GetTickCount() - startTick > timeOut) {
    RaiseSocketError(kErrTimeout);
  }
  return false;
}

TvqConnection::TvqConnection() : socket_(std::make_unique<TvqSocket>()) {}

TvqConnection::~TvqConnection() {
  // Derived parts are gone by now, so the close runs this class's own steps.
  try {
    TvqConnection::Close(false);
  } catch (const EvqSocketError&) {
  }
  // Runs even if the close above raised an error, and neither socket error may leave the
  // destructor, or ReleaseObjects would be skipped.
  try {
    InternalClose();
  } catch (const EvqSocketError&) {
  }
  TvqConnection::ReleaseObjects();
}

TvqNetworkStream& TvqConnection::NetworkStream() const {
  if (!networkStream_) {
    RaiseSocketError(kErrNetworkStreamRequired);
  }
  return *networkStream_;
}

void TvqConnection::SetNetworkStream(std::unique_ptr<TvqNetworkStream> stream) {
  if (stream.get() == networkStream_.get()) {
    // Setting the current stream again: it is already owned here.
    static_cast<void>(stream.release());
    return;
  }
  // The new stream takes over the addresses and the read-data flag while the old one still exists,
  // so this must come before the reset.
  if (stream && networkStream_) {
    stream->Assign(*networkStream_);
  }
  networkStream_.reset();
  networkStream_ = std::move(stream);
  if (networkStream_) {
    networkStream_->SetConnection(this);
  }
}

bool TvqConnection::NeedClose() {
  return NetworkStream().NeedClose();
}

void TvqConnection::ReleaseObjects() {
  socket_.reset();
  SetNetworkStream(nullptr);
}

void TvqConnection::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
  if (OnProgress) {
    OnProgress(this, bytesProceed, totalBytes);
  }
}

void TvqConnection::DoReady() {
  if (OnReady) {
    OnReady(this);
  }
}

void TvqConnection::SetActive(bool value) {
  active_.store(value);
}

// With notifyPeer the socket stays open and the connection active for as long as the stream has a
// next action, so the owner must carry that action out and call Close again. Without notifyPeer
// the socket is closed at once. An error while ending the session also closes it before the error
// goes on to the caller.
void TvqConnection::Close(bool notifyPeer) {
  uint8_t pending = naNone;
  try {
    CloseSession(notifyPeer);
    if (Active()) {
      pending = NetworkStream().NextAction();
    }
  } catch (...) {
    InternalClose();
    throw;
  }
  // A stream still sending or awaiting its close notification is closed by a later Close.
  if (!notifyPeer || pending == naNone) {
    InternalClose();
  }
}

void TvqConnection::CloseSession(bool notifyPeer) {
  if (!Active()) {
    return;
  }
  NetworkStream().Close(notifyPeer);
  if (notifyPeer) {
    AfterCloseSession();
  }
}

void TvqConnection::AfterCloseSession() {}

void TvqConnection::Abort() {
  // The flag is stored before the event is set, so a thread woken by the event already finds
  // Aborted() true.
  aborted_.store(true);
  // A transfer pacing meanwhile stops waiting.
  abortEvent_.Set();
}

bool TvqConnection::PacingOwed() const {
  // A connection never paced reads no clock: transfers ask after every batch.
  const int64_t until = pacedUntil_.load(std::memory_order_relaxed);
  return until != 0 && !Aborted() && NowMicroseconds() < until;
}

// Loops because the other direction may move pacedUntil_ further while this thread waits. The time
// left is rounded up to milliseconds: 1500 microseconds give (1500 + 999) / 1000 = 2 ms.
void TvqConnection::WaitForPacing() {
  for (;;) {
    if (Aborted()) {
      return;
    }
    const int64_t left = pacedUntil_.load() - NowMicroseconds();
    if (left <= 0) {
      return;
    }
    // Rounded up, so that the wait never ends just before the pace allows the next batch.
    const auto wait = static_cast<uint32_t>(
        std::min<int64_t>((left + 999) / 1000, static_cast<int64_t>(kInfinite) - 1));
    // Not on the stream's SleepEvent: outside the owner's lock the stream may be swapped.
    if (abortEvent_.WaitFor(wait)) {
      // Another waiter (the other direction's step) must wake too: an abort is never undone.
      abortEvent_.Set();
      return;
    }
  }
}

void TvqConnection::InternalClose() {
  // Without a stream there is nothing to finish, and the socket must still be closed.
  if (Active() && networkStream_) {
    // Runs while the connection is still active and its socket open, so the stream can make its
    // last calls.
    networkStream_->FinishClose();
  }
  SetActive(false);
  if (socket_) {
    socket_->Close();
  }
}

void TvqConnection::InitProgress(int64_t bytesProceed, int64_t totalBytes) {
  bytesProceed_.store(bytesProceed, std::memory_order_relaxed);
  NetworkStream().InitProgress();
  totalBytes_.store(totalBytes, std::memory_order_relaxed);
}

void TvqConnection::UpdateProgress(int64_t bytes) {
  // fetch_add returns the value before the addition, so adding bytes again gives the total as of
  // this call, even when both directions report at once.
  int64_t proceed = bytesProceed_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  DoProgress(proceed, TotalBytes());
}

TvqNetworkStream::TvqNetworkStream() = default;

TvqNetworkStream::~TvqNetworkStream() = default;

TvqConnection& TvqNetworkStream::OwnConnection() const {
  if (connection_ == nullptr) {
    throw Exception("The network stream has no connection");
  }
  return *connection_;
}

// Cuts the batch to what the limit leaves: with a batch of 8192, a limit of 10000 and 8192 bytes
// done, the result is 1808. At the limit it is 0, which the transfer methods take as finished. A
// negative limit means none.
int32_t TvqNetworkStream::GetBatchSize() {
  TvqConnection& connection = OwnConnection();
  if (connection.BatchSize() < 1) {
    RaiseSocketError(kErrInvalidBatchSize);
  }
  int32_t result = connection.BatchSize();
  int64_t limit = connection.BytesToProceed();
  int64_t proceed = BytesProceed();
  if (limit >= 0 && limit >= proceed) {
    result = static_cast<int32_t>(std::min<int64_t>(result, limit - proceed));
  }
  return result;
}

void TvqNetworkStream::SetConnection(TvqConnection* connection) {
  connection_ = connection;
}

// Byte counts and the pending action are not carried over.
void TvqNetworkStream::Assign(TvqNetworkStream& source) {
  peerIP_ = source.peerIP_;
  peerPort_ = source.peerPort_;
  localIP_ = source.localIP_;
  localPort_ = source.localPort_;
  SetHasReadData(source.HasReadData());
}

// Returns false while the connection is still being set up; the caller waits for the socket and
// then calls FinishConnect. The peer address is recorded in both cases, since it comes from the
// address asked for and not from the socket.
bool TvqNetworkStream::Connect(TvqIPAddress& address, int32_t port) {
  SetNeedClose(false);
  endOfInput_.store(false);
  ClearNextAction();
  PrepareClientSession();
  address.SetPort(port);
  bool completed =
      vqws::connect(OwnSocket().Handle(), address.GetSockAddr(), address.GetSockAddrSize()) == 0;
  if (!completed && WSAGetLastError() != WSAEWOULDBLOCK) {
    RaiseLastSocketError();
  }
  SetPeerAddress(address.GetAddressString(), address.GetPort());
  return completed;
}

// Has an effect only when the connection is already marked active, as UpdateLocalAddress returns
// early otherwise.
void TvqNetworkStream::FinishConnect() {
  UpdateLocalAddress();
}

void TvqNetworkStream::Bind(TvqIPAddress& address, int32_t port) {
  address.SetPort(port);
  if (vqws::bind(OwnSocket().Handle(), address.GetSockAddr(), address.GetSockAddrSize()) != 0) {
    RaiseLastSocketError();
  }
}

// Tries the ports upwards and leaves address set to the one that was bound. For 5000 to 5002, a
// port in use or denied leads to the next; another error, or a failure on 5002, is raised with its
// own code.
void TvqNetworkStream::BindRange(TvqIPAddress& address, int32_t minPort, int32_t maxPort) {
  if (minPort < 1 || maxPort < minPort) {
    RaiseSocketError(kErrInvalidPort);
  }
  for (int32_t port = minPort;; ++port) {
    address.SetPort(port);
    if (vqws::bind(OwnSocket().Handle(), address.GetSockAddr(), address.GetSockAddrSize()) == 0) {
      return;
    }
    int32_t code = WSAGetLastError();
    if ((code != WSAEADDRINUSE && code != WSAEACCES) || port == maxPort) {
      RaiseSocketError(code);
    }
  }
}

void TvqNetworkStream::EnableBroadcast() {
  // IPv6 has no broadcast, so the option is refused before the system is asked.
  if (OwnSocket().AddressFamily() == kAfInet6) {
    RaiseSocketError(kErrInvalidAddressFamily);
  }
  int enable = 1;
  if (vqws::setsockopt(OwnSocket().Handle(), SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) !=
      0) {
    RaiseLastSocketError();
  }
}

void TvqNetworkStream::Listen() {
  SetNeedClose(false);
  ClearNextAction();
  TvqSocket& socket = OwnSocket();
  uint32_t nonBlocking = 1;
  // Non-blocking mode is set before listening, so a later accept with no client waiting returns at
  // once.
  if (vqws::ioctlsocket(socket.Handle(), FIONBIO, &nonBlocking) != 0 ||
      vqws::listen(socket.Handle(), 1) != 0) {
    RaiseLastSocketError();
  }
  std::unique_ptr<TvqIPAddress> address = CreateAddress(socket.AddressFamily());
  int length = address->GetSockAddrSize();
  // The port is read back from the socket because binding to port 0 lets the system choose one.
  if (vqws::getsockname(socket.Handle(), address->GetSockAddr(), &length) != 0) {
    RaiseLastSocketError();
  }
  localPort_ = address->GetPort();
}

// Swaps the listening handle in the socket holder for the accepted one, so the listening handle
// must also be kept elsewhere by its owner. The new socket is recorded with the family of the
// listening one.
void TvqNetworkStream::Accept() {
  SetNeedClose(false);
  endOfInput_.store(false);
  ClearNextAction();
  PrepareServerSession();
  TvqSocket& socket = OwnSocket();
  int32_t family = socket.AddressFamily();
  std::unique_ptr<TvqIPAddress> address = CreateAddress(family);
  int length = address->GetSockAddrSize();
  TSocket client = vqws::accept(socket.Handle(), address->GetSockAddr(), &length);
  int32_t code = WSAGetLastError();
  // From here the holder no longer refers to the listening socket, which stays open.
  socket.SetHandle(client, family);
  // The holder has INVALID_SOCKET by now, so closing this connection after a failed accept does
  // not touch the listening socket.
  if (client == INVALID_SOCKET) {
    RaiseSocketError(code);
  }
  SetPeerAddress(address->GetAddressString(), address->GetPort());
}

void TvqNetworkStream::FinishAccept() {
  UpdateLocalAddress();
}

void TvqNetworkStream::Close(bool /*notifyPeer*/) {
  ClearNextAction();
}

void TvqNetworkStream::FinishClose() {}

void TvqNetworkStream::NotifyReady() {
  OwnConnection().DoReady();
}

// Reads batch after batch until the socket is empty (false) or a reason to stop appears (true): a
// limit, an abort, owed pacing or the end of the connection. Bytes received before a false return
// are already in data, so the caller must look there in both cases.
bool TvqNetworkStream::ReadData(TvqStream* data) {
  ClearNextAction();
  if (data == nullptr) {
    return true;
  }
  std::unique_ptr<uint8_t[]> buffer;
  int32_t bufferSize = 0;
  int64_t received = 0;
  for (;;) {
    int32_t size = GetReadBatchSize();
    // readLimit_ bounds a single call: with 10000 allowed and 8192 received, the next batch is at
    // most 1808, and at 10000 the size becomes 0 and ends the loop.
    if (readLimit_ > 0) {
      size = static_cast<int32_t>(std::min<int64_t>(size, readLimit_ - received));
    }
    if (size <= 0) {
      return true;
    }
    if (size > bufferSize) {
      buffer = AllocateTransferBuffer(size);
      bufferSize = size;
    }
    const int32_t count = SocketReceive(buffer.get(), size);
    if (count == SOCKET_ERROR) {
      int32_t code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK) {
        return false;
      }
      // The host hands over what the peer sent before it reset the connection, then the
      // reset: the data goes to the caller, and the connection ends as after an orderly close.
      if (received > 0 && IsBrokenConnection(code)) {
        // endOfInput_ is left unset here, which keeps a reset distinct from an orderly close.
        SetNeedClose(true);
        return true;
      }
      RaiseSocketError(code);
    }
    if (count == 0) {
      // The peer's orderly close, seen only once everything it sent was read.
      endOfInput_.store(true);
      SetNeedClose(true);
      return true;
    }
    data->WriteBuffer(buffer.get(), static_cast<size_t>(count));
    received += count;
    UpdateProgress(count);
    // Owed pacing ends the step with true rather than false, so what has arrived can be handled
    // before the wait.
    if (ShouldStop() || OwnConnection().PacingOwed()) {
      return true;
    }
  }
}

bool TvqNetworkStream::WriteData(TvqStream* data) {
  ClearNextAction();
  if (data == nullptr || data->Remaining() <= 0) {
    return true;
  }
  return WriteDataCount(data, -1);
}

// A negative count, or one beyond the source, means everything left in it. On false the source
// stands at the first unsent byte, so a repeated call goes on from there; count is not remembered,
// so a caller that gave a positive one has to lower it by what was sent.
bool TvqNetworkStream::WriteDataCount(TvqStream* data, int64_t count) {
  ClearNextAction();
  if (count == 0 || data == nullptr) {
    return true;
  }
  int64_t left = data->Remaining();
  if (left <= 0) {
    return true;
  }
  if (count < 0 || count > left) {
    count = left;
  }
  int32_t size = GetWriteBatchSize();
  if (size <= 0) {
    return true;
  }
  TvqConnection& connection = OwnConnection();
  // Nothing is read from the source while earlier traffic is still being paid for.
  if (connection.PacingOwed()) {
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer = AllocateTransferBuffer(size);
  int64_t sent = 0;
  do {
    // The batch size is asked for again in every round because it shrinks near the limit, while
    // size keeps the chunk inside the buffer. A count of 10000 with batches of 4096 goes out as
    // 4096, 4096 and 1808.
    int32_t chunk =
        static_cast<int32_t>(std::min<int64_t>({GetWriteBatchSize(), size, count - sent}));
    if (chunk <= 0) {
      break;
    }
    data->ReadBuffer(buffer.get(), static_cast<size_t>(chunk));
    int32_t written = SocketSend(buffer.get(), chunk);
    if (written == SOCKET_ERROR) {
      int32_t code = WSAGetLastError();
      // The source goes back to the first byte not sent, whatever the failure.
      data->Seek(-chunk, TvqSeekOrigin::soCurrent);
      if (code == WSAEWOULDBLOCK) {
        return false;
      }
      if (IsBrokenConnection(code)) {
        SetNeedClose(true);
      }
      RaiseSocketError(code);
    }
    sent += written;
    if (written < chunk) {
      // ReadBuffer moved the source by the whole chunk: if 1000 of 4096 bytes were taken, it goes
      // back 3096.
      data->Seek(-(chunk - written), TvqSeekOrigin::soCurrent);
    }
    UpdateProgress(written);
    // After the last byte the result is true even if pacing is owed; the next write waits for it
    // instead.
    if (sent < count && connection.PacingOwed()) {
      return false;
    }
  } while (sent < count && !ShouldStop());
  return true;
}

// Takes one datagram for each call and fills address with its sender. A count of 0 is an empty
// datagram here and not the end of the connection, so it is not tested for.
bool TvqNetworkStream::ReceiveFrom(TvqStream* data, TvqIPAddress& address, int32_t& port) {
  ClearNextAction();
  if (data == nullptr) {
    return true;
  }
  int32_t size = GetReadBatchSize();
  if (size <= 0) {
    return true;
  }
  std::unique_ptr<uint8_t[]> buffer = AllocateTransferBuffer(size);
  int32_t received = SocketReceiveFrom(buffer.get(), size, address);
  if (received == SOCKET_ERROR) {
    int32_t code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      return false;
    }
    RaiseSocketError(code);
  }
  data->WriteBuffer(buffer.get(), static_cast<size_t>(received));
  UpdateProgress(received);
  UpdateLocalAddress();
  SetPeerAddress(address.GetAddressString(), address.GetPort());
  port = PeerPort();
  return true;
}

// Sends one datagram of at most a batch; whatever remains in the source is left for further calls.
bool TvqNetworkStream::SendTo(TvqStream* data, TvqIPAddress& address, int32_t port) {
  ClearNextAction();
  if (data == nullptr) {
    return true;
  }
  int64_t left = data->Remaining();
  if (left <= 0) {
    return true;
  }
  int32_t size = GetWriteBatchSize();
  if (size <= 0) {
    return true;
  }
  address.SetPort(port);
  int32_t chunk = static_cast<int32_t>(std::min<int64_t>(size, left));
  std::unique_ptr<uint8_t[]> buffer = AllocateTransferBuffer(chunk);
  data->ReadBuffer(buffer.get(), static_cast<size_t>(chunk));
  int32_t written = SocketSendTo(buffer.get(), chunk, address);
  if (written == SOCKET_ERROR) {
    int32_t code = WSAGetLastError();
    data->Seek(-chunk, TvqSeekOrigin::soCurrent);
    if (code == WSAEWOULDBLOCK) {
      return false;
    }
    RaiseSocketError(code);
  }
  if (written < chunk) {
    data->Seek(-(chunk - written), TvqSeekOrigin::soCurrent);
  }
  UpdateProgress(written);
  UpdateLocalAddress();
  SetPeerAddress(address.GetAddressString(), address.GetPort());
  return true;
}

// Paced like other reads, but the bytes are not added to the progress counts, so they do not count
// towards the limit.
int32_t TvqNetworkStream::ReceiveBuffer(void* buffer, int32_t size) {
  return SocketReceive(buffer, size);
}

int32_t TvqNetworkStream::SendBuffer(const void* buffer, int32_t size) {
  return SocketSend(buffer, size);
}

int32_t TvqNetworkStream::GetReadBatchSize() {
  return GetBatchSize();
}

int32_t TvqNetworkStream::GetWriteBatchSize() {
  return GetBatchSize();
}

bool TvqNetworkStream::IsLimitReached() {
  int64_t limit = OwnConnection().BytesToProceed();
  return limit >= 0 && BytesProceed() >= limit;
}

void TvqNetworkStream::InitProgress() {
  bytesProceed_.store(0, std::memory_order_relaxed);
}

void TvqNetworkStream::UpdateProgress(int64_t bytes) {
  // The stream's own count, which the limit is checked against, is raised before the connection's
  // progress callback can run.
  bytesProceed_.fetch_add(bytes, std::memory_order_relaxed);
  OwnConnection().UpdateProgress(bytes);
}

void TvqNetworkStream::PrepareClientSession() {}

void TvqNetworkStream::PrepareServerSession() {}

// The first action set wins: while one is pending, a later value is dropped.
void TvqNetworkStream::SetNextAction(uint8_t value) {
  uint8_t expected = naNone;
  nextAction_.compare_exchange_strong(expected, value);
}

void TvqNetworkStream::UpdateLocalAddress() {
  TvqConnection& connection = OwnConnection();
  if (!connection.Active()) {
    return;
  }
  TvqSocket& socket = connection.Socket();
  std::unique_ptr<TvqIPAddress> address = CreateAddress(socket.AddressFamily());
  int length = address->GetSockAddrSize();
  if (vqws::getsockname(socket.Handle(), address->GetSockAddr(), &length) != 0) {
    RaiseLastSocketError();
  }
  localIP_ = address->GetAddressString();
  localPort_ = address->GetPort();
  // The connection keeps copies of its own, so the addresses outlast a change of stream.
  connection.localIP_ = localIP_;
  connection.localPort_ = localPort_;
}

void TvqNetworkStream::SetPeerAddress(const std::string& ip, int32_t port) {
  peerIP_ = ip;
  peerPort_ = port;
  TvqConnection& connection = OwnConnection();
  connection.peerIP_ = ip;
  connection.peerPort_ = port;
}

bool TvqNetworkStream::ShouldStop() {
  return OwnConnection().Aborted() || IsLimitReached();
}

void TvqNetworkStream::Throttle(int64_t bytes) {
  TvqConnection& connection = OwnConnection();
  int32_t bitsPerSec = connection.BitsPerSec();
  if (bitsPerSec <= 0 || bytes <= 0 || connection.Aborted()) {
    return;
  }
  if (connection.DeferPacing()) {
    const int64_t now = NowMicroseconds();
    // bytes is at most a batch, so the product stays far inside 64 bits.
    const int64_t cost = bytes * 8000000 / bitsPerSec;
    int64_t until = connection.pacedUntil_.load();
    // The cost is added to the later of the old deadline and now, so debts add up but idle time
    // earns no credit. 8192 bytes at 1000000 bits per second cost 65536 microseconds. The exchange
    // is retried with the fresh value when the other direction moved the deadline in between.
    while (!connection.pacedUntil_.compare_exchange_weak(until, std::max(until, now) + cost)) {
    }
    return;
  }
  // bytes is at most a batch, so the product stays far inside 64 bits.
  uint32_t wait = static_cast<uint32_t>(
      std::min<int64_t>(bytes * 8000 / bitsPerSec, static_cast<int64_t>(kInfinite) - 1));
  // Waiting and processing messages may change the last socket error, so it is saved here and put
  // back at the end.
  int32_t savedError = WSAGetLastError();
  SteadyClock::time_point start = SteadyClock::now();
  TvqMessagePump* pump = ThreadMessagePump();
  for (;;) {
    uint32_t elapsed = MillisecondsSince(start);
    if (elapsed >= wait) {
      break;
    }
    uint32_t slice = wait - elapsed;
    if (pump != nullptr) {
      slice = std::min<uint32_t>(slice, kMessagePumpSliceMs);
    }
    // Without a pump the slice is the whole remaining wait, so the loop ends after one pass. With
    // a pump it goes on in short slices until the time is up or one of the events or an abort ends
    // it.
    if (TvqEvent::WaitForAny({&sleepEvent_, &connection.abortEvent_}, slice) >= 0 ||
        pump == nullptr || connection.Aborted()) {
      break;
    }
    pump->ProcessMessages();
  }
  WSASetLastError(savedError);
}

int32_t TvqNetworkStream::SocketReceive(void* buffer, int32_t size) {
  int32_t result = vqws::recv(OwnSocket().Handle(), buffer, size, 0);
  // Paced for what moved: a receive that would block or failed costs no time.
  Throttle(result > 0 ? result : 0);
  return result;
}

int32_t TvqNetworkStream::SocketReceiveFrom(void* buffer, int32_t size, TvqIPAddress& from) {
  int length = from.GetSockAddrSize();
  int32_t result = vqws::recvfrom(OwnSocket().Handle(), buffer, size, 0, from.GetSockAddr(),
                                  from.GetSockAddr() ? &length : nullptr);
  Throttle(result > 0 ? result : 0);
  return result;
}

int32_t TvqNetworkStream::SocketSend(const void* buffer, int32_t size) {
  // MSG_MORE tells the system that more data follows, so it may hold back a partly filled packet
  // and join it with the next send.
  int32_t result = vqws::send(OwnSocket().Handle(), buffer, size, moreToCome_ ? MSG_MORE : 0);
  Throttle(result > 0 ? result : 0);
  return result;
}

int32_t TvqNetworkStream::SocketSendTo(const void* buffer, int32_t size, TvqIPAddress& to) {
  int32_t result =
      vqws::sendto(OwnSocket().Handle(), buffer, size, 0, to.GetSockAddr(), to.GetSockAddrSize());
  Throttle(result > 0 ? result : 0);
  return result;
}
