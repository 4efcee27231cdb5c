#pragma once

#include <string>

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// The provider's text for an error code it reports (a sentence with its full stop), or
// empty for a code it does not know.
std::string ErrorMessageText(DWORD code);

// Leaves code as the calling thread's last error, without detail; the failure result of
// the functions.
BOOL Fail(DWORD code);

// The same with a text that says more than the code's own: the file and what is wrong with
// it. LastErrorDetail hands it to the caller of the failed function.
BOOL FailWithDetail(DWORD code, std::string detail);

// The detail of the calling thread's last failure; empty when it had none or when the
// thread's last error has been set since.
std::string LastErrorDetail();

}  // namespace cryptoapi
