#include "server/vqTcpServer.h"

#include <cassert>
#include <cstring>

#include "platform/vqTick.h"
#include "server/vqTcpServerThread.h"

TvqUserConnectionRef::TvqUserConnectionRef(IvqUserConnection_* connection)
    : connection_(connection != nullptr ? connection->GetConnection() : nullptr) {
  if (connection_ != nullptr) {
    connection_->AddRef();
  }
}

TvqUserConnectionRef::TvqUserConnectionRef(const TvqUserConnectionRef& other)
    : connection_(other.connection_) {
  if (connection_ != nullptr) {
    connection_->AddRef();
  }
}

void TvqUserConnectionRef::Reset() {
  if (TvqUserConnection* connection = connection_) {
    connection_ = nullptr;
    connection->Release();
  }
}

TvqUserConnection::TvqUserConnection() : lastActivity_(GetTickCount()) {
  // Transfers run inside Lock, and on the listener for a greeting: none of them may sleep.
  // The work item waits for the pace before its step instead.
  SetDeferPacing(true);
}

TvqUserConnection::~TvqUserConnection() {
  // Only the last Release may destroy a connection.
  assert(refCount_.load() == 0 && "Invalid pointer operation");
}

void TvqUserConnection::Release() {
  // Acquire-release, so that the destroying thread sees every holder's writes.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void TvqUserConnection::UpdateLastActivity() {
  lastActivity_.store(GetTickCount());
}

void TvqUserConnection::OpenSession() {
  NetworkStream().Accept();
  SetActive(true);
  NetworkStream().FinishAccept();
}

void TvqUserConnection::StartSession() {
  NetworkStream().NotifyReady();
}

void TvqUserConnection::PrepareServerSession() {
  NetworkStream().PrepareServerSession();
}

void TvqUserConnection::SendAndClose(TvqStream* data) {
  TvqLock lock(lock_);
  UpdateLastActivity();
  closeAfterSend_.store(true);
  WriteData(data);
}

bool TvqUserConnection::OutputOwed() {
  return UnsentBytes() > 0 || (HasNetworkStream() && NetworkStream().NextAction() == naWrite);
}

bool TvqUserConnection::OutputHeld() {
  // What the stream holds counts too: a peer that floods key updates and never reads must
  // not make the answers pile up.
  const int64_t unsent =
      UnsentBytes() + (HasNetworkStream() ? NetworkStream().HeldOutputBytes() : 0);
  if (unsent > kOutputHighMark) {
    outputHeld_ = true;
  } else if (unsent <= kOutputLowMark) {
    outputHeld_ = false;
  }
  return outputHeld_;
}

bool TvqUserConnection::WantsInput() {
  if (closeAfterSend_.load() || !HasNetworkStream() || NetworkStream().EndOfInput()) {
    return false;
  }
  return !OutputHeld();
}

bool TvqUserConnection::CloseDue() {
  TvqLock lock(lock_);
  if (!Active() || !HasNetworkStream()) {
    return true;
  }
  const TvqNetworkStream& stream = NetworkStream();
  // Broken or reset: nothing more reaches the peer.
  if (stream.NeedClose() && !stream.EndOfInput()) {
    return true;
  }
  return (closeAfterSend_.load() || stream.EndOfInput()) && !OutputOwed();
}

bool TvqUserConnection::NeedClose() {
  return closeAfterSend_.load() || TvqConnection::NeedClose();
}

void TvqUserConnection::ReleaseObjects() {
  sendBuffer_.Clear();
  TvqConnection::ReleaseObjects();
}

void TvqUserConnection::Close(bool notifyPeer) {
  TvqLock lock(lock_);
  TvqConnection::Close(notifyPeer);
}

void TvqUserConnection::CloseSession(bool notifyPeer) {
  TvqLock lock(lock_);
  TvqConnection::CloseSession(notifyPeer);
}

bool TvqUserConnection::ReadData(TvqStream* data) {
  TvqLock lock(lock_);
  // A read queued before the connection closed finds nothing.
  if (!Active()) {
    return true;
  }
  UpdateLastActivity();
  return NetworkStream().ReadData(data);
}

bool TvqUserConnection::WriteData(TvqStream* data) {
  TvqLock lock(lock_);
  if (!Active()) {
    return true;
  }
  UpdateLastActivity();
  TvqNetworkStream& stream = NetworkStream();
  const bool hasData = data != nullptr && data->Remaining() > 0;
  // With nothing queued before it, data goes to the socket directly and only what the
  // socket does not take is kept: the same bytes in the same order, one copy fewer.
  if (hasData && sendBuffer_.Size() == 0 && stream.NextAction() != naWrite) {
    const bool sent = stream.WriteData(data);
    if (!sent) {
      AppendToSendBuffer(*data);
      RearmWrite();
    }
    return sent;
  }
  if (hasData) {
    AppendToSendBuffer(*data);
  }
  bool result = true;
  if (stream.NextAction() == naWrite) {
    result = stream.WriteData(nullptr);
  }
  if (result && sendBuffer_.Size() > 0) {
    result = stream.WriteData(&sendBuffer_);
    if (result) {
      // Gives the memory back: an idle connection keeps no buffer.
      sendBuffer_.Clear();
    }
  }
  if (!result) {
    RearmWrite();
  }
  return result;
}

void TvqUserConnection::RearmWrite() {
  // Re-selecting sets writeDue_ and reports room to send when there is some already.
  if (TvqTcpServerThread* listener = listener_.load()) {
    listener->SelectEvents(*this, selectedEvents_.load());
  }
}

void TvqUserConnection::AppendToSendBuffer(TvqStream& data) {
  int64_t firstUnsent = sendBuffer_.Position();
  // Sent bytes are dropped once they outweigh the unsent ones: a peer that reads, but never
  // enough to empty the buffer, must not make it hold everything ever sent.
  const int64_t unsent = sendBuffer_.Size() - firstUnsent;
  if (firstUnsent > 0 && firstUnsent >= unsent) {
    std::memmove(sendBuffer_.Memory(), sendBuffer_.Memory() + firstUnsent,
                 static_cast<size_t>(unsent));
    sendBuffer_.SetSize(unsent);
    firstUnsent = 0;
  }
  sendBuffer_.Seek(0, TvqSeekOrigin::soEnd);
  sendBuffer_.CopyFrom(data, data.Remaining());
  sendBuffer_.SetPosition(firstUnsent);
}
