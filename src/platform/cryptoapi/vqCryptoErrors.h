#pragma once

#include <string>

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// The provider's text for an error code it reports (a sentence with its full stop), or
// empty for a code it does not know.
std::string ErrorMessageText(DWORD code);

// Leaves code as the calling thread's last error; the failure result of the functions.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace cryptoapi
