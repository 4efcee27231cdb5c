/*
 * Sets up a server and its file handler from settings, then swaps the account list while other
 * threads use it. The first test prepares the same objects twice, so the second call also has to
 * take away what the first one added. The second test runs lookups against repeated
 * SetPop3Accounts calls and checks which list is left at the end.
 */
#include "app/vqPop3AppServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pop3/vqMailUtils.h"
#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"
#include "support/vqTestSupport.h"

TEST(PreparePop3Server, AppliesTheSettingsAndPutsTheFileAccountsFirst) {
  TvqTempDir dir;
  TvqPop3Server server(nullptr);
  TvqPop3FileHandler handler(nullptr);
  handler.SetServer(&server);
  TvqPop3AppSettings settings;
  settings.Port = 2110;
  settings.RootDir = dir.Path() + "mail/";
  settings.Bind = "::1";
  settings.UseIpV6 = true;
  settings.DemoPassword = "pw";
  settings.DemoMessages = true;
  settings.Backlog = 4096;
  // The file also has a QuorelTester, so that name occurs twice among the three accounts. The
  // file's entry comes first and wins the lookup with password own; the demo entry follows at
  // index 2 with pw.
  PreparePop3Server(server, handler, settings,
                    {{"QuorelTester", "own", "Own", "own@example.org"}, {"bob", "b", "", ""}});
  EXPECT_EQ(server.Port(), 2110);
  EXPECT_EQ(server.UseTLS(), stNone);
  EXPECT_EQ(server.LocalBinding(), "::1");
  EXPECT_TRUE(server.UseIpV6());
  EXPECT_EQ(server.MaxConnectionQueue(), 4096);
  EXPECT_EQ(handler.MailBoxDir(), settings.RootDir);
  ASSERT_EQ(server.UserAccounts().Count(), 3);
  EXPECT_EQ(server.UserAccounts().FindAccount("quoreltester")->Password(), "own");
  EXPECT_EQ(server.UserAccounts().Items(2)->Password(), "pw");
  EXPECT_EQ(server.UserAccounts().Items(2)->DisplayName(), "QuorelTester");
  EXPECT_EQ(ListMessageFiles(settings.RootDir + "QuorelTester/").size(), 3u);
  EXPECT_EQ(server.SaslFlags(),
            (TvqServerSaslFlags{ssUseNTLM, ssUseCramMD5, ssUsePlain, ssUseScramSha256}));
  EXPECT_FALSE(server.PlainWithoutTls());

  settings.DemoAccount = false;
  settings.SaslMechanisms = {"SCRAM-SHA-256"};
  settings.PlainWithoutTls = true;
  // No file accounts and no demo account: the list must go from 3 to 0, since preparing replaces
  // accounts and does not append.
  PreparePop3Server(server, handler, settings, {});
  EXPECT_EQ(server.UserAccounts().Count(), 0);
  EXPECT_EQ(server.SaslFlags(), TvqServerSaslFlags{ssUseScramSha256});
  EXPECT_TRUE(server.PlainWithoutTls());
}

// A reload replaces the accounts while workers check logins: each check sees the old list or
// the new one whole, never an account freed under it.
TEST(SetPop3Accounts, ReplacesTheAccountsWhileLoginsAreChecked) {
  TvqPop3Server server(nullptr);
  TvqPop3AppSettings settings;
  settings.DemoAccount = false;
  // alice is in both lists, at another place and with another password, so each lookup must find
  // her and one of the two passwords must fit.
  const std::vector<TvqAppAccount> first = {{"alice", "one", "", ""}, {"bob", "b", "", ""}};
  const std::vector<TvqAppAccount> second = {{"carol", "c", "", ""}, {"alice", "two", "", ""}};
  SetPop3Accounts(server, settings, first);
  // Bounded on both sides: the checkers make a fixed count of checks, and the accounts are
  // replaced until they are done.
  constexpr int kCheckers = 3;
  std::atomic<int> finished{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < kCheckers; ++t) {
    checkers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        const auto held = server.FindUserAccount("Alice");
        const TvqMailUserAccountItem* account = held->Account();
        if (account == nullptr ||
            !(account->CheckPassword("ONE") || account->CheckPassword("two"))) {
          mismatches.fetch_add(1);
        }
      }
      finished.fetch_add(1);
    });
  }
  // Even rounds set second and odd rounds set first; the extra condition lets a pair finish. If
  // the checkers are done when i is 7, round 7 still sets first and the loop ends at 8, so the
  // checks below can count on first.
  for (int i = 0; finished.load() < kCheckers || i % 2 == 1; ++i) {
    SetPop3Accounts(server, settings, i % 2 == 0 ? second : first);
  }
  for (std::thread& checker : checkers) {
    checker.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(server.CaseInsensitive());
  EXPECT_EQ(server.FindUserAccount("carol")->Account(), nullptr);
  EXPECT_EQ(server.FindUserAccount("alice")->Account()->Password(), "one");
}
