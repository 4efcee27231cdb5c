#pragma once

#include <string_view>

#include "platform/cryptoapi/vqCryptoModule.h"
#include "platform/sspi/vqSspiTypes.h"

// The provider side of the security interface: its function table, reached by name.
namespace sspi {

// The provider's table; it never changes, so any thread may use it.
SecurityFunctionTableA* InitSecurityInterfaceA();

// The provider's module, under any of the names callers try for it (any case); null with
// last error ERROR_MOD_NOT_FOUND for another name. It exports "InitSecurityInterfaceA".
const cryptoapi::TvqModule* LoadModule(std::string_view name);

}  // namespace sspi
