#include "app/vqPop3AppWindowSettings.h"

#include <gtest/gtest.h>

#include "support/vqTestSupport.h"

namespace {

std::optional<std::string> TestEnvironment(const std::string& name) {
  if (name == "HOME") {
    return std::string("/home/op");
  }
  return std::nullopt;
}

TvqPop3WindowSettings Parse(const std::vector<std::string>& args) {
  return ParsePop3WindowArgs(args, TestEnvironment);
}

}  // namespace

TEST(ParsePop3WindowArgs, StartsWithTheWindowsDefaultsThatOptionsOverride) {
  const TvqPop3WindowSettings defaults = Parse({});
  EXPECT_EQ(defaults.Server.Port, 995);
  EXPECT_EQ(defaults.Server.TlsMode, 1);
  EXPECT_EQ(defaults.Server.RootDir, "/home/op/QuorelMailBox/");
  EXPECT_EQ(defaults.Server.DemoUserName, "QuorelTester");
  EXPECT_EQ(defaults.Server.DemoPassword, "mossbankhill");
  EXPECT_EQ(defaults.MaxLogLines, 10000u);
  EXPECT_EQ(defaults.CertificateEmail, "postmaster@localhost");

  const TvqPop3WindowSettings given =
      Parse({"--port", "2995", "--tls=require", "--root", "/srv/mail", "--log-lines", "500",
             "--support-url", "https://help.example.org/", "--contact-email=ops@example.org"});
  EXPECT_EQ(given.Server.Port, 2995);
  EXPECT_EQ(given.Server.TlsMode, 3);
  EXPECT_EQ(given.Server.RootDir, "/srv/mail/");
  EXPECT_EQ(given.MaxLogLines, 500u);
  EXPECT_EQ(given.SupportUrl, "https://help.example.org/");
  EXPECT_EQ(given.CertificateEmail, "ops@example.org");

  // A configuration file's port and TLS mode win over the window's defaults too.
  TvqTempDir dir;
  WriteFileBytes(dir.Path() + "pop3d.conf", "port = 1995\ntls = none\n");
  const TvqPop3WindowSettings configured = Parse({"--config", dir.Path() + "pop3d.conf"});
  EXPECT_EQ(configured.Server.Port, 1995);
  EXPECT_EQ(configured.Server.TlsMode, 0);
}

TEST(ParsePop3WindowArgs, RefusesWhatTheWindowCannotUse) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--log-lines", "99"}, "invalid log line count '99': expected a number from 100 to 1000000"},
      {{"--log-lines", "x"}, "invalid log line count 'x': expected a number from 100 to 1000000"},
      {{"--log-lines"}, "option --log-lines needs a value"},
      // The address goes into the certificate's subject, where a comma starts a new part.
      {{"--contact-email", "a@b,CN=evil"},
       "invalid contact address 'a@b,CN=evil': expected name@host"},
      {{"--contact-email", "nobody"}, "invalid contact address 'nobody': expected name@host"},
      {{"--support-url", "file:///etc/passwd"},
       "invalid support address 'file:///etc/passwd': expected an http:// or https:// address"},
      {{"--listen", "2995:implicit"},
       "option --listen is for quorel-pop3d; the window serves one port"},
      {{"--port", "0"}, "invalid port '0': expected a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.args);
      ADD_FAILURE() << "accepted " << c.args[0];
    } catch (const EvqAppSettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}
