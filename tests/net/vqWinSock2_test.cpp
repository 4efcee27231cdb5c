/*
 * Exercises the Winsock-style socket layer over the host's sockets. Two parameterised suites check
 * the errno-to-code mapping and the text for each code; the remaining tests make real loopback
 * calls and compare what they leave behind. A failing call reports only SOCKET_ERROR or
 * INVALID_SOCKET, so the reason is read with WSAGetLastError straight afterwards on the same
 * thread, before another call can replace it. The startup count and the resolver switch outlive a
 * single call, so the tests that change them bring them back to their starting state.
 */
#include "net/vqWinSock2.h"

#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/vqNetTestPeer.h"

namespace {

struct ErrnoCase {
  int errorNumber;
  int32_t code;
};

class ErrnoMapping : public ::testing::TestWithParam<ErrnoCase> {};

// The mapped code is fed back into the text lookup, so a code added to the mapping without a text
// fails here too. An errno with no counterpart, such as ENOENT, passes through unchanged and must
// still find its text.
TEST_P(ErrnoMapping, MapsToTheLibraryCodeWithTheHostText) {
  const ErrnoCase& c = GetParam();
  EXPECT_EQ(WSAErrorFromErrno(c.errorNumber), c.code);
  EXPECT_FALSE(SystemErrorText(c.code).empty());
}

// The mapping is many-to-one: EACCES and EPERM both give WSAEACCES, and EPIPE joins ECONNRESET.
// The way back from a code to a text therefore has to settle on one errno, which the next suite
// pins down.
INSTANTIATE_TEST_SUITE_P(
    Winsock, ErrnoMapping,
    ::testing::Values(ErrnoCase{EACCES, WSAEACCES}, ErrnoCase{EPERM, WSAEACCES},
                      ErrnoCase{EAGAIN, WSAEWOULDBLOCK}, ErrnoCase{EINPROGRESS, WSAEWOULDBLOCK},
                      ErrnoCase{EADDRINUSE, WSAEADDRINUSE},
                      ErrnoCase{EADDRNOTAVAIL, WSAEADDRNOTAVAIL}, ErrnoCase{ENETDOWN, WSAENETDOWN},
                      ErrnoCase{ENETUNREACH, WSAENETUNREACH}, ErrnoCase{ENETRESET, WSAENETRESET},
                      ErrnoCase{ECONNABORTED, WSAECONNABORTED},
                      ErrnoCase{ECONNRESET, WSAECONNRESET}, ErrnoCase{EPIPE, WSAECONNRESET},
                      ErrnoCase{ENOTCONN, WSAENOTCONN}, ErrnoCase{ETIMEDOUT, WSAETIMEDOUT},
                      ErrnoCase{ECONNREFUSED, WSAECONNREFUSED}, ErrnoCase{EMFILE, WSAEMFILE},
                      ErrnoCase{ENOTSOCK, WSAENOTSOCK}, ErrnoCase{EBADF, WSAEBADF},
                      ErrnoCase{EAFNOSUPPORT, WSAEAFNOSUPPORT}, ErrnoCase{ENOBUFS, WSAENOBUFS},
                      ErrnoCase{EHOSTUNREACH, WSAEHOSTUNREACH},
                      // No counterpart: the errno itself.
                      ErrnoCase{ENOENT, ENOENT}, ErrnoCase{ENOMEM, ENOMEM}));

struct TextCase {
  int32_t code;
  // An owned copy, because strerror may reuse its buffer and the case list calls it several times
  // before any test runs.
  std::string text;
};

class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, IsTheHostTextOfTheErrnoBehindTheCode) {
  EXPECT_EQ(SystemErrorText(GetParam().code), GetParam().text);
}

// Expected texts are taken from the host at run time, so the cases hold whatever wording its C
// library uses. EINPROGRESS is not symmetric: the errno maps to WSAEWOULDBLOCK, yet the code
// WSAEINPROGRESS gives the text of EINPROGRESS.
INSTANTIATE_TEST_SUITE_P(Winsock, ErrorText,
                         ::testing::Values(TextCase{WSAEADDRINUSE, std::strerror(EADDRINUSE)},
                                           TextCase{WSAEWOULDBLOCK, std::strerror(EAGAIN)},
                                           TextCase{WSAECONNRESET, std::strerror(ECONNRESET)},
                                           TextCase{WSAEACCES, std::strerror(EACCES)},
                                           // Codes no errno maps to borrow the nearest one's text.
                                           TextCase{WSAEINPROGRESS, std::strerror(EINPROGRESS)},
                                           TextCase{WSANO_RECOVERY, gai_strerror(EAI_FAIL)},
                                           TextCase{WSAHOST_NOT_FOUND, gai_strerror(EAI_NONAME)},
                                           TextCase{ENOENT, std::strerror(ENOENT)},
                                           // No text at all.
                                           TextCase{WSANOTINITIALISED, ""}, TextCase{99999, ""},
                                           TextCase{9999, ""}, TextCase{-5, ""}));

TEST(WinSock2, FailedCallsLeaveTheLibraryCodeAsTheThreadsLastError) {
  nettest::Listener listener;
  TSocket s = vqws::socket(kAfInet, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  TSockAddrIn address{};
  address.sin_family = kAfInet;
  address.sin_port = htons(static_cast<uint16_t>(listener.Port()));
  address.sin_addr = htonl(INADDR_LOOPBACK);
  // The listener already holds this port, so the bind must fail. That leaves s unconnected, which
  // is what makes the receive below fail with WSAENOTCONN.
  EXPECT_EQ(vqws::bind(s, reinterpret_cast<TSockAddr*>(&address), sizeof address), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

  char byte;
  EXPECT_EQ(vqws::recv(s, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  int client = nettest::ConnectClient(kAfInet, listener.Port());
  // A listening socket becomes readable once a connection is queued, so the accept below has one
  // to take.
  ASSERT_TRUE(nettest::WaitFor(listener.Socket().Handle(), POLLIN));
  TSockAddrStorage peer{};
  // Goes in as the room available and comes back as the length of the address written, here that
  // of an IPv4 address rather than of the whole storage.
  int peerLength = sizeof peer;
  TSocket accepted =
      vqws::accept(listener.Socket().Handle(), reinterpret_cast<TSockAddr*>(&peer), &peerLength);
  ASSERT_NE(accepted, INVALID_SOCKET);
  // Accepted sockets are non-blocking: a receive with nothing waiting would block.
  EXPECT_EQ(peer.ss_family, kAfInet);
  EXPECT_EQ(peerLength, static_cast<int>(sizeof(TSockAddrIn)));
  EXPECT_EQ(vqws::recv(accepted, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // The last error belongs to the thread that made the call.
  int32_t other = -1;
  // This thread's last error is WSAEWOULDBLOCK at this point, while a new thread must read 0.
  // Starting from -1 shows that the value really came from that thread.
  std::thread([&] { other = WSAGetLastError(); }).join();
  EXPECT_EQ(other, 0);

  // A send to a peer that is gone fails with the library code, not with a signal.
  ::close(client);
  // The peer's close makes the socket readable, so the sends start only after it has arrived.
  ASSERT_TRUE(nettest::WaitFor(accepted, POLLIN));
  std::string block(65536, 'x');
  int result = 0;
  // The first send may still succeed, since the data only has to fit the local buffer; the closed
  // peer then answers with a reset and a later send fails. Whether the host reports ECONNRESET or
  // EPIPE, the code is WSAECONNRESET. The limit of 100 rounds keeps a send that never fails from
  // looping for ever.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    result = vqws::send(accepted, block.data(), static_cast<int>(block.size()), 0);
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  vqws::closesocket(accepted);
  vqws::closesocket(s);
}

TEST(WinSock2, FamiliesAreMappedBothWays) {
  EXPECT_EQ(HostAddressFamily(kAfInet), AF_INET);
  EXPECT_EQ(HostAddressFamily(kAfInet6), AF_INET6);
  EXPECT_EQ(AddressFamilyFromHost(AF_INET6), kAfInet6);
  // The library's IPv6 family number differs from the host's, so the host constant is refused here
  // and by the socket call below.
  EXPECT_EQ(HostAddressFamily(AF_INET6), -1);
  EXPECT_EQ(vqws::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

  TSocket s = vqws::socket(kAfInet6, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  TSockAddrIn6 any{};
  any.sin6_family = kAfInet6;
  // The zeroed address means any interface and port 0, so the system picks a free port, which
  // getsockname must then report as nonzero.
  ASSERT_EQ(vqws::bind(s, reinterpret_cast<TSockAddr*>(&any), sizeof any), 0);
  TSockAddrIn6 bound{};
  int length = sizeof bound;
  ASSERT_EQ(vqws::getsockname(s, reinterpret_cast<TSockAddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin6_family, kAfInet6);
  EXPECT_EQ(length, static_cast<int>(sizeof bound));
  EXPECT_NE(bound.sin6_port, 0);
  vqws::closesocket(s);
}

TEST(WinSock2, StartupAndCleanupPair) {
  EXPECT_EQ(WSAStartup(0x0202), 0);
  EXPECT_EQ(WSAStartup(0x0202), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  // Two startups allow exactly two cleanups; the third has nothing left to undo and fails.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_NE(WSAStartup(0x0101), 0);
}

TEST(WinSock2, ResolverParsesNumericTextOnlyAndCanBeMadeAbsent) {
  TAddrInfo hints{};
  hints.ai_flags = kAiNumericHost;
  TAddrInfo* result = nullptr;
  ASSERT_EQ(vqws::getaddrinfo("::1", nullptr, &hints, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->ai_family, kAfInet6);
  EXPECT_EQ(result->ai_addr->sa_family, kAfInet6);
  EXPECT_EQ(result->ai_addrlen, sizeof(TSockAddrIn6));
  vqws::freeaddrinfo(result);
  // The numeric-only flag rules out looking a name up. Since result still holds the pointer freed
  // above, the null check below proves that a failing call overwrites it.
  EXPECT_NE(vqws::getaddrinfo("localhost", nullptr, &hints, &result), 0);
  EXPECT_EQ(result, nullptr);

  EXPECT_TRUE(IsIpV6Available());
  SetAddressResolverAbsent(true);
  EXPECT_FALSE(IsIpV6Available());
  EXPECT_EQ(vqws::getaddrinfo("::1", nullptr, &hints, &result), WSANO_RECOVERY);
  EXPECT_EQ(result, nullptr);
  vqws::freeaddrinfo(nullptr);
  // The switch outlasts this test, so leaving it on would make later resolver calls fail.
  SetAddressResolverAbsent(false);
  EXPECT_TRUE(IsIpV6Available());
}

TEST(WinSock2, ResolverLoadsOnceUnderConcurrentFirstUse) {
  SetAddressResolverAbsent(false);
  std::atomic<int> available{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread adds 1 if it finds the resolver usable, so the sum is 8 only when none of them
    // saw it half ready. The counter is atomic because the additions may overlap.
    threads.emplace_back([&] { available += IsIpV6Available() ? 1 : 0; });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(available.load(), 8);
}

}  // namespace
