#pragma once

#include <string>

#include "platform/sspi/vqSspiPackage.h"

namespace sspi {

// The TLS package, listed under the name that callers look for first.
inline constexpr const char* kTlsPackageName = "Microsoft Unified Security Protocol Provider";

const TvqPackage& TlsPackage();

// The calling thread's reason for the provider's last failure, in the TLS library's words
// where it gave one; empty after a success that cleared it.
const std::string& LastFailureText();
void SetLastFailureText(std::string text);

}  // namespace sspi
