/*
 * Checks how settings are read from a configuration file, merged with the command line and refused
 * with an exact message. The fixture writes a case's text to a real file in a temporary folder and
 * passes its name as --config, so the text goes through ParsePop3AppArgs like the arguments do.
 * Accepted input is judged by fields of TvqPop3AppSettings, refused input by the text of
 * EvqAppSettingsError. Later tests leave the text alone and vary modes, links and owners on disk;
 * the parts that give files to another user run only as root. The last test compares the
 * repository's example with the usage text, so an option added to one needs its key in the other.
 */
#include "app/vqPop3AppConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/vqPop3AppSettings.h"
#include "support/vqTestSupport.h"

namespace {

// Supplies the environment as a function that knows HOME alone, so that no variable of the machine
// running the tests can change a result.
TvqPop3AppSettings ParseWith(const std::vector<std::string>& args) {
  return ParsePop3AppArgs(args, [](const std::string& name) -> std::optional<std::string> {
    return name == "HOME" ? std::optional<std::string>("/home/op") : std::nullopt;
  });
}

// GoogleTest builds the fixture anew for each test, so tests share no folder. Within a test every
// Write goes to the same name, so a case's text must be parsed before the next is written.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& contents) {
    const std::string name = dir_.Path() + "quorel-pop3d.conf";
    // The mode is set explicitly after writing: under a umask of 002 a new file could be writable
    // by the group, and would then be refused for its mode instead of being judged by its text.
    WriteFileBytes(name, contents);
    ::chmod(name.c_str(), 0644);
    return name;
  }
  TvqPop3AppSettings Parse(const std::string& contents, std::vector<std::string> args = {}) {
    // The pair goes in front, so a case's own arguments follow it: args {"--config"} becomes
    // --config, the file's name, --config, and the second one lacks its value.
    args.insert(args.begin(), {"--config", Write(contents)});
    return ParseWith(args);
  }
  // The error with the file's name shown as FILE.
  std::string ParseError(const std::string& contents, std::vector<std::string> args = {}) {
    // Only EvqAppSettingsError is turned into text; any other exception leaves the method and
    // fails the test. A parse that succeeds gives "(accepted)", which matches no expected message.
    try {
      Parse(contents, std::move(args));
    } catch (const EvqAppSettingsError& e) {
      std::string message = e.Message();
      const std::string name = dir_.Path() + "quorel-pop3d.conf";
      // Searches from the start after each replacement. It ends because "FILE" does not contain
      // the name, so every pass leaves one occurrence fewer.
      for (size_t at; (at = message.find(name)) != std::string::npos;) {
        message.replace(at, name.size(), "FILE");
      }
      return message;
    }
    return "(accepted)";
  }
  TvqTempDir dir_;
};

}  // namespace

TEST_F(ConfigFileTest, GoodFilesAndTheCommandLineOverThem) {
  const struct {
    const char* name;
    std::string contents;
    std::vector<std::string> args;
    std::function<void(const TvqPop3AppSettings&)> check;
  } cases[] = {
      {"keys, comments, blanks, spaces, tabs and CR LF",
       "# a comment\n\n  # an indented one\nport = 2110\r\nroot=/srv/mail#1\n\ttls =\timplicit  \n"
       "listen = 995:implicit\nlisten = 2111:require\nthreads = 4\n",
       {},
       [](const TvqPop3AppSettings& s) {
         EXPECT_EQ(s.Port, 2110);
         // A # within a value is kept, as a comment takes a whole line; the root gains a trailing
         // slash.
         EXPECT_EQ(s.RootDir, "/srv/mail#1/");
         EXPECT_EQ(s.TlsMode, 1);
         // The listen lines add up in file order. ASSERT leaves the lambda when the count is
         // wrong, before Listeners[1] could be read out of range.
         ASSERT_EQ(s.Listeners.size(), 2u);
         EXPECT_EQ(s.Listeners[1].Port, 2111);
         EXPECT_EQ(s.Threads, 4);
       }},
      {"flags as yes and no, the no- flags by the name without it",
       "ipv6 = yes\nplain-without-tls = no\ndemo-account = no\ndemo-messages = yes\nguard = yes\n"
       "allow-only = yes\nallow = 10.0.0.1\n",
       {},
       [](const TvqPop3AppSettings& s) {
         EXPECT_TRUE(s.UseIpV6);
         EXPECT_FALSE(s.PlainWithoutTls);
         EXPECT_FALSE(s.DemoAccount);
         EXPECT_TRUE(s.DemoMessages);
         // An allow key together with guard = no is refused, as a case of the next test shows, so
         // this file sets both consistently.
         EXPECT_TRUE(s.Guard);
         EXPECT_TRUE(s.AllowListOnly);
       }},
      {"guard = no",
       "guard = no\n",
       {},
       [](const TvqPop3AppSettings& s) { EXPECT_FALSE(s.Guard); }},
      {"a later line replaces an earlier one; repeatable keys add up",
       "port = 1\nport = 2\nipv6 = yes\nipv6 = no\ndemo-account = no\ndemo-account = yes\n"
       "deny = 10.0.0.1\ndeny = 10.0.0.*\nlock-user = root\n",
       {},
       [](const TvqPop3AppSettings& s) {
         // The last line wins in both directions: ipv6 goes from yes to no, demo-account from no
         // to yes, so a rule that favoured one value would fail.
         EXPECT_EQ(s.Port, 2);
         EXPECT_FALSE(s.UseIpV6);
         EXPECT_TRUE(s.DemoAccount);
         EXPECT_EQ(s.DenyList, (std::vector<std::string>{"10.0.0.1", "10.0.0.*"}));
         EXPECT_EQ(s.LockedUsers, std::vector<std::string>{"root"});
       }},
      {"the command line replaces every line of its keys",
       "port = 2110\ndeny = 10.0.0.1\ndeny = 10.0.0.2\nlock-user = root\nipv6 = no\n",
       {"--port", "3110", "--deny=10.0.0.3", "--ipv6"},
       [](const TvqPop3AppSettings& s) {
         EXPECT_EQ(s.Port, 3110);
         // Replacement is by key: one --deny drops both deny lines instead of joining them, while
         // lock-user, absent from the command line, keeps its value from the file.
         EXPECT_EQ(s.DenyList, std::vector<std::string>{"10.0.0.3"});
         EXPECT_EQ(s.LockedUsers, std::vector<std::string>{"root"});
         EXPECT_TRUE(s.UseIpV6);
         // Options holds what remains after the merge: first the file's surviving lines, spelled
         // as options, then the arguments in their order. The replaced port, deny and ipv6 lines
         // leave no entry, --config is not listed, and a flag has no value.
         EXPECT_EQ(s.Options, (std::vector<TvqAppOption>{{"--lock-user", "root"},
                                                         {"--port", "3110"},
                                                         {"--deny", "10.0.0.3"},
                                                         {"--ipv6", std::nullopt}}));
       }},
      {"an empty file", "", {}, [](const TvqPop3AppSettings& s) { EXPECT_EQ(s.Port, 110); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Parse(c.contents, c.args));
  }
}

TEST_F(ConfigFileTest, BadFilesAreRefusedWithFileLineAndReason) {
  const struct {
    // Comments and blank lines count towards the reported line number. Keys in upper case or with
    // leading dashes fail as malformed, whereas no-guard, help and config are well formed but
    // unknown as keys.
    std::string contents;
    // A bad line in the file is refused even when an argument replaces its key: port = http fails
    // although --port 2110 is given.
    std::vector<std::string> args;
    // Errors in a single line carry file and line. Those that arise from several options together
    // carry neither and use the command-line spelling, so guard = no is reported as --no-guard.
    std::string message;
  } cases[] = {
      {"port = 2110\n# fine\nbogus = 1\n", {}, "FILE:3: unknown key 'bogus'"},
      {"\n\nport = http\n", {}, "FILE:3: invalid port 'http': expected a number from 1 to 65535"},
      {"port = http\n",
       {"--port", "2110"},
       "FILE:1: invalid port 'http': expected a number from 1 to 65535"},
      {"port 2110\n", {}, "FILE:1: expected key = value"},
      {"= 2110\n", {}, "FILE:1: expected key = value"},
      {"Port = 2110\n", {}, "FILE:1: expected key = value"},
      {"--port = 2110\n", {}, "FILE:1: expected key = value"},
      {"ipv6 = true\n", {}, "FILE:1: invalid value 'true' for ipv6: expected yes or no"},
      {"guard =\n", {}, "FILE:1: invalid value '' for guard: expected yes or no"},
      {"no-guard = yes\n", {}, "FILE:1: unknown key 'no-guard'"},
      {"help = yes\n", {}, "FILE:1: unknown key 'help'"},
      {"config = /etc/other.conf\n", {}, "FILE:1: unknown key 'config'"},
      {"listen = 995\n",
       {},
       "FILE:1: invalid listener '995': expected PORT:MODE or PORT:MODE:proxy"},
      {"threads = 4 # cores\n",
       {},
       "FILE:1: invalid thread count '4 # cores': expected a number from 2 to 64"},
      {"port = 2110\nroot = /srv/\x1b[2Jmail\n", {}, "FILE:2: control character in the line"},
      {"guard = no\nallow = 10.0.0.1\n",
       {},
       "option --allow needs the guard; leave out --no-guard"},
      {"cert = /etc/c.pem\n", {}, "options --cert and --key go together"},
      {"", {"--config"}, "option --config needs a value"},
      {"", {"--config="}, "option --config needs a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    EXPECT_EQ(ParseError(c.contents, c.args), c.message);
  }
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsNamed) {
  const std::string missing = dir_.Path() + "missing.conf";
  // The inner catch checks the message and throws again for EXPECT_THROW to see; without the outer
  // check, a parse that threw nothing would pass unnoticed.
  EXPECT_THROW(
      {
        try {
          ParseWith({"--config", missing});
        } catch (const EvqAppSettingsError& e) {
          EXPECT_EQ(e.Message(),
                    "cannot open configuration file " + missing + ": No such file or directory");
          throw;
        }
      },
      EvqAppSettingsError);
  const std::string fifo = dir_.Path() + "fifo.conf";
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // waited would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {dir_.Path(), fifo}) {
    try {
      ReadAppConfigFile(name);
      ADD_FAILURE() << name;
    } catch (const EvqAppSettingsError& e) {
      EXPECT_EQ(e.Message(), "configuration file " + name + " is not a regular file");
    }
  }
  // --help needs no file.
  EXPECT_TRUE(ParseWith({"--config", missing, "--help"}).ShowHelp);
}

// Whoever may change the file chooses the accounts file, the mail root and the trusted
// balancers: only its owner, and the owner is this process's user or root.
TEST_F(ConfigFileTest, AFileOthersMayChangeIsRefused) {
  const std::string name = Write("port = 2110\n");
  // Returns the verdict as text either way. Port 2110 differs from the default 110, so the
  // accepted text also proves that the file was read.
  const auto refusal = [&] {
    try {
      return "accepted, port " + std::to_string(ParseWith({"--config", name}).Port);
    } catch (const EvqAppSettingsError& e) {
      return e.Message();
    }
  };
  // Each mode has the write bit of the group (020), of others (002) or both; 0620 and 0602 show
  // that it counts without the read bit. A failure prints the mode in decimal, 0664 as 436.
  for (const mode_t mode : {0664, 0646, 0666, 0620, 0602}) {
    ASSERT_EQ(::chmod(name.c_str(), mode), 0);
    EXPECT_EQ(refusal(), "configuration file " + name +
                             " may be written by others than its owner; run: chmod go-w " + name)
        << mode;
  }
  for (const mode_t mode : {0644, 0600, 0400}) {
    ASSERT_EQ(::chmod(name.c_str(), mode), 0);
    EXPECT_EQ(refusal(), "accepted, port 2110") << mode;
  }
  // Giving a file away takes root's rights, so other users skip this part. The group argument -1
  // leaves the group unchanged, and mode 0644 leaves the owner as the only ground for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    ASSERT_EQ(::chown(name.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(refusal(), "configuration file " + name + " belongs to another user (uid 65534)");
  }
}

// A folder others may write could take another file, or a link to one, in the file's place:
// every folder the way to it is looked up in counts, links followed.
TEST_F(ConfigFileTest, AWayThroughFoldersOthersMayChangeIsRefused) {
  const std::string good = dir_.Path() + "good/";
  const std::string open = dir_.Path() + "open/";
  const std::string sticky = dir_.Path() + "sticky/";
  for (const auto& [folder, mode] : {std::pair{good, 0755}, {open, 0777}, {sticky, 01777}}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir applies the umask, which under 022 would turn 0777 into 0755, so the exact mode has to
    // be set afterwards.
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
  }
  // The three files have equal text and mode, so a difference in verdict can come only from the
  // way to them.
  for (const std::string& folder : {good, open, sticky}) {
    WriteFileBytes(folder + "q.conf", "port = 2110\n");
    ASSERT_EQ(::chmod((folder + "q.conf").c_str(), 0644), 0);
  }
  // A relative target is resolved from the folder that holds the link, hence the leading "..".
  ASSERT_EQ(::symlink("../good/q.conf", (open + "link.conf").c_str()), 0);
  ASSERT_EQ(::symlink("../open/q.conf", (good + "link.conf").c_str()), 0);
  ASSERT_EQ(::symlink("../good/q.conf", (sticky + "link.conf").c_str()), 0);
  ASSERT_EQ(::symlink(good.c_str(), (sticky + "good").c_str()), 0);
  const auto refusal = [](const std::string& name) {
    try {
      return "accepted, port " + std::to_string(ParseWith({"--config", name}).Port);
    } catch (const EvqAppSettingsError& e) {
      return e.Message();
    }
  };
  // Without the trailing slash, as the messages name folders.
  const std::string openFolder = dir_.Path() + "open";
  const auto throughOpen = [&](const std::string& name) {
    return "configuration file " + name + " is reached through folder " + openFolder +
           ", which others than its owner may write; run: chmod go-w " + openFolder;
  };
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {good + "q.conf", "accepted, port 2110"},
      {open + "q.conf", throughOpen(open + "q.conf")},
      {open + "link.conf", throughOpen(open + "link.conf")},  // the link is theirs to change
      {good + "link.conf", throughOpen(good + "link.conf")},  // so is the file it names
      {open + "../good/q.conf", "accepted, port 2110"},       // ".." names no entry of theirs
      {sticky + "q.conf", "accepted, port 2110"},  // others cannot remove our entries there
      {sticky + "link.conf", "accepted, port 2110"},
      {sticky + "good/q.conf", "accepted, port 2110"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.name), c.expected) << c.name;
  }
  // A relative name is looked up from the working folder.
  char before[PATH_MAX];
  // The working folder belongs to the whole process, so it is saved here and restored before the
  // result is checked; later tests would otherwise run in the open folder.
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(open.c_str()), 0);
  const std::string relative = refusal("q.conf");
  ASSERT_EQ(::chdir(before), 0);
  // The message repeats the file's name as it was given but names the folder by its full path.
  EXPECT_EQ(relative, throughOpen("q.conf"));
  // The accounts file follows the same rule.
  WriteFileBytes(open + "accounts", "alice:secret\n");
  // With mode 0600 the file itself gives no ground for refusal, which leaves the folder.
  ASSERT_EQ(::chmod((open + "accounts").c_str(), 0600), 0);
  try {
    LoadAccountsFile(open + "accounts", true);
    ADD_FAILURE() << "accounts in a folder others may write were read";
  } catch (const EvqAppSettingsError& e) {
    EXPECT_NE(e.Message().find("accounts file " + open + "accounts is reached through folder " +
                               openFolder + ", which others"),
              std::string::npos)
        << e.Message();
  }
  if (::geteuid() == 0) {
    // A folder of another user's, and an entry of another user's in a shared folder.
    const std::string theirs = dir_.Path() + "theirs/";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((sticky + "theirs").c_str(), 0755), 0);
    // Only the folders change owner. The files stay with root, so the refusals below must come
    // from the folder's owner.
    for (const std::string& folder : {theirs, sticky + "theirs/"}) {
      WriteFileBytes(folder + "q.conf", "port = 2110\n");
      ASSERT_EQ(::chmod((folder + "q.conf").c_str(), 0644), 0);
      ASSERT_EQ(::chown(folder.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(refusal(theirs + "q.conf"), "configuration file " + theirs +
                                              "q.conf is reached through folder " + dir_.Path() +
                                              "theirs, which belongs to another "
                                              "user (uid 65534)");
    // The sticky bit keeps others from replacing entries that are not theirs, but this entry is
    // theirs. That is why sticky + "q.conf" is accepted above and this name is not.
    EXPECT_EQ(refusal(sticky + "theirs/q.conf"),
              "configuration file " + sticky + "theirs/q.conf is reached through " + sticky +
                  "theirs, which belongs to another user (uid 65534) in the shared folder " +
                  dir_.Path() + "sticky");
  }
}

// The example in the repository: it parses as it stands, every option is in it as a key, and
// every commented example line is good too.
TEST(ConfigExample, ParsesAndNamesEveryOption) {
  const std::string example = std::string(QK_SOURCE_DIR) + "/etc/quorel-pop3d.conf";
  const std::string contents = ReadFileBytes(example);
  // An empty file is valid input and would give the defaults, so the test stops here and names the
  // path.
  ASSERT_FALSE(contents.empty()) << example;
  // A copy of its own mode, as a checkout under a umask of 002 is group-writable.
  TvqTempDir dir;
  WriteFileBytes(dir.Path() + "example.conf", contents);
  ASSERT_EQ(::chmod((dir.Path() + "example.conf").c_str(), 0644), 0);
  const TvqPop3AppSettings settings = ParseWith({"--config", dir.Path() + "example.conf"});
  EXPECT_EQ(settings.Port, 110);
  EXPECT_EQ(settings.TlsMode, 2);
  ASSERT_EQ(settings.Listeners.size(), 1u);
  EXPECT_EQ(settings.Listeners[0].Port, 995);
  EXPECT_EQ(settings.RootDir, "/srv/mail/");
  EXPECT_EQ(settings.AccountsFile, "/etc/quorel-pop3d/accounts");
  EXPECT_FALSE(settings.DemoAccount);

  std::set<std::string> keys;
  std::string uncommented;
  std::istringstream lines(contents);
  // Group 1 is the optional comment mark, group 2 the key. Prose comments do not match unless they
  // have the form of a key, " = " and a value.
  const std::regex keyLine(R"(^(# )?([a-z][a-z0-9-]*) = .*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, keyLine)) {
      keys.insert(match[2]);
      uncommented += line.substr(match[1].length()) + "\n";
    }
  }
  std::istringstream usage(Pop3AppUsage());
  // Only usage lines indented by exactly two spaces are taken as options; one printed at another
  // indent would go unchecked.
  const std::regex optionLine(R"(^  --([a-z0-9-]+).*$)");
  for (std::string line; std::getline(usage, line);) {
    std::smatch match;
    if (std::regex_match(line, match, optionLine) && match[1] != "config" && match[1] != "help") {
      const std::string option = match[1];
      // The file names a flag without its no- prefix, so --no-guard looks for the key guard.
      const std::string key = option.starts_with("no-") ? option.substr(3) : option;
      EXPECT_TRUE(keys.count(key)) << "the example has no key " << key;
    }
  }
  // All example lines are now active at once, so they must also agree with each other: a cert line
  // without a key line would fail here.
  WriteFileBytes(dir.Path() + "all.conf", uncommented);
  ASSERT_EQ(::chmod((dir.Path() + "all.conf").c_str(), 0644), 0);
  EXPECT_NO_THROW(ParseWith({"--config", dir.Path() + "all.conf"}));
}
