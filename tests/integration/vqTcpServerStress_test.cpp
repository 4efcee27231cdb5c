#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/vqTcpServer.h"
#include "server/vqTcpServerTestSupport.h"

using vqtest::TestClient;

namespace {

constexpr int kClientThreads = 8;
constexpr int kClientsPerThread = 40;
// Every client thread gives up at this point, whatever is left.
constexpr auto kTimeLimit = std::chrono::seconds(20);

// Counts what happens to every connection object the server makes.
struct Census {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> closes{0};
  std::atomic<int> doubleCloses{0};
  std::mutex mutex;
  std::set<int> accepted;
  std::set<int> closed;
};

class TrackedConnection : public TvqUserConnection {
 public:
  explicit TrackedConnection(Census& census) : census_(census), id_(++census.created) {}
  ~TrackedConnection() override { ++census_.destroyed; }
  int Id() const { return id_; }
  std::atomic<int> closeCount{0};

 private:
  Census& census_;
  int id_;
};

enum class Ending { kClose, kReset, kHalfClose, kKeepOpen };

// One client's life: a few random messages, each echo read back or not, then a random end.
// Returns false only when an echo came back wrong (a cut-short echo after the server's stop
// is not wrong).
bool RunClient(int32_t port, std::mt19937& random, std::vector<std::unique_ptr<TestClient>>& kept) {
  auto client = std::make_unique<TestClient>();
  if (!client->Connect(port)) {
    return true;  // the server has stopped
  }
  const int rounds = std::uniform_int_distribution<int>(0, 5)(random);
  // Sent and not yet read back: an echo left unread comes before the next one.
  std::string unread;
  for (int round = 0; round < rounds; ++round) {
    std::string message(std::uniform_int_distribution<size_t>(1, 32 * 1024)(random), '\0');
    for (char& byte : message) {
      byte = static_cast<char>(random());
    }
    if (!client->Send(message)) {
      return true;
    }
    unread += message;
    if (random() % 3 != 0) {
      const std::string echo = client->Receive(unread.size(), 5000);
      if (echo != unread.substr(0, echo.size())) {
        return false;
      }
      if (echo.size() < unread.size()) {
        return true;
      }
      unread.clear();
    }
  }
  switch (static_cast<Ending>(random() % 4)) {
    case Ending::kClose:
      client->Close();
      break;
    case Ending::kReset:
      client->Reset();
      break;
    case Ending::kHalfClose:
      client->ShutdownSend();
      client->ReceiveUntilClosed(5000);
      break;
    case Ending::kKeepOpen:
      kept.push_back(std::move(client));  // still connected when the server stops
      break;
  }
  return true;
}

}  // namespace

TEST(TvqTcpServerStress, ClientsComeAndGoAtRandomWhileTheServerRunsAndStops) {
  Census census;
  std::atomic<int> finishedClients{0};
  std::atomic<int> wrongEchoes{0};
  {
    TvqTcpServer server(nullptr);
    server.SetPort(vqtest::FreePort());
    server.SetMaxThreadCount(8);
    server.OnCreateConnection = [&](TvqObject*, TvqUserConnection*& connection) {
      connection = new TrackedConnection(census);
    };
    server.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* connection, bool&) {
      std::lock_guard<std::mutex> lock(census.mutex);
      census.accepted.insert(static_cast<TrackedConnection*>(connection)->Id());
    };
    server.OnCloseConnection = [&](TvqObject*, TvqUserConnection* connection) {
      auto* tracked = static_cast<TrackedConnection*>(connection);
      if (++tracked->closeCount > 1) {
        ++census.doubleCloses;
      }
      ++census.closes;
      std::lock_guard<std::mutex> lock(census.mutex);
      census.closed.insert(tracked->Id());
    };
    server.OnReadConnection = [](TvqObject*, TvqUserConnection* connection, TvqStream* data) {
      connection->WriteData(data);
    };
    server.Start();

    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<uint32_t>(1000 + t));
        std::vector<std::unique_ptr<TestClient>> kept;
        for (int i = 0; i < kClientsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
          if (!RunClient(server.Port(), random, kept)) {
            ++wrongEchoes;
          }
          ++finishedClients;
        }
      });
    }
    // Stop while about a third of the clients are still to come or under way.
    constexpr int kTotal = kClientThreads * kClientsPerThread;
    vqtest::WaitUntil([&] { return finishedClients.load() >= kTotal * 2 / 3; },
                      static_cast<int>(std::chrono::milliseconds(kTimeLimit).count()));
    server.Stop();
    for (std::thread& thread : threads) {
      thread.join();
    }

    EXPECT_EQ(wrongEchoes.load(), 0);
    EXPECT_GT(census.accepted.size(), static_cast<size_t>(kTotal / 2));
    EXPECT_EQ(census.doubleCloses.load(), 0);
    // Every connection the server made was closed once, the accepted ones among them.
    EXPECT_EQ(census.closes.load(), census.created.load());
    for (int id : census.accepted) {
      EXPECT_EQ(census.closed.count(id), 1u) << "connection " << id;
    }
  }
  // With the server gone, no reference is left anywhere.
  EXPECT_EQ(census.destroyed.load(), census.created.load());
}
