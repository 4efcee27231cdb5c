/*
 * Checks how command line arguments, the environment and an accounts file become server settings,
 * and the exact wording of nearly every refusal. The option tests go through Parse, which supplies
 * a fixed environment so that results do not depend on the HOME of whoever runs them. The accounts
 * tests write a real file with a chosen mode into a temporary folder, because the loader judges
 * type, permissions and owner as well as contents. Both error helpers return "(accepted)" when
 * nothing is thrown, so a refusal that goes missing shows up as a text mismatch.
 */
#include "app/vqPop3AppSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "support/vqTestSupport.h"

namespace {

// Builds a lookup over a fixed map. The lambda holds its own copy of the map, so it stays valid
// after the argument is gone. A name that is absent gives nullopt, which keeps "not set" apart
// from "set to an empty string".
TvqEnvironment Env(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    // The second branch names the optional type because nullopt and a plain string have no common
    // type for the conditional operator.
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

// HOME is the one variable set here, so a test that needs another, such as QUOREL_DEMO_PASSWORD,
// has to call ParsePop3AppArgs with its own Env.
TvqPop3AppSettings Parse(const std::vector<std::string>& args) {
  return ParsePop3AppArgs(args, Env({{"HOME", "/home/op"}}));
}

// Catches EvqAppSettingsError alone; an exception of another type escapes to the test framework
// and fails the test instead of being compared as text.
std::string ParseError(const std::vector<std::string>& args) {
  try {
    Parse(args);
  } catch (const EvqAppSettingsError& e) {
    return e.Message();
  }
  return "(accepted)";
}

}  // namespace

TEST(ParsePop3AppArgs, DefaultsComeFromTheComponentAndTheEnvironment) {
  TvqPop3AppSettings settings = Parse({});
  EXPECT_EQ(settings.Port, 110);
  // HOME has no trailing slash here and has one in the second half of the test ("/h/"); both must
  // give exactly one slash before the folder name.
  EXPECT_EQ(settings.RootDir, "/home/op/QuorelMailBox/");
  EXPECT_EQ(settings.TlsMode, 0);
  EXPECT_EQ(settings.Bind, "");
  EXPECT_FALSE(settings.UseIpV6);
  EXPECT_TRUE(settings.DemoAccount);
  EXPECT_EQ(settings.DemoUserName, "QuorelTester");
  EXPECT_EQ(settings.DemoPassword, "mossbankhill");
  // The thread count and the backlog depend on the host, so they are compared with the functions
  // that compute them rather than with fixed numbers.
  EXPECT_EQ(settings.Threads, DefaultWorkerThreads(UsableCores()));
  EXPECT_EQ(settings.BatchSize, kConsoleBatchSize);
  EXPECT_EQ(settings.Backlog, SystemMaxBacklog());
  EXPECT_GE(settings.Backlog, 128);
  // Vectors compare element by element, so this pins the order of the mechanisms as well as their
  // names.
  EXPECT_EQ(settings.SaslMechanisms,
            (std::vector<std::string>{"NTLM", "CRAM-MD5", "PLAIN", "SCRAM-SHA-256"}));
  EXPECT_FALSE(settings.PlainWithoutTls);

  settings = ParsePop3AppArgs({}, Env({{"HOME", "/h/"}, {"QUOREL_DEMO_PASSWORD", "s3cret"}}));
  EXPECT_EQ(settings.RootDir, "/h/QuorelMailBox/");
  EXPECT_EQ(settings.DemoPassword, "s3cret");
}

// Workers also wait on the file system, so a small machine still gets several, and the
// pool's bound holds on a large one.
TEST(ParsePop3AppArgs, DefaultWorkersAreTwoPerCoreAtLeastEightAndAtMostThePoolsBound) {
  // Two cores double to 4 and are raised to 8; 4 cores reach 8 by doubling alone; 15 give 30; 32
  // land exactly on the bound of 64; 96 would give 192 and are cut to 64.
  for (const auto& [cores, workers] :
       std::vector<std::pair<int, int>>{{1, 8}, {2, 8}, {4, 8}, {15, 30}, {32, 64}, {96, 64}}) {
    EXPECT_EQ(DefaultWorkerThreads(cores), workers) << cores << " cores";
  }
}

TEST(ParsePop3AppArgs, ReadsTheTlsModesAndTheCertificateFiles) {
  // Several spellings share a mode: "explicit" and "Allow-Explicit" both give 2, "require" and
  // "require-explicit" both give 3. The capitals in one of them check that letter case is ignored.
  const std::pair<const char*, int> modes[] = {{"none", 0},     {"implicit", 1},
                                               {"explicit", 2}, {"Allow-Explicit", 2},
                                               {"require", 3},  {"require-explicit", 3}};
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(Parse({"--tls", name}).TlsMode, mode) << name;
  }
  // The test creates none of these files, so it relies on parsing to record the names without
  // needing the files to exist.
  TvqPop3AppSettings settings =
      Parse({"--cert", "/etc/c.pem", "--key=/etc/k.pem", "--chain", "/etc/ca.pem"});
  EXPECT_EQ(settings.CertFile, "/etc/c.pem");
  EXPECT_EQ(settings.KeyFile, "/etc/k.pem");
  EXPECT_EQ(settings.ChainFile, "/etc/ca.pem");
  // Listeners keep the order in which they were given. Their ports must differ from each other and
  // from the default 110, or parsing would refuse the repeat.
  settings = Parse({"--listen", "995:implicit", "--listen=2111:require"});
  ASSERT_EQ(settings.Listeners.size(), 2u);
  EXPECT_EQ(settings.Listeners[0].Port, 995);
  EXPECT_EQ(settings.Listeners[0].TlsMode, 1);
  EXPECT_EQ(settings.Listeners[1].Port, 2111);
  EXPECT_EQ(settings.Listeners[1].TlsMode, 3);
}

TEST(ParsePop3AppArgs, ReadsThePortsBehindABalancer) {
  TvqPop3AppSettings settings = Parse({});
  EXPECT_FALSE(settings.ProxyProtocol);
  EXPECT_TRUE(settings.ProxyFrom.empty());
  // The global flag and each listener's flag are separate: the listener on 2110 has no ":proxy"
  // and stays false although --proxy-protocol is given. Repeated --proxy-from options add up in
  // order, whichever of the two forms each one uses.
  settings = Parse({"--proxy-protocol", "--proxy-from", "10.0.0.0/8", "--proxy-from=::1",
                    "--listen", "995:implicit:proxy", "--listen", "2110:none"});
  EXPECT_TRUE(settings.ProxyProtocol);
  EXPECT_EQ(settings.ProxyFrom, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  ASSERT_EQ(settings.Listeners.size(), 2u);
  EXPECT_EQ(settings.Listeners[0].Port, 995);
  EXPECT_EQ(settings.Listeners[0].TlsMode, 1);
  EXPECT_TRUE(settings.Listeners[0].ProxyProtocol);
  EXPECT_FALSE(settings.Listeners[1].ProxyProtocol);
  // A listener alone asks for the header, and for --proxy-from.
  settings = Parse({"--listen", "2111:require:proxy", "--proxy-from", "127.0.0.1"});
  EXPECT_FALSE(settings.ProxyProtocol);
  EXPECT_TRUE(settings.Listeners[0].ProxyProtocol);
}

TEST(ParsePop3AppArgs, ReadsEveryOptionInBothForms) {
  TvqPop3AppSettings settings =
      Parse({"--port", "2110", "--root=/srv/mail", "--tls", "NONE", "--bind", "::1", "--ipv6",
             "--accounts", "/etc/acc", "--no-demo-account", "--demo-messages", "--threads", "3",
             "--batch-size", "8192", "--backlog", "512"});
  EXPECT_EQ(settings.Port, 2110);
  EXPECT_EQ(settings.RootDir, "/srv/mail/");
  EXPECT_EQ(settings.TlsMode, 0);
  EXPECT_EQ(settings.Bind, "::1");
  EXPECT_TRUE(settings.UseIpV6);
  EXPECT_EQ(settings.AccountsFile, "/etc/acc");
  EXPECT_FALSE(settings.DemoAccount);
  EXPECT_TRUE(settings.DemoMessages);
  EXPECT_EQ(settings.Threads, 3);
  EXPECT_EQ(settings.BatchSize, 8192);
  EXPECT_EQ(settings.Backlog, 512);
  // The highest port is accepted here; its neighbour 65536 is in the table of refusals, so
  // together they pin the limit.
  EXPECT_EQ(Parse({"--port=65535", "--bind=127.0.0.1"}).Port, 65535);
  // A link-local address with its interface, the loopback's being on every host.
  EXPECT_EQ(Parse({"--bind", "fe80::1%lo"}).Bind, "fe80::1%lo");
  // Names are matched without regard to case and stored in capitals. A repeat is dropped and the
  // first position kept, so four names give three entries with SCRAM-SHA-256 in front.
  settings = Parse({"--sasl", "scram-sha-256,Cram-MD5,scram-sha-256,ntlm", "--plain-without-tls"});
  EXPECT_EQ(settings.SaslMechanisms,
            (std::vector<std::string>{"SCRAM-SHA-256", "CRAM-MD5", "NTLM"}));
  EXPECT_TRUE(settings.PlainWithoutTls);
  // The word "none" is how to ask for an empty list; an empty value is refused as an unknown
  // mechanism.
  EXPECT_TRUE(Parse({"--sasl=none"}).SaslMechanisms.empty());
  EXPECT_TRUE(Parse({"--help"}).ShowHelp);
}

TEST(ParsePop3AppArgs, ReadsTheGuardOptions) {
  TvqPop3AppSettings settings = Parse({});
  EXPECT_TRUE(settings.Guard);
  // Zero is the value when the option is left out. It cannot be given by hand, since the option
  // accepts numbers from 1 up.
  EXPECT_EQ(settings.MaxConnectionsPerAddress, 0);
  EXPECT_EQ(settings.ConnectionPeriod, 60);
  EXPECT_EQ(settings.MaxFailedLogins, 3);
  // Unlike the connection limit, --max-failed-logins does accept 0. The address and user options
  // may be repeated, and each keeps its entries in the order given.
  settings = Parse({"--deny", "10.0.0.*", "--deny=2001:db8::1", "--allow", "10.0.0.5",
                    "--allow-only", "--max-connections-per-address", "4", "--connection-period",
                    "30", "--lock-user", "root", "--lock-user=admin", "--max-failed-logins", "0"});
  EXPECT_EQ(settings.DenyList, (std::vector<std::string>{"10.0.0.*", "2001:db8::1"}));
  EXPECT_EQ(settings.AllowList, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(settings.AllowListOnly);
  EXPECT_EQ(settings.MaxConnectionsPerAddress, 4);
  EXPECT_EQ(settings.ConnectionPeriod, 30);
  EXPECT_EQ(settings.LockedUsers, (std::vector<std::string>{"root", "admin"}));
  EXPECT_EQ(settings.MaxFailedLogins, 0);
  // A number such as --max-failed-logins may stand beside --no-guard, whereas --deny and
  // --lock-user are refused with it.
  settings = Parse({"--no-guard", "--max-failed-logins", "5"});
  EXPECT_FALSE(settings.Guard);
  EXPECT_EQ(settings.MaxFailedLogins, 5);
}

TEST(ParsePop3AppArgs, RefusesBadInputWithOneClearLine) {
  // Each row pairs arguments with the whole expected message. Some rows depend on defaults or
  // order: "--listen 110:implicit" clashes with the default port though --port is not given, and
  // the --no-guard conflict is tried with that option both first and last, so it must not depend
  // on the order of the arguments. In "--port -1" the "-1" is taken as the value, not as another
  // option.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", "0"}, "invalid port '0': expected a number from 1 to 65535"},
      {{"--port", "65536"}, "invalid port '65536': expected a number from 1 to 65535"},
      {{"--port", "-1"}, "invalid port '-1': expected a number from 1 to 65535"},
      {{"--port", "99999999999"}, "invalid port '99999999999': expected a number from 1 to 65535"},
      {{"--port"}, "option --port needs a value"},
      {{"--tls", "ssl"}, "unknown TLS mode 'ssl': expected none, implicit, explicit or require"},
      {{"--cert", "c.pem"}, "options --cert and --key go together"},
      {{"--key", "k.pem"}, "options --cert and --key go together"},
      {{"--chain", "ca.pem"}, "option --chain needs --cert and --key"},
      {{"--listen", "995"}, "invalid listener '995': expected PORT:MODE or PORT:MODE:proxy"},
      {{"--listen", "995:implicit:pROXY"},
       "invalid listener '995:implicit:pROXY': expected PORT:MODE or PORT:MODE:proxy"},
      {{"--listen", "995:implicit:proxy:x"},
       "invalid listener '995:implicit:proxy:x': expected PORT:MODE or PORT:MODE:proxy"},
      {{"--proxy-protocol"},
       "PROXY protocol headers need the balancers' addresses: give --proxy-from"},
      {{"--listen", "995:implicit:proxy"},
       "PROXY protocol headers need the balancers' addresses: give --proxy-from"},
      {{"--proxy-protocol=yes"}, "option --proxy-protocol takes no value"},
      {{"--proxy-from", "10.0.0.1/8"},
       "invalid address '10.0.0.1/8' for --proxy-from: expected a numeric IPv4 or IPv6 address, "
       "or a prefix such as 10.0.0.0/8"},
      {{"--proxy-from", "lb.example.org"},
       "invalid address 'lb.example.org' for --proxy-from: expected a numeric IPv4 or IPv6 "
       "address, or a prefix such as 10.0.0.0/8"},
      {{"--listen", "x:implicit"}, "invalid port 'x': expected a number from 1 to 65535"},
      {{"--listen", "110:implicit"},
       "port 110 is given twice: --port and each --listen need a port of their own"},
      {{"--port", "2110", "--listen", "995:implicit", "--listen", "995:none"},
       "port 995 is given twice: --port and each --listen need a port of their own"},
      {{"--listen", "995:ssl"},
       "unknown TLS mode 'ssl': expected none, implicit, explicit or require"},
      {{"--bind", "localhost"},
       "invalid bind address 'localhost': expected a numeric IPv4 or IPv6 address"},
      {{"--bind", "fe80::1"},
       "link-local bind address 'fe80::1' needs its interface: fe80::1%INTERFACE"},
      {{"--bind", "fe80::1%no-such-if0"},
       "invalid bind address 'fe80::1%no-such-if0': no network interface 'no-such-if0'"},
      {{"--bind", "fe80::1%"}, "invalid bind address 'fe80::1%': no network interface ''"},
      {{"--bind", "::1%lo"},
       "invalid bind address '::1%lo': only a link-local address takes an interface"},
      {{"--bind", "127.0.0.1%lo"},
       "invalid bind address '127.0.0.1%lo': expected a numeric IPv4 or IPv6 address"},
      {{"--ipv6=yes"}, "option --ipv6 takes no value"},
      {{"--threads", "1"}, "invalid thread count '1': expected a number from 2 to 64"},
      {{"--threads", "65"}, "invalid thread count '65': expected a number from 2 to 64"},
      {{"--threads", "many"}, "invalid thread count 'many': expected a number from 2 to 64"},
      {{"--batch-size", "511"}, "invalid batch size '511': expected a number from 512 to 1048576"},
      {{"--batch-size", "8k"}, "invalid batch size '8k': expected a number from 512 to 1048576"},
      {{"--backlog", "0"}, "invalid backlog '0': expected a number from 1 to 65535"},
      {{"--root="}, "option --root needs a folder"},
      {{"--sasl", "plain,login"},
       "unknown SASL mechanism 'login': expected ntlm, cram-md5, plain, scram-sha-256 or none"},
      {{"--sasl", ""},
       "unknown SASL mechanism '': expected ntlm, cram-md5, plain, scram-sha-256 or none"},
      {{"--plain-without-tls=1"}, "option --plain-without-tls takes no value"},
      {{"-p", "1"}, "unknown option '-p'"},
      {{"--deny", "10.0.*"},
       "invalid address '10.0.*' for --deny: expected a numeric IPv4 or IPv6 address, or a.b.c.*"},
      {{"--allow", "2001:db8::*"},
       "invalid address '2001:db8::*' for --allow: expected a numeric IPv4 or IPv6 address, or "
       "a.b.c.*"},
      {{"--deny", "example.org"},
       "invalid address 'example.org' for --deny: expected a numeric IPv4 or IPv6 address, or "
       "a.b.c.*"},
      {{"--max-connections-per-address", "0"},
       "invalid connection limit '0': expected a number from 1 to 1000000"},
      {{"--connection-period", "9999999"},
       "invalid connection period '9999999': expected a number from 1 to 2147483"},
      {{"--max-failed-logins", "-1"},
       "invalid failed login count '-1': expected a number from 0 to 1000000"},
      {{"--no-guard", "--deny", "10.0.0.1"}, "option --deny needs the guard; leave out --no-guard"},
      {{"--lock-user", "bob", "--no-guard"},
       "option --lock-user needs the guard; leave out --no-guard"},
      {{"--allow-only"}, "option --allow-only needs at least one --allow"},
  };
  for (const auto& c : cases) {
    // Reads the first argument to label a failure, so every row needs at least one argument.
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ParseError(c.args), c.message);
  }
}

class AccountsFileTest : public ::testing::Test {
 protected:
  // Uses one fixed name, so a test has a single accounts file at a time and a later call writes to
  // the same path.
  std::string Write(const std::string& contents, mode_t mode) {
    const std::string name = dir_.Path() + "accounts";
    WriteFileBytes(name, contents);
    // The mode is set by chmod because a mode given at creation is narrowed by the umask: under
    // 022, a requested 0620 would end up as 0600 and the case would test nothing.
    EXPECT_EQ(::chmod(name.c_str(), mode), 0);
    return name;
  }
  std::string LoadError(const std::string& name) {
    try {
      LoadAccountsFile(name);
    } catch (const EvqAppSettingsError& e) {
      return e.Message();
    }
    return "(accepted)";
  }
  TvqTempDir dir_;
};

TEST_F(AccountsFileTest, ReadsAccountsAndSkipsCommentsAndBlankLines) {
  // Five lines give three accounts: the comment and the blank line are skipped. The "\r" after
  // "pw1" must not end up in the password, and the last line counts although no newline ends it.
  const auto accounts = LoadAccountsFile(
      Write("# demo\nalice:pw1\r\n\nbob:pw2:Bob B\ncarol: p w3:Carol:carol@example.org", 0600));
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].UserName, "alice");
  EXPECT_EQ(accounts[0].Password, "pw1");
  // Spaces inside and in front of a password are its own: PASS sends them.
  EXPECT_EQ(accounts[2].Password, " p w3");
  EXPECT_EQ(accounts[0].DisplayName, "");
  EXPECT_EQ(accounts[1].DisplayName, "Bob B");
  EXPECT_EQ(accounts[2].Email, "carol@example.org");
  // A file saved by an editor that starts it with a UTF-8 byte order mark.
  const auto marked =
      LoadAccountsFile(Write("\xEF\xBB\xBF"
                             "alice:pw1\r\nbob:pw2\r\n",
                             0600));
  // If the mark were kept, it would become part of the first user name. It stands in a literal of
  // its own because the "a" of "alice" is a hex digit and would otherwise be read as part of the
  // last escape.
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].UserName, "alice");
}

TEST_F(AccountsFileTest, RefusesFilesOthersMayReadOrWrite) {
  // The last four modes each add a single bit to 0600: group read, others' read, group write,
  // others' write. The trace prints the mode in decimal, so 0644 appears as 420.
  for (const mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    SCOPED_TRACE(mode);
    const std::string name = Write("alice:pw\n", mode);
    EXPECT_EQ(LoadError(name), "accounts file " + name +
                                   " may be read or written by others than its owner; "
                                   "run: chmod 600 " +
                                   name);
  }
  EXPECT_EQ(LoadError(dir_.Path()), "accounts file " + dir_.Path() + " is not a regular file");
  // Only the start of the message is compared, which leaves the rest of its wording open.
  EXPECT_EQ(LoadError(dir_.Path() + "missing").rfind("cannot open accounts file", 0), 0u);
  // Whoever owns the file chooses the logins, and so reads every maildrop.
  if (::geteuid() == 0) {
    // Giving a file away takes root, hence the condition. The mode stays 0600 so that the owner is
    // the one thing wrong, and a group of -1 leaves the group unchanged.
    const std::string name = Write("alice:pw\n", 0600);
    ASSERT_EQ(::chown(name.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(LoadError(name), "accounts file " + name + " belongs to another user (uid 65534)");
  }
}

TEST_F(AccountsFileTest, MalformedLinesNameTheLineButNeverShowIt) {
  // The row with NUL bytes passes its length, 19 (9 for the first line, 6 for "bob:pw", 4 NULs);
  // without it the string would stop at the first NUL and be a valid file. A trailing space in a
  // password is refused, while the leading one in the test above is kept. None of the expected
  // messages repeats a password or a user name from the file.
  const struct {
    std::string contents;
    std::string message;
  } cases[] = {
      {"ok:pw\nsecretonly\n",
       "accounts file line 2: expected user:password[:display name[:e-mail]]"},
      {":secret\n", "accounts file line 1: empty user name"},
      {"alice:\n", "accounts file line 1: empty password"},
      {"a:secret:c:d:e\n", "accounts file line 1: expected user:password[:display name[:e-mail]]"},
      {std::string("alice:pw\nbob:pw\0\0\0\0", 19), "accounts file line 2: a NUL byte"},
      {"alice:pw\nbob:pw\nALICE:other\n",
       "accounts file line 3: the user name of line 1 again (letter case does not tell users "
       "apart)"},
      {"alice:secret \n",
       "accounts file line 1: the password ends in a space or a control character, which a "
       "client's PASS command cannot send"},
      {"alice:secret\t:Alice\n",
       "accounts file line 1: the password ends in a space or a control character, which a "
       "client's PASS command cannot send"},
      {"alice :secret\n",
       "accounts file line 1: the user name ends in a space or a control character, which a "
       "client's USER command cannot send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Mode 0600 gets the file past the permission check, so the refusal comes from its contents.
    EXPECT_EQ(LoadError(Write(c.contents, 0600)), c.message);
  }
}
