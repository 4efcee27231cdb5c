/*
 * Checks that the POP3 server, its guard and its log work together when connections or logins are
 * refused. The first tests need no network: they compare refusal texts, and read the state that
 * PreparePop3Guard leaves in a server and a guard. The fixture runs a real server on loopback with
 * a log whose sink stores lines under a mutex. A test there fills in settings, calls Start, talks
 * through a client and counts the stored lines by prefix.
 */
#include "app/vqPop3AppGuard.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "app/vqPop3AppLog.h"
#include "pop3/vqPop3Server.h"
#include "pop3/vqPop3TestClient.h"

using vqtest::Pop3Client;
using vqtest::WaitUntil;

TEST(LogGuardTexts, PutThePeersUserNameLast) {
  EXPECT_EQ(LogRefuseConnectionText("10.0.0.1", grBlackListed),
            "Refuse Connection. Host: 10.0.0.1 Reason: black-listed address");
  EXPECT_EQ(LogRefuseLoginText("bob Host: 10.9.9.9", "::1", grFailedLogin),
            "Refuse Login. Host: ::1 Reason: wrong user name or password User: bob Host: 10.9.9.9");
  // The mapped address is shown as IPv4: A00 is 0x0A00, so 10 and 0, and 1 is 0x0001, so 0 and 1,
  // which gives 10.0.0.1.
  EXPECT_EQ(LogRefuseConnectionText("::FFFF:A00:1", grTooManyConnections),
            "Refuse Connection. Host: 10.0.0.1 Reason: too many connections from the address");
  EXPECT_EQ(LogRefuseLoginText("bob", "::FFFF:A00:1", grLockedUser),
            "Refuse Login. Host: 10.0.0.1 Reason: locked user User: bob");
}

// One server and guard are prepared four times, so each call must also replace what an earlier one
// set: the limit goes from the int32 maximum to 2, and the server's guard from set to null.
TEST(PreparePop3Guard, ChecksLoginsAlwaysAndConnectionsOnlyWhenAsked) {
  TvqPop3Server server(nullptr);
  TvqServerGuard guard(nullptr);
  TvqPop3AppSettings settings;
  PreparePop3Guard(server, guard, settings);
  EXPECT_EQ(server.Guard(), &guard);
  EXPECT_EQ(server.MaxFailedLogins(), 3);
  EXPECT_TRUE(guard.EnableLoginCheck());
  EXPECT_FALSE(guard.EnableConnectCheck());
  EXPECT_TRUE(guard.LoginDelay().IsIncremental());

  // A deny list alone refuses its addresses and no others, however many connect.
  settings.DenyList = {"10.0.0.*"};
  PreparePop3Guard(server, guard, settings);
  EXPECT_TRUE(guard.EnableConnectCheck());
  // The list needs the connection check, which also applies the limit per address, so a limit
  // nobody asked for must be out of reach.
  EXPECT_EQ(guard.ConnectionLimit().Max(), std::numeric_limits<int32_t>::max());
  EXPECT_FALSE(guard.CheckConnection("10.0.0.9", 110));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(guard.CheckConnection("10.0.1.9", 110));
  }

  settings.DenyList.clear();
  settings.MaxConnectionsPerAddress = 2;
  settings.ConnectionPeriod = 5;
  settings.AllowList = {"10.0.0.5"};
  settings.AllowListOnly = true;
  settings.LockedUsers = {"root"};
  PreparePop3Guard(server, guard, settings);
  EXPECT_EQ(guard.ConnectionLimit().Max(), 2);
  // The period is multiplied by 1000 on its way into the guard: 5 becomes 5000.
  EXPECT_EQ(guard.ConnectionLimit().Period(), 5000);
  EXPECT_TRUE(guard.AllowWhiteListOnly());
  EXPECT_EQ(guard.WhiteIPList().Lines(), settings.AllowList);
  EXPECT_EQ(guard.LockedUsers().Lines(), settings.LockedUsers);

  settings.Guard = false;
  PreparePop3Guard(server, guard, settings);
  // Switching the guard off detaches it from the server, rather than leaving it attached with its
  // checks disabled.
  EXPECT_EQ(server.Guard(), nullptr);
}

namespace {

// The console program's server, guard and log on loopback, the log lines collected.
class GuardLogTest : public ::testing::Test {
 protected:
  GuardLogTest() {
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    TvqMailUserAccountItem* alice = server_.UserAccounts().Add();
    alice->SetUserName("alice");
    alice->SetPassword("secret");
    LogGuardRefusals(guard_, log_);
  }
  // Stops the server while all members are alive; after this body log_ goes first, then the lines
  // and the mutex its sink uses.
  ~GuardLogTest() override { server_.Stop(); }

  void Start(const TvqPop3AppSettings& settings) {
    // The guard is in place before the server listens, so even the first connection meets it.
    PreparePop3Guard(server_, guard_, settings);
    ASSERT_NE(vqtest::StartOnFreePort(server_), 0);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t CountOf(const std::string& prefix) {
    size_t count = 0;
    for (const std::string& line : Lines()) {
      count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  }

  // Declared before the server, which keeps a pointer to it, and so destroyed after it.
  TvqServerGuard guard_{nullptr};
  TvqPop3Server server_{nullptr};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  TvqPop3ServerLog log_{server_, [this](const std::string& line, TvqLogPriority) {
                          std::lock_guard<std::mutex> lock(mutex_);
                          lines_.push_back(line);
                        }};
};

}  // namespace

TEST_F(GuardLogTest, ADeniedClientGetsNoSessionAndOneRefusalLine) {
  TvqPop3AppSettings settings;
  settings.DenyList = {"127.0.0.*"};
  Start(settings);
  Pop3Client client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  EXPECT_EQ(client.ReadLine(), "");
  EXPECT_TRUE(client.WaitClosed());
  // The close line is waited for first, as a count of no accept lines would prove nothing while
  // the session is still being logged.
  ASSERT_TRUE(WaitUntil([&] { return CountOf("Close Connection.") == 1; }));
  EXPECT_EQ(CountOf("Refuse Connection. Host: 127.0.0.1 Reason: black-listed address"), 1u);
  EXPECT_EQ(CountOf("Refuse"), 1u);
  EXPECT_EQ(CountOf("Accept Connection."), 0u);
}

TEST_F(GuardLogTest, EachRefusedLoginIsOneLineAndTheThirdClosesTheConnection) {
  TvqPop3AppSettings settings;
  settings.LockedUsers = {"alice"};
  Start(settings);
  Pop3Client client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  EXPECT_EQ(client.ReadLine().substr(0, 3), "+OK");
  // Three failures reach the default limit. Alice's password is right but she is locked, the other
  // two have no account, and all get the same reply, so a client cannot tell the cases apart.
  for (const char* user : {"alice", "bob", "carol"}) {
    client.Command(std::string("USER ") + user);
    EXPECT_EQ(client.Command("PASS secret"), "-ERR incorrect password or account name");
  }
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(CountOf("Refuse Login. Host: 127.0.0.1 Reason: locked user User: alice"), 1u);
  EXPECT_EQ(CountOf("Refuse Login. Host: 127.0.0.1 Reason: wrong user name or password User: "),
            2u);
}
