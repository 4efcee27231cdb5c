#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "net/vqSocketUtils.h"
#include "platform/vqTick.h"

// Helpers for tests that run a server on loopback: a free port, a blocking client with
// bounded waits, and a deadline-bounded wait for a condition.
namespace vqtest {

// Long enough for a loaded machine; a hung server fails the test instead of hanging it.
inline constexpr int kWaitMs = 10000;

// Quiet spells for code that keeps 32-bit millisecond ticks: past the signed range (24.8
// days), well inside the unsigned one, and just short of its wrap (49.7 days).
struct QuietSpell {
  const char* name;
  uint32_t ms;
};
inline constexpr QuietSpell kQuietSpells[] = {
    {"24.9 days", 2150000000u},
    {"30 days", 2592000000u},
    {"49 days", 4233600000u},
};

// Polls pred until it holds or the deadline passes; steady clock, so that tests which
// replace the tick source still time out.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Fills address with the loopback or the wildcard address of the family and port; its length.
inline socklen_t SocketAddress(bool ipv6, bool loopback, int32_t port, sockaddr_storage& address) {
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
  a4->sin_family = AF_INET;
  a4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
  a4->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(sockaddr_in);
}

// A port that was free a moment ago on every address of the family (the kernel's choice for
// port 0 on the wildcard address; for IPv6 the wildcard is dual-stack, so the port is free
// for IPv4 too), so a server may listen on it on loopback or on the wildcard address.
inline int32_t FreePort(bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage address{};
  socklen_t length = SocketAddress(ipv6, false, 0, address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Puts a clock that only the test moves behind GetTickCount for its lifetime, then restores
// the steady clock. One at a time in a process.
class FakeTickClock {
 public:
  explicit FakeTickClock(uint32_t start) {
    Now() = start;
    SetTickSource(&Ticks);
  }
  ~FakeTickClock() { SetTickSource(nullptr); }
  FakeTickClock(const FakeTickClock&) = delete;
  FakeTickClock& operator=(const FakeTickClock&) = delete;

  void Set(uint32_t ticks) { Now() = ticks; }
  void Advance(uint32_t ms) { Now() += ms; }

 private:
  static std::atomic<uint32_t>& Now() {
    static std::atomic<uint32_t> now{0};
    return now;
  }
  static uint32_t Ticks() { return Now().load(); }
};

// Starts server on a free port, trying again when another test took the port between the
// probe and the bind; the port, or 0 when every try failed.
template <typename Server>
int32_t StartOnFreePort(Server& server) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int32_t port = FreePort();
    server.SetPort(port);
    try {
      server.Start();
      return port;
    } catch (const EvqTcpServerError&) {
    }
  }
  return 0;
}

// A blocking loopback client. Every wait is bounded.
class TestClient {
 public:
  TestClient() = default;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() { Close(); }

  // Optionally with a small receive buffer, set before connecting so the window stays small.
  bool Connect(int32_t port, bool ipv6 = false, int receiveBuffer = 0) {
    Open(ipv6);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    return ConnectOpened(port, ipv6);
  }

  // The two halves of Connect, for a test that must have the socket before it connects.
  void Open(bool ipv6 = false) { fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0); }
  bool ConnectOpened(int32_t port, bool ipv6 = false) {
    sockaddr_storage address{};
    const socklen_t length = SocketAddress(ipv6, true, port, address);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until count bytes arrived, the peer closed or the wait ran out.
  std::string Receive(size_t count, int timeoutMs = kWaitMs) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (bytes.size() < count) {
      if (!Readable(deadline)) {
        break;
      }
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

  // Reads everything up to the peer's close; PeerClosed tells whether it came in time.
  std::string ReceiveUntilClosed(int timeoutMs = kWaitMs) {
    return Receive(static_cast<size_t>(-1), timeoutMs);
  }
  bool PeerClosed() const { return closedByPeer_; }

  // No more data from this side (FIN), the socket stays open for reading.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly close.
  void Reset() {
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
  }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int Handle() const { return fd_; }

 private:
  bool Readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool closedByPeer_ = false;
};

}  // namespace vqtest
