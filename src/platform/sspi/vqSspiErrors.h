#pragma once

#include <string>

#include "platform/sspi/vqSspiTypes.h"

namespace sspi {

// The system's text for a status of the security interface (a sentence with its full stop),
// or empty for a status it does not know.
std::string ErrorMessageText(SECURITY_STATUS status);

}  // namespace sspi
