#include "tls/vqTcpServerTls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/vqTcpServerTestSupport.h"
#include "support/vqTlsTestClient.h"
#include "support/vqTlsTestKit.h"
#include "tls/vqSspi.h"

namespace {

using tlstest::MakeCertificate;
using tlstest::TestCertificate;
using tlstest::TlsTestClient;
using vqtest::TestClient;
using vqtest::WaitUntil;

// The certificates of every test: made once, as keys are slow under the sanitizers.
struct Certificates {
  TestCertificate authority = MakeCertificate("Test CA", nullptr, true);
  TestCertificate server = MakeCertificate("localhost", &authority);
  TestCertificate client = MakeCertificate("client", &authority);
};

Certificates& Certs() {
  static Certificates* certificates = new Certificates;
  return *certificates;
}

// The hello of a real client, captured by letting it write into a socket pair.
std::string CapturedHello() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    return std::string();
  }
  std::string hello;
  {
    TlsTestClient capture(ends[0], nullptr);
    std::thread writer([&] { capture.Connect(); });
    char buffer[4096];
    const ssize_t n = ::recv(ends[1], buffer, sizeof buffer, 0);
    if (n > 0) {
      hello.assign(buffer, static_cast<size_t>(n));
    }
    ::shutdown(ends[1], SHUT_RDWR);
    writer.join();
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return hello;
}

// An echo over the TLS-ready server that greets on accept; "STLS" asks for the switch and is
// answered "OK".
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverCertificate_ = std::make_unique<TvqCertificate>(Certs().server.Context());
    authorityCertificate_ = std::make_unique<TvqCertificate>(Certs().authority.Context());
    server_.SetLocalBinding("127.0.0.1");
    server_.SetPort(vqtest::FreePort());
    server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection* c, bool&) {
      TvqMemoryStream greeting;
      greeting.WriteString("hello\r\n");
      greeting.SetPosition(0);
      c->WriteData(&greeting);
    };
    server_.OnReadConnection = [this](TvqObject*, TvqUserConnection* c, TvqStream* data) {
      auto* connection = dynamic_cast<TvqUserConnectionTls*>(c);
      ASSERT_NE(connection, nullptr);
      reads_.fetch_add(1);
      std::string bytes(static_cast<size_t>(data->Remaining()), '\0');
      data->ReadBuffer(bytes.data(), bytes.size());
      TvqMemoryStream reply;
      if (bytes == "STLS\r\n") {
        server_.StartTls(connection);
        reply.WriteString("OK\r\n");
      } else {
        reply.WriteString((connection->IsTls() ? "tls:" : "plain:") + bytes);
      }
      reply.SetPosition(0);
      connection->WriteData(&reply);
    };
    server_.OnGetCertificate = [this](TvqObject*, TvqCertificate*& certificate,
                                      TvqCertificateList& extra, bool&) {
      certificateRequests_.fetch_add(1);
      if (failCertificate_.load()) {
        throw EvqSSPIError("no certificate today", -5);
      }
      if (giveCertificate_.load()) {
        extra.Add(authorityCertificate_.get());
        certificate = serverCertificate_.get();
      }
    };
    server_.OnServerError = [this](TvqObject*, TvqUserConnection*, const Exception& e) {
      std::lock_guard<std::mutex> lock(errorsLock_);
      errors_.push_back(e.Message());
    };
  }
  void TearDown() override { server_.Stop(); }

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(errorsLock_);
    return errors_;
  }

  // A TLS client that has completed its handshake and read the greeting.
  void ExpectServed(TestClient& socket) {
    ASSERT_TRUE(socket.Connect(server_.Port()));
    TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
    ASSERT_TRUE(client.Connect()) << client.Error();
    EXPECT_EQ(client.Receive(7), "hello\r\n");
    ASSERT_TRUE(client.Send("ping\r\n"));
    EXPECT_EQ(client.Receive(10), "tls:ping\r\n");
  }

  // Implicit TLS without a greeting, through a 4 KiB send buffer: "BIG" is answered with
  // big, so that the reply waits on the server, and anything else is echoed after "tls:".
  void ServeBigRepliesThroughASmallSendBuffer(const std::string& big) {
    server_.SetUseTLS(stImplicit);
    server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection* c, bool&) {
      const int size = 4096;
      ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    };
    server_.OnReadConnection = [&big](TvqObject*, TvqUserConnection* c, TvqStream* data) {
      std::string bytes(static_cast<size_t>(data->Remaining()), '\0');
      data->ReadBuffer(bytes.data(), bytes.size());
      TvqMemoryStream reply;
      reply.WriteString(bytes == "BIG\r\n" ? big : "tls:" + bytes);
      reply.SetPosition(0);
      c->WriteData(&reply);
    };
  }

  TvqTcpServerTls server_{nullptr};
  std::unique_ptr<TvqCertificate> serverCertificate_;
  std::unique_ptr<TvqCertificate> authorityCertificate_;
  std::atomic<bool> giveCertificate_{true};
  std::atomic<bool> failCertificate_{false};
  std::atomic<int> certificateRequests_{0};
  std::atomic<int> reads_{0};
  std::atomic<int> closed_{0};
  std::mutex errorsLock_;
  std::vector<std::string> errors_;
};

TEST_F(TlsServerTest, WithoutTlsItServesAsThePlainServer) {
  EXPECT_EQ(server_.UseTLS(), stNone);
  EXPECT_EQ(server_.TLSFlags(), kDefaultTlsFlags);
  EXPECT_TRUE(server_.UseSystemTLSFlags());
  EXPECT_FALSE(server_.RequireClientCertificate());
  server_.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  EXPECT_EQ(client.Receive(7), "hello\r\n");
  ASSERT_TRUE(client.Send("again"));
  EXPECT_EQ(client.Receive(11), "plain:again");
  EXPECT_EQ(certificateRequests_.load(), 0);
}

TEST_F(TlsServerTest, ImplicitGreetsOverTlsOnlyAfterTheHandshakeAndAsksForTheCertificateEachTime) {
  server_.SetUseTLS(stImplicit);
  server_.Start();
  TestClient silent;
  ASSERT_TRUE(silent.Connect(server_.Port()));
  for (int i = 0; i < 2; ++i) {
    TestClient socket;
    ExpectServed(socket);
  }
  EXPECT_EQ(certificateRequests_.load(), 2);
  // Served two clients that connected after it: a client that never starts a handshake has
  // had nothing, and held no worker.
  pollfd p{silent.Handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(TlsServerTest, BehindABalancerTheHeaderComesBeforeTheHandshake) {
  server_.SetUseTLS(stImplicit);
  server_.SetProxyProtocol(true);
  server_.SetProxyTrustedAddresses(TvqStringList{"127.0.0.1"});
  std::mutex peerLock;
  std::string peer;
  server_.OnAcceptConnection = [&](TvqObject*, TvqUserConnection* c, bool&) {
    {
      std::lock_guard<std::mutex> lock(peerLock);
      peer = c->PeerIP() + ":" + std::to_string(c->PeerPort());
    }
    TvqMemoryStream greeting;
    greeting.WriteString("hello\r\n");
    greeting.SetPosition(0);
    c->WriteData(&greeting);
  };
  server_.Start();
  TestClient socket;
  ASSERT_TRUE(socket.Connect(server_.Port()));
  // Corked, so that the header and the client's hello leave in one segment and reach the
  // server in one read.
  const std::string header = "PROXY TCP4 192.0.2.10 198.51.100.1 50000 995\r\n";
  ASSERT_EQ(::send(socket.Handle(), header.data(), header.size(), MSG_MORE),
            static_cast<ssize_t>(header.size()));
  TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
  ASSERT_TRUE(client.Connect()) << client.Error();
  EXPECT_EQ(client.Receive(7), "hello\r\n");
  ASSERT_TRUE(client.Send("ping\r\n"));
  EXPECT_EQ(client.Receive(10), "tls:ping\r\n");
  std::lock_guard<std::mutex> lock(peerLock);
  EXPECT_EQ(peer, "192.0.2.10:50000");
  EXPECT_TRUE(Errors().empty());
}

// The server's last handshake token (a TLS 1.3 session ticket) waits for records written in the
// same step, and goes out on its own when none are: a server that does not greet still sends it.
TEST_F(TlsServerTest, TheSessionTicketLeavesWithoutAGreeting) {
  server_.SetUseTLS(stImplicit);
  server_.OnAcceptConnection = nullptr;
  server_.Start();
  TestClient socket;
  ASSERT_TRUE(socket.Connect(server_.Port()));
  TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
  ASSERT_TRUE(client.Connect()) << client.Error();
  ASSERT_EQ(SSL_version(client.Ssl()), TLS1_3_VERSION);
  pollfd p{socket.Handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, vqtest::kWaitMs), 1);
  char type = 0;
  EXPECT_EQ(::recv(socket.Handle(), &type, 1, MSG_PEEK), 1);
  EXPECT_EQ(type, '\x17');
  ASSERT_TRUE(client.Send("ping\r\n"));
  EXPECT_EQ(client.Receive(10), "tls:ping\r\n");
  EXPECT_TRUE(SSL_SESSION_is_resumable(SSL_get0_session(client.Ssl())));
}

// A client's key update that arrives while records wait for the socket: the server's own update
// goes out behind them, and what follows it under the new key reaches the client intact.
TEST_F(TlsServerTest, AKeyUpdateWhileOutputWaitsKeepsTheStreamIntact) {
  const std::string big(200 * 1024, 'b');
  ServeBigRepliesThroughASmallSendBuffer(big);
  server_.Start();
  TestClient socket;
  ASSERT_TRUE(socket.Connect(server_.Port(), false, 4096));
  TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
  ASSERT_TRUE(client.Connect()) << client.Error();
  ASSERT_EQ(SSL_version(client.Ssl()), TLS1_3_VERSION);
  ASSERT_TRUE(client.Send("BIG\r\n"));
  // The reply fills both sockets' buffers; the rest waits on the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_TRUE(client.Send("ping\r\n"));
  // Read at once: room on the socket may meet the key update as the server answers it.
  EXPECT_TRUE(client.Receive(big.size()) == big);
  EXPECT_EQ(client.Receive(10), "tls:ping\r\n");
  EXPECT_TRUE(Errors().empty());
}

// A client that sends its last request and then its close notification (and half-closes the
// socket) is owed the whole reply: the notification ends its input, as a socket's end would,
// and the server closes with a notification of its own once the reply is out.
TEST_F(TlsServerTest, AReplyOwedWhenThePeerSendsItsCloseNotificationGoesOutInFull) {
  const std::string big(300 * 1024, 'b');
  ServeBigRepliesThroughASmallSendBuffer(big);
  server_.Start();
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TestClient socket;
    ASSERT_TRUE(socket.Connect(server_.Port(), false, 4096));
    TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
    client.SetMaxVersion(version);
    ASSERT_TRUE(client.Connect()) << client.Error();
    ASSERT_TRUE(client.Send("BIG\r\n"));
    ASSERT_EQ(SSL_shutdown(client.Ssl()), 0);
    ::shutdown(socket.Handle(), SHUT_WR);
    EXPECT_TRUE(client.Receive(big.size()) == big);
    EXPECT_EQ(client.ReceiveSome(), "");
    EXPECT_NE(SSL_get_shutdown(client.Ssl()) & SSL_RECEIVED_SHUTDOWN, 0);
  }
  EXPECT_TRUE(Errors().empty()) << Errors().front();
}

// A client that floods key updates and never reads: the server's answers count against the
// connection's bound on unsent output, so it stops reading and the client's sends block.
TEST_F(TlsServerTest, KeyUpdatesFromAPeerThatNeverReadsStopTheReads) {
  server_.SetUseTLS(stImplicit);
  server_.OnAcceptConnection = [](TvqObject*, TvqUserConnection* c, bool&) {
    const int size = 4096;
    ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  };
  server_.Start();
  TestClient socket;
  ASSERT_TRUE(socket.Connect(server_.Port(), false, 4096));
  TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
  ASSERT_TRUE(client.Connect()) << client.Error();
  SSL* ssl = client.Ssl();
  ASSERT_EQ(SSL_version(ssl), TLS1_3_VERSION);
  const int size = 4096;
  ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::fcntl(socket.Handle(), F_SETFL, ::fcntl(socket.Handle(), F_GETFL) | O_NONBLOCK);
  // Each update is a record of about 30 bytes and asks for one of the server's: 30 000 of
  // them are answered with about 800 KB, three times the bound and the sockets' buffers.
  constexpr int kUpdates = 30000;
  int sent = 0;
  bool blocked = false;
  while (sent < kUpdates && !blocked) {
    ASSERT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    while (SSL_do_handshake(ssl) != 1) {
      ASSERT_EQ(SSL_get_error(ssl, -1), SSL_ERROR_WANT_WRITE);
      pollfd p{socket.Handle(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 0) {
        blocked = true;
        break;
      }
    }
    ++sent;
  }
  EXPECT_TRUE(blocked) << sent << " updates sent without the server holding its reads";
  // Once the client reads, the server reads again: what it held goes out, the updates still
  // on their way are answered, and a line sent behind them is served.
  std::string received;
  bool pinged = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else {
      const int error = SSL_get_error(ssl, n);
      ASSERT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << error;
    }
    if (!pinged && SSL_do_handshake(ssl) == 1) {
      pinged = SSL_write(ssl, "ping\r\n", 6) == 6;
    }
    pollfd p{socket.Handle(), static_cast<short>(POLLIN | (pinged ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, 100);
  }
  EXPECT_EQ(received, "tls:ping\r\n");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(TlsServerTest, AHelloOneByteAtATimeHoldsNoWorker) {
  server_.SetUseTLS(stImplicit);
  server_.SetMaxThreadCount(1);
  server_.Start();
  const std::string hello = CapturedHello();
  ASSERT_GT(hello.size(), 5u);
  TestClient slow;
  ASSERT_TRUE(slow.Connect(server_.Port()));
  // Between any two of the slow client's bytes, another client is served in full by the one
  // worker.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(slow.Send(hello.substr(i, 1)));
    TestClient other;
    ExpectServed(other);
  }
  ASSERT_TRUE(slow.Send(hello.substr(3)));
  // The rest of the hello gets the server's answer: a handshake record.
  EXPECT_EQ(slow.Receive(1), "\x16");
}

TEST_F(TlsServerTest, AFailedHandshakeIsReportedOnceWithTheReasonAndOthersAreStillServed) {
  server_.SetUseTLS(stImplicit);
  server_.Start();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain POP3 on the TLS port", "USER alice\r\n"},
      {"an SSLv2-style hello",
       std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11) + std::string(37, 'x')},
      {"random bytes", std::string("\x16\x03\x01\x00\x05\xff\xfe\xfd\xfc\xfb", 10)},
      {"a record over the maximum size",
       std::string("\x16\x03\x01\x48\x01", 5) + std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Errors().size();
    TestClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Send(c.bytes));
    client.ReceiveUntilClosed();
    EXPECT_TRUE(client.PeerClosed());
    ASSERT_TRUE(WaitUntil([&] { return Errors().size() > before; }));
    const std::string error = Errors()[before];
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find('('), std::string::npos) << "no reason: " << error;
  }
  EXPECT_EQ(reads_.load(), 0);
  TestClient socket;
  ExpectServed(socket);
}

// A hello the library refuses is answered with its alert before the close, so the client
// learns why instead of seeing the connection drop.
TEST_F(TlsServerTest, ARefusedHelloIsAnsweredWithTheAlertThatSaysWhy) {
  server_.SetUseTLS(stImplicit);
  server_.Start();
  {
    TestClient socket;
    ASSERT_TRUE(socket.Connect(server_.Port()));
    TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
    client.SetMaxVersion(TLS1_2_VERSION);
    ASSERT_EQ(SSL_set_cipher_list(client.Ssl(), "AES128-SHA"), 1);
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.Error(), "sslv3 alert handshake failure");
  }
  TestClient garbage;
  ASSERT_TRUE(garbage.Connect(server_.Port()));
  ASSERT_TRUE(garbage.Send(std::string("\x16\x03\x01\x00\x04\xde\xad\xbe\xef", 9)));
  // A plain fatal alert record: type, version, length 2, level, description.
  const std::string alert = garbage.ReceiveUntilClosed();
  ASSERT_EQ(alert.size(), 7u);
  EXPECT_EQ(alert[0], '\x15');
  EXPECT_EQ(alert[5], '\x02');
  ASSERT_TRUE(WaitUntil([&] { return Errors().size() == 2; }));
  TestClient socket;
  ExpectServed(socket);
}

TEST_F(TlsServerTest, AClientThatLeavesMidHandshakeIsClosedAndOthersAreStillServed) {
  server_.SetUseTLS(stImplicit);
  // The fixture's own count: the server may close the last client after this body has ended.
  server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection*) { closed_.fetch_add(1); };
  server_.Start();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset after its hello" : "half a hello, then its end of data");
    const int before = closed_.load();
    TestClient socket;
    ASSERT_TRUE(socket.Connect(server_.Port()));
    if (reset) {
      // The server answers the hello; the reset comes while its answer is on its way.
      ASSERT_TRUE(socket.Send(CapturedHello()));
      socket.Reset();
    } else {
      ASSERT_TRUE(socket.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
      socket.ShutdownSend();
      EXPECT_EQ(socket.ReceiveUntilClosed(), "");
    }
    ASSERT_TRUE(WaitUntil([&] { return closed_.load() > before; }));
  }
  EXPECT_EQ(reads_.load(), 0);
  TestClient socket;
  ExpectServed(socket);
}

TEST_F(TlsServerTest, WithoutACertificateOrWithAHandlerThatRaisesTheClientIsRefused) {
  server_.SetUseTLS(stImplicit);
  server_.Start();
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "raises" : "gives nothing");
    giveCertificate_.store(false);
    failCertificate_.store(raise);
    const size_t before = Errors().size();
    TestClient socket;
    ASSERT_TRUE(socket.Connect(server_.Port()));
    TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
    EXPECT_FALSE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return Errors().size() > before; }));
    if (raise) {
      EXPECT_EQ(Errors()[before], "no certificate today");
    }
  }
  giveCertificate_.store(true);
  failCertificate_.store(false);
  TestClient socket;
  ExpectServed(socket);
}

TEST_F(TlsServerTest, TheClientCertificateReachesOnVerifyClientWhichMayRejectIt) {
  server_.SetUseTLS(stImplicit);
  server_.SetRequireClientCertificate(true);
  std::atomic<bool> reject{true};
  std::mutex subjectsLock;
  std::vector<std::string> subjects;
  server_.OnVerifyClient = [&](TvqObject*, TvqUserConnectionTls* connection,
                               TvqCertificate* certificate, const std::string&, int32_t,
                               bool& verified) {
    ASSERT_NE(connection, nullptr);
    std::lock_guard<std::mutex> lock(subjectsLock);
    subjects.push_back(certificate != nullptr ? certificate->SubjectDisplayName() : "none");
    verified = !reject.load();
  };
  server_.Start();
  for (const bool rejected : {true, false}) {
    SCOPED_TRACE(rejected ? "rejected" : "accepted");
    reject.store(rejected);
    TestClient socket;
    ASSERT_TRUE(socket.Connect(server_.Port()));
    TlsTestClient client(socket.Handle(), Certs().authority.certificate.get(),
                         Certs().client.certificate.get(), Certs().client.key.get());
    // A TLS 1.3 client finishes before the server has judged it; the judgement shows in what
    // follows.
    client.Connect();
    client.Send("ping\r\n");
    const std::string text = client.Receive(17);
    EXPECT_EQ(text, rejected ? "" : "hello\r\ntls:ping\r\n");
  }
  // The accepted client's close may still be on its way: count once the server has seen both.
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
  EXPECT_EQ(reads_.load(), 1);
  ASSERT_EQ(Errors().size(), 1u) << ::testing::PrintToString(Errors());
  std::lock_guard<std::mutex> lock(subjectsLock);
  EXPECT_EQ(subjects, (std::vector<std::string>{"client", "client"}));
}

TEST_F(TlsServerTest, TheSwitchWaitsForTheNextReadAndThenRunsTls) {
  server_.SetUseTLS(stExplicitAllow);
  server_.Start();
  TestClient socket;
  ASSERT_TRUE(socket.Connect(server_.Port()));
  EXPECT_EQ(socket.Receive(7), "hello\r\n");
  ASSERT_TRUE(socket.Send("before\r\n"));
  EXPECT_EQ(socket.Receive(14), "plain:before\r\n");
  ASSERT_TRUE(socket.Send("STLS\r\n"));
  EXPECT_EQ(socket.Receive(4), "OK\r\n");
  EXPECT_EQ(certificateRequests_.load(), 0);
  TlsTestClient client(socket.Handle(), Certs().authority.certificate.get());
  ASSERT_TRUE(client.Connect()) << client.Error();
  ASSERT_TRUE(client.Send("after\r\n"));
  // No second greeting.
  EXPECT_EQ(client.Receive(11), "tls:after\r\n");
  EXPECT_EQ(certificateRequests_.load(), 1);
}

TEST(TlsConnection, StartPendingTlsWithoutARequestChangesNothing) {
  TvqTcpServerTls server(nullptr);
  TvqUserConnectionRef ref(new TvqUserConnectionTls);
  auto* connection = static_cast<TvqUserConnectionTls*>(ref.Get());
  connection->SetNetworkStream(std::make_unique<TvqNetworkStream>());
  TvqNetworkStream* stream = &connection->NetworkStream();
  server.StartPendingTls(connection);
  EXPECT_EQ(&connection->NetworkStream(), stream);
  EXPECT_FALSE(connection->IsTls());

  server.StartTls(connection);
  EXPECT_TRUE(connection->TlsPending());
  EXPECT_EQ(connection->TlsRequestCount(), 1u);
  EXPECT_EQ(&connection->NetworkStream(), stream);
}

}  // namespace
