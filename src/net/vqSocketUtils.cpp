/*
 * Turns error numbers into messages and exceptions, and pairs library start-up with clean-up. The
 * raising functions build their text through SocketErrorText unless the caller supplies one, and
 * throw an exception that carries text and code together. RaiseLastSocketError reads a per-thread
 * value, so it must run before another failing socket call on that thread replaces it.
 */
#include "net/vqSocketUtils.h"

#include "net/vqWinSock2.h"

std::string SocketErrorText(int32_t code) {
  switch (code) {
    case kErrTimeout:
      return "Timeout error occured";
    case kErrInvalidHostAddress:
      return "Invalid host address";
    case kErrInvalidPort:
      return "Invalid port number";
    case kErrInvalidBatchSize:
      return "Invalid Batch Size";
    case kErrNetworkStreamRequired:
      return "NetworkStream is required";
    case kErrInvalidAddressFamily:
      return "Invalid address family";
    case kErrUnknownStartError:
      return "An unknown error occured during starting the server";
    case kErrServerAlreadyStarted:
      return "The server is already started";
    case kErrServerNotStarted:
      return "The server is not started";
    case kErrConnectionBlocked:
      return "Connection is blocked";
    case kErrConnectionNotCreated:
      return "Connection is not created";
    case kErrProxyNotTrusted:
      return "PROXY protocol header refused: the peer is not a trusted proxy";
    case kErrProxyHeaderInvalid:
      return "Invalid PROXY protocol header";
    case kErrProxyHeaderTooLong:
      return "PROXY protocol header too long";
    case kErrProxyHeaderIncomplete:
      return "Connection closed before the end of its PROXY protocol header";
    case kErrProxyHeaderTimeout:
      return "No PROXY protocol header in time";
    default:
      return SystemErrorText(code);
  }
}

void RaiseSocketError(int32_t code) {
  throw EvqSocketError(SocketErrorText(code), code);
}

void RaiseSocketError(const std::string& message, int32_t code) {
  throw EvqSocketError(message, code);
}

void RaiseLastSocketError() {
  RaiseSocketError(WSAGetLastError());
}

// Translates the errno first, so that handlers compare ErrorCode with the same numbers as for
// socket calls: EPIPE, for one, arrives as WSAECONNRESET.
void RaiseSystemError(int errorNumber) {
  RaiseSocketError(WSAErrorFromErrno(errorNumber));
}

void RaiseTcpServerError(int32_t code) {
  throw EvqTcpServerError(SocketErrorText(code), code);
}

// A throw here means that nothing was counted, so no CleanupSockets is owed.
void StartupSockets() {
  if (WSAStartup(0x0202) != 0) {
    RaiseLastSocketError();
  }
}

// The result is dropped: a call without a matching start-up raises nothing and only sets the
// thread's last error.
void CleanupSockets() {
  WSACleanup();
}

std::string TvqHostResolver::GetLocalHostName() {
  char name[256];
  if (vqws::gethostname(name, sizeof name) != 0) {
    return std::string();
  }
  // gethostname need not terminate a name that fills the buffer.
  name[sizeof name - 1] = '\0';
  return std::string(name);
}
