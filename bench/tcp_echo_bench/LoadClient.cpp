/*
 * Drives a TCP echo server on the loopback address in three ways: sustained echo traffic, a run of
 * short connections, and a crowd of idle connections. For echo traffic, all clients are connected
 * first and dealt out to at most four threads, each running its own epoll loop until a shared
 * deadline, and their totals are summed after the join. Idle connections live in a forked child
 * process that takes fixed-size commands over one pipe and answers each handled command over
 * another.
 */
#include "LoadClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // Without this, Nagle's algorithm could hold back small writes and the results would measure
  // that delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ResetClose(int fd) {
  // Lingering with a zero timeout makes close send a reset and skip TIME_WAIT, so repeated runs
  // don't use up the local ports.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

struct Client {
  int fd = -1;
  size_t sent = 0;      // of the message in flight
  size_t received = 0;  // of its echo
};

struct ThreadTotals {
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

// Sends the rest of the message in flight; false when the socket is full.
bool SendRest(Client& c, const std::string& message) {
  // Progress is kept in the client, so a later call resumes where this one stopped: if 60000 of
  // 100000 bytes were taken, the next send starts at offset 60000.
  while (c.sent < message.size()) {
    const ssize_t n = ::send(c.fd, message.data() + c.sent, message.size() - c.sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

// Keeps one message in flight per client: the next one starts only when the whole echo of the last
// has arrived. The sockets come in connected and blocking and are switched to non-blocking here,
// which both SendRest and the receive loop need in order to stop instead of waiting.
ThreadTotals LoadThread(std::vector<Client>& clients, const std::string& message,
                        Clock::time_point deadline) {
  ThreadTotals totals;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < clients.size(); ++i) {
    ::fcntl(clients[i].fd, F_SETFL, O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    // Events carry the index into clients, so the vector must keep its order while the loop runs.
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i].fd, &event);
  }
  // Epoll is level-triggered here, so write interest is on only while a message is partly sent;
  // left on, it would wake the loop constantly for sockets with room to spare.
  auto watchWrites = [&](size_t i, bool on) {
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, clients[i].fd, &event);
  };
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!SendRest(clients[i], message)) {
      watchWrites(i, true);
    }
  }
  std::vector<char> scratch(1 << 17);
  epoll_event events[256];
  while (Clock::now() < deadline) {
    // The 10 ms timeout lets the loop recheck the deadline even when no socket is ready.
    const int count = ::epoll_wait(epoll, events, 256, 10);
    for (int e = 0; e < count; ++e) {
      const size_t i = events[e].data.u64;
      Client& c = clients[i];
      if ((events[e].events & EPOLLOUT) != 0 && SendRest(c, message)) {
        watchWrites(i, false);
      }
      if ((events[e].events & EPOLLIN) == 0) {
        continue;
      }
      // Drains the socket, as an echo may span several reads: 300000 bytes could come as 131072,
      // 131072 and 37856. Bytes count as they arrive, messages only when complete, so an echo cut
      // off by the deadline adds to bytes alone.
      for (;;) {
        const ssize_t n = ::recv(c.fd, scratch.data(), scratch.size(), 0);
        if (n <= 0) {
          break;
        }
        c.received += static_cast<size_t>(n);
        totals.bytes += static_cast<uint64_t>(n);
      }
      if (c.received >= message.size()) {
        ++totals.messages;
        c.received -= message.size();
        c.sent = 0;
        if (!SendRest(c, message)) {
          watchWrites(i, true);
        }
      }
    }
  }
  ::close(epoll);
  return totals;
}

}  // namespace

LoadResult RunEchoLoad(uint16_t port, int clients, size_t messageSize,
                       std::chrono::milliseconds duration) {
  const std::string message(messageSize, 'm');
  const int threadCount = std::min(clients, 4);
  std::vector<std::vector<Client>> groups(static_cast<size_t>(threadCount));
  for (int i = 0; i < clients; ++i) {
    Client c;
    c.fd = ConnectLoopback(port);
    if (c.fd < 0) {
      std::perror("connect");
      std::exit(1);
    }
    // Round robin keeps group sizes within one of each other: 10 clients on 4 threads give 3, 3, 2
    // and 2.
    groups[static_cast<size_t>(i % threadCount)].push_back(c);
  }
  std::vector<ThreadTotals> totals(static_cast<size_t>(threadCount));
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own slot, and the slots are read after the join, so no lock is
      // needed.
      totals[static_cast<size_t>(t)] =
          LoadThread(groups[static_cast<size_t>(t)], message, deadline);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  LoadResult result;
  // Uses the time really elapsed, since threads can finish a little past the deadline.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const ThreadTotals& t : totals) {
    result.messages += t.messages;
    result.bytes += t.bytes;
  }
  for (auto& group : groups) {
    for (Client& c : group) {
      ResetClose(c.fd);
    }
  }
  return result;
}

// Opens connections one after another and returns the rate per second. Waiting for the echoed byte
// means a connection counts only once the server has served it, not merely when the kernel
// completed the handshake.
double RunConnectLoad(uint16_t port, int maxConnections, std::chrono::milliseconds duration) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + duration;
  int done = 0;
  char byte = 'c';
  while (done < maxConnections && Clock::now() < deadline) {
    const int fd = ConnectLoopback(port);
    if (fd < 0 || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) {
      std::perror("connect load");
      std::exit(1);
    }
    ResetClose(fd);
    ++done;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// The child's sockets take up its own descriptor table, not the parent's. It must close its copy
// of the command pipe's write end, or its read would never see end of file after the parent
// closes.
IdleClients IdleClients::Fork() {
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::vector<int> held;
    held.reserve(20000);
    int command[3];
    while (::read(down[0], command, sizeof command) == sizeof command) {
      int reply = 0;
      if (command[0] == 1) {
        for (int i = 0; i < command[2]; ++i) {
          const int fd = ConnectLoopback(static_cast<uint16_t>(command[1]));
          if (fd >= 0) {
            held.push_back(fd);
            // Failed connects are skipped, so the reply is the number opened by this command: 500
            // requested with 3 failures gives 497.
            ++reply;
          }
        }
      } else if (command[0] == 2) {
        for (int fd : held) {
          ResetClose(fd);
        }
        held.clear();
      } else {
        break;
      }
      [[maybe_unused]] ssize_t written = ::write(up[1], &reply, sizeof reply);
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  return IdleClients(down[1], up[0], child);
}

IdleClients::IdleClients(IdleClients&& other) noexcept
    : toChild_(other.toChild_), fromChild_(other.fromChild_), child_(other.child_) {
  // A child_ of -1 makes the moved-from destructor do nothing, so the pipes are closed and the
  // child reaped only once.
  other.toChild_ = other.fromChild_ = other.child_ = -1;
}

// The command pipe has to be closed before waitpid, because the child exits only when its read
// fails to return a full command.
IdleClients::~IdleClients() {
  if (child_ < 0) {
    return;
  }
  ::close(toChild_);  // the child ends at the end of its commands
  ::close(fromChild_);
  ::waitpid(child_, nullptr, 0);
}

int IdleClients::Connect(uint16_t port, int count) {
  return Command(1, port, count);
}

void IdleClients::CloseAll() {
  Command(2, 0, 0);
}

// Blocks until the child has finished the command, so connections are already opened or reset when
// Connect or CloseAll returns.
int IdleClients::Command(int op, int port, int count) {
  const int command[3] = {op, port, count};
  int reply = 0;
  if (::write(toChild_, command, sizeof command) != sizeof command ||
      ::read(fromChild_, &reply, sizeof reply) != sizeof reply) {
    std::perror("idle clients");
    std::exit(1);
  }
  return reply;
}
