// The engines against a real peer: the openssl command-line client and server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/vqTestSupport.h"
#include "support/vqTlsTestKit.h"
#include "tls/vqSspiTls.h"

// Drives each handshake by hand over a socket, then checks what the openssl program printed or
// what the engine reports. StartOpensslClient listens, spawns the program as a Child and accepts
// its connection; HandshakeOver then feeds arriving bytes to a Side and sends back its tokens
// until the engine is done. Bytes that came behind the handshake stay in the engine's ExtraData
// and have to be given to ReceivePlain before it reads the socket again. Text to the peer goes
// through Encrypt and Send, and the peer's view of it comes back through Child::ReadUntil. The
// tests own and close the connected sockets.
extern char** environ;

namespace {

using tlstest::MakeCertificate;
using tlstest::Side;
using tlstest::TestCertificate;

// Limit of a single poll, in milliseconds. The loops that read in pieces start it anew for each
// piece, so a slow peer can take longer in total.
constexpr int kWaitMs = 20000;

// A child process with its standard input and output on pipes.
class Child {
 public:
  // Throws when no pipe can be made; a program that cannot be spawned shows only through Started.
  // The name is looked up in PATH.
  explicit Child(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error shares the output pipe, so ReadUntil also finds diagnostics and failed checks
    // can print them.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // Without this the child would hold the write end of its own input open and never see it end
    // after CloseInput.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      // The spawn interface takes char* but does not write to the strings. The pointers refer to
      // args, which outlives the call.
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1], read would not report the end of
    // the output when the child exits.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
      // posix_spawnp reports failure by its return value and leaves the pid unspecified, so it is
      // reset here; otherwise the destructor could signal an unrelated process.
      pid_ = -1;
    }
  }
  // Ends the child if it still runs and reaps it, so that no zombie stays behind. The destructor
  // does not wait for the child to finish by itself: output still wanted must be read before.
  ~Child() {
    CloseInput();
    close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // Returns void because ASSERT_EQ needs it; a failed write is recorded and ends only this method,
  // not the calling test.
  void Write(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (input_ >= 0) {
      close(input_);
      // Marks the end as closed, so the destructor's call does not close a descriptor number that
      // may be in use again.
      input_ = -1;
    }
  }
  // Output until it contains text or ends; all of it so far.
  std::string ReadUntil(const std::string& text) {
    // Searches everything read since the start, so text that was already seen returns at once
    // without a read.
    while (output.find(text) == std::string::npos) {
      pollfd ready{output_, POLLIN, 0};
      // A timeout and a poll error end the wait like the end of the output does; the caller has to
      // look for the text in the result to know which it was.
      if (poll(&ready, 1, kWaitMs) <= 0) {
        break;
      }
      char block[4096];
      ssize_t got = read(output_, block, sizeof block);
      if (got <= 0) {
        break;
      }
      output.append(block, static_cast<size_t>(got));
    }
    return output;
  }

  std::string output;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Gives a listening socket and sets port, or returns -1 and leaves port as it was. The zeroed
// address asks for port 0, for which the system picks a free one; getsockname then tells which.
int ListenOnLoopback(int& port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// An openssl s_client started with options against a listener of the test's, and the
// connection it made (-1 when none came).
struct OpensslClient {
  std::unique_ptr<Child> child;
  int connection = -1;
};

// The listener exists before the child starts, so a fast client's connection waits in the backlog
// until accept. The caller closes the connection; Child ends the process.
OpensslClient StartOpensslClient(const std::vector<std::string>& options) {
  OpensslClient started;
  int port = 0;
  int listener = ListenOnLoopback(port);
  if (listener < 0) {
    return started;
  }
  std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  started.child = std::make_unique<Child>(args);
  pollfd ready{listener, POLLIN, 0};
  if (started.child->Started() && poll(&ready, 1, kWaitMs) == 1) {
    started.connection = accept(listener, nullptr, nullptr);
  }
  // Closing the listener does not touch the accepted connection.
  close(listener);
  return started;
}

// Bytes from a connected socket: what arrives within the wait, empty at its end.
std::string Receive(int socket) {
  pollfd ready{socket, POLLIN, 0};
  if (poll(&ready, 1, kWaitMs) <= 0) {
    return std::string();
  }
  char block[16384];
  ssize_t got = recv(socket, block, sizeof block, 0);
  return got > 0 ? std::string(block, static_cast<size_t>(got)) : std::string();
}

// MSG_NOSIGNAL turns a vanished peer into a failed check instead of a SIGPIPE that would end the
// test program. As in Child::Write, the failure does not stop the caller.
void Send(int socket, const std::string& bytes) {
  ASSERT_EQ(send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Runs side's handshake over the socket; false when the peer went away first.
bool HandshakeOver(int socket, Side& side, std::string first = std::string()) {
  if (!first.empty()) {
    Send(socket, first);
  }
  // Errors the engine throws pass through to the test. A step with an empty token needs more
  // bytes, so the loop just reads on.
  while (!side.Done()) {
    std::string arrived = Receive(socket);
    if (arrived.empty()) {
      return false;
    }
    std::string token = side.Step(arrived);
    if (!token.empty()) {
      // Sent before Done is looked at again: the step that completes this side may still give a
      // token the peer needs to complete its own.
      Send(socket, token);
    }
  }
  return true;
}

// Plain text from the socket until it holds text; pending is what came behind the handshake.
std::string ReceivePlain(int socket, TvqTlsSspi& engine, const std::string& text,
                         std::string pending) {
  std::string plain;
  for (;;) {
    if (!pending.empty()) {
      TvqTlsState state;
      std::string remainder;
      plain += tlstest::Decrypt(engine, pending, state, &remainder);
      if (state == tsPartialRecord) {
        // Whole records were decrypted and the tail of one is left: only the tail is kept, or the
        // decrypted records would be given to the engine twice.
        pending = remainder;
      } else if (state != tsIncompleteRecord) {
        // With tsIncompleteRecord pending stays whole, and the next arrival is appended to it
        // before another try.
        pending.clear();
      }
    }
    if (plain.find(text) != std::string::npos) {
      return plain;
    }
    std::string arrived = Receive(socket);
    // On a timeout or the peer's end the text so far is returned, so the caller's comparison fails
    // rather than this loop hanging.
    if (arrived.empty()) {
      return plain;
    }
    pending += arrived;
  }
}

void WritePem(const std::string& fileName, const TestCertificate& certificate, bool key) {
  FILE* file = std::fopen(fileName.c_str(), "w");
  ASSERT_NE(file, nullptr);
  if (key) {
    // Null cipher and password write the key unencrypted, so that openssl reads it without asking
    // for a password.
    PEM_write_PrivateKey(file, certificate.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_X509(file, certificate.certificate.get());
  }
  std::fclose(file);
}

// name becomes the suffix of the test's name. header and trailer are the bytes a record adds
// around its text: TLS 1.3 has 5 and 16 + 1 (tag and inner content type), TLS 1.2 with GCM 5 + 8
// (explicit nonce) and 16, with ChaCha20 5 and 16.
struct ClientCase {
  const char* name;
  std::vector<std::string> options;
  ULONG header;
  ULONG trailer;
};

class OpensslClientTest : public ::testing::TestWithParam<ClientCase> {
 protected:
  TestCertificate certificate_ = MakeCertificate("localhost", nullptr);
};

TEST_P(OpensslClientTest, ServerEngineServesTheOpensslClient) {
  // With -quiet s_client does not take input letters as commands, so what is written goes to the
  // server as text.
  std::vector<std::string> options = {"-quiet"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  auto [client, connection] = StartOpensslClient(options);
  ASSERT_GE(connection, 0);

  TvqTlsServerSspi server;
  Side side(server, {certificate_.Context()});
  ASSERT_TRUE(HandshakeOver(connection, side));
  SecPkgContext_StreamSizes sizes = server.GetStreamSizes();
  EXPECT_EQ(sizes.cbHeader, GetParam().header);
  EXPECT_EQ(sizes.cbTrailer, GetParam().trailer);

  client->Write("CAPA\n");
  EXPECT_EQ(ReceivePlain(connection, server, "\n", server.ExtraData().DataString()), "CAPA\n");
  // 4 + 20000 + 2 = 20006 bytes, more than the 16384 one TLS record can hold, so the reply must be
  // split over records and joined again by the client.
  std::string reply = "+OK " + std::string(20000, 'r') + "\r\n";
  Send(connection, tlstest::Encrypt(server, reply));
  TvqMemoryStream notification;
  // Comes after the reply is encrypted, as no data may follow the closing notification.
  EXPECT_EQ(server.Shutdown(notification), tsTokenReady);
  Send(connection, notification.DataString());
  EXPECT_NE(client->ReadUntil(reply).find(reply), std::string::npos) << client->output;
  close(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OpensslClientTest,
    ::testing::Values(
        ClientCase{"Tls13", {"-tls1_3"}, 5, 17}, ClientCase{"Tls12Gcm", {"-tls1_2"}, 13, 16},
        ClientCase{"Tls12ChaCha", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, 5, 16}),
    [](const auto& test) { return std::string(test.param.name); });

// A client whose key shares are all for costly groups is asked for a cheap one it supports;
// any other keeps its first round trip.
TEST(OpensslPeerTest, TheServerAsksForACheapKeyShareWhereTheClientHasOne) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  // group is the name openssl prints: prime256v1 is P-256 and secp384r1 is P-384. With
  // "P-384:X25519" the client first sends a share for P-384 alone, the server asks for X25519 and
  // a second ClientHello follows, hence 2. With "P-384:P-521" there is no cheap group to ask for,
  // hence 1.
  struct Case {
    std::vector<std::string> options;
    const char* group;
    size_t clientHellos;
  } cases[] = {
      {{"-groups", "P-384:X25519"}, "X25519", 2},
      {{"-groups", "P-521:P-384:P-256"}, "prime256v1", 2},
      {{"-groups", "P-256:X25519"}, "prime256v1", 1},
      {{"-groups", "P-384:P-521"}, "secp384r1", 1},
      // TLS 1.2 picks by the server's order at once (P-256 for the certificate's key).
      {{"-tls1_2", "-groups", "P-384:X25519:P-256"}, "X25519", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    // -msg prints each handshake message, which the count below relies on.
    std::vector<std::string> options = {"-msg"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto [client, connection] = StartOpensslClient(options);
    ASSERT_GE(connection, 0);
    TvqTlsServerSspi server;
    Side side(server, {certificate.Context()});
    ASSERT_TRUE(HandshakeOver(connection, side));
    client->ReadUntil("Server Temp Key");
    // The line may arrive in pieces; this waits for its end, and output still holds all that came
    // before.
    std::string output = client->ReadUntil(" bits");
    size_t line = output.find("Server Temp Key");
    ASSERT_NE(line, std::string::npos) << output;
    std::string temporaryKey = output.substr(line, output.find('\n', line) - line);
    EXPECT_NE(temporaryKey.find(c.group), std::string::npos) << temporaryKey;
    // The messages it sent, one ">>> ..., NAME" line each.
    size_t hellos = 0;
    for (size_t at = output.find(">>> "); at != std::string::npos;
         at = output.find(">>> ", at + 1)) {
      const std::string sent = output.substr(at, output.find('\n', at) - at);
      // Adds 1 for a line that ends in the 11 characters of "ClientHello". The size check keeps
      // size - 11 from wrapping on a short line.
      hellos += sent.size() > 11 && sent.compare(sent.size() - 11, 11, "ClientHello") == 0;
    }
    EXPECT_EQ(hellos, c.clientHellos) << output;
    close(connection);
  }
}

TEST(OpensslPeerTest, OldVersionsAndClientCertificates) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  TestCertificate clientCertificate = MakeCertificate("client", nullptr);
  TvqTempDir folder;
  WritePem(folder.Path() + "client.pem", clientCertificate, false);
  WritePem(folder.Path() + "client.key", clientCertificate, true);
  // The security level 0 makes the openssl client willing to offer TLS 1.1 at all, so that the
  // refusal tested is the server engine's. The second case shows that the required client
  // certificate reaches PeerCertificate.
  struct Case {
    std::vector<std::string> options;
    bool established;
  } cases[] = {
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {{"-cert", folder.Path() + "client.pem", "-key", folder.Path() + "client.key"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"-quiet"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto [client, connection] = StartOpensslClient(options);
    ASSERT_GE(connection, 0);
    TvqTlsServerSspi server;
    server.SetRequireClientCertificate(true);
    Side side(server, {certificate.Context()});
    if (c.established) {
      ASSERT_TRUE(HandshakeOver(connection, side));
      ASSERT_NE(server.PeerCertificate(), nullptr);
      char name[256];
      X509_NAME_get_text_by_NID(X509_get_subject_name(server.PeerCertificate()), NID_commonName,
                                name, sizeof name);
      EXPECT_STREQ(name, "client");
    } else {
      try {
        // The refusal arrives as an exception out of Side::Step, not as a false result.
        HandshakeOver(connection, side);
        FAIL() << "TLS 1.1 accepted";
      } catch (const EvqSSPIError& error) {
        EXPECT_EQ(error.ErrorCode(), SEC_E_ALGORITHM_MISMATCH);
        EXPECT_NE(std::string(error.what()).find("protocol"), std::string::npos) << error.what();
      }
    }
    close(connection);
  }
}

// At the start of a line, K makes s_client send a key update and ask for one back, and R makes it
// start a new handshake. Both reach the server engine as tsRenegotiate without any plain text.
TEST(OpensslPeerTest, KeyUpdateIsAnsweredAndRenegotiationRefused) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  struct Case {
    const char* version;
    const char* command;
    bool answered;
  } cases[] = {{"-tls1_3", "K\n", true}, {"-tls1_2", "R\n", false}};
  for (const Case& c : cases) {
    // Interactive, so that the client takes its commands from the input.
    auto [client, connection] = StartOpensslClient({c.version});
    ASSERT_GE(connection, 0);
    TvqTlsServerSspi server;
    Side side(server, {certificate.Context()});
    ASSERT_TRUE(HandshakeOver(connection, side));
    client->Write(c.command);
    std::string arrived = Receive(connection);
    TvqTlsState state;
    EXPECT_EQ(tlstest::Decrypt(server, arrived, state), "");
    EXPECT_EQ(state, tsRenegotiate) << c.version;
    // The step the stream runs for it hands out the answer: a key update, or the warning
    // that refuses a new handshake.
    TvqMemoryStream answer;
    EXPECT_EQ(server.Handshake(answer, {certificate.Context()}, false), tsOk);
    ASSERT_GT(answer.Size(), 0);
    // Has to go out before the next text: after its own key update the server encrypts with new
    // keys, which the client takes up only on reading the update.
    Send(connection, answer.DataString());
    if (c.answered) {
      Send(connection, tlstest::Encrypt(server, "+OK after update\r\n"));
      EXPECT_NE(client->ReadUntil("+OK after update").find("+OK after update"), std::string::npos)
          << client->output;
    } else {
      // No second handshake: nothing more comes from the server's side.
      EXPECT_EQ(static_cast<uint8_t>(answer.DataString()[0]), 0x15);
    }
    close(connection);
  }
}

TEST(OpensslPeerTest, TheChainIsSentWithoutTheRootAndVerifiesForTheClient) {
  TestCertificate authority = MakeCertificate("Quorelkit Test CA", nullptr, true);
  TestCertificate leaf = MakeCertificate("localhost", &authority);
  TvqTempDir folder;
  WritePem(folder.Path() + "ca.pem", authority, false);
  // -verify_return_error makes the client break off on a failed verification instead of carrying
  // on, so a finished handshake means the chain was accepted. The host name matches the DNS entry
  // MakeCertificate gives the leaf.
  auto [client, connection] =
      StartOpensslClient({"-quiet", "-CAfile", folder.Path() + "ca.pem", "-verify_return_error",
                          "-verify_hostname", "localhost", "-showcerts"});
  ASSERT_GE(connection, 0);
  TvqTlsServerSspi server;
  Side side(server, {leaf.Context(), authority.Context()});
  // The output is read only if the handshake failed, so the wait for "error" costs nothing
  // otherwise.
  ASSERT_TRUE(HandshakeOver(connection, side)) << client->ReadUntil("error");
  Send(connection, tlstest::Encrypt(server, "+OK verified\r\n"));
  TvqMemoryStream notification;
  server.Shutdown(notification);
  Send(connection, notification.DataString());
  std::string output = client->ReadUntil("+OK verified");
  EXPECT_NE(output.find("+OK verified"), std::string::npos) << output;
  EXPECT_NE(output.find("verify return:1"), std::string::npos) << output;
  close(connection);
}

TEST(OpensslPeerTest, ClientEngineTalksToTheOpensslServer) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  TvqTempDir folder;
  WritePem(folder.Path() + "server.pem", certificate, false);
  WritePem(folder.Path() + "server.key", certificate, true);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    // A port found free may be taken before the server binds it: a few tries.
    int port = 0;
    std::unique_ptr<Child> started;
    for (int attempt = 0; attempt < 3 && started == nullptr; ++attempt) {
      int probe = ListenOnLoopback(port);
      ASSERT_GE(probe, 0);
      close(probe);
      // The server ends after one connection (-naccept 1) and sends each line back reversed
      // (-rev), so "quorel" returns as "lerouq", which a plain echo could not produce.
      auto child = std::make_unique<Child>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
          folder.Path() + "server.pem", "-key", folder.Path() + "server.key", version, "-naccept",
          "1", "-rev"});
      // ACCEPT is printed once the server listens. If it could not bind, its output ends without
      // the word, the child is dropped and another port is tried.
      if (child->ReadUntil("ACCEPT").find("ACCEPT") != std::string::npos) {
        started = std::move(child);
      }
    }
    ASSERT_NE(started, nullptr) << "openssl s_server did not start";
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    TvqTlsClientSspi client;
    client.SetTargetName("localhost");
    // The server's certificate is self-signed, so no known authority stands behind it.
    client.SetChainPolicyFlags(cpIgnoreUnknownCA);
    Side side(client, {});
    TvqMemoryStream hello;
    // The client speaks first, so its opening token is made outside Side and handed to
    // HandshakeOver as the bytes to send before the first read.
    ASSERT_EQ(client.Handshake(hello, {}, true), tsTokenToSend);
    ASSERT_TRUE(HandshakeOver(connection, side, hello.DataString()));
    EXPECT_TRUE(client.PeerVerified()) << client.LastStatus();
    Send(connection, tlstest::Encrypt(client, "quorel\n"));
    EXPECT_NE(
        ReceivePlain(connection, client, "lerouq", client.ExtraData().DataString()).find("lerouq"),
        std::string::npos)
        << version;
    close(connection);
  }
}

}  // namespace
