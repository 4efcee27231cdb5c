// Command server throughput against a raw epoll echo on the same machine, in the same run.
//
//   command_server [--seconds S] [--repetitions R] [--megabytes M] [--window W] [--batch B]
//                  [--workers N] [--only NAME-PART]
//
// Single-line round trips per second (a NOOP answered "+OK") at 1 and 100 clients, one
// command at a time and pipelined; multi-line reply throughput (an M MB listing) against the
// echo's MB/s. Server and echo run in turns; each figure is the median of R turns with the
// spread, and the ratio (command server / raw echo) the median of the turns' ratios. The
// echo is the engine benchmark's single-threaded raw epoll echo.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RawEchoServer.h"
#include "command/vqTcpCommandServer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail("connect");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The command server under test: NOOP answers "+OK", LIST sends the listing made ready by
// Prepare, so that copying it is not timed.
class BenchServer : public TvqTcpCommandServer {
 public:
  explicit BenchServer(const TvqStringList& listing)
      : TvqTcpCommandServer(nullptr), listing_(listing) {}
  ~BenchServer() override { Stop(); }

  void Prepare() {
    auto lines = std::make_unique<TvqStringList>(listing_);
    std::lock_guard<std::mutex> lock(preparedLock_);
    prepared_ = std::move(lines);
  }

 protected:
  void RegisterCommands() override {
    Commands().Add(std::make_unique<TvqTcpCommandHandlerInfo>(
        "NOOP", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
          SendResponse(c, p->Command(), "+OK");
        }));
    Commands().Add(std::make_unique<TvqTcpCommandHandlerInfo>(
        "LIST", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
          std::unique_ptr<TvqStringList> lines;
          {
            std::lock_guard<std::mutex> lock(preparedLock_);
            lines = std::move(prepared_);
          }
          SendResponse(c, p->Command(), "+OK");
          SendMultipleLines(c, std::move(lines), 0, ".");
        }));
  }

 private:
  const TvqStringList& listing_;
  std::mutex preparedLock_;
  std::unique_ptr<TvqStringList> prepared_;
};

// Round trips per second: clients connections, each keeping window requests in flight,
// spread over a few driver threads that poll their share.
double RoundTrips(int port, int clients, int window, double seconds) {
  const std::string request = "NOOP\r\n";
  const int threads = std::min(clients, 4);
  std::atomic<long> replies{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> drivers;
  for (int t = 0; t < threads; ++t) {
    drivers.emplace_back([&, t] {
      std::vector<pollfd> fds;
      for (int c = t; c < clients; c += threads) {
        fds.push_back({ConnectLoopback(port), POLLIN, 0});
      }
      std::vector<int> inFlight(fds.size(), window);
      std::string burst;
      for (int i = 0; i < window; ++i) {
        burst += request;
      }
      for (const pollfd& p : fds) {
        ::send(p.fd, burst.data(), burst.size(), MSG_NOSIGNAL);
      }
      char buffer[65536];
      while (!stop.load(std::memory_order_relaxed)) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
          continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & POLLIN) == 0) {
            continue;
          }
          const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            continue;
          }
          const int done = static_cast<int>(std::count(buffer, buffer + n, '\n'));
          replies.fetch_add(done, std::memory_order_relaxed);
          inFlight[i] -= done;
          // Refill the window once half of it came back, in one write.
          if (inFlight[i] <= window / 2) {
            ::send(fds[i].fd, burst.data(),
                   static_cast<size_t>(window - inFlight[i]) * request.size(), MSG_NOSIGNAL);
            inFlight[i] = window;
          }
        }
      }
      for (const pollfd& p : fds) {
        ::close(p.fd);
      }
    });
  }
  // Connections and first replies settle before the count starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = replies.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long after = replies.load();
  const double elapsed = Seconds(Clock::now() - start);
  stop = true;
  for (std::thread& d : drivers) {
    d.join();
  }
  return static_cast<double>(after - before) / elapsed;
}

// Reads exactly count bytes; the time the last one arrived.
Clock::time_point ReadAll(int fd, size_t count) {
  std::vector<char> buffer(1 << 20);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), count - got), 0);
    if (n <= 0) {
      Fail("read");
    }
    got += static_cast<size_t>(n);
  }
  return Clock::now();
}

// MB/s of bytes the echo sends back while the client writes them.
double EchoMegabytesPerSecond(int port, const std::string& payload) {
  const int fd = ConnectLoopback(port);
  const auto start = Clock::now();
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < payload.size()) {
      const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<size_t>(n);
    }
  });
  const auto end = ReadAll(fd, payload.size());
  writer.join();
  ::close(fd);
  return static_cast<double>(payload.size()) / 1e6 / Seconds(end - start);
}

// MB/s of a listing reply, from the request to its last byte.
double ListingMegabytesPerSecond(int port, size_t replyBytes) {
  const int fd = ConnectLoopback(port);
  const auto start = Clock::now();
  ::send(fd, "LIST\r\n", 6, MSG_NOSIGNAL);
  const auto end = ReadAll(fd, replyBytes);
  ::close(fd);
  return static_cast<double>(replyBytes) / 1e6 / Seconds(end - start);
}

struct Spread {
  double median, low, high;
};

Spread Summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// Runs the server and the echo in turns, so that both meet the same load on the machine;
// the ratio is the median of the ratios of each turn.
template <typename RunServer, typename RunEcho>
void Compare(const char* name, const char* unit, int repetitions, RunServer runServer,
             RunEcho runEcho) {
  std::vector<double> server, echo, ratio;
  for (int i = 0; i < repetitions; ++i) {
    server.push_back(runServer());
    echo.push_back(runEcho());
    ratio.push_back(server.back() / echo.back());
  }
  const Spread s = Summary(server), e = Summary(echo), r = Summary(ratio);
  std::printf(
      "%-34s server %9.0f %s [%.0f..%.0f]  raw echo %9.0f [%.0f..%.0f]  ratio %.2f [%.2f..%.2f]\n",
      name, s.median, unit, s.low, s.high, e.median, e.low, e.high, r.median, r.low, r.high);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int repetitions = 5;
  int megabytes = 50;
  std::string only;
  int window = 32;
  int batchSize = 8192;
  int workers = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (name == "--repetitions") {
      repetitions = std::atoi(argv[i + 1]);
    } else if (name == "--megabytes") {
      megabytes = std::atoi(argv[i + 1]);
    } else if (name == "--workers") {
      workers = std::atoi(argv[i + 1]);
    } else if (name == "--batch") {
      batchSize = std::atoi(argv[i + 1]);
    } else if (name == "--window") {
      window = std::atoi(argv[i + 1]);
    } else if (name == "--only") {
      only = argv[i + 1];
    }
  }

  // The listing: numbered text lines of about 76 characters, some starting with a dot.
  TvqStringList listing;
  std::string reply = "+OK\r\n";
  for (size_t size = 0; size < static_cast<size_t>(megabytes) * 1000000;) {
    std::string line = listing.Count() % 50 == 0 ? "." : "";
    line += std::to_string(listing.Count());
    line += " Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusm";
    size += line.size() + 2;
    if (line[0] == '.') {
      reply += '.';
    }
    reply += line;
    reply += "\r\n";
    listing.Add(std::move(line));
  }
  reply += ".\r\n";

  BenchServer server(listing);
  server.SetLocalBinding("127.0.0.1");
  server.SetBatchSize(batchSize);
  server.SetMaxThreadCount(workers);
  server.AfterConstruction();
  int port = 0;
  ::close(ListenLoopback(port));
  server.SetPort(port);
  server.Start();
  RawEchoServer echo;
  echo.Start(0);
  std::printf(
      "workers %d..%d, %d repetitions of %.1f s, pipeline depth %d, listing %d MB, batch %d\n",
      server.MinThreadCount(), server.MaxThreadCount(), repetitions, seconds, window, megabytes,
      server.BatchSize());

  const struct {
    const char* name;
    int clients, window;
  } rates[] = {{"round trips, 1 client", 1, 1},
               {"round trips, 1 client, pipelined", 1, window},
               {"round trips, 100 clients", 100, 1},
               {"round trips, 100 clients, pipeline", 100, window}};
  for (const auto& r : rates) {
    if (std::string(r.name).find(only) != std::string::npos) {
      Compare(
          r.name, "msg/s", repetitions,
          [&] { return RoundTrips(server.Port(), r.clients, r.window, seconds); },
          [&] { return RoundTrips(echo.Port(), r.clients, r.window, seconds); });
    }
  }
  if (std::string("multi-line reply").find(only) != std::string::npos) {
    const std::string payload(reply.size(), 'x');
    Compare(
        "multi-line reply", "MB/s ", repetitions,
        [&] {
          server.Prepare();
          return ListingMegabytesPerSecond(server.Port(), reply.size());
        },
        [&] { return EchoMegabytesPerSecond(echo.Port(), payload); });
  }
  server.Stop();
  return 0;
}
