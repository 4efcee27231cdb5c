#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vqException.h"

// A command line or accounts file that the operator programs cannot use; the message says
// what is wrong in one line.
class EvqAppSettingsError : public Exception {
 public:
  using Exception::Exception;
};

// One account of an accounts file.
struct TvqAppAccount {
  std::string UserName;
  std::string Password;
  std::string DisplayName;
  std::string Email;
};

// A further listening port and its TLS mode (--listen PORT:MODE[:proxy]).
struct TvqAppListener {
  int Port = 0;
  int TlsMode = 0;
  bool ProxyProtocol = false;  // its clients come through a balancer that sends PROXY headers
};

// An option as a run's settings applied it: "--port" and "2110"; a flag has no value.
struct TvqAppOption {
  std::string Name;
  std::optional<std::string> Value;
  bool operator==(const TvqAppOption&) const = default;
};

// What the operator chose for a server run: the window's fields and the console program's
// options come to the same settings.
struct TvqPop3AppSettings {
  int Port = 110;
  std::string RootDir;  // ends in "/"
  int TlsMode = 0;      // index of the TLS mode: none, implicit, allow explicit, require explicit
  std::string Bind;     // numeric local address; empty for all
  bool UseIpV6 = false;
  int Threads = 0;    // worker threads, always running; 0 keeps the server's own pool settings
  int BatchSize = 0;  // bytes moved by one socket call; 0 keeps the server's own
  int Backlog = 0;    // clients waiting to be accepted; 0: the system's maximum
  // The SASL mechanisms AUTH offers, by their names in upper case.
  std::vector<std::string> SaslMechanisms = {"NTLM", "CRAM-MD5", "PLAIN", "SCRAM-SHA-256"};
  bool PlainWithoutTls = false;  // PLAIN also on connections without TLS
  std::string AccountsFile;
  bool DemoAccount = true;
  std::string DemoUserName = "QuorelTester";
  std::string DemoPassword;
  bool DemoMessages = false;
  bool ShowHelp = false;
  // The server guard; without it (--no-guard) every client and login is served.
  bool Guard = true;
  std::vector<std::string> AllowList;  // addresses or a.b.c.* admitted unlimited (--allow)
  std::vector<std::string> DenyList;   // addresses or a.b.c.* refused (--deny)
  bool AllowListOnly = false;          // refuse every address not allowed
  int MaxConnectionsPerAddress = 0;    // within ConnectionPeriod; 0: no limit
  int ConnectionPeriod = 60;           // seconds
  std::vector<std::string> LockedUsers;
  // A connection is closed after this many refused logins in a row; 0: never.
  int MaxFailedLogins = 3;
  // The server certificate's files (--cert, --key, --chain); without them a self-signed
  // certificate is made and kept.
  std::string CertFile;
  std::string KeyFile;
  std::string ChainFile;
  // Ports served beside Port, each by a server of its own sharing accounts, certificate and
  // maildrop locks.
  std::vector<TvqAppListener> Listeners;
  // The main port's clients come through a load balancer that sends a PROXY protocol
  // header first (--proxy-protocol); only the addresses and prefixes of ProxyFrom may.
  bool ProxyProtocol = false;
  std::vector<std::string> ProxyFrom;
  // The options these settings came from in the order applied, the configuration file's
  // first: what a reload compares to tell which settings changed.
  std::vector<TvqAppOption> Options;
};

// The console program's socket batch: large messages go out in a few large sends rather than
// many of the component's default 8 KiB; it costs no memory while a session is idle.
inline constexpr int kConsoleBatchSize = 64 * 1024;

// Reads an environment variable; nullopt when it is not set.
using TvqEnvironment = std::function<std::optional<std::string>(const std::string& name)>;

// The most clients the host lets wait to be accepted on one socket (its somaxconn): a burst
// of connections then waits there rather than in SYN cookies, which clients that wait for
// the server to speak first may never get past.
int SystemMaxBacklog();

// The cores this process may run on.
int UsableCores();

// The workers of a process that may use cores: two per core and at least 8 (at most 64).
// Workers also wait on the file system (a login lists its maildrop, a QUIT deletes its
// files), so that workers only as many as the cores let a few logins to huge maildrops hold
// up every other client.
int DefaultWorkerThreads(int cores);

// The process's own environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Settings from the console program's arguments (without the program name), the
// configuration file that --config names, and the environment: HOME for the default root,
// QUOREL_DEMO_PASSWORD for the demo account's password; DefaultWorkerThreads of the cores the
// process may use (UsableCores) unless --threads says otherwise, and socket batches of
// kConsoleBatchSize unless --batch-size says otherwise. Every option but --config and --help is
// a key of the file: the option's name without "--", a flag "--X" as "X = yes|no" and a flag
// "--no-X" as "X = no|yes". A later line of a key replaces an earlier one, except for the
// options that may be given more than once, whose lines add up; an option on the command line
// replaces every line of its key. Raises EvqAppSettingsError for an unknown option or key, a
// missing or bad value (from the file: "FILE:LINE: reason"), a TLS mode this build cannot run,
// guard options given with --no-guard, or PROXY headers without --proxy-from.
TvqPop3AppSettings ParsePop3AppArgs(const std::vector<std::string>& args,
                                    const TvqEnvironment& env);

// A port number from 1 to 65535 in decimal, as --port and the window's port field take it;
// raises EvqAppSettingsError saying what is wrong.
int ParseAppPort(const std::string& text);

// The console program's --help text.
std::string Pop3AppUsage();

// The accounts of a file of lines "user:password[:display name[:e-mail]]"; empty lines and
// lines starting with "#" are skipped. Refused (EvqAppSettingsError) when the file cannot be
// read, is not a regular file, belongs to a user other than this process's or root, may be
// read or written by others than its owner, or has a malformed line. The file's bytes are
// wiped from memory once parsed. With emptyRefused a file of no bytes at all is refused too:
// at a reload that is a file being rewritten in place, cut to nothing for a moment, and an
// operator who means no accounts leaves a comment line in it.
std::vector<TvqAppAccount> LoadAccountsFile(const std::string& fileName, bool emptyRefused = false);
