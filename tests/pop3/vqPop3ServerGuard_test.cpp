#include "pop3/vqPop3Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pop3/vqPop3TestClient.h"
#include "server/vqServerGuard.h"
#include "server/vqTcpServerThread.h"
#include "util/vqEncoder.h"

// The POP3 server's logins with a guard attached, the refusals held back by the guard's
// delays, and the close after refused logins in a row. Time is a fake clock: a delay passes
// when a test moves it on, never by waiting.
namespace {

using vqtest::Pop3Client;
using vqtest::WaitUntil;

const std::string kRefused = "-ERR incorrect password or account name";

class Pop3ServerGuardTest : public ::testing::Test {
 protected:
  Pop3ServerGuardTest() {
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    TvqMailUserAccountItem* alice = server_.UserAccounts().Add();
    alice->SetUserName("alice");
    alice->SetPassword("secret");
    guard_.LoginDelay().SetIsRandom(false);
    guard_.OnLoginRefused = [this](TvqObject*, const std::string& user, const std::string& ip,
                                   int32_t port, TvqGuardRefusal reason, int32_t delay) {
      std::lock_guard<std::mutex> lock(mutex_);
      refusals_.push_back(user + "@" + ip + ":" + std::to_string(port == server_.Port()) + " " +
                          GuardRefusalText(reason) + " " + std::to_string(delay));
      lastDelay_ = delay;
    };
  }
  ~Pop3ServerGuardTest() override { server_.Stop(); }

  TvqTcpServerThread& Listener() { return *server_.ListenerThread(); }
  // Moves the clock on and lets the listener check its timers, as its timer would.
  void PassTime(uint32_t ms) {
    clock_.Advance(ms);
    const uint64_t before = Listener().TimerCheckCount();
    Listener().FireTimers();
    ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCheckCount() > before; }));
  }
  // The reply of a refused attempt just sent: held back until the last refusal's delay has
  // passed, not a millisecond less.
  std::string DelayedReply(Pop3Client& client) {
    EXPECT_TRUE(WaitUntil([&] { return Listener().TimerCount() == 1; }));
    const int32_t delay = lastDelay_.load();
    EXPECT_GT(delay, 0);
    PassTime(static_cast<uint32_t>(delay) - 1);
    EXPECT_EQ(Listener().TimerCount(), 1u);
    PassTime(1);
    return client.ReadLine();
  }

  std::unique_ptr<Pop3Client> Connect() {
    if (!server_.Active()) {
      EXPECT_NE(vqtest::StartOnFreePort(server_), 0);
    }
    auto client = std::make_unique<Pop3Client>();
    EXPECT_TRUE(client->Connect(server_.Port()));
    EXPECT_EQ(client->ReadLine().substr(0, 3), "+OK");
    return client;
  }
  std::string Login(Pop3Client& client, const std::string& user, const std::string& password) {
    EXPECT_EQ(client.Command("USER " + user), "+OK please send the PASS");
    return client.Command("PASS " + password);
  }
  std::vector<std::string> Refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }

  vqtest::FakeTickClock clock_{1000};
  TvqServerGuard guard_{nullptr};
  TvqPop3Server server_{nullptr};
  std::mutex mutex_;
  std::vector<std::string> refusals_;
  std::atomic<int32_t> lastDelay_{0};
};

}  // namespace

TEST_F(Pop3ServerGuardTest, TheGuardHasTheLastWordOnEveryLogin) {
  guard_.SetLockedUsers(TvqStringList{"ALICE"});
  server_.SetGuard(&guard_);
  auto client = Connect();
  // A locked user is refused with the right password, on a connection that goes on.
  EXPECT_EQ(Login(*client, "alice", "secret"), kRefused);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client->Command("USER bob"), "+OK please send the PASS");
    client->Send("PASS x\r\n");
    EXPECT_EQ(DelayedReply(*client), kRefused);
  }
  guard_.SetLockedUsers({});
  EXPECT_EQ(Login(*client, "alice", "secret").substr(0, 3), "+OK");
  EXPECT_EQ(Refusals(),
            (std::vector<std::string>{"alice@127.0.0.1:1 locked user 0",
                                      "bob@127.0.0.1:1 wrong user name or password 1000",
                                      "bob@127.0.0.1:1 wrong user name or password 2000"}));
  EXPECT_EQ(client->Command("QUIT").substr(0, 3), "+OK");

  // Without the guard the credentials alone decide.
  server_.SetGuard(nullptr);
  guard_.SetLockedUsers(TvqStringList{"alice"});
  auto second = Connect();
  EXPECT_EQ(Login(*second, "alice", "secret").substr(0, 3), "+OK");
}

TEST_F(Pop3ServerGuardTest, RefusedLoginsInARowCloseTheConnectionWhenAsked) {
  // The components' default keeps every connection open.
  EXPECT_EQ(server_.MaxFailedLogins(), 0);
  {
    auto client = Connect();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Login(*client, "alice", "wrong"), kRefused) << i;
    }
    EXPECT_EQ(client->Command("NOOP").substr(0, 4), "-ERR");
  }
  server_.SetMaxFailedLogins(3);
  auto client = Connect();
  EXPECT_EQ(Login(*client, "alice", "wrong"), kRefused);
  EXPECT_EQ(Login(*client, "alice", "wrong"), kRefused);
  EXPECT_EQ(Login(*client, "alice", "wrong"), kRefused);
  EXPECT_TRUE(client->WaitClosed());

  // APOP refusals count as well; fewer refusals than the limit leave the session usable.
  auto apop = Connect();
  EXPECT_EQ(Login(*apop, "alice", "wrong"), kRefused);
  EXPECT_EQ(apop->Command("APOP alice 00000000000000000000000000000000"), kRefused);
  EXPECT_EQ(Login(*apop, "alice", "wrong"), kRefused);
  EXPECT_TRUE(apop->WaitClosed());
  auto other = Connect();
  EXPECT_EQ(Login(*other, "alice", "wrong"), kRefused);
  EXPECT_EQ(Login(*other, "alice", "wrong"), kRefused);
  EXPECT_EQ(Login(*other, "alice", "secret").substr(0, 3), "+OK");
  EXPECT_EQ(other->Command("QUIT").substr(0, 3), "+OK");
}

TEST_F(Pop3ServerGuardTest, ARefusalWaitsForItsDelayAndTheCommandsAfterItWaitInOrder) {
  server_.SetGuard(&guard_);
  auto client = Connect();
  client->Send("USER alice\r\nPASS wrong\r\nUSER alice\r\nPASS secret\r\nNOOP\r\n");
  EXPECT_EQ(client->ReadLine(), "+OK please send the PASS");
  EXPECT_EQ(DelayedReply(*client), kRefused);
  EXPECT_EQ(client->ReadLine(), "+OK please send the PASS");
  EXPECT_EQ(client->ReadLine().substr(0, 3), "+OK");
  EXPECT_EQ(client->ReadLine(), "+OK");
  EXPECT_EQ(client->Command("QUIT").substr(0, 3), "+OK");

  // APOP and AUTH refusals wait the same way; the session goes on after them.
  auto other = Connect();
  other->Send("APOP alice 00000000000000000000000000000000\r\n");
  EXPECT_EQ(DelayedReply(*other), kRefused);
  EXPECT_EQ(other->Command("AUTH CRAM-MD5").substr(0, 2), "+ ");
  other->Send(TvqEncoder::EncodeString("alice " + std::string(32, '0'), cmBase64) + "\r\n");
  EXPECT_EQ(DelayedReply(*other), kRefused);
  EXPECT_EQ(other->Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
  EXPECT_EQ(Login(*other, "alice", "secret").substr(0, 3), "+OK");
}

TEST_F(Pop3ServerGuardTest,
       AClientGoneDuringItsDelayIsClosedAndOneThatEndedItsInputIsAnsweredAtOnce) {
  server_.SetGuard(&guard_);
  auto reset = Connect();
  reset->Send("USER alice\r\nPASS wrong\r\nNOOP\r\n");
  EXPECT_EQ(reset->ReadLine(), "+OK please send the PASS");
  ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCount() == 1; }));
  reset->Socket().Reset();
  // Closed at once, its held reply and timer dropped.
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
  // The listener drops the timer once it learns of the close.
  EXPECT_TRUE(WaitUntil([&] { return Listener().TimerCount() == 0; }));

  // A client that ends its input is still owed the refusal, but no more tries can come
  // from it for the delay to slow: it is answered at once, with the clock standing still,
  // and the connection closes, holding no descriptor for the delay.
  auto ended = Connect();
  ended->Send("USER alice\r\nPASS wrong\r\n");
  EXPECT_EQ(ended->ReadLine(), "+OK please send the PASS");
  ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCount() == 1; }));
  ended->Socket().ShutdownSend();
  EXPECT_EQ(ended->ReadLine(), kRefused);
  EXPECT_TRUE(ended->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
}

// The right password on another connection while a failure's delay runs is refused as a
// wrong one, when that delay ends: guessing on many connections at once gains nothing.
TEST_F(Pop3ServerGuardTest, TheRightPasswordWhileAFailuresDelayRunsIsRefusedUntilItEnds) {
  server_.SetGuard(&guard_);
  auto guessing = Connect();
  guessing->Send("USER alice\r\nPASS wrong\r\n");
  EXPECT_EQ(guessing->ReadLine(), "+OK please send the PASS");
  ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCount() == 1; }));
  const int32_t delay = lastDelay_.load();
  auto right = Connect();
  right->Send("USER alice\r\nPASS secret\r\n");
  EXPECT_EQ(right->ReadLine(), "+OK please send the PASS");
  ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCount() == 2; }));
  PassTime(static_cast<uint32_t>(delay));
  EXPECT_EQ(guessing->ReadLine(), kRefused);
  EXPECT_EQ(right->ReadLine(), kRefused);
  // Once it has passed, the right password logs in.
  EXPECT_EQ(Login(*right, "alice", "secret").substr(0, 3), "+OK");
  EXPECT_EQ(Refusals().at(1), "alice@127.0.0.1:1 tried again while the last failure's delay runs " +
                                  std::to_string(delay));
}

TEST_F(Pop3ServerGuardTest, TheRefusalThatReachesTheLimitClosesAfterItsDelay) {
  server_.SetGuard(&guard_);
  server_.SetMaxFailedLogins(2);
  auto client = Connect();
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  client->Send("PASS wrong\r\n");
  EXPECT_EQ(DelayedReply(*client), kRefused);
  client->Send("USER alice\r\nPASS wrong\r\nNOOP\r\n");
  EXPECT_EQ(client->ReadLine(), "+OK please send the PASS");
  EXPECT_EQ(DelayedReply(*client), kRefused);
  // What the client sent after it is not run.
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(Pop3ServerGuardTest, TwoHundredClientsFailingLoginsHoldNoWorkerFromTheOthers) {
  // As quorel-pop3d attaches it: the login check alone, with random delays.
  guard_.SetEnableConnectCheck(false);
  guard_.LoginDelay().SetIsRandom(true);
  server_.SetGuard(&guard_);
  server_.SetMaxThreadCount(4);
  server_.OnMailBoxInfo = [](TvqObject*, TvqPop3CommandConnection*, TvqPop3MessageList* box) {
    box->Add(std::make_unique<TvqPop3MessageItem>("UID1", 22));
  };
  server_.OnRetrieve = [](TvqObject*, TvqPop3CommandConnection*, int32_t, TvqStringList* lines,
                          bool&) {
    lines->Assign(TvqStringList{"Subject: one", "", "Hello"});
  };
  constexpr int kAttackers = 200;
  std::vector<std::unique_ptr<Pop3Client>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(Connect());
    attackers.back()->Send("USER mallory\r\nPASS wrong\r\n");
  }
  // Every refusal waits at once, on four workers: none of them holds one.
  ASSERT_TRUE(WaitUntil([&] { return Listener().TimerCount() == kAttackers; }));

  for (int i = 0; i < 20; ++i) {
    auto client = Connect();
    EXPECT_EQ(Login(*client, "alice", "secret"), "+OK 1 messages (22 octets)") << i;
    std::string first;
    EXPECT_EQ(client->MultiLine("RETR 1", &first),
              (std::vector<std::string>{"Subject: one", "", "Hello"}));
    EXPECT_EQ(client->Command("QUIT").substr(0, 3), "+OK");
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_EQ(Listener().TimerCount(), static_cast<size_t>(kAttackers));

  // Each failure of mallory waited longer than the one before; all have passed by now.
  PassTime(0x40000000u);
  for (auto& attacker : attackers) {
    EXPECT_EQ(attacker->ReadLine(), "+OK please send the PASS");
    EXPECT_EQ(attacker->ReadLine(), kRefused);
  }
  EXPECT_EQ(Listener().TimerCount(), 0u);
}
