#include "app/vqPop3AppServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  PreparePop3Server(server, handler, settings, {});
  EXPECT_EQ(server.UserAccounts().Count(), 0);
  EXPECT_EQ(server.SaslFlags(), TvqServerSaslFlags{ssUseScramSha256});
  EXPECT_TRUE(server.PlainWithoutTls());
}
