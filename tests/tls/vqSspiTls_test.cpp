/*
 * Connects a client and a server TLS engine in memory, with strings in place of sockets, and
 * checks handshakes, records, shutdown, certificate judgement and credential settings. A Side
 * drives one engine: Step takes the bytes of the other side, returns those to send back and leaves
 * the outcome in state. The client's hello comes first, then the server's flight, the client's
 * finished message and the server's remaining bytes, which the client has to take before any data.
 * Encrypt and Decrypt work once both sides are done. Library contexts are cached for the whole
 * process, so the test on them compares counts instead of expecting fixed ones.
 */
#include "tls/vqSspiTls.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sspi/vqTlsCredential.h"
#include "support/vqTlsTestKit.h"

namespace {

using tlstest::Decrypt;
using tlstest::Encrypt;
using tlstest::MakeCertificate;
using tlstest::Side;
using tlstest::TestCertificate;

// A server engine with a self-signed certificate for localhost and a client engine that
// accepts it, their session not started.
class TlsSessionTest : public ::testing::Test {
 protected:
  TlsSessionTest()
      : certificate_(MakeCertificate("localhost", nullptr)),
        clientSide_{client_, {}},
        serverSide_{server_, {certificate_.Context()}} {
    client_.SetChainPolicyFlags(cpIgnoreAll);
  }

  // The handshake, and the server's post-handshake bytes taken by the client.
  void Establish() {
    std::string toClient;
    ASSERT_TRUE(tlstest::RunHandshake(clientSide_, serverSide_, toClient));
    TvqTlsState state;
    // TLS numbers its records implicitly, so bytes skipped here, such as session tickets, would
    // make the next data record fail to decrypt.
    EXPECT_EQ(Decrypt(client_, toClient, state), "");
  }

  // The client's hello, produced by its first step.
  std::string ClientHello() {
    TvqMemoryStream buffer;
    // The last argument lets the engine go on without a certificate, which this client does not
    // have.
    EXPECT_EQ(client_.Handshake(buffer, {}, true), tsTokenToSend);
    return buffer.DataString();
  }

  // The order counts: members are built as declared, and the sides take the engines and the
  // certificate's context, so those have to exist first.
  TestCertificate certificate_;
  TvqTlsClientSspi client_;
  TvqTlsServerSspi server_;
  Side clientSide_;
  Side serverSide_;
};

TEST_F(TlsSessionTest, EstablishesAndCarriesDataBothWaysWithExactRecordSizes) {
  Establish();
  EXPECT_TRUE(server_.PeerVerified());
  EXPECT_TRUE(client_.PeerVerified());
  SecPkgContext_StreamSizes sizes = server_.GetStreamSizes();
  // TLS 1.3 with an AEAD suite: header, inner type and tag.
  EXPECT_EQ(sizes.cbHeader, 5u);
  EXPECT_EQ(sizes.cbTrailer, 17u);
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);

  std::string greeting = "+OK ready\r\n";
  std::string records = Encrypt(server_, greeting);
  // With the 11 bytes of the greeting this comes to 5 + 11 + 17 = 33.
  EXPECT_EQ(records.size(), sizes.cbHeader + greeting.size() + sizes.cbTrailer);
  TvqTlsState state;
  EXPECT_EQ(Decrypt(client_, records, state), greeting);
  EXPECT_EQ(state, tsOk);
  EXPECT_EQ(Decrypt(server_, Encrypt(client_, "QUIT\r\n"), state), "QUIT\r\n");
}

TEST_F(TlsSessionTest, EncryptsMoreThanOneRecordAndLeavesTheStreamsWhereTheyWere) {
  Establish();
  std::string text(40000, 'x');
  for (size_t i = 0; i < text.size(); ++i) {
    // The alphabet repeats every 26 bytes and 16384 is no multiple of 26, so records that were
    // swapped, repeated or cut in the wrong place would change the text.
    text[i] = static_cast<char>('a' + i % 26);
  }
  TvqMemoryStream source;
  source.WriteString("skip" + text);
  // The stream positions mark where reading and writing begin: encryption starts behind "skip",
  // and the records go behind "old". Both positions are put back afterwards, so the caller finds
  // the new records at its old position.
  source.SetPosition(4);
  TvqMemoryStream records;
  records.WriteString("old");
  EXPECT_EQ(server_.EncryptData(source, records, static_cast<int64_t>(text.size())), tsOk);
  EXPECT_EQ(source.Position(), 4);
  EXPECT_EQ(records.Position(), 3);
  SecPkgContext_StreamSizes sizes = server_.GetStreamSizes();
  // 40000 bytes need three records, of 16384, 16384 and 7232 bytes. Each adds 5 + 17 bytes, so the
  // size is 3 + 40000 + 66 = 40069.
  EXPECT_EQ(records.Size(),
            3 + static_cast<int64_t>(text.size() + 3 * (sizes.cbHeader + sizes.cbTrailer)));
  TvqTlsState state;
  EXPECT_EQ(Decrypt(client_, records.DataString().substr(3), state), text);
  EXPECT_EQ(state, tsOk);
}

TEST_F(TlsSessionTest, DecryptKeepsAnUnfinishedRecordInTheRemainder) {
  Establish();
  std::string first = Encrypt(server_, "one");
  std::string second = Encrypt(server_, "two");
  std::string third = Encrypt(server_, "three");
  std::string half = third.substr(0, third.size() / 2);
  TvqTlsState state;
  std::string remainder;
  EXPECT_EQ(Decrypt(client_, first + second + half, state, &remainder), "onetwo");
  EXPECT_EQ(state, tsPartialRecord);
  EXPECT_EQ(remainder, half);
  // The engine kept nothing of the unfinished record, so its first half has to be passed in again
  // in front of the rest.
  EXPECT_EQ(Decrypt(client_, remainder + third.substr(half.size()), state), "three");
  EXPECT_EQ(state, tsOk);

  // Too short for a record header: nothing given to the provider.
  EXPECT_EQ(Decrypt(client_, std::string("\x17\x03\x03\x00", 4) + "x", state, &remainder), "");
  EXPECT_EQ(state, tsIncompleteRecord);
  // A whole header without its body: incomplete, the bytes stay with the caller.
  std::string fourth = Encrypt(server_, "four");
  EXPECT_EQ(Decrypt(client_, fourth.substr(0, 9), state, &remainder), "");
  EXPECT_EQ(state, tsIncompleteRecord);
  // The whole record goes in again. This works only because the incomplete call left no bytes in
  // the engine; otherwise the first nine would count twice.
  EXPECT_EQ(Decrypt(client_, fourth, state), "four");
}

TEST_F(TlsSessionTest, HelloByteByByteCompletesWithoutATokenInBetween) {
  std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 6u);
  // Stops before the last byte, which is fed separately below because it is the one that has to
  // bring out the token.
  for (size_t i = 0; i + 1 < hello.size(); ++i) {
    EXPECT_EQ(serverSide_.Step(hello.substr(i, 1)), "") << "byte " << i;
    ASSERT_EQ(serverSide_.state, tsHandshakeIncomplete) << "byte " << i;
  }
  // The incomplete steps left the buffer with all bytes so far, as the stream relies on.
  EXPECT_EQ(serverSide_.work.DataString(), hello.substr(0, hello.size() - 1));
  std::string flight = serverSide_.Step(hello.substr(hello.size() - 1));
  EXPECT_EQ(serverSide_.state, tsTokenToSend);
  EXPECT_FALSE(flight.empty());
}

// The hello re-cut into records of at most size bytes of the handshake message each.
std::string Refragment(const std::string& hello, size_t size) {
  // Expects hello to be a single record, whose header takes the first 5 bytes. A body of 100 bytes
  // cut at 40 gives parts of 40, 40 and 20, each with a header of its own, 115 bytes in all.
  std::string body = hello.substr(5);
  std::string records;
  for (size_t at = 0; at < body.size(); at += size) {
    std::string part = body.substr(at, size);
    records += hello.substr(0, 3);
    // The length follows the type and version as two bytes, high one first: a part of 40 bytes
    // gives 0x00 0x28.
    records += static_cast<char>(part.size() >> 8);
    records += static_cast<char>(part.size() & 0xFF);
    records += part;
  }
  return records;
}

TEST_F(TlsSessionTest, HelloSplitAcrossRecordsCompletesTheHandshake) {
  std::string hello = Refragment(ClientHello(), 40);
  std::string toClient;
  // In small pieces that cut records anywhere: no byte is given to the library twice.
  std::string flight;
  // Full records are 45 bytes long here, no multiple of 7, so the cuts drift through headers and
  // bodies alike.
  for (size_t at = 0; at < hello.size(); at += 7) {
    flight = serverSide_.Step(hello.substr(at, 7));
    if (serverSide_.state != tsHandshakeIncomplete) {
      // A token is allowed only with the last piece, the one that reaches the end of the hello.
      ASSERT_GE(at + 7, hello.size()) << "a token before the hello was complete";
    }
  }
  ASSERT_EQ(serverSide_.state, tsTokenToSend);
  std::string toServer = clientSide_.Step(flight);
  ASSERT_TRUE(clientSide_.Done());
  toClient = serverSide_.Step(toServer);
  ASSERT_TRUE(serverSide_.Done());
  TvqTlsState state;
  // The text and state are not looked at; the call only moves the client past the server's last
  // handshake bytes, so that the data record behind them can be read.
  Decrypt(client_, toClient, state);
  EXPECT_EQ(Decrypt(client_, Encrypt(server_, "+OK\r\n"), state), "+OK\r\n");
}

TEST_F(TlsSessionTest, DataRightBehindTheClientsFinishedIsKept) {
  std::string hello = ClientHello();
  std::string flight = serverSide_.Step(hello);
  std::string finished = clientSide_.Step(flight);
  ASSERT_TRUE(clientSide_.Done());
  std::string request = Encrypt(client_, "CAPA\r\n");
  // A client may send data straight after its finished message, so one read can hold both. The
  // handshake has to stop at the record border and hand the rest out through ExtraData, still
  // encrypted.
  serverSide_.Step(finished + request);
  ASSERT_EQ(serverSide_.state, tsDoneWithExtra);
  TvqTlsState state;
  EXPECT_EQ(Decrypt(server_, server_.ExtraData().DataString(), state), "CAPA\r\n");
}

TEST_F(TlsSessionTest, ShutdownSendsACloseNotificationTheClientSeesAsClosed) {
  Establish();
  TvqMemoryStream buffer;
  EXPECT_EQ(server_.Shutdown(buffer), tsTokenReady);
  EXPECT_GT(buffer.Size(), 0);
  // Shutdown gives up the context and puts the engine back to its first call, although the
  // notification still has to be sent by the caller.
  EXPECT_FALSE(server_.HasContext());
  EXPECT_TRUE(server_.FirstCall());
  TvqTlsState state;
  Decrypt(client_, buffer.DataString(), state);
  EXPECT_EQ(state, tsClosedByPeer);
  // Without a context there is nothing to notify.
  TvqMemoryStream again;
  EXPECT_EQ(server_.Shutdown(again), tsOk);
  EXPECT_EQ(again.Size(), 0);
}

struct BadHello {
  const char* name;
  std::string bytes;
};

// Takes the parameter through WithParamInterface because TlsSessionTest is already a test;
// TestWithParam would bring in a second test base.
class TlsBadHelloTest : public TlsSessionTest, public ::testing::WithParamInterface<BadHello> {};

TEST_P(TlsBadHelloTest, IsRefusedAsAnIllegalMessage) {
  try {
    serverSide_.Step(GetParam().bytes);
    FAIL() << "accepted";
  } catch (const EvqSSPIError& error) {
    EXPECT_EQ(error.ErrorCode(), SEC_E_ILLEGAL_MESSAGE);
    EXPECT_NE(std::string(error.what()).find("badly formatted"), std::string::npos);
  }
}

// The inputs with zero bytes carry explicit lengths, since a literal would end at the first zero.
// OversizedRecord announces 0x4801 = 18433 bytes, one more than 16384 + 2048, and must be refused
// at once rather than waited for. HandshakeGarbage has a sound record header whose 4 bytes of
// content are no handshake message.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TlsBadHelloTest,
    ::testing::Values(
        BadHello{"PlainPop3", "USER bob\r\n"},
        BadHello{"Ssl2Hello", std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11)},
        BadHello{"OversizedRecord", std::string("\x16\x03\x01\x48\x01", 5) + "x"},
        BadHello{"HandshakeGarbage", std::string("\x16\x03\x01\x00\x04\xde\xad\xbe\xef", 9)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TlsSessionTest, TruncatedHelloWaitsForMore) {
  std::string hello = ClientHello();
  EXPECT_EQ(serverSide_.Step(hello.substr(0, hello.size() / 2)), "");
  EXPECT_EQ(serverSide_.state, tsHandshakeIncomplete);
  // While the hello is incomplete the engine reports no context, so a caller has to go by the
  // state to know that it must wait.
  EXPECT_FALSE(server_.HasContext());
}

TEST_F(TlsSessionTest, NoCertificateIsAResultUnlessTheEngineMayGoOnWithout) {
  TvqMemoryStream buffer;
  buffer.WriteString(ClientHello());
  TvqTlsServerSspi bare;
  // With false a missing certificate is an ordinary result and the caller may still act on it;
  // with true the engine goes on, and a server then fails with an exception.
  EXPECT_EQ(bare.Handshake(buffer, {}, false), tsNoCredentials);
  EXPECT_FALSE(bare.HasCredentials());
  try {
    bare.Handshake(buffer, {}, true);
    FAIL() << "a server without a certificate";
  } catch (const EvqSSPIError& error) {
    EXPECT_EQ(error.ErrorCode(), SEC_E_NO_CREDENTIALS);
  }
}

TEST_F(TlsSessionTest, RequiredClientCertificateThatTheClientLacksEndsTheHandshake) {
  TestCertificate clientCertificate = MakeCertificate("client", nullptr);
  server_.SetRequireClientCertificate(true);
  clientSide_.certificates = {clientCertificate.Context()};
  // A client without a certificate gets no session.
  EXPECT_THROW(Establish(), EvqSSPIError);
}

struct ServerCase {
  TvqTlsFlags flags;
  DWORD protocols;
};

class ServerRecordTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerRecordTest, ProtocolBitsFollowTheFlags) {
  TvqTlsServerSspi engine;
  engine.SetTLSFlags(GetParam().flags);
  EXPECT_EQ(engine.ServerCredentialRecord().grbitEnabledProtocols, GetParam().protocols);
}

// Each version has its own server bit, so the default flags give 0x40 + 0x100 + 0x400 = 0x540. SSL
// 2 is dropped as soon as another version is asked for, and kept as 0x4 when alone. TLS 1.3 adds
// no bit, which leaves 0, the same as no flags.
INSTANTIATE_TEST_SUITE_P(Flags, ServerRecordTest,
                         ::testing::Values(ServerCase{tfUseSSL2 | tfUseTLS12, 0x400},
                                           ServerCase{tfUseTLS13, 0}, ServerCase{tfUseSSL2, 0x4},
                                           ServerCase{kDefaultTlsFlags, 0x540}, ServerCase{0, 0},
                                           ServerCase{tfUseSSL3 | tfUseTLS, 0x50}));

TEST(TlsCredentialTest, ClientRecordAndFlags) {
  TvqTlsClientSspi client;
  client.SetTLSFlags(tfUseSSL2 | tfUseTLS12);
  client.SetSendRootCertificate(true);
  client.SetUseStrongCryptoAlgorithms(true);
  SCHANNEL_CRED record = client.ClientCredentialRecord();
  // Client bits differ from server bits: TLS 1.2 is 0x800 here and 0x400 in a server's record. SSL
  // 2 is dropped on this side as well.
  EXPECT_EQ(record.grbitEnabledProtocols, 0x800u);
  // 0x40000 comes from sending the root certificate and 0x400000 from asking for strong
  // algorithms; 0x18 is there without either setter.
  EXPECT_EQ(record.dwFlags, 0x18u | 0x40000u | 0x400000u);
  EXPECT_EQ(record.dwVersion, 4u);
}

TEST(TlsCredentialTest, OnlyOldVersionsAreRefused) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  TvqTlsServerSspi engine;
  engine.SetTLSFlags(tfUseTLS | tfUseTLS11);
  TvqMemoryStream buffer;
  try {
    // The buffer is empty, so the refusal comes from the flags alone, before any client hello is
    // read.
    engine.Handshake(buffer, {certificate.Context()}, false);
    FAIL() << "TLS 1.0 and 1.1 only";
  } catch (const EvqSSPIError& error) {
    EXPECT_EQ(error.ErrorCode(), SEC_E_ALGORITHM_MISMATCH);
    EXPECT_NE(std::string(error.what()).find("TLS 1.2 and 1.3"), std::string::npos);
  }
}

TEST(TlsCredentialTest, ACertificateContextWithoutItsKeyIsRefusedWithTheReason) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free. A context made from these bytes knows the certificate but nothing of its
  // private key.
  int length = i2d_X509(certificate.certificate.get(), &der);
  std::unique_ptr<const CERT_CONTEXT, tlstest::ContextFree> bare(
      cryptoapi::CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length)));
  OPENSSL_free(der);
  TvqTlsServerSspi engine;
  TvqMemoryStream buffer;
  try {
    engine.Handshake(buffer, {bare.get()}, false);
    FAIL() << "a certificate without a key";
  } catch (const EvqSSPIError& error) {
    EXPECT_EQ(error.ErrorCode(), SEC_E_NO_CREDENTIALS);
    EXPECT_NE(std::string(error.what()).find("private key cannot be used"), std::string::npos)
        << error.what();
  }
}

TEST(TlsCredentialTest, SessionsOfOneCertificateShareOneLibraryContextAcrossThreads) {
  TestCertificate certificate = MakeCertificate("localhost", nullptr);
  size_t before = sspi::CachedTlsLibraryContexts();
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized while they run, so the references they hold
  // stay valid; each thread fills only its own slot.
  std::vector<std::unique_ptr<TvqTlsServerSspi>> engines(4);
  for (auto& engine : engines) {
    threads.emplace_back([&engine, &certificate] {
      engine = std::make_unique<TvqTlsServerSspi>();
      TvqTlsClientSspi client;
      client.SetChainPolicyFlags(cpIgnoreAll);
      Side clientSide{client, {}};
      Side serverSide{*engine, {certificate.Context()}};
      std::string toClient;
      EXPECT_TRUE(tlstest::RunHandshake(clientSide, serverSide, toClient));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The four servers share one new context, the four clients one that earlier clients may
  // have made; both stay for the next sessions.
  size_t after = sspi::CachedTlsLibraryContexts();
  // One more if an earlier test already made the client context, two more if this test is the
  // first to need it.
  EXPECT_GE(after, before + 1);
  EXPECT_LE(after, before + 2);
  // With the four servers gone, the new session must still find both contexts, so the cache does
  // not depend on a live session.
  engines.clear();
  TvqTlsServerSspi later;
  TvqTlsClientSspi client;
  client.SetChainPolicyFlags(cpIgnoreAll);
  Side clientSide(client, {});
  Side serverSide(later, {certificate.Context()});
  std::string toClient;
  EXPECT_TRUE(tlstest::RunHandshake(clientSide, serverSide, toClient));
  EXPECT_EQ(sspi::CachedTlsLibraryContexts(), after);
}

struct PolicyCase {
  const char* name;
  std::string target;
  uint8_t ignore;
  SECURITY_STATUS status;
};

class ClientPolicyTest : public TlsSessionTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ClientPolicyTest, JudgesTheServerCertificate) {
  client_.SetTargetName(GetParam().target);
  // Replaces the cpIgnoreAll set by the fixture, which would otherwise hide every verdict.
  client_.SetChainPolicyFlags(GetParam().ignore);
  std::string toClient;
  // The handshake succeeds even for a certificate that fails the policy. The verdict is only
  // reported, through PeerVerified and LastStatus, so a caller has to ask for it before trusting
  // the peer.
  ASSERT_TRUE(tlstest::RunHandshake(clientSide_, serverSide_, toClient));
  EXPECT_EQ(client_.PeerVerified(), GetParam().status == SEC_E_OK);
  EXPECT_EQ(client_.LastStatus(), GetParam().status);
  ASSERT_NE(client_.PeerCertificate(), nullptr);
  EXPECT_EQ(X509_cmp(client_.PeerCertificate(), certificate_.certificate.get()), 0);
}

// The same target, mail.example, fails with cpIgnoreUnknownCA and passes with cpIgnoreAll: the
// first forgives only the authority, the second the name as well.
INSTANTIATE_TEST_SUITE_P(
    Policies, ClientPolicyTest,
    ::testing::Values(
        PolicyCase{"UnknownAuthority", "localhost", 0, SecError(CERT_E_UNTRUSTEDROOT)},
        PolicyCase{"AuthorityIgnored", "localhost", cpIgnoreUnknownCA, SEC_E_OK},
        PolicyCase{"Address", "127.0.0.1", cpIgnoreUnknownCA, SEC_E_OK},
        PolicyCase{"WrongName", "mail.example", cpIgnoreUnknownCA, SecError(CERT_E_CN_NO_MATCH)},
        PolicyCase{"AllIgnored", "mail.example", cpIgnoreAll, SEC_E_OK}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(TlsEngineTest, FindsTheFirstPackageOfTheDefaultList) {
  TvqTlsServerSspi engine;
  EXPECT_EQ(engine.PackageIndex(), 0);
  EXPECT_EQ(engine.PackageName(), "Microsoft Unified Security Protocol Provider");
  // A blank name counts as none and brings back the default.
  engine.SetPackageName("  ");
  EXPECT_EQ(engine.PackageName(), "Microsoft Unified Security Protocol Provider");
  // The name is taken as given; setting it does not check that such a package exists.
  engine.SetPackageName("Other");
  EXPECT_EQ(engine.PackageName(), "Other");
}

}  // namespace
