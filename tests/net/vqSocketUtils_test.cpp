/*
 * Checks how socket error codes become exceptions, and that the resolver's local host name agrees
 * with gethostname. A table sends the library's own codes through two raise functions and compares
 * text, code and exception class. The other error test covers WSA codes, the last-error path, a
 * host errno and an error raised with the caller's own message.
 */
#include "net/vqSocketUtils.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "net/vqWinSock2.h"

namespace {

struct OwnCode {
  int32_t code;
  const char* message;
  bool serverError;
};

class OwnCodes : public ::testing::TestWithParam<OwnCode> {};

TEST_P(OwnCodes, CarryTheirMessageAndClass) {
  const OwnCode& c = GetParam();
  EXPECT_EQ(SocketErrorText(c.code), c.message);
  try {
    // A server code leaves through the throw of RaiseTcpServerError, so RaiseSocketError is
    // reached by the plain codes.
    if (c.serverError) {
      RaiseTcpServerError(c.code);
    }
    RaiseSocketError(c.code);
  } catch (const EvqSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_STREQ(e.what(), c.message);
    // Catching by base reference keeps the dynamic type, so the cast can tell the server class
    // from the plain one.
    EXPECT_EQ(dynamic_cast<const EvqTcpServerError*>(&e) != nullptr, c.serverError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnCodes,
    ::testing::Values(OwnCode{kErrTimeout, "Timeout error occured", false},
                      OwnCode{kErrInvalidHostAddress, "Invalid host address", false},
                      OwnCode{kErrInvalidPort, "Invalid port number", false},
                      OwnCode{kErrInvalidBatchSize, "Invalid Batch Size", false},
                      OwnCode{kErrNetworkStreamRequired, "NetworkStream is required", false},
                      OwnCode{kErrInvalidAddressFamily, "Invalid address family", false},
                      OwnCode{kErrUnknownStartError,
                              "An unknown error occured during starting the server", true},
                      OwnCode{kErrServerAlreadyStarted, "The server is already started", true},
                      OwnCode{kErrServerNotStarted, "The server is not started", true},
                      OwnCode{kErrConnectionBlocked, "Connection is blocked", true},
                      OwnCode{kErrConnectionNotCreated, "Connection is not created", true}));

TEST(SocketUtils, LibraryCodesAreRaisedWithTheHostText) {
  try {
    RaiseSocketError(WSAEADDRINUSE);
  } catch (const EvqSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAEADDRINUSE);
    EXPECT_EQ(e.Message(), SystemErrorText(WSAEADDRINUSE));
  }
  // RaiseLastSocketError takes its code from the last error, so that is set first. The inner
  // rethrow lets EXPECT_THROW check that the same exception is also an Exception.
  WSASetLastError(WSAECONNRESET);
  EXPECT_THROW(
      {
        try {
          RaiseLastSocketError();
        } catch (const EvqSocketError& e) {
          EXPECT_EQ(e.ErrorCode(), WSAECONNRESET);
          throw;
        }
      },
      Exception);
  try {
    // A host errno goes in and the matching WSA code comes out.
    RaiseSystemError(EMFILE);
  } catch (const EvqSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAEMFILE);
  }
  try {
    RaiseSocketError("Error querying local certificate", -9);
  } catch (const EvqSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), -9);
    EXPECT_EQ(e.Message(), "Error querying local certificate");
  }
}

TEST(SocketUtils, StartupAndCleanupPairAndTheHostNameIsTheHosts) {
  StartupSockets();
  CleanupSockets();
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(TvqHostResolver::GetLocalHostName(), name);
}

}  // namespace
