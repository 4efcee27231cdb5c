/*
 * Runs an epoll echo loop on one thread, which alone handles the client sockets and the map of
 * unsent bytes. Start builds the listening socket, the epoll set and an eventfd before it launches
 * that thread, so the loop finds them ready. A client is watched for input or for output, never
 * both: a short send parks the remainder and switches it to output, and sending the remainder
 * switches it back. Stop wakes the loop through the eventfd, joins it and only then closes the
 * shared descriptors.
 */
#include "RawEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void Watch(int epoll, int op, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, op, fd, &event) != 0) {
    Fail("epoll_ctl");
  }
}

}  // namespace

void RawEchoServer::Start(uint16_t port) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_, 4096) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("raw listen");
  }
  // Read back from getsockname, so that port 0 yields the port the kernel chose.
  port_ = ntohs(address.sin_port);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Watch(epoll_, EPOLL_CTL_ADD, listen_, EPOLLIN);
  Watch(epoll_, EPOLL_CTL_ADD, stop_, EPOLLIN);
  thread_ = std::thread([this] { Run(); });
}

void RawEchoServer::Stop() {
  // No thread means never started or already stopped, so the destructor may follow an explicit
  // Stop.
  if (!thread_.joinable()) {
    return;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(epoll_);
  ::close(stop_);
  ::close(listen_);
}

void RawEchoServer::Run() {
  // Bytes read but not yet written back, per client; empty for most of them.
  std::unordered_map<int, std::string> pending;
  static char buffer[65536];
  epoll_event events[256];
  auto closeClient = [&](int fd) {
    clients_.fetch_sub(1, std::memory_order_relaxed);
    pending.erase(fd);
    ::close(fd);
  };
  for (;;) {
    const int count = ::epoll_wait(epoll_, events, 256, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_) {
        // Clients get an entry when accepted, even with nothing unsent, so this walk reaches idle
        // ones too.
        for (auto& [client, rest] : pending) {
          ::close(client);
        }
        return;
      }
      if (fd == listen_) {
        for (;;) {
          const int client = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) {
            break;
          }
          // As the benchmark does for the engine's clients, so that Nagle's delays do not
          // decide the large-message figures.
          const int noDelay = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
          clients_.fetch_add(1, std::memory_order_relaxed);
          pending.emplace(client, std::string());
          Watch(epoll_, EPOLL_CTL_ADD, client, EPOLLIN);
        }
        continue;
      }
      // closeClient erases this entry and leaves the reference dangling, so the loop must leave
      // the client right after calling it.
      std::string& rest = pending[fd];
      if ((events[i].events & EPOLLOUT) != 0) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          closeClient(fd);
          continue;
        }
        // With EAGAIN nothing was sent, so nothing is erased and the client stays watched for
        // output.
        rest.erase(0, n > 0 ? static_cast<size_t>(n) : 0);
        if (rest.empty()) {
          Watch(epoll_, EPOLL_CTL_MOD, fd, EPOLLIN);
        }
        continue;
      }
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          closeClient(fd);
          break;
        }
        if (n < 0) {
          break;
        }
        const ssize_t sent = ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
        if (done < static_cast<size_t>(n)) {
          // Input is read only while nothing is parked, so assign overwrites no unsent bytes. If
          // 65536 bytes were read and 40000 sent, the last 25536 are kept.
          rest.assign(buffer + done, static_cast<size_t>(n) - done);
          Watch(epoll_, EPOLL_CTL_MOD, fd, EPOLLOUT);
          break;
        }
      }
    }
  }
}
