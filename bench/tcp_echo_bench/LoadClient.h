#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct LoadResult {
  uint64_t messages = 0;
  uint64_t bytes = 0;  // echoed bytes received
  double seconds = 0;
};

// Ping-pong load on 127.0.0.1:port: clients connections, each sending a message of
// messageSize bytes and waiting for its whole echo before the next, spread over up to four
// epoll threads. Runs for duration.
LoadResult RunEchoLoad(uint16_t port, int clients, size_t messageSize,
                       std::chrono::milliseconds duration);

// Connections per second: connect, a one-byte echo, close with a reset (no TIME_WAIT left
// behind). At most maxConnections, for at most duration.
double RunConnectLoad(uint16_t port, int maxConnections, std::chrono::milliseconds duration);

// A child process holding idle client connections, so that their descriptors do not count
// against this process's limit. Fork it before any thread starts.
class IdleClients {
 public:
  static IdleClients Fork();
  IdleClients(IdleClients&& other) noexcept;
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;
  ~IdleClients();

  // Opens count more connections to 127.0.0.1:port; the number that connected.
  int Connect(uint16_t port, int count);
  // Resets every connection held.
  void CloseAll();

 private:
  IdleClients(int toChild, int fromChild, int child)
      : toChild_(toChild), fromChild_(fromChild), child_(child) {}
  int Command(int op, int port, int count);

  int toChild_ = -1;
  int fromChild_ = -1;
  int child_ = -1;
};
