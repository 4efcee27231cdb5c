// The server guard with 10 000 addresses in its tables against the linear search of every
// record it replaces, in the same run: connect and login checks per second, and accepted
// connections per second of a server on loopback without a guard, with the guard and with
// the linear one.
//
//   guard_bench [--records N] [--seconds S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vqStringList.h"
#include "platform/vqTick.h"
#include "server/vqServerGuard.h"
#include "server/vqTcpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The checks as a walk of every record and list entry, each record compared by its text, as
// the guard did before its tables were indexed.
class LinearGuard : public TvqServerGuard {
 public:
  using TvqServerGuard::TvqServerGuard;

  void SetLists(const TvqStringList& black, const TvqStringList& white) {
    black_ = black;
    white_ = white;
  }

  bool CheckConnection(const std::string& ip, int32_t port) override {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const uint32_t time = GetTickCount();
    if (ip.empty() || Listed(black_, ip)) {
      return false;
    }
    if (Listed(white_, ip)) {
      return true;
    }
    Record* found = nullptr;
    for (size_t i = records_.size(); i-- > 0;) {
      if (static_cast<int32_t>(time - records_[i].time) >= ConnectionLimit().Period()) {
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (records_[i].ip == ip) {
        found = &records_[i];
      }
    }
    if (found == nullptr) {
      records_.push_back({ip, "", port, time, 0});
      found = &records_.back();
    }
    return ++found->count <= ConnectionLimit().Max();
  }

  bool CheckUserLogin(const std::string& userName, bool success, const std::string& ip,
                      int32_t port, int32_t& delay) override {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const uint32_t time = GetTickCount();
    delay = 0;
    if (Listed(black_, ip)) {
      return false;
    }
    Record* found = nullptr;
    for (size_t i = users_.size(); i-- > 0;) {
      if (users_[i].user == userName && users_[i].ip == ip) {
        if (success) {
          users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          found = &users_[i];
        }
      }
    }
    if (success) {
      return true;
    }
    if (found == nullptr) {
      users_.push_back({ip, userName, port, time, 0});
      found = &users_.back();
    }
    found->count += LoginDelay().Increment();
    delay = found->count;
    return false;
  }

 private:
  struct Record {
    std::string ip;
    std::string user;
    int32_t port;
    uint32_t time;
    int32_t count;
  };

  static bool Listed(const TvqStringList& list, const std::string& ip) {
    const size_t dot = ip.rfind('.');
    const std::string wildcard = dot == std::string::npos ? "" : ip.substr(0, dot) + ".*";
    for (const std::string& entry : list) {
      if (SameText(entry, ip) || (!wildcard.empty() && SameText(entry, wildcard))) {
        return true;
      }
    }
    return false;
  }

  std::recursive_mutex lock_;
  TvqStringList black_;
  TvqStringList white_;
  std::vector<Record> records_;
  std::vector<Record> users_;
};

std::string Address(int i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// Fills the guard's tables with records addresses and as many users, with a black list of
// 100 entries that none of them matches, as a site under a spread-out attack has.
void Fill(TvqServerGuard& guard, int records) {
  TvqStringList black;
  for (int i = 0; i < 100; ++i) {
    black.Add("192.168." + std::to_string(i) + ".*");
  }
  guard.SetBlackIPList(black);
  if (auto* linear = dynamic_cast<LinearGuard*>(&guard)) {
    linear->SetLists(black, {});
  }
  guard.ConnectionLimit().SetMax(std::numeric_limits<int32_t>::max());
  guard.ConnectionLimit().SetPeriod(std::numeric_limits<int32_t>::max());
  guard.LoginDelay().SetIsRandom(false);
  int32_t delay = 0;
  for (int i = 0; i < records; ++i) {
    guard.CheckConnection(Address(i), 110);
    guard.CheckUserLogin("user" + std::to_string(i), false, Address(i), 110, delay);
  }
}

// Checks per second over at least seconds, the median of five rounds.
double Rate(double seconds, const std::function<void(int)>& check) {
  std::vector<double> rates;
  for (int round = 0; round < 5; ++round) {
    int done = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds / 5);
    while (Clock::now() < end) {
      for (int i = 0; i < 64; ++i) {
        check(done++);
      }
    }
    rates.push_back(done / std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

// Connections per second that a server on loopback accepts from one client connecting and
// closing in a loop; the server's accept, guard check and close included.
double AcceptRate(TvqServerGuard* guard, double seconds) {
  TvqTcpServer server(nullptr);
  server.SetLocalBinding("127.0.0.1");
  server.SetGuard(guard);
  std::atomic<int> accepted{0};
  server.OnAcceptConnection = [&](TvqObject*, TvqUserConnection*, bool&) { ++accepted; };
  for (int port = 20000 + (getpid() % 20000), tries = 0; tries < 20; ++port, ++tries) {
    server.SetPort(port);
    try {
      server.Start();
      break;
    } catch (const EvqTcpServerError&) {
    }
  }
  if (!server.Active()) {
    std::fprintf(stderr, "guard_bench: no free port\n");
    std::exit(1);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server.Port()));
  int connects = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A reset on close, so that the loop leaves no sockets in TIME_WAIT behind.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ++connects;
      // One accept at a time, so that the rate is the server's and not the backlog's.
      while (accepted.load() < connects && Clock::now() < end + std::chrono::seconds(5)) {
        std::this_thread::yield();
      }
    }
    ::close(fd);
  }
  const double rate = accepted.load() / std::chrono::duration<double>(Clock::now() - start).count();
  server.Stop();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 10000;
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0) {
      records = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    }
  }
  TvqServerGuard indexed(nullptr);
  LinearGuard linear(nullptr);
  Fill(indexed, records);
  Fill(linear, records);
  std::printf("records=%d in each table, 100 black-list entries\n", records);

  const auto connect = [records](TvqServerGuard& guard) {
    return [&guard, records](int i) { guard.CheckConnection(Address(i % records), 110); };
  };
  const auto login = [records](TvqServerGuard& guard) {
    return [&guard, records](int i) {
      int32_t delay = 0;
      guard.CheckUserLogin("user" + std::to_string(i % records), false, Address(i % records), 110,
                           delay);
    };
  };
  const double connectIndexed = Rate(seconds, connect(indexed));
  const double connectLinear = Rate(seconds, connect(linear));
  const double loginIndexed = Rate(seconds, login(indexed));
  const double loginLinear = Rate(seconds, login(linear));
  std::printf("CheckConnection/s: indexed=%.0f linear=%.0f ratio=%.1fx\n", connectIndexed,
              connectLinear, connectIndexed / connectLinear);
  std::printf("CheckUserLogin/s (failed): indexed=%.0f linear=%.0f ratio=%.1fx\n", loginIndexed,
              loginLinear, loginIndexed / loginLinear);

  const double acceptNone = AcceptRate(nullptr, seconds);
  const double acceptIndexed = AcceptRate(&indexed, seconds);
  const double acceptLinear = AcceptRate(&linear, seconds);
  std::printf("accepted connections/s: no guard=%.0f indexed=%.0f (%.2fx) linear=%.0f (%.2fx)\n",
              acceptNone, acceptIndexed, acceptIndexed / acceptNone, acceptLinear,
              acceptLinear / acceptNone);
  return 0;
}
