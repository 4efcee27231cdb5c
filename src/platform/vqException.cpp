#include "platform/vqException.h"

#include <cerrno>
#include <cstring>

std::string OSErrorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

void RaiseOSError(int errorNumber, const std::string& context) {
  std::string message = OSErrorText(errorNumber);
  if (!context.empty()) {
    message = context + ": " + message;
  }
  throw EOSError(message, errorNumber);
}

void RaiseLastOSError(const std::string& context) {
  RaiseOSError(errno, context);
}
