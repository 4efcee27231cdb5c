#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// The practical limit for the engine: a single-threaded, level-triggered epoll echo server
// with no framework around it. It writes back what it reads at once and, when the socket
// is full, keeps the rest and stops reading that client until it is sent.
class RawEchoServer {
 public:
  RawEchoServer() = default;
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;
  ~RawEchoServer() { Stop(); }

  // Listens on 127.0.0.1:port (port 0: a free one) and serves on its own thread.
  void Start(uint16_t port);
  void Stop();
  uint16_t Port() const { return port_; }
  // Clients connected now.
  int ClientCount() const { return clients_.load(std::memory_order_relaxed); }

 private:
  void Run();

  int listen_ = -1;
  int epoll_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> clients_{0};
  std::thread thread_;
};
