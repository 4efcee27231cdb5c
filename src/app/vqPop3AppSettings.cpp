#include "app/vqPop3AppSettings.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "app/vqPop3AppConfig.h"
#include "net/vqSocketUtils.h"
#include "platform/vqStringList.h"
#include "server/vqProxyProtocol.h"
#include "util/vqUtils.h"

namespace {

constexpr size_t kMaxAccountsFileSize = 16 * 1024 * 1024;  // far above any real account list
constexpr int kMaxThreads = 64;                            // the worker pool's own bound
constexpr int kMaxGuardCount = 1000000;                    // far above any useful limit
// The guard counts the period in 32-bit milliseconds.
constexpr int kMaxConnectionPeriod = std::numeric_limits<int32_t>::max() / 1000;

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. The text keeps its length.
void Wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
}

// Wipes texts that held passwords when it goes out of scope.
template <typename T>
class TvqWipeOnExit {
 public:
  // Only a reference is kept, so the guard has to be declared after the object it wipes; it is
  // then destroyed before it, also when an exception leaves the scope.
  explicit TvqWipeOnExit(T& texts) : texts_(texts) {}
  ~TvqWipeOnExit() {
    // A single string is wiped as a whole; for another type, such as a vector, each string in it
    // is wiped.
    if constexpr (std::is_same_v<T, std::string>) {
      Wipe(texts_);
    } else {
      for (std::string& text : texts_) {
        Wipe(text);
      }
    }
  }
  TvqWipeOnExit(const TvqWipeOnExit&) = delete;
  TvqWipeOnExit& operator=(const TvqWipeOnExit&) = delete;

 private:
  T& texts_;
};

// The TLS mode names, in the order of the window's list; the index is the mode.
const std::array<std::string, 4> kTlsModeNames = {"none", "implicit", "explicit", "require"};
// The window's longer names of the two explicit modes.
const std::array<std::string, 4> kTlsModeLongNames = {"", "", "allow-explicit", "require-explicit"};

int ParsePort(const std::string& text) {
  // The digit and length checks come before stoi, so it can neither meet a sign or a letter nor
  // overflow. "99999" passes here and fails the range check below, while "00110" is accepted as
  // 110.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw EvqAppSettingsError("invalid port '" + text + "': expected a number from 1 to 65535");
  }
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) {
    throw EvqAppSettingsError("invalid port '" + text + "': expected a number from 1 to 65535");
  }
  return port;
}

int ParseThreads(const std::string& text) {
  const std::string range = std::to_string(2) + " to " + std::to_string(kMaxThreads);
  // The order of the conditions matters: stoi runs only once the text is known to be one to three
  // digits, so it cannot throw.
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 2 ||
      std::stoi(text) > kMaxThreads) {
    throw EvqAppSettingsError("invalid thread count '" + text + "': expected a number from " +
                              range);
  }
  return std::stoi(text);
}

int ParseBatchSize(const std::string& text) {
  constexpr int kMinBatch = 512;
  constexpr int kMaxBatch = 1024 * 1024;
  // Seven digits are just enough for the upper bound, 1048576, and keep the number well within an
  // int.
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < kMinBatch ||
      std::stoi(text) > kMaxBatch) {
    throw EvqAppSettingsError("invalid batch size '" + text + "': expected a number from " +
                              std::to_string(kMinBatch) + " to " + std::to_string(kMaxBatch));
  }
  return std::stoi(text);
}

int ParseBacklog(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1 ||
      std::stoi(text) > 65535) {
    throw EvqAppSettingsError("invalid backlog '" + text + "': expected a number from 1 to 65535");
  }
  return std::stoi(text);
}

int ParseTlsMode(const std::string& text) {
  for (size_t i = 0; i < kTlsModeNames.size(); ++i) {
    // The skipped empty long names keep an empty text from matching the first two modes.
    // "require-explicit" is found at index 3, the same mode as "require".
    if (SameText(text, kTlsModeNames[i]) ||
        (!kTlsModeLongNames[i].empty() && SameText(text, kTlsModeLongNames[i]))) {
      return static_cast<int>(i);
    }
  }
  throw EvqAppSettingsError("unknown TLS mode '" + text +
                            "': expected none, implicit, explicit or require");
}

std::vector<std::string> ParseSaslMechanisms(const std::string& text) {
  std::vector<std::string> mechanisms;
  // "none" stands only for the whole list; inside a list, as in "plain,none", it is refused as an
  // unknown mechanism.
  if (SameText(text, "none")) {
    return mechanisms;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(',', start);
    // Without a further comma the count is npos, which takes the rest of the text. An empty item,
    // as after the last comma of "plain,", is refused below.
    const std::string name = text.substr(start, end == std::string::npos ? end : end - start);
    std::string upper;
    for (const char c : name) {
      // Only ASCII letters are changed, so the result does not depend on the process's locale.
      upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (upper != "NTLM" && upper != "CRAM-MD5" && upper != "PLAIN" && upper != "SCRAM-SHA-256") {
      throw EvqAppSettingsError("unknown SASL mechanism '" + name +
                                "': expected ntlm, cram-md5, plain, scram-sha-256 or none");
    }
    // The order given is kept and repeats are dropped: "ntlm,plain,NTLM" gives NTLM and PLAIN.
    if (std::find(mechanisms.begin(), mechanisms.end(), upper) == mechanisms.end()) {
      mechanisms.push_back(upper);
    }
    if (end == std::string::npos) {
      return mechanisms;
    }
    start = end + 1;
  }
}

// A numeric address, a link-local IPv6 one with the interface it lies on after "%": without
// it the address names no interface, and the start would fail with a bare "Invalid
// argument".
std::string ParseBindAddress(const std::string& text) {
  in6_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) {
    return text;
  }
  const size_t percent = text.find('%');
  const std::string numeric = text.substr(0, percent);
  if (::inet_pton(AF_INET6, numeric.c_str(), &address) != 1) {
    throw EvqAppSettingsError("invalid bind address '" + text +
                              "': expected a numeric IPv4 or IPv6 address");
  }
  const bool linkLocal = IN6_IS_ADDR_LINKLOCAL(&address);
  if (percent == std::string::npos) {
    if (linkLocal) {
      throw EvqAppSettingsError("link-local bind address '" + text +
                                "' needs its interface: " + text + "%INTERFACE");
    }
    return text;
  }
  const std::string interface = text.substr(percent + 1);
  if (!linkLocal) {
    throw EvqAppSettingsError("invalid bind address '" + text +
                              "': only a link-local address takes an interface");
  }
  if (interface.empty() || ::if_nametoindex(interface.c_str()) == 0) {
    throw EvqAppSettingsError("invalid bind address '" + text + "': no network interface '" +
                              interface + "'");
  }
  return text;
}

// A number from min to max; name says what it counts in the error.
int ParseCount(const std::string& text, const std::string& name, int min, int max) {
  // Nine digits at most, so the largest text, 999999999, still fits a 32-bit int before it is
  // compared with max.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < min ||
      std::stoi(text) > max) {
    throw EvqAppSettingsError("invalid " + name + " '" + text + "': expected a number from " +
                              std::to_string(min) + " to " + std::to_string(max));
  }
  return std::stoi(text);
}

// A guard list entry: a numeric IPv4 or IPv6 address, or an IPv4 address whose last part is
// the wildcard "*".
std::string ParseGuardAddress(const std::string& option, const std::string& text) {
  in6_addr address{};
  const bool wildcard = text.size() > 2 && text.ends_with(".*");
  const std::string numeric = wildcard ? text.substr(0, text.size() - 1) + "0" : text;
  if (::inet_pton(AF_INET, numeric.c_str(), &address) != 1 &&
      (wildcard || ::inet_pton(AF_INET6, numeric.c_str(), &address) != 1)) {
    throw EvqAppSettingsError("invalid address '" + text + "' for " + option +
                              ": expected a numeric IPv4 or IPv6 address, or a.b.c.*");
  }
  return text;
}

// PORT:MODE, or PORT:MODE:proxy for a port behind a balancer.
TvqAppListener ParseListener(const std::string& text) {
  // "995:implicit" gives port 995, mode 1 and no proxy header; "1110:none:proxy" gives port 1110,
  // mode 0 and a proxy header. Without a first colon, second stays npos as well.
  const size_t colon = text.find(':');
  const size_t second = colon == std::string::npos ? colon : text.find(':', colon + 1);
  if (colon == std::string::npos ||
      (second != std::string::npos && text.substr(second + 1) != "proxy")) {
    throw EvqAppSettingsError("invalid listener '" + text +
                              "': expected PORT:MODE or PORT:MODE:proxy");
  }
  // With no second colon the count is npos and the mode runs to the end of the text; otherwise it
  // is the part between the two colons.
  const std::string mode =
      text.substr(colon + 1, second == std::string::npos ? second : second - colon - 1);
  return {ParsePort(text.substr(0, colon)), ParseTlsMode(mode), second != std::string::npos};
}

std::string ParseProxyFrom(const std::string& text) {
  try {
    // The object is built only because its constructor rejects a bad entry. That socket error is
    // turned into a settings error, so callers have one type to catch and the text names the
    // option.
    TvqProxyAddressList check(TvqStringList{text});
  } catch (const EvqSocketError&) {
    throw EvqAppSettingsError("invalid address '" + text +
                              "' for --proxy-from: expected a numeric IPv4 or IPv6 address, or "
                              "a prefix such as 10.0.0.0/8");
  }
  return text;
}

std::string HomeFolder(const TvqEnvironment& env) {
  // An empty HOME counts as not set. The lookup goes through env, so the caller decides what the
  // environment is.
  if (auto home = env("HOME"); home && !home->empty()) {
    return *home;
  }
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; found is then null, so both have to be
  // tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    // pw_dir points into buffer, and the conversion to std::string copies it before buffer goes
    // away.
    return found->pw_dir;
  }
  throw EvqAppSettingsError("no home folder to put the mailbox root in; give --root");
}

std::string WithTrailingSlash(std::string path) {
  // An empty path stays empty instead of becoming "/", and the --root option relies on this to
  // refuse it.
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  return path;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = line.find(':', start);
    // For the last field npos - start is longer than what is left, so substr takes the rest.
    // "user:pw::x" gives four fields, the third one empty; there is no escape, so a password
    // cannot contain a colon.
    fields.push_back(line.substr(start, colon - start));
    if (colon == std::string::npos) {
      return fields;
    }
    start = colon + 1;
  }
}

// An account from one line; the line number is in every error, the line itself in none,
// because it holds a password.
TvqAppAccount ParseAccountLine(const std::string& line, int lineNumber) {
  const std::string where = "accounts file line " + std::to_string(lineNumber) + ": ";
  // A damaged file, such as one whose end a crash left filled with zeros: its account would
  // otherwise be one nobody logs in to, without a word.
  if (line.find('\0') != std::string::npos) {
    throw EvqAppSettingsError(where + "a NUL byte");
  }
  std::vector<std::string> fields = SplitFields(line);
  TvqWipeOnExit wipeFields(fields);
  if (fields.size() < 2 || fields.size() > 4) {
    throw EvqAppSettingsError(where + "expected user:password[:display name[:e-mail]]");
  }
  if (fields[0].empty()) {
    throw EvqAppSettingsError(where + "empty user name");
  }
  if (fields[1].empty()) {
    throw EvqAppSettingsError(where + "empty password");
  }
  // A client's command line reaches the server without the spaces and controls at its end,
  // so USER or PASS could never send such a name or password: the account would refuse the
  // right password without a word (a space an editor left at the end of the line).
  auto endsBlank = [](const std::string& text) {
    return static_cast<unsigned char>(text.back()) <= ' ';
  };
  if (endsBlank(fields[0])) {
    throw EvqAppSettingsError(where + "the user name ends in a space or a control character, " +
                              "which a client's USER command cannot send");
  }
  if (endsBlank(fields[1])) {
    throw EvqAppSettingsError(where + "the password ends in a space or a control character, " +
                              "which a client's PASS command cannot send");
  }
  return {fields[0], fields[1], fields.size() > 2 ? fields[2] : std::string(),
          fields.size() > 3 ? fields[3] : std::string()};
}

// Raised by a flag whose file line says "no": the option is left out.
struct TvqFlagOff {};

// Where the option being applied takes its value from.
class TvqOptionSource {
 public:
  virtual ~TvqOptionSource() = default;
  // The value of an option that takes one.
  virtual std::string Value(const std::string& option) = 0;
  // An option that takes none: raises when one was given, TvqFlagOff when it is left out.
  virtual void NoValue(const std::string& option) = 0;
};

// The settings of one parse and what the checks at its end need.
struct TvqParseState {
  // Options are applied to this as they come; nothing here is consistent across options until the
  // checks at the end of ParsePop3AppArgs.
  TvqPop3AppSettings settings;
  // Separates a root that was given from the default, which needs a home folder and may fail to
  // find one.
  bool rootGiven = false;
  // The first option that needs the guard, for the error when --no-guard is given too.
  std::string guardOption;
};

// Applies one option of the command line's form ("--port"); false when there is no such
// option.
using TvqApplyOption =
    std::function<bool(TvqParseState& state, const std::string& option, TvqOptionSource& source)>;

// An option of the command line: "--name value", "--name=value" or a flag "--name"; records
// what it took.
class TvqCommandLineSource : public TvqOptionSource {
 public:
  // index is the caller's loop counter, held by reference so that Value can step over the argument
  // it consumes.
  TvqCommandLineSource(const std::vector<std::string>& args, size_t& index,
                       std::optional<std::string> inlineValue)
      : args_(args), index_(index), inlineValue_(std::move(inlineValue)) {}

  std::string Value(const std::string& option) override {
    if (!inlineValue_) {
      if (index_ + 1 >= args_.size()) {
        throw EvqAppSettingsError("option " + option + " needs a value");
      }
      // For "--port 110" this moves the caller's loop on to "110", which is then not read as an
      // option. The next argument is taken as it is, even when it starts with "--".
      inlineValue_ = args_[++index_];
    }
    taken_ = inlineValue_;
    return *inlineValue_;
  }
  void NoValue(const std::string& option) override {
    // A form such as "--ipv6=yes" ends here; on the command line a flag is switched on by its name
    // alone.
    if (inlineValue_) {
      throw EvqAppSettingsError("option " + option + " takes no value");
    }
  }
  const std::optional<std::string>& Taken() const { return taken_; }

 private:
  const std::vector<std::string>& args_;
  size_t& index_;
  std::optional<std::string> inlineValue_;
  std::optional<std::string> taken_;
};

// A line of a configuration file: the value as it stands, a flag as "yes" or "no"; inverted
// for the key of a "--no-" flag, which is on when the line says "no".
class TvqConfigLineSource : public TvqOptionSource {
 public:
  TvqConfigLineSource(const TvqAppConfigLine& line, bool inverted)
      : line_(line), inverted_(inverted) {}

  std::string Value(const std::string&) override {
    // The "--no-" options in the table are flags, so a value asked for under an inverted key means
    // the key does not exist.
    if (inverted_) {
      throw EvqAppSettingsError("unknown key '" + line_.Key + "'");
    }
    taken_ = line_.Value;
    return line_.Value;
  }
  void NoValue(const std::string&) override {
    if (line_.Value != "yes" && line_.Value != "no") {
      throw EvqAppSettingsError("invalid value '" + line_.Value + "' for " + line_.Key +
                                ": expected yes or no");
    }
    // "ipv6 = yes" passes and sets the flag. For the inverted key, "guard = no" passes and so
    // applies --no-guard, while "guard = yes" throws and leaves that option out.
    if ((line_.Value == "yes") == inverted_) {
      throw TvqFlagOff();
    }
  }
  const std::optional<std::string>& Taken() const { return taken_; }

 private:
  const TvqAppConfigLine& line_;
  const bool inverted_;
  std::optional<std::string> taken_;
};

// An option as recorded by a first pass, applied again.
class TvqRecordedSource : public TvqOptionSource {
 public:
  // The option is held by reference and must outlive the source; the merged list in
  // ParsePop3AppArgs does.
  explicit TvqRecordedSource(const TvqAppOption& option) : option_(option) {}
  // An option that takes a value had it recorded in the first pass, so the empty default is a
  // formality. Flags need no second check.
  std::string Value(const std::string&) override { return option_.Value.value_or(""); }
  void NoValue(const std::string&) override {}

 private:
  const TvqAppOption& option_;
};

// An option and where it was given, for errors: "FILE:LINE: ", empty on the command line.
struct TvqPlacedOption {
  // The name is the one the table accepted, such as "--no-guard" for the key "guard", so file and
  // command line can be matched by it.
  TvqAppOption option;
  std::string where;
};

// The options of a configuration file, each checked on its own (TvqParseState scratch); a
// flag's later line replaces its earlier ones, as a later value does.
std::vector<TvqPlacedOption> ReadConfigOptions(const std::string& fileName,
                                               const TvqApplyOption& applyOption) {
  std::vector<TvqPlacedOption> options;
  // Collects the effects of the trial run and is dropped; what counts is whether a line is
  // accepted and which value it took.
  TvqParseState scratch;
  for (const TvqAppConfigLine& line : ReadAppConfigFile(fileName)) {
    const std::string where = fileName + ":" + std::to_string(line.Line) + ": ";
    // "no-" keys would be a second spelling of the flags whose key is the name without it.
    const bool reserved = line.Key == "help" || line.Key == "config" || line.Key.starts_with("no-");
    std::string option = "--" + line.Key;
    try {
      TvqConfigLineSource source(line, false);
      bool known = !reserved && applyOption(scratch, option, source);
      std::optional<std::string> taken = source.Taken();
      if (!known && !reserved) {
        // The name is changed before the second attempt because the TvqFlagOff handler below
        // removes earlier lines by it: "guard = yes" cancels an earlier "guard = no".
        option = "--no-" + line.Key;
        TvqConfigLineSource inverted(line, true);
        known = applyOption(scratch, option, inverted);
      }
      if (!known) {
        throw EvqAppSettingsError("unknown key '" + line.Key + "'");
      }
      options.push_back({{option, taken}, where});
    } catch (const TvqFlagOff&) {
      // A flag that is off leaves no record, so "ipv6 = yes" followed by "ipv6 = no" ends as if
      // neither line had been there.
      std::erase_if(options,
                    [&option](const TvqPlacedOption& o) { return o.option.Name == option; });
    } catch (const EvqAppSettingsError& e) {
      // The place is put in front here because the parsers know only the text they were given.
      throw EvqAppSettingsError(where + e.Message());
    }
  }
  return options;
}

}  // namespace

int SystemMaxBacklog() {
  // A larger backlog is cut to this by the host anyway; reading it shows the figure in use.
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int value = 0;
  if (file >> value && value > 0) {
    // The cap matches the largest value ParseBacklog accepts.
    return std::min(value, 65535);
  }
  // Reached when the file cannot be read or holds no positive number.
  return SOMAXCONN;
}

int UsableCores() {
  // A process confined to some cores (taskset, a unit's CPUAffinity, a container's cpuset)
  // gains nothing from workers for the others.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof(cores), &cores) == 0) {
    // Counts the cores this process may run on, not those the machine has.
    return CPU_COUNT(&cores);
  }
  // Used when the call fails, for instance because the kernel's mask is larger than cpu_set_t. The
  // result may be 0 when the number is unknown; ParsePop3AppArgs clamps it to at least 2.
  return static_cast<int>(std::thread::hardware_concurrency());
}

int DefaultWorkerThreads(int cores) {
  return std::clamp(std::max(2 * cores, 8), 2, kMaxThreads);
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable gives no value and one set to nothing gives an empty string. The copy stays
  // valid if the environment changes later.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TvqPop3AppSettings ParsePop3AppArgs(const std::vector<std::string>& args,
                                    const TvqEnvironment& env) {
  // The one table of options: a configuration file's keys are these options too.
  const TvqApplyOption applyOption = [](TvqParseState& state, const std::string& option,
                                        TvqOptionSource& source) {
    TvqPop3AppSettings& settings = state.settings;
    bool& rootGiven = state.rootGiven;
    std::string& guardOption = state.guardOption;
    auto value = [&]() { return source.Value(option); };
    auto noValue = [&]() { source.NoValue(option); };
    if (option == "--port") {
      settings.Port = ParsePort(value());
    } else if (option == "--root") {
      settings.RootDir = WithTrailingSlash(value());
      if (settings.RootDir.empty()) {
        throw EvqAppSettingsError("option --root needs a folder");
      }
      rootGiven = true;
    } else if (option == "--tls") {
      settings.TlsMode = ParseTlsMode(value());
    } else if (option == "--listen") {
      settings.Listeners.push_back(ParseListener(value()));
    } else if (option == "--proxy-protocol") {
      noValue();
      settings.ProxyProtocol = true;
    } else if (option == "--proxy-from") {
      settings.ProxyFrom.push_back(ParseProxyFrom(value()));
    } else if (option == "--cert") {
      settings.CertFile = value();
    } else if (option == "--key") {
      settings.KeyFile = value();
    } else if (option == "--chain") {
      settings.ChainFile = value();
    } else if (option == "--bind") {
      settings.Bind = ParseBindAddress(value());
    } else if (option == "--ipv6") {
      noValue();
      settings.UseIpV6 = true;
    } else if (option == "--threads") {
      settings.Threads = ParseThreads(value());
    } else if (option == "--batch-size") {
      settings.BatchSize = ParseBatchSize(value());
    } else if (option == "--backlog") {
      settings.Backlog = ParseBacklog(value());
    } else if (option == "--sasl") {
      settings.SaslMechanisms = ParseSaslMechanisms(value());
    } else if (option == "--plain-without-tls") {
      noValue();
      settings.PlainWithoutTls = true;
    } else if (option == "--accounts") {
      settings.AccountsFile = value();
    } else if (option == "--no-demo-account") {
      noValue();
      settings.DemoAccount = false;
    } else if (option == "--demo-messages") {
      noValue();
      settings.DemoMessages = true;
    } else if (option == "--no-guard") {
      noValue();
      settings.Guard = false;
    } else if (option == "--allow" || option == "--deny") {
      auto& list = option == "--allow" ? settings.AllowList : settings.DenyList;
      list.push_back(ParseGuardAddress(option, value()));
      guardOption = guardOption.empty() ? option : guardOption;
    } else if (option == "--allow-only") {
      noValue();
      settings.AllowListOnly = true;
      guardOption = guardOption.empty() ? option : guardOption;
    } else if (option == "--max-connections-per-address") {
      settings.MaxConnectionsPerAddress =
          ParseCount(value(), "connection limit", 1, kMaxGuardCount);
      guardOption = guardOption.empty() ? option : guardOption;
    } else if (option == "--connection-period") {
      settings.ConnectionPeriod = ParseCount(value(), "connection period", 1, kMaxConnectionPeriod);
      guardOption = guardOption.empty() ? option : guardOption;
    } else if (option == "--lock-user") {
      settings.LockedUsers.push_back(value());
      guardOption = guardOption.empty() ? option : guardOption;
    } else if (option == "--max-failed-logins") {
      settings.MaxFailedLogins = ParseCount(value(), "failed login count", 0, kMaxGuardCount);
    } else if (option == "--help" || option == "-h") {
      noValue();
      settings.ShowHelp = true;
    } else {
      return false;
    }
    return true;
  };

  // A first pass checks each option on its own and records what it took, so that the
  // configuration file's options can be merged under those of the command line.
  std::vector<TvqPlacedOption> commandLine;
  std::string configFile;
  TvqParseState scratch;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inlineValue;
    if (const size_t equals = option.find('=');
        option.rfind("--", 0) == 0 && equals != option.npos) {
      inlineValue = option.substr(equals + 1);
      option.resize(equals);
    }
    TvqCommandLineSource source(args, i, inlineValue);
    if (option == "--config") {
      configFile = source.Value(option);
      if (configFile.empty()) {
        throw EvqAppSettingsError("option --config needs a file");
      }
      continue;
    }
    if (!applyOption(scratch, option, source)) {
      throw EvqAppSettingsError("unknown option '" + option + "'");
    }
    commandLine.push_back({{option, source.Taken()}, std::string()});
  }
  if (scratch.settings.ShowHelp) {
    return scratch.settings;
  }

  // An option given on the command line replaces all the file's lines of it.
  std::vector<TvqPlacedOption> options;
  if (!configFile.empty()) {
    for (TvqPlacedOption& placed : ReadConfigOptions(configFile, applyOption)) {
      if (std::none_of(commandLine.begin(), commandLine.end(), [&placed](const auto& given) {
            return given.option.Name == placed.option.Name;
          })) {
        options.push_back(std::move(placed));
      }
    }
  }
  options.insert(options.end(), commandLine.begin(), commandLine.end());

  TvqParseState state;
  for (const TvqPlacedOption& placed : options) {
    TvqRecordedSource source(placed.option);
    try {
      applyOption(state, placed.option.Name, source);
    } catch (const EvqAppSettingsError& e) {
      throw EvqAppSettingsError(placed.where + e.Message());
    }
    state.settings.Options.push_back(placed.option);
  }
  TvqPop3AppSettings& settings = state.settings;
  const bool rootGiven = state.rootGiven;
  const std::string& guardOption = state.guardOption;
  if (!settings.Guard && !guardOption.empty()) {
    throw EvqAppSettingsError("option " + guardOption + " needs the guard; leave out --no-guard");
  }
  if (settings.AllowListOnly && settings.AllowList.empty()) {
    throw EvqAppSettingsError("option --allow-only needs at least one --allow");
  }
  const bool proxied =
      settings.ProxyProtocol ||
      std::any_of(settings.Listeners.begin(), settings.Listeners.end(),
                  [](const TvqAppListener& listener) { return listener.ProxyProtocol; });
  // Without a trusted balancer anyone could claim any address.
  if (proxied && settings.ProxyFrom.empty()) {
    throw EvqAppSettingsError(
        "PROXY protocol headers need the balancers' addresses: give --proxy-from");
  }
  // Refused here rather than by the second bind, which fails only once the servers before it
  // serve, and names no option.
  std::vector<int> ports{settings.Port};
  for (const TvqAppListener& listener : settings.Listeners) {
    if (std::find(ports.begin(), ports.end(), listener.Port) != ports.end()) {
      throw EvqAppSettingsError(
          "port " + std::to_string(listener.Port) +
          " is given twice: --port and each --listen need a port of their own");
    }
    ports.push_back(listener.Port);
  }
  if (settings.CertFile.empty() != settings.KeyFile.empty()) {
    throw EvqAppSettingsError("options --cert and --key go together");
  }
  if (!settings.ChainFile.empty() && settings.CertFile.empty()) {
    throw EvqAppSettingsError("option --chain needs --cert and --key");
  }
  if (!rootGiven) {
    settings.RootDir = WithTrailingSlash(HomeFolder(env)) + "QuorelMailBox/";
  }
  if (settings.Threads == 0) {
    settings.Threads = DefaultWorkerThreads(UsableCores());
  }
  if (settings.Backlog == 0) {
    settings.Backlog = SystemMaxBacklog();
  }
  if (settings.BatchSize == 0) {
    settings.BatchSize = kConsoleBatchSize;
  }
  const auto demoPassword = env("QUOREL_DEMO_PASSWORD");
  settings.DemoPassword = demoPassword && !demoPassword->empty() ? *demoPassword : "mossbankhill";
  return settings;
}

int ParseAppPort(const std::string& text) {
  // Makes the check behind --port available outside this file, with the same range and error text.
  return ParsePort(text);
}

std::string Pop3AppUsage() {
  return "Usage: quorel-pop3d [options]\n"
         "Serves the maildrops under a root folder over POP3 (one folder per user, one *.MSG\n"
         "file per message) and logs every connection, command and reply on standard output.\n"
         "\n"
         "  --config FILE       settings from FILE, lines 'key = value': every option below\n"
         "                      is a key, its name without '--'; a flag is 'name = yes' or\n"
         "                      'no' ('guard = no' for --no-guard, 'demo-account = no' for\n"
         "                      --no-demo-account); options given here replace the file's\n"
         "                      lines of the same key. SIGHUP reads it again (see below).\n"
         "                      Only their owners may write the file and its folders\n"
         "  --port N            listening port (default 110)\n"
         "  --root DIR          mailbox root folder (default ~/QuorelMailBox/); only its\n"
         "                      owner and its group may write it, only their owners the\n"
         "                      folders on the way to it\n"
         "  --tls MODE          none (default); implicit: TLS from the first byte (port 995);\n"
         "                      explicit: plain, STLS switches to TLS; require: as explicit,\n"
         "                      and nothing but CAPA, HELP, QUIT and STLS before the switch\n"
         "  --listen PORT:MODE[:proxy]\n"
         "                      also serve PORT in TLS mode MODE (+), with the same accounts,\n"
         "                      certificate and maildrops; with :proxy its clients send a\n"
         "                      PROXY header first, as with --proxy-protocol\n"
         "  --cert FILE         the server certificate (PEM, then its chain); with --key\n"
         "  --key FILE          its private key (PEM, unencrypted); refused when every user\n"
         "                      may read it\n"
         "  --chain FILE        more chain certificates (PEM)\n"
         "                      Without --cert, the first TLS client makes a self-signed\n"
         "                      certificate, kept with its key for later runs\n"
         "  --bind ADDRESS      numeric local address to listen on (default: all); a\n"
         "                      link-local one with its interface, as fe80::1%eth0\n"
         "  --ipv6              listen on the IPv6 wildcard address when --bind is not given;\n"
         "                      IPv4 clients come in too, logged and checked as IPv4\n"
         "  --threads N         worker threads (default: two per core, at least 8)\n"
         "  --batch-size N      bytes moved by one socket call (default 65536)\n"
         "  --backlog N         clients waiting to be accepted (default: the system's maximum)\n"
         "  --sasl LIST         SASL mechanisms of AUTH, comma-separated: ntlm, cram-md5,\n"
         "                      plain, scram-sha-256, or none (default: all four)\n"
         "  --plain-without-tls offer PLAIN on connections without TLS too; it sends the\n"
         "                      password as it is, so only on a trusted network\n"
         "  --accounts FILE     accounts, one 'user:password[:display name[:e-mail]]' a line;\n"
         "                      only its owner may read the file, and only their owners\n"
         "                      may write its folders\n"
         "  --no-demo-account   leave out the demo account QuorelTester\n"
         "  --demo-messages     put sample messages into the demo maildrop when it is empty\n"
         "  --proxy-protocol    the clients of --port come through a load balancer that\n"
         "                      sends a PROXY protocol header (v1 or v2) before anything\n"
         "                      else, even before TLS; its client address is then the one\n"
         "                      logged and checked by the guard\n"
         "  --proxy-from ADDR   + a balancer allowed to send that header: an IPv4 or IPv6\n"
         "                      address or a prefix such as 10.0.0.0/8; needed with\n"
         "                      --proxy-protocol or :proxy. Any other peer, and a header\n"
         "                      that is bad, too long or not there within 5 s, is refused\n"
         "                      with one log line\n"
         "  --help              this text\n"
         "\n"
         "Brute-force protection (the guard) is on unless --no-guard is given: it checks\n"
         "every login and, when asked, every connection, and logs each one it refuses as\n"
         "'Refuse Connection. Host: ...' or 'Refuse Login. Host: ...'. A refused login is\n"
         "answered only after a delay, which grows with each failure of the same user from\n"
         "the same address (by 1 s plus a random 0.01 to 5 s) until a login succeeds; the\n"
         "connection's later commands wait for that answer, and no other client waits.\n"
         "For IPv6 clients the same address is the same /64 network.\n"
         "ADDRESS is a numeric IPv4 or IPv6 address, or a.b.c.* for a whole IPv4 network;\n"
         "options marked + may be given more than once.\n"
         "  --no-guard          serve every client and login without the guard\n"
         "  --deny ADDRESS      + refuse connections and logins from ADDRESS\n"
         "  --allow ADDRESS     + admit ADDRESS without a connection limit\n"
         "  --allow-only        refuse every address that no --allow names\n"
         "  --max-connections-per-address N\n"
         "                      refuse an address's connections beyond N within the period\n"
         "                      (default: no limit, as many users may share one address)\n"
         "  --connection-period SECONDS\n"
         "                      the period of that limit (default 60)\n"
         "  --lock-user NAME    + refuse every login of the user NAME\n"
         "  --max-failed-logins N\n"
         "                      close a connection after N refused logins in a row\n"
         "                      (default 3; 0: never)\n"
         "\n"
         "The demo account's password is QUOREL_DEMO_PASSWORD from the environment, or\n"
         "'mossbankhill' when it is not set. SIGINT or SIGTERM stops the server.\n"
         "SIGHUP reads the options and the configuration file again and applies at once the\n"
         "accounts (the accounts file read again), the certificate files and the guard's\n"
         "lists and limits; other changed settings, --no-guard among them, are named in the\n"
         "log and wait for a restart. A file that cannot be used is logged and the settings\n"
         "in use are kept.\n";
}

std::vector<TvqAppAccount> LoadAccountsFile(const std::string& fileName, bool emptyRefused) {
  std::string contents =
      ReadAppFile(fileName, "accounts file", kMaxAccountsFileSize, TvqAppFileAccess::OwnerOnly);
  TvqWipeOnExit wipeContents(contents);
  if (emptyRefused && contents.empty()) {
    throw EvqAppSettingsError("accounts file " + fileName + " is empty");
  }
  std::vector<TvqAppAccount> accounts;
  // Logins find their account whatever the letter case: a second line of one name would be
  // an account nobody can log in to, whose folder the first one's user would read instead.
  std::unordered_map<std::string, int> firstLines;
  ForEachAppFileLine(contents, [&](std::string& line, int lineNumber) {
    if (!line.empty() && line[0] != '#') {
      accounts.push_back(ParseAccountLine(line, lineNumber));
      const auto [first, added] =
          firstLines.emplace(AsciiLowerCase(accounts.back().UserName), lineNumber);
      if (!added) {
        throw EvqAppSettingsError("accounts file line " + std::to_string(lineNumber) +
                                  ": the user name of line " + std::to_string(first->second) +
                                  " again (letter case does not tell users apart)");
      }
    }
  });
  return accounts;
}
