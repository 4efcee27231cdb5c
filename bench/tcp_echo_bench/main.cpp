// Echo throughput, connection rate and idle-connection cost of the TCP server engine,
// measured against a raw single-threaded epoll echo server in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "LoadClient.h"
#include "RawEchoServer.h"
#include "server/vqTcpServer.h"
#include "server/vqTcpServerThread.h"
#include "vqBenchPorts.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kCaseDuration = 1500ms;
constexpr int kIdleClients = 10000;

// Lifts the soft descriptor limit to the hard one, which needs no privilege. The server side of
// the idle test needs a descriptor in this process for each of its 10000 clients.
void RaiseFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The second field of statm is the resident size in pages, hence the multiplication: 2500 pages of
// 4096 bytes are 10240000 bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Polls once a millisecond and returns after 60 s even if the condition never held, so a client
// that fails to arrive or leave cannot hang the run.
void WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// The engine as an application would use it for an echo service.
class EngineEchoServer {
 public:
  // warmPool: MinThreadCount raised to MaxThreadCount, so that no worker is freed and made
  // again between bursts (the pool frees idle workers above the minimum at each new item).
  explicit EngineEchoServer(bool warmPool = false) {
    if (warmPool) {
      server_.SetMinThreadCount(server_.MaxThreadCount());
    }
    server_.SetPort(FreeLoopbackPort());
    server_.SetMaxConnectionQueue(4096);
    server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection* c, bool&) {
      const int noDelay = 1;
      ::setsockopt(c->Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    };
    server_.OnReadConnection = [](TvqObject*, TvqUserConnection* c, TvqStream* data) {
      c->WriteData(data);
    };
    server_.Start();
  }
  ~EngineEchoServer() { server_.Stop(); }
  uint16_t Port() { return static_cast<uint16_t>(server_.Port()); }
  int ClientCount() { return server_.ConnectionCount(); }
  TvqTcpServer& Server() { return server_; }

 private:
  TvqTcpServer server_{nullptr};
};

void EchoTable() {
  std::printf("Echo, ping-pong (one message in flight per client), %lld ms per case\n",
              static_cast<long long>(kCaseDuration.count()));
  std::printf("engine: default settings (1 to 5 workers); warm: MinThreadCount = 5\n");
  std::printf("%7s %6s | %9s %9s %5s %9s %5s | %8s %8s %8s\n", "clients", "size", "raw msg/s",
              "engine", "ratio", "warm", "ratio", "raw MB/s", "engine", "warm");
  for (size_t size : {size_t{64}, size_t{65536}}) {
    for (int clients : {1, 10, 100}) {
      LoadResult raw;
      LoadResult engine;
      LoadResult warm;
      {
        // Each server lives in its own block, so it is stopped before the next starts and no two
        // servers compete for the cores.
        RawEchoServer server;
        server.Start(0);
        raw = RunEchoLoad(server.Port(), clients, size, kCaseDuration);
      }
      {
        EngineEchoServer server;
        engine = RunEchoLoad(server.Port(), clients, size, kCaseDuration);
      }
      {
        EngineEchoServer server(true);
        warm = RunEchoLoad(server.Port(), clients, size, kCaseDuration);
      }
      // Divides by the time the load measured, not by the nominal duration: 150000 messages in 1.5
      // s are 100000 per second. The megabytes are decimal and count the echoed direction only.
      auto rate = [](const LoadResult& r) { return r.messages / r.seconds; };
      auto megabytes = [](const LoadResult& r) { return r.bytes / r.seconds / 1e6; };
      std::printf("%7d %6zu | %9.0f %9.0f %5.2f %9.0f %5.2f | %8.1f %8.1f %8.1f\n", clients, size,
                  rate(raw), rate(engine), rate(engine) / rate(raw), rate(warm),
                  rate(warm) / rate(raw), megabytes(raw), megabytes(engine), megabytes(warm));
    }
  }
}

void ConnectTable() {
  constexpr int kMax = 10000;
  double raw;
  double engine;
  {
    RawEchoServer server;
    server.Start(0);
    // The same two limits hold for both servers: 10000 connections or 2 s, whichever comes first.
    raw = RunConnectLoad(server.Port(), kMax, 2s);
  }
  {
    EngineEchoServer server;
    engine = RunConnectLoad(server.Port(), kMax, 2s);
  }
  std::printf("\nConnections/s (connect, 1-byte echo, reset; one client at a time)\n");
  std::printf("  raw %.0f  engine %.0f  ratio %.2f\n", raw, engine, engine / raw);
}

struct LookupCost {
  double active;  // ns per lookup of the same 10 connections, as notifications of busy ones
  double all;     // ns per lookup of every listed connection in turn (cache-cold when many)
};

// Nanoseconds per FindConnectionBySocket, cycling through the first count listed
// connections (all when count is 0).
double LookupNanoseconds(TvqTcpServer& server, int count) {
  // The handles are copied under the lock and looked up after its release, so no client may come
  // or go until the timing ends. A positive count must not exceed the number of listed
  // connections.
  std::vector<TSocket> handles;
  server.LockConnections();
  const int listed = count > 0 ? count : server.ConnectionCount();
  for (int i = 0; i < listed; ++i) {
    handles.push_back(server.Connections(i)->Socket().Handle());
  }
  server.UnlockConnections();
  constexpr int kLookups = 2000000;
  TvqTcpServerThread& listener = *server.ListenerThread();
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  // 7919 is prime and shares no factor with 10 or 10000, so the stride reaches every handle: with
  // 10 of them the indexes run 0, 9, 8, 7. The product is unsigned, so it may wrap past 32 bits,
  // and the remainder still keeps the index in range.
  for (int i = 0; i < kLookups; ++i) {
    // A stride through the handles, so that neighbours in the index are not favoured.
    found += listener.FindConnectionBySocket(handles[(i * 7919u) % handles.size()]) ? 1 : 0;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // A miss means that the list changed during the timing. Using the count also keeps the lookups
  // from being optimised away.
  if (found != kLookups) {
    std::printf("lookup missed %zu\n", kLookups - found);
  }
  return ns / kLookups;
}

LookupCost MeasureLookups(TvqTcpServer& server) {
  return {LookupNanoseconds(server, 10), LookupNanoseconds(server, 0)};
}

// Server must be serving once default-constructed and must offer Port and ClientCount. The case
// measures with 10 idle clients, adds the rest, and measures again on the same server.
template <typename Server>
void IdleCase(const char* name, IdleClients& idle, double& bytesPerConnection, double& rateWithFew,
              double& rateWithMany, LookupCost* lookupFew, LookupCost* lookupMany) {
  Server server;
  // Warm up threads and allocator pools before the baseline.
  RunEchoLoad(server.Port(), 10, 64, 200ms);
  WaitFor([&] { return server.ClientCount() == 0; });
  idle.Connect(server.Port(), 10);
  WaitFor([&] { return server.ClientCount() == 10; });
  // The baseline already includes the first 10 idle clients, so the growth below belongs to the
  // later ones alone.
  const long before = ResidentBytes();
  // The 1.5 is kCaseDuration in seconds, so the two must change together.
  rateWithFew = RunEchoLoad(server.Port(), 1, 64, kCaseDuration).messages / 1.5;
  // The load's own client must have left on the server side too, or it would be listed among the
  // idle ones during the lookups.
  WaitFor([&] { return server.ClientCount() == 10; });
  // The raw server has no Server() member, so this branch must be discarded at compile time. That
  // is also why its caller may pass null for the lookup results.
  if constexpr (std::is_same_v<Server, EngineEchoServer>) {
    *lookupFew = MeasureLookups(server.Server());
  }
  const int more = idle.Connect(server.Port(), kIdleClients - 10);
  // Waits for the number that really connected, which may be below the 9990 asked for.
  WaitFor([&] { return server.ClientCount() == 10 + more; });
  const long after = ResidentBytes();
  // Growth of 19980000 bytes over 9990 added connections gives 2000 bytes each.
  bytesPerConnection = static_cast<double>(after - before) / more;
  rateWithMany = RunEchoLoad(server.Port(), 1, 64, kCaseDuration).messages / 1.5;
  WaitFor([&] { return server.ClientCount() == 10 + more; });
  if constexpr (std::is_same_v<Server, EngineEchoServer>) {
    *lookupMany = MeasureLookups(server.Server());
  }
  std::printf(
      "  %-6s %d idle: RSS growth %.0f bytes per connection; 1 active client %.0f msg/s "
      "with 10 idle, %.0f msg/s with %d idle\n",
      name, 10 + more, bytesPerConnection, rateWithFew, rateWithMany, 10 + more);
  // Empties the child while the server still runs, so that the next case starts from no idle
  // clients.
  idle.CloseAll();
  WaitFor([&] { return server.ClientCount() == 0; });
}

// Starts on construction, as EngineEchoServer does, which lets IdleCase treat both alike.
class RawIdleServer : public RawEchoServer {
 public:
  RawIdleServer() { Start(0); }
};

void IdleTable(IdleClients& idle) {
  std::printf("\nIdle connections (%d, held by a child process)\n", kIdleClients);
  double rawBytes, rawFew, rawMany, engineBytes, engineFew, engineMany;
  LookupCost lookupFew{};
  LookupCost lookupMany{};
  IdleCase<RawIdleServer>("raw", idle, rawBytes, rawFew, rawMany, nullptr, nullptr);
  IdleCase<EngineEchoServer>("engine", idle, engineBytes, engineFew, engineMany, &lookupFew,
                             &lookupMany);
  std::printf("  engine/raw bytes per idle connection: %.2f\n", engineBytes / rawBytes);
  std::printf(
      "  engine lookup of a notification's connection, 10 busy ones: %.1f ns with 10 "
      "listed, %.1f ns with %d (ratio %.2f)\n",
      lookupFew.active, lookupMany.active, kIdleClients, lookupMany.active / lookupFew.active);
  std::printf(
      "  engine lookup of every listed connection in turn: %.1f ns with 10, %.1f ns with"
      " %d (ratio %.2f, cache misses)\n",
      lookupFew.all, lookupMany.all, kIdleClients, lookupMany.all / lookupFew.all);
  std::printf("  1-client rate with %d idle vs 10 idle: raw %.2f, engine %.2f\n", kIdleClients,
              rawMany / rawFew, engineMany / engineFew);
}

}  // namespace

int main() {
  // Comes before the fork because a child inherits the limits of its parent, and the child needs
  // as many descriptors as the server.
  RaiseFileLimit();
  // Before any thread exists, so that the child starts from a plain single-threaded copy.
  IdleClients idle = IdleClients::Fork();
  std::printf("cores: %u\n\n", std::thread::hardware_concurrency());
  EchoTable();
  ConnectTable();
  IdleTable(idle);
  return 0;
}
