// The stall that a paced client resetting mid-reply causes other sessions.
//
//   paced_reset [--rounds N] [--bits B] [--seconds S]
//
// A command server paced at B bits per second (the same for every connection) greets each
// client with one line. In each round one client asks for a 1 MB listing, reads its first
// bytes and resets; for S seconds after that, probe clients connect one after another and
// time their greeting. Prints each round's longest greeting wait and the median of the
// rounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command/vqTcpCommandServer.h"
#include "vqBenchPorts.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until a line has arrived, the peer closed or timeoutMs passed; false unless a line came.
bool ReadLine(int fd, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data;
  char buffer[4096];
  while (data.find("\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return false;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

class PacedServer : public TvqTcpCommandServer {
 public:
  explicit PacedServer(const TvqStringList& listing)
      : TvqTcpCommandServer(nullptr), listing_(listing) {}
  ~PacedServer() override { Stop(); }

 protected:
  void RegisterCommands() override {
    Commands().Add(std::make_unique<TvqTcpCommandHandlerInfo>(
        "LIST", [this](TvqCommandConnection* c, TvqTcpCommandParams* p) {
          SendResponse(c, p->Command(), "+OK");
          SendMultipleLines(c, std::make_unique<TvqStringList>(listing_), 0, ".");
        }));
  }

 private:
  const TvqStringList& listing_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int bits = 65536;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (name == "--bits") {
      bits = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    }
  }
  TvqStringList listing;
  for (size_t size = 0; size < 1000000;) {
    std::string line = std::to_string(listing.Count()) + " Lorem ipsum dolor sit amet";
    size += line.size() + 2;
    listing.Add(std::move(line));
  }
  PacedServer server(listing);
  server.SetLocalBinding("127.0.0.1");
  server.SetBitsPerSec(bits);
  server.AfterConstruction();
  server.OnAcceptConnection = [&server](TvqObject*, TvqUserConnection* c, bool&) {
    server.SendResponse(static_cast<TvqCommandConnection*>(c), "", "+OK ready");
  };
  server.SetPort(FreeLoopbackPort());
  server.Start();

  std::vector<double> longest;
  for (int round = 0; round < rounds; ++round) {
    const int paced = Connect(server.Port());
    if (paced < 0 || !ReadLine(paced, 10000)) {
      std::fprintf(stderr, "the paced client got no greeting\n");
      return 1;
    }
    ::send(paced, "LIST\r\n", 6, MSG_NOSIGNAL);
    ReadLine(paced, 10000);
    const linger abortive{1, 0};
    ::setsockopt(paced, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(paced);
    double worst = 0;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      const auto start = Clock::now();
      const int probe = Connect(server.Port());
      const bool greeted = probe >= 0 && ReadLine(probe, 30000);
      worst = std::max(worst, std::chrono::duration<double>(Clock::now() - start).count());
      if (probe >= 0) {
        ::close(probe);
      }
      if (!greeted) {
        std::fprintf(stderr, "a probe got no greeting\n");
        break;
      }
    }
    longest.push_back(worst * 1000);
    std::printf("round %d: longest greeting wait %.1f ms\n", round + 1, worst * 1000);
  }
  std::sort(longest.begin(), longest.end());
  std::printf("median of %d rounds: %.1f ms (at %d bits/s)\n", rounds, longest[longest.size() / 2],
              bits);
  return 0;
}
