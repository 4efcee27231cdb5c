#include "pop3/vqPop3Server.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pop3/vqPop3TestClient.h"
#include "server/vqServerGuard.h"

// The POP3 server's logins with a guard attached and the close after refused logins in a row.
namespace {

using vqtest::Pop3Client;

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
    };
  }
  ~Pop3ServerGuardTest() override { server_.Stop(); }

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

  TvqServerGuard guard_{nullptr};
  TvqPop3Server server_{nullptr};
  std::mutex mutex_;
  std::vector<std::string> refusals_;
};

}  // namespace

TEST_F(Pop3ServerGuardTest, TheGuardHasTheLastWordOnEveryLogin) {
  guard_.SetLockedUsers(TvqStringList{"ALICE"});
  server_.SetGuard(&guard_);
  auto client = Connect();
  // A locked user is refused with the right password, on a connection that goes on.
  EXPECT_EQ(Login(*client, "alice", "secret"), kRefused);
  EXPECT_EQ(Login(*client, "bob", "x"), kRefused);
  EXPECT_EQ(Login(*client, "bob", "x"), kRefused);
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
