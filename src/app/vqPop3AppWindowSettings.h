#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/vqPop3AppSettings.h"

// What the operator window starts with: the console program's settings with the window's
// defaults (port 995, implicit TLS, the root folder ~/QuorelMailBox/), and the window's own.
struct TvqPop3WindowSettings {
  TvqPop3AppSettings Server;
  // Opened by a click on the logo strip.
  std::string SupportUrl = "https://quorelkit.example.org/support/";
  // The contact address in the self-signed certificate's subject.
  std::string CertificateEmail = "postmaster@localhost";
  // The log pane keeps this many recent lines.
  size_t MaxLogLines = 10000;
};

// Settings from the window program's arguments (without the program name), configuration
// file and environment: --support-url URL, --contact-email ADDRESS and --log-lines N (100 to
// 1 000 000), and every option and key of the console program but listen, which the window's
// single port has no use for. Raises EvqAppSettingsError as ParsePop3AppArgs does.
TvqPop3WindowSettings ParsePop3WindowArgs(const std::vector<std::string>& args,
                                          const TvqEnvironment& env);

// The window program's --help text.
std::string Pop3WindowUsage();
