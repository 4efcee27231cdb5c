/*
 * Checks a server that expects a PROXY protocol header ahead of the session, as a load balancer
 * sends it. A test starts the server, connects a raw client from a chosen loopback address, sends
 * header bytes and waits until the server's handlers have noted an accept, data, an error or a
 * close in the shared Events. Those handlers may run on server threads, so Events is read and
 * written under its mutex, and it must be reset between two clients because the checks expect
 * exact counts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/vqServerGuard.h"
#include "server/vqTcpServer.h"
#include "server/vqTcpServerTestSupport.h"
#include "server/vqTcpServerThread.h"

using vqtest::TestClient;
using vqtest::WaitUntil;

namespace {

const std::string kV1 = "PROXY TCP4 192.0.2.10 198.51.100.1 50000 110\r\n";
// PROXY, TCP over IPv6, 2001:db8::1 port 443 to ::1 port 995.
const std::string kV2Inet6(
    "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24"
    "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x01\xBB\x03\xE3",
    52);
// LOCAL: the balancer's own health check.
const std::string kV2Local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

// Who the server said it accepted, what it read and which errors it reported.
struct Events {
  std::mutex mutex;
  std::vector<std::string> accepted;  // "ip:port" as OnAcceptConnection saw the peer
  std::string read;
  std::vector<int32_t> errors;
  int closed = 0;

  // Returns a copy made under the lock, so the caller can compare it while handlers go on writing.
  // The argument has to be a field of this same object, as only its own mutex is taken.
  template <typename T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> lock(mutex);
    return field;
  }
  // Call it only after the close of the previous connection has been seen, or a late event would
  // be counted for the next one.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    accepted.clear();
    read.clear();
    errors.clear();
    closed = 0;
  }
};

class TcpServerProxyTest : public ::testing::Test {
 protected:
  TcpServerProxyTest() {
    server_.SetProxyProtocol(true);
    server_.SetProxyTrustedAddresses(TvqStringList{"127.0.0.1"});
    server_.OnAcceptConnection = [this](TvqObject*, TvqUserConnection* c, bool&) {
      std::lock_guard<std::mutex> lock(events_.mutex);
      events_.accepted.push_back(c->PeerIP() + ":" + std::to_string(c->PeerPort()));
    };
    server_.OnReadConnection = [this](TvqObject*, TvqUserConnection*, TvqStream* data) {
      // Takes everything that is left in the stream into a local string first and holds the lock
      // only for appending it.
      std::string bytes(static_cast<size_t>(data->Remaining()), '\0');
      data->ReadBuffer(bytes.data(), bytes.size());
      std::lock_guard<std::mutex> lock(events_.mutex);
      events_.read += bytes;
    };
    server_.OnServerError = [this](TvqObject*, TvqUserConnection*, const Exception& e) {
      // An exception of another type is noted as 0, so it can't pass for one of the expected
      // codes.
      const auto* socketError = dynamic_cast<const EvqSocketError*>(&e);
      std::lock_guard<std::mutex> lock(events_.mutex);
      events_.errors.push_back(socketError != nullptr ? socketError->ErrorCode() : 0);
    };
    server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection*) {
      std::lock_guard<std::mutex> lock(events_.mutex);
      ++events_.closed;
    };
  }
  ~TcpServerProxyTest() override { server_.Stop(); }

  void Start() { ASSERT_NE(vqtest::StartOnFreePort(server_), 0); }

  // A client from the given loopback address.
  void Connect(TestClient& client, const char* from = "127.0.0.1") {
    client.Open();
    // Binding before the connect fixes the address the server will see. The port stays 0, which
    // lets the system choose one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ASSERT_EQ(::bind(client.Handle(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_TRUE(client.ConnectOpened(server_.Port()));
  }

  // The client's own port, as the server sees it without a header.
  static int32_t OwnPort(TestClient& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.Handle(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  // Waits until the server has taken everything the client sent off its socket. The
  // server's end is found by its addresses among this process's descriptors: the
  // connection's socket object is the listener's to write while it accepts.
  bool ServerHasRead(TestClient& client) {
    const int32_t clientPort = OwnPort(client);
    return WaitUntil([&] {
      // Descriptors that are closed, not sockets or not connected fail one of the two calls and
      // are skipped. The client's own end has the two ports the other way round, so it is not
      // mistaken for the server's.
      for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        sockaddr_in local{};
        socklen_t peerLength = sizeof peer;
        socklen_t localLength = sizeof local;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != clientPort ||
            ntohs(local.sin_port) != server_.Port()) {
          continue;
        }
        // Starts at 1 so that only an answer from the system can make it 0. An empty queue means
        // that the bytes were read, not yet that the server has acted on them.
        int waiting = 1;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
      }
      // Not found usually means not accepted yet, so the wait goes on.
      return false;
    });
  }

  // The client is refused with code: one error, a close, no accept, and the socket closed.
  void ExpectRefused(TestClient& client, int32_t code) {
    // Waits for the close before looking at the rest, as the checks below are made only once. The
    // counts are exact, so the events must have been reset since the previous client.
    ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.closed) == 1; }));
    EXPECT_EQ(events_.Get(events_.errors), std::vector<int32_t>{code});
    EXPECT_TRUE(events_.Get(events_.accepted).empty());
    EXPECT_EQ(events_.Get(events_.read), "");
    client.ReceiveUntilClosed();
    EXPECT_TRUE(client.PeerClosed());
  }

  Events events_;
  TvqTcpServer server_{nullptr};
};

TEST_F(TcpServerProxyTest, TheHeadersClientIsThePeerAndWhatFollowsItIsRead) {
  struct Case {
    const char* name;
    std::string header;
    std::string peer;  // empty: the connection's own
  };
  const Case cases[] = {
      {"v1", kV1, "192.0.2.10:50000"},
      {"v2", kV2Inet6, "2001:DB8::1:443"},
      {"v2 local", kV2Local, ""},
      {"v1 unknown", "PROXY UNKNOWN\r\n", ""},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Reset();
    TestClient client;
    Connect(client);
    // A LOCAL or UNKNOWN header names no client, so the socket's real address is expected. It is
    // worked out before sending, while the client's socket is certainly open.
    const std::string peer =
        c.peer.empty() ? "127.0.0.1:" + std::to_string(OwnPort(client)) : c.peer;
    // The protocol's first bytes in the same segment as the header.
    ASSERT_TRUE(client.Send(c.header + "USER alice\r\n"));
    // An exact match shows both that no header byte reached the session and that what came in the
    // same segment was not lost with the header.
    ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.read) == "USER alice\r\n"; }));
    EXPECT_EQ(events_.Get(events_.accepted), std::vector<std::string>{peer});
    EXPECT_TRUE(events_.Get(events_.errors).empty());
    client.Close();
    // Without this wait the close could arrive after the next case's Reset and spoil its count.
    ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.closed) == 1; }));
  }
}

TEST_F(TcpServerProxyTest, AHeaderArrivingAByteAtATimeHoldsBackTheSession) {
  Start();
  TestClient client;
  Connect(client);
  for (size_t i = 0; i < kV2Inet6.size(); ++i) {
    ASSERT_TRUE(client.Send(kV2Inet6.substr(i, 1)));
    // Waiting after each byte forces a separate read for it; otherwise TCP might deliver several
    // together. The last byte completes the header, so only the bytes before it must leave the
    // accept list empty.
    ASSERT_TRUE(ServerHasRead(client));
    if (i + 1 < kV2Inet6.size()) {
      EXPECT_TRUE(events_.Get(events_.accepted).empty()) << i;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.accepted).size() == 1; }));
  ASSERT_TRUE(client.Send("NOOP\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.read) == "NOOP\r\n"; }));
  EXPECT_EQ(events_.Get(events_.accepted), std::vector<std::string>{"2001:DB8::1:443"});
}

TEST_F(TcpServerProxyTest, BadHeadersAreRefusedWithOneError) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t code;
  };
  // The v2 case sends 14 good bytes and then a length of 65535 with nothing behind it, so the
  // refusal has to come from the length alone. The case without CRLF sends 211 bytes, more than
  // the 107 after which a text header is given up.
  const Case cases[] = {
      {"no header", "USER alice\r\n", kErrProxyHeaderInvalid},
      {"lone LF", "PROXY UNKNOWN\n", kErrProxyHeaderInvalid},
      {"no CRLF", "PROXY TCP4 " + std::string(200, '1'), kErrProxyHeaderTooLong},
      // Refused at its first 107 bytes; the rest of it is never read.
      {"10 MB", "PROXY UNKNOWN " + std::string(10 * 1024 * 1024, 'x'), kErrProxyHeaderTooLong},
      {"v2 length over the bound", kV2Local.substr(0, 14) + "\xFF\xFF", kErrProxyHeaderTooLong},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Reset();
    TestClient client;
    Connect(client);
    // A send the server stops reading fails; the server's refusal is what counts.
    client.Send(c.bytes);
    ExpectRefused(client, c.code);
  }
}

TEST_F(TcpServerProxyTest, AClientFromAnUntrustedAddressIsRefusedAtOnce) {
  // Neither entry covers 127.0.0.1. The client then sends nothing at all, so the refusal can't be
  // waiting for a header.
  server_.SetProxyTrustedAddresses(TvqStringList{"127.0.0.2", "10.0.0.0/8"});
  Start();
  TestClient client;
  Connect(client);
  ExpectRefused(client, kErrProxyNotTrusted);
}

TEST_F(TcpServerProxyTest, TheTrustListTakesPrefixesAndKeepsItselfOnABadEntry) {
  server_.SetProxyTrustedAddresses(TvqStringList{"127.0.0.0/30"});
  EXPECT_THROW(server_.SetProxyTrustedAddresses(TvqStringList{"10.0.0.0/8", "nonsense"}),
               EvqSocketError);
  EXPECT_EQ(server_.ProxyTrustedAddresses().Text(), TvqStringList{"127.0.0.0/30"}.Text());
  Start();
  TestClient client;
  Connect(client, "127.0.0.2");
  ASSERT_TRUE(client.Send(kV1));
  ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.accepted).size() == 1; }));
  EXPECT_EQ(events_.Get(events_.accepted)[0], "192.0.2.10:50000");
}

TEST_F(TcpServerProxyTest, APeerThatLeavesMidHeaderIsReportedOnce) {
  Start();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    events_.Reset();
    TestClient client;
    Connect(client);
    ASSERT_TRUE(client.Send(kV1.substr(0, 20)));
    // Makes sure that the server already holds part of the header when the client leaves; a reset
    // could otherwise discard the bytes before they were read.
    ASSERT_TRUE(ServerHasRead(client));
    // An abrupt reset and an orderly end of sending must give the same single error.
    if (reset) {
      client.Reset();
    } else {
      client.ShutdownSend();
    }
    ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.closed) == 1; }));
    EXPECT_EQ(events_.Get(events_.errors), std::vector<int32_t>{kErrProxyHeaderIncomplete});
    EXPECT_TRUE(events_.Get(events_.accepted).empty());
  }
}

TEST_F(TcpServerProxyTest, AHeaderLaterThanItsTimeOutIsRefused) {
  // Installed before the server starts, so the header's waiting time is measured on this clock
  // from the beginning.
  vqtest::FakeTickClock clock(1000);
  server_.SetProxyHeaderTimeOut(3000);
  Start();
  TestClient client;
  Connect(client);
  ASSERT_TRUE(client.Send(kV1.substr(0, 10)));
  ASSERT_TRUE(ServerHasRead(client));
  clock.Advance(2999);
  // Read before the timers are fired, so that the wait below can tell when a check has run. Only
  // then does a closed count of 0 mean that 2999 ticks were judged too few, and not that nobody
  // had looked yet.
  const uint64_t checks = server_.ListenerThread()->TimerCheckCount();
  server_.ListenerThread()->FireTimers();
  ASSERT_TRUE(WaitUntil([&] { return server_.ListenerThread()->TimerCheckCount() > checks; }));
  EXPECT_EQ(events_.Get(events_.closed), 0);
  // Brings the wait to exactly 3000, at which the header is already too late.
  clock.Advance(1);
  server_.ListenerThread()->FireTimers();
  ExpectRefused(client, kErrProxyHeaderTimeout);
}

TEST_F(TcpServerProxyTest, TheGuardJudgesTheHeadersClientNotTheBalancer) {
  TvqServerGuard guard(nullptr);
  // The balancer itself is black-listed: only the relayed client's address may count.
  guard.SetBlackIPList(TvqStringList{"127.0.0.1", "192.0.2.*"});
  server_.SetGuard(&guard);
  Start();
  TestClient served;
  Connect(served);
  // The relayed address is on no list, so this client is served although the connection itself
  // comes from the black-listed 127.0.0.1.
  ASSERT_TRUE(served.Send("PROXY TCP4 203.0.113.5 198.51.100.1 40000 110\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.accepted).size() == 1; }));
  EXPECT_TRUE(events_.Get(events_.errors).empty());
  served.Close();
  ASSERT_TRUE(WaitUntil([&] { return events_.Get(events_.closed) == 1; }));
  events_.Reset();
  TestClient blocked;
  Connect(blocked);
  ASSERT_TRUE(blocked.Send(kV1));
  ExpectRefused(blocked, kErrConnectionBlocked);
  // The guard is local to this test and is destroyed before the fixture's server, so the server is
  // stopped and the guard detached while both still exist.
  server_.Stop();
  server_.SetGuard(nullptr);
}

}  // namespace
