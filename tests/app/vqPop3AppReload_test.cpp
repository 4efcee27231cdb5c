/*
 * Compares two sets of parsed settings key by key, and reloads a prepared server from files
 * rewritten beneath it. The fixture sets up server, guard and handler from a configuration file
 * and an accounts file. The tests then rewrite those files, call Reload and look at the server and
 * guard directly. Accounts and guard settings take effect at once, a changed port or TLS mode is
 * only reported, and input that fails leaves logins and locks as they were.
 */
#include "app/vqPop3AppReload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/vqPop3AppGuard.h"
#include "app/vqPop3AppServer.h"
#include "app/vqPop3AppTls.h"
#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"
#include "support/vqTestSupport.h"

namespace {

// Treats every name but HOME as unset, so the demo password and the default root do not vary with
// the machine.
std::optional<std::string> TestEnv(const std::string& name) {
  return name == "HOME" ? std::optional<std::string>("/home/op") : std::nullopt;
}

}  // namespace

TEST(ChangedPop3AppKeys, ComparesEachKeysValuesInOrder) {
  // The order of different options does not count, as the first case shows, but the order within a
  // repeated one does: swapping two --deny values reports deny. A negative switch is reported
  // under its plain key, so --no-guard gives guard.
  const struct {
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::vector<std::string> changed;
  } cases[] = {
      {{"--port", "2110", "--allow", "10.0.0.1"}, {"--allow=10.0.0.1", "--port=2110"}, {}},
      {{"--port", "2110"}, {"--port", "2111"}, {"port"}},
      {{}, {"--ipv6", "--no-guard"}, {"ipv6", "guard"}},
      {{"--no-demo-account", "--threads", "4"}, {}, {"demo-account", "threads"}},
      {{"--deny", "10.0.0.1", "--deny", "10.0.0.2"},
       {"--deny", "10.0.0.2", "--deny", "10.0.0.1"},
       {"deny"}},
      {{"--listen", "995:implicit"},
       {"--listen", "995:implicit", "--listen", "2111:none"},
       {"listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.after));
    EXPECT_EQ(
        ChangedPop3AppKeys(ParsePop3AppArgs(c.before, TestEnv), ParsePop3AppArgs(c.after, TestEnv)),
        c.changed);
  }
  for (const char* key :
       {"accounts", "demo-account", "allow", "deny", "allow-only", "lock-user",
        "max-connections-per-address", "connection-period", "max-failed-logins"}) {
    EXPECT_TRUE(IsReloadablePop3AppKey(key)) << key;
  }
  for (const char* key : {"port", "listen", "tls", "root", "cert", "guard", "threads", "sasl"}) {
    EXPECT_FALSE(IsReloadablePop3AppKey(key)) << key;
  }
}

class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() {
    handler_.SetServer(&server_);
    WriteFileBytes(config_, "root = " + dir_.Path() + "mail\naccounts = " + accounts_ +
                                "\ndemo-account = no\nport = 2110\n");
    WriteAccounts("alice:one\n");
    started_ = ParsePop3AppArgs(args_, TestEnv);
    PreparePop3Server(server_, handler_, started_, LoadAccountsFile(accounts_));
    PreparePop3Guard(server_, guard_, started_);
  }
  // Narrows the mode after writing, because LoadAccountsFile refuses a file that others may read
  // or write.
  void WriteAccounts(const std::string& contents) {
    WriteFileBytes(accounts_, contents);
    ::chmod(accounts_.c_str(), 0600);
  }
  // An unknown user has a null Account() and counts as a failed login. The result stays in held
  // while the account is used.
  bool LogsIn(const std::string& user, const std::string& password) {
    const auto held = server_.FindUserAccount(user);
    return held->Account() != nullptr && held->Account()->CheckPassword(password);
  }
  // Passes the same command line as the start, so a difference can come only from the files.
  std::vector<std::string> Reload() { return ReloadPop3App(args_, TestEnv, started_, running_); }

  // Stays the first member: the paths below are built from it in declaration order, and it is
  // destroyed after everything that uses it.
  TvqTempDir dir_;
  const std::string config_ = dir_.Path() + "pop3d.conf";
  const std::string accounts_ = dir_.Path() + "accounts";
  const std::vector<std::string> args_ = {"--config", config_};
  TvqPop3AppSettings started_;
  TvqServerGuard guard_{nullptr};
  TvqPop3Server server_{nullptr};
  TvqPop3FileHandler handler_{nullptr};
  TvqPop3AppCertificate certificate_{TvqPop3AppSettings(), dir_.Path() + "state"};
  TvqPop3AppRunning running_{{&server_}, &guard_, &certificate_};
};

TEST_F(ReloadTest, AppliesAccountsAndGuardAndNamesWhatNeedsARestart) {
  ASSERT_TRUE(LogsIn("alice", "one"));
  WriteAccounts("alice:two\nbob:three\n");
  // The line demo-account = no is left out this time, so the demo account comes back: alice, bob
  // and QuorelTester make the 3 in the message.
  WriteFileBytes(config_, "root = " + dir_.Path() + "mail\naccounts = " + accounts_ +
                              "\nport = 2111\ntls = explicit\nlock-user = mallory\n"
                              "max-failed-logins = 5\n");
  EXPECT_EQ(Reload(), (std::vector<std::string>{
                          "Reload: applied accounts (3), guard settings",
                          "Reload: port changed; the value in use is kept until a restart",
                          "Reload: tls changed; the value in use is kept until a restart"}));
  EXPECT_FALSE(LogsIn("alice", "one"));
  // Both name and password match without regard to case.
  EXPECT_TRUE(LogsIn("ALICE", "TWO"));
  EXPECT_TRUE(LogsIn("bob", "three"));
  EXPECT_TRUE(LogsIn("QuorelTester", "mossbankhill"));
  EXPECT_EQ(guard_.LockedUsers().Lines(), std::vector<std::string>{"mallory"});
  EXPECT_EQ(server_.MaxFailedLogins(), 5);
  EXPECT_EQ(server_.Port(), 2110);
}

TEST_F(ReloadTest, ABadFileChangesNothing) {
  // Each case spoils one thing: an unknown key, a mode of 0644, a line without a password, an
  // empty file. The lock-user line is valid in all of them, so an empty lock list shows that
  // nothing is applied before the whole input is accepted.
  const struct {
    std::string config;
    std::string accounts;
    mode_t mode;
  } cases[] = {
      {"lock-user = mallory\nbogus = 1\n", "alice:two\n", 0600},
      {"lock-user = mallory\naccounts = " + dir_.Path() + "accounts", "alice:two\n", 0644},
      {"lock-user = mallory\naccounts = " + dir_.Path() + "accounts", "alice\n", 0600},
      // Cut to nothing for a moment by a rewrite in place.
      {"lock-user = mallory\naccounts = " + dir_.Path() + "accounts", "", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFileBytes(config_, c.config);
    WriteFileBytes(accounts_, c.accounts);
    ::chmod(accounts_.c_str(), c.mode);
    EXPECT_THROW(Reload(), EvqAppSettingsError);
    EXPECT_TRUE(LogsIn("alice", "one"));
    EXPECT_FALSE(LogsIn("alice", "two"));
    EXPECT_TRUE(guard_.LockedUsers().Lines().empty());
  }
}

TEST_F(ReloadTest, AFileOfOnlyCommentsTakesEveryAccountAway) {
  // A comment is enough to tell this file from an empty one, which is refused. The configuration
  // still has demo-account = no, so the count is 0 and not 1.
  WriteAccounts("# nobody for now\n");
  EXPECT_EQ(Reload()[0], "Reload: applied accounts (0), guard settings");
  EXPECT_FALSE(LogsIn("alice", "one"));
}
