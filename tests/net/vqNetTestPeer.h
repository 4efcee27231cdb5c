#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/vqSocket.h"
#include "net/vqSocketUtils.h"

// Loopback peers for the transport tests: a listener made through the binding, plain
// blocking client sockets of the host, and a connection that forwards to its stream.
namespace nettest {

// A connection whose transfers are its stream's.
class TestConnection : public TvqConnection {
 public:
  bool ReadData(TvqStream* data) override { return NetworkStream().ReadData(data); }
  bool WriteData(TvqStream* data) override { return NetworkStream().WriteData(data); }
  void AfterCloseSession() override { ++afterCloseSessions; }

  int afterCloseSessions = 0;
};

// A listening socket on the loopback address of the family, port chosen by the host.
class Listener {
 public:
  explicit Listener(int32_t family = kAfInet) {
    std::unique_ptr<TvqIPAddress> address = ParseAddress(family == kAfInet6 ? "::1" : "127.0.0.1");
    TSocket handle = vqws::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) {
      RaiseLastSocketError();
    }
    socket_.SetHandle(handle, family);
    address->SetPort(0);
    int length = address->GetSockAddrSize();
    if (vqws::bind(handle, address->GetSockAddr(), length) != 0 || vqws::listen(handle, 16) != 0 ||
        vqws::getsockname(handle, address->GetSockAddr(), &length) != 0) {
      RaiseLastSocketError();
    }
    port_ = address->GetPort();
  }
  ~Listener() { socket_.Close(); }

  TvqSocket& Socket() { return socket_; }
  int32_t Port() const { return port_; }

 private:
  TvqSocket socket_;
  int32_t port_ = 0;
};

inline bool WaitFor(int fd, short events, int timeoutMs = 5000) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

// A blocking client of the host connected to the loopback port.
inline int ConnectClient(int32_t family, int32_t port) {
  int fd;
  if (family == kAfInet6) {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  return fd;
}

inline int LocalPortOf(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Accepts the pending client into the connection as the server engine does.
inline void AcceptInto(TvqConnection& connection, Listener& listener) {
  if (!connection.HasNetworkStream()) {
    connection.SetNetworkStream(std::make_unique<TvqNetworkStream>());
  }
  connection.Socket().SetHandle(listener.Socket().Handle(), listener.Socket().AddressFamily());
  ASSERT_TRUE(WaitFor(listener.Socket().Handle(), POLLIN));
  connection.NetworkStream().Accept();
  connection.SetActive(true);
  connection.NetworkStream().FinishAccept();
}

// Waits until the socket has at least count bytes waiting.
inline bool WaitForBytes(TSocket fd, int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int waiting = 0;
    ::ioctl(fd, FIONREAD, &waiting);
    if (waiting >= count) {
      return true;
    }
    WaitFor(fd, POLLIN, 10);
  }
  return false;
}

// Sends all bytes on a blocking socket.
inline void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
}

// Everything the blocking socket has now, without waiting for more.
inline std::string DrainNow(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

inline std::string Pattern(size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  }
  return bytes;
}

}  // namespace nettest
