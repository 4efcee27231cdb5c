#include <sys/socket.h>

#include <cstring>

#include "server/vqTcpServer.h"
#include "server/vqTcpServerThread.h"

namespace {

constexpr int32_t kAllEvents = FD_READ | FD_WRITE | FD_CLOSE;

}  // namespace

TvqStringList TvqTcpServer::ProxyTrustedAddresses() const {
  TvqLock lock(proxyLock_);
  return proxyTrustedAddresses_;
}

void TvqTcpServer::SetProxyTrustedAddresses(const TvqStringList& value) {
  // Parsed before anything is replaced: a bad entry leaves the list in force.
  auto parsed = std::make_shared<const TvqProxyAddressList>(value);
  TvqLock lock(proxyLock_);
  proxyAddresses_ = std::move(parsed);
  proxyTrustedAddresses_ = value;
}

void TvqTcpServer::SetProxyHeaderTimeOut(int32_t value) {
  if (value > 0) {
    proxyHeaderTimeOut_.store(value);
  }
}

void TvqTcpServer::AcceptProxied(TvqUserConnection* connection) {
  std::shared_ptr<const TvqProxyAddressList> trusted;
  {
    TvqLock lock(proxyLock_);
    trusted = proxyAddresses_;
  }
  // Anyone else could claim any address: refused before a byte of it is read.
  if (!trusted || !trusted->Contains(connection->PeerIP())) {
    RaiseTcpServerError(kErrProxyNotTrusted);
  }
  // Pending before the first read step can run; the guard and the session wait for the
  // header's address.
  connection->proxyState_.store(TvqUserConnection::kProxyPending);
  listenerThread_->AddTimer(*connection, kTimerSlotProxyHeader,
                            static_cast<uint32_t>(ProxyHeaderTimeOut()),
                            [this](TvqUserConnection* c) { ProxyHeaderTimedOut(c); });
  listenerThread_->SelectEvents(*connection, kAllEvents);
}

bool TvqTcpServer::ReadProxyHeader(TvqUserConnection* connection) {
  int32_t failure = 0;
  TvqProxyHeader header;
  {
    TvqLock lock(connection->LockSection());
    const uint8_t state = connection->proxyState_.load();
    if (state != TvqUserConnection::kProxyPending) {
      // Starting: the step that read the header reads what follows it too.
      return state == TvqUserConnection::kProxyNone;
    }
    if (!connection->Active()) {
      return false;
    }
    header = TakeProxyHeader(*connection, failure);
    if (failure == 0 && header.Status == phNeedMore) {
      RearmReads(connection);
      return false;
    }
    // A close meanwhile (it takes the state without Lock) has the last word.
    if (!LeavePending(*connection, failure != 0 ? TvqUserConnection::kProxyFailed
                                                : TvqUserConnection::kProxyStarting)) {
      return false;
    }
    if (failure == 0 && header.HasSource) {
      connection->NetworkStream().SetPeerAddress(header.SourceIP, header.SourcePort);
    }
  }
  if (failure != 0) {
    RefuseProxied(connection, failure);
    return false;
  }
  // The check and the start that a plain accept makes, now with the client's address.
  // Outside Lock, as at the accept; no other read step runs the input meanwhile.
  try {
    if (!guard_.CheckConnection(connection->PeerIP(), Port())) {
      connection->proxyState_.store(TvqUserConnection::kProxyFailed);
      RefuseProxied(connection, kErrConnectionBlocked);
      return false;
    }
    connection->StartSession();
  } catch (...) {
    connection->proxyState_.store(TvqUserConnection::kProxyFailed);
    throw;
  }
  connection->proxyState_.store(TvqUserConnection::kProxyNone);
  return true;
}

TvqProxyHeader TvqTcpServer::TakeProxyHeader(TvqUserConnection& connection, int32_t& failure) {
  std::string& received = connection.proxyHeader_;
  const TSocket handle = connection.Socket().Handle();
  uint8_t buffer[kMaxProxyHeaderLength];
  std::memcpy(buffer, received.data(), received.size());
  // Only looked at: the bytes after the header stay in the socket for the protocol's own
  // read, TLS or plain, and no byte past the bound is ever held here.
  const int room = static_cast<int>(kMaxProxyHeaderLength - received.size());
  const int peeked = vqws::recv(handle, buffer + received.size(), room, MSG_PEEK);
  if (peeked == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    return TvqProxyHeader();
  }
  if (peeked <= 0) {
    failure = kErrProxyHeaderIncomplete;  // the peer closed, or reset the connection
    return TvqProxyHeader();
  }
  const TvqProxyHeader header = ParseProxyHeader(buffer, received.size() + peeked);
  if (header.Status == phMalformed || header.Status == phTooLong) {
    failure = header.Status == phMalformed ? kErrProxyHeaderInvalid : kErrProxyHeaderTooLong;
    return header;
  }
  // Every byte looked at belongs to the header while it is incomplete; once complete,
  // exactly its rest is taken.
  const int take =
      header.Status == phHeader ? static_cast<int>(header.Length - received.size()) : peeked;
  uint8_t* target = buffer + received.size();
  if (vqws::recv(handle, target, take, 0) != take) {
    failure = kErrProxyHeaderIncomplete;
    return header;
  }
  if (header.Status == phHeader) {
    std::string().swap(received);
  } else {
    received.append(reinterpret_cast<const char*>(target), static_cast<size_t>(take));
  }
  return header;
}

void TvqTcpServer::ProxyHeaderTimedOut(TvqUserConnection* connection) {
  {
    TvqLock lock(connection->LockSection());
    if (!connection->Active() || !LeavePending(*connection, TvqUserConnection::kProxyFailed)) {
      return;
    }
  }
  RefuseProxied(connection, kErrProxyHeaderTimeout);
}

bool TvqTcpServer::LeavePending(TvqUserConnection& connection, uint8_t state) {
  uint8_t pending = TvqUserConnection::kProxyPending;
  return connection.proxyState_.compare_exchange_strong(pending, state);
}

void TvqTcpServer::RefuseProxied(TvqUserConnection* connection, int32_t code) {
  ReportError(connection, EvqTcpServerError(SocketErrorText(code), code));
  // Nothing of the protocol was spoken: no TLS close notification, no reply.
  CloseUserConnection(connection, false);
}
