#pragma once

#include <cstdint>
#include <string>

#include "platform/vqException.h"
#include "platform/vqObject.h"

// A transport failure: a negative code is one of the system's own (below), a positive one
// a socket-library or system error number whose message is the host's text for it.
class EvqSocketError : public Exception {
 public:
  EvqSocketError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// A failure of the TCP server engine.
class EvqTcpServerError : public EvqSocketError {
 public:
  using EvqSocketError::EvqSocketError;
};

// The system's own codes; SocketErrorText gives their messages.
inline constexpr int32_t kErrTimeout = -1;
inline constexpr int32_t kErrInvalidHostAddress = -2;
inline constexpr int32_t kErrInvalidPort = -3;
inline constexpr int32_t kErrInvalidBatchSize = -4;
inline constexpr int32_t kErrNetworkStreamRequired = -5;
inline constexpr int32_t kErrInvalidAddressFamily = -7;
inline constexpr int32_t kErrUnknownStartError = -299;
inline constexpr int32_t kErrServerAlreadyStarted = -300;
inline constexpr int32_t kErrServerNotStarted = -301;
inline constexpr int32_t kErrConnectionBlocked = -302;
inline constexpr int32_t kErrConnectionNotCreated = -303;
// A listener that expects PROXY protocol headers refuses the connection.
inline constexpr int32_t kErrProxyNotTrusted = -304;
inline constexpr int32_t kErrProxyHeaderInvalid = -305;
inline constexpr int32_t kErrProxyHeaderTooLong = -306;
inline constexpr int32_t kErrProxyHeaderIncomplete = -307;
inline constexpr int32_t kErrProxyHeaderTimeout = -308;

// The message of one of the system's own codes; for any other code the host's text
// (SystemErrorText).
std::string SocketErrorText(int32_t code);

// Raises EvqSocketError with the code and SocketErrorText (code).
[[noreturn]] void RaiseSocketError(int32_t code);
[[noreturn]] void RaiseSocketError(const std::string& message, int32_t code);
// Raises EvqSocketError for the calling thread's last socket error.
[[noreturn]] void RaiseLastSocketError();
// Raises EvqSocketError for a failed plain system call (errno value), with its code in the
// socket library's numbering.
[[noreturn]] void RaiseSystemError(int errorNumber);
// Raises EvqTcpServerError with the code and SocketErrorText (code).
[[noreturn]] void RaiseTcpServerError(int32_t code);

// Socket library start-up (version 2.2) and clean-up; they pair per caller.
void StartupSockets();
void CleanupSockets();

class TvqHostResolver : public TvqObject {
 public:
  // The local host's name; empty when the host cannot tell it.
  static std::string GetLocalHostName();
};
