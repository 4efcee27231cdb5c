/*
 * Splits the window program's arguments in two: its own three options are checked and stored here,
 * and everything else goes on, in its original order, to ParsePop3AppArgs, which fills the server
 * settings. The window's port and TLS defaults come last, because only after that call is it known
 * which options were chosen. A value that fails a check raises EvqAppSettingsError, so the caller
 * never receives partly filled settings.
 */
#include "app/vqPop3AppWindowSettings.h"

#include <algorithm>

namespace {

constexpr size_t kMinLogLines = 100;
constexpr size_t kMaxLogLines = 1000000;

size_t ParseLogLines(const std::string& text) {
  const std::string expected = "expected a number from " + std::to_string(kMinLogLines) + " to " +
                               std::to_string(kMaxLogLines);
  // Digits only, because stoul would also accept a sign or leading spaces. Seven characters is the
  // length of kMaxLogLines, so stoul cannot overflow: "9999999" gets through to the range check,
  // while the eight characters of "00000100" are refused here.
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw EvqAppSettingsError("invalid log line count '" + text + "': " + expected);
  }
  const size_t count = std::stoul(text);
  if (count < kMinLogLines || count > kMaxLogLines) {
    throw EvqAppSettingsError("invalid log line count '" + text + "': " + expected);
  }
  return count;
}

// The contact address goes into an X.500 name string, where a comma, plus or equals sign
// would start another attribute.
std::string ParseContactEmail(const std::string& text) {
  // An '@' anywhere is enough: "ops@host" passes, "ops@host,x" is refused for its comma and "ops"
  // for want of an '@'.
  if (text.empty() || text.find_first_of(",+=;\"\\<>#") != std::string::npos ||
      text.find_first_of(" \t\r\n") != std::string::npos || text.find('@') == std::string::npos) {
    throw EvqAppSettingsError("invalid contact address '" + text + "': expected name@host");
  }
  return text;
}

std::string ParseSupportUrl(const std::string& text) {
  if (text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0) {
    throw EvqAppSettingsError("invalid support address '" + text +
                              "': expected an http:// or https:// address");
  }
  return text;
}

}  // namespace

TvqPop3WindowSettings ParsePop3WindowArgs(const std::vector<std::string>& args,
                                          const TvqEnvironment& env) {
  TvqPop3WindowSettings settings;
  std::vector<std::string> serverArgs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    const size_t equals = option.find('=');
    // Without an '=', equals is npos and substr returns the whole option.
    const std::string name = option.substr(0, equals);
    auto value = [&]() -> std::string {
      if (equals != std::string::npos) {
        return option.substr(equals + 1);
      }
      if (i + 1 >= args.size()) {
        throw EvqAppSettingsError("option " + name + " needs a value");
      }
      return args[++i];
    };
    if (name == "--support-url") {
      settings.SupportUrl = ParseSupportUrl(value());
    } else if (name == "--contact-email") {
      settings.CertificateEmail = ParseContactEmail(value());
    } else if (name == "--log-lines") {
      settings.MaxLogLines = ParseLogLines(value());
    } else {
      // The value of a server option such as "--port 110" is an argument of its own and lands here
      // on the next pass, right behind its name.
      serverArgs.push_back(option);
    }
  }
  settings.Server = ParsePop3AppArgs(serverArgs, env);
  if (!settings.Server.Listeners.empty()) {
    throw EvqAppSettingsError("option --listen is for quorel-pop3d; the window serves one port");
  }
  // The window's defaults, where neither the command line nor the configuration file chose.
  const auto given = [&settings](const char* option) {
    return std::any_of(settings.Server.Options.begin(), settings.Server.Options.end(),
                       [option](const TvqAppOption& o) { return o.Name == option; });
  };
  if (!given("--port")) {
    settings.Server.Port = 995;
  }
  if (!given("--tls")) {
    settings.Server.TlsMode = 1;
  }
  return settings;
}

std::string Pop3WindowUsage() {
  return "Usage: QuorelPop3ServerSSL [options]\n"
         "The operator window of the POP3 server: choose port, TLS mode and root folder,\n"
         "press Start, and watch connections, commands, replies and logins in its log.\n"
         "\n"
         "  --support-url URL   the page a click on the logo strip opens\n"
         "  --contact-email ADDRESS\n"
         "                      the contact address in the self-signed certificate\n"
         "  --log-lines N       recent lines the log pane keeps (default 10000)\n"
         "\n"
         "The options of quorel-pop3d apply too, but --listen; --port, --tls and --root\n"
         "fill the window's fields (defaults 995, implicit and ~/QuorelMailBox/):\n\n" +
         Pop3AppUsage();
}
