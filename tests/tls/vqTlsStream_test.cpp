/*
 * Runs a TLS server and a TLS client against each other on one thread, over the two ends of one
 * socket pair. A test usually calls Handshake first, then moves text with Write and Read, taking
 * the sides in turn because one end gets nothing until the other has sent. The ready callbacks and
 * the certificate callback add to counters in the fixture, and the tests check those together with
 * the stream's state. Failures show as exceptions out of the read that meets them.
 */
#include "tls/vqTlsStream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "net/vqSocketUtils.h"
#include "support/vqTlsTestKit.h"

namespace {

using tlstest::MakeCertificate;
using tlstest::TestCertificate;

class StreamConnection : public TvqConnection {
 public:
  bool ReadData(TvqStream* data) override { return NetworkStream().ReadData(data); }
  bool WriteData(TvqStream* data) override { return NetworkStream().WriteData(data); }

  // The cast is unchecked. It holds because the fixture's constructor installs a
  // TvqTlsNetworkStream before anything calls Tls().
  TvqTlsNetworkStream& Tls() { return static_cast<TvqTlsNetworkStream&>(NetworkStream()); }
};

// A server and a client TLS stream on the two ends of a non-blocking socket pair.
class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    for (int i = 0; i < 2; ++i) {
      // One thread drives both ends, so a blocking read would wait forever for bytes that the same
      // thread has yet to send.
      fcntl(ends[i], F_SETFL, O_NONBLOCK);
      StreamConnection& connection = i == 0 ? server_ : client_;
      connection.SetNetworkStream(std::make_unique<TvqTlsNetworkStream>());
      connection.Socket().SetHandle(ends[i], kAfInet);
      connection.SetActive(true);
      // Counting, rather than setting a flag, lets a test notice a side that reports ready twice.
      // Index 0 is the server and 1 the client.
      connection.OnReady = [this, i](TvqObject*) { ++ready_[i]; };
    }
    server_.Tls().GetCertificateHandler = [this](TvqTlsNetworkStream&, PCCERT_CONTEXT& certificate,
                                                 TvqTlsCertificates&, bool&) {
      ++certificateRequests_;
      certificate = certificate_.Context();
    };
    // With these flags the client accepts the test certificate; with flags of 0 the handshake ends
    // in CERT_E_UNTRUSTEDROOT, as the last test shows.
    client_.Tls().SetChainPolicyFlags(cpIgnoreAll);
  }

  // Runs reads and writes on both sides until both are ready; the rounds it took.
  int Handshake() {
    server_.Tls().PrepareServerSession();
    client_.Tls().PrepareClientSession();
    // In TLS the client speaks first. This write carries no plain text and serves to send the
    // opening message, without which the server's first read has nothing to answer.
    client_.WriteData(nullptr);
    int rounds = 0;
    // The limit turns a stalled handshake into a result of 10, which fails the check for at most
    // 3, instead of an endless loop.
    while ((ready_[0] == 0 || ready_[1] == 0) && rounds < 10) {
      server_.ReadData(&serverIn_);
      client_.ReadData(&clientIn_);
      ++rounds;
    }
    return rounds;
  }

  // Everything the side has for reading now.
  std::string Read(StreamConnection& side, TvqMemoryStream& in) {
    side.ReadData(&in);
    std::string text = in.DataString();
    // Emptied so that the next call returns new text only; with nothing received the result is an
    // empty string.
    in.Clear();
    return text;
  }

  bool Write(StreamConnection& side, const std::string& text) {
    TvqMemoryStream out;
    out.WriteString(text);
    // Writing the text leaves the position at its end, and WriteData sends from the position
    // onwards.
    out.SetPosition(0);
    bool all = side.WriteData(&out);
    // The position counts plain bytes taken from the text, not the larger number of encrypted
    // bytes on the socket.
    written_ = out.Position();
    return all;
  }

  // Declared before the connections and so destroyed after them: the server's handler hands out
  // this object's context.
  TestCertificate certificate_ = MakeCertificate("localhost", nullptr);
  StreamConnection server_;
  StreamConnection client_;
  TvqMemoryStream serverIn_;
  TvqMemoryStream clientIn_;
  int ready_[2] = {0, 0};
  int certificateRequests_ = 0;
  int64_t written_ = 0;
};

TEST_F(TlsStreamTest, HandshakeAsksForTheCertificateAndMakesBothSidesReadyOnce) {
  EXPECT_LE(Handshake(), 3);
  EXPECT_EQ(ready_[0], 1);
  EXPECT_EQ(ready_[1], 1);
  EXPECT_EQ(certificateRequests_, 1);
  EXPECT_TRUE(server_.Tls().Verified());
  EXPECT_TRUE(client_.Tls().Verified());
  EXPECT_EQ(server_.Tls().TlsState(), tsOk);
  EXPECT_EQ(client_.Tls().TlsState(), tsOk);
}

TEST_F(TlsStreamTest, CarriesTextBothWaysInChunksAndCountsOnlyPlainBytes) {
  Handshake();
  // The 25000 bytes of the reply go out as 25 chunks of 1000.
  server_.SetBatchSize(1000);
  std::string reply(25000, 'r');
  EXPECT_TRUE(Write(server_, reply));
  EXPECT_EQ(written_, 25000);
  std::string got;
  for (int i = 0; i < 10 && got.size() < reply.size(); ++i) {
    got += Read(client_, clientIn_);
  }
  EXPECT_EQ(got, reply);
  // Record headers and authentication tags come on top of the text, so the raw count has to be
  // larger.
  EXPECT_GT(server_.Tls().RawBytes(), 25000);
  EXPECT_TRUE(Write(client_, "QUIT\r\n"));
  EXPECT_EQ(Read(server_, serverIn_), "QUIT\r\n");
}

TEST_F(TlsStreamTest, AFullSocketLeavesTheRestForLaterAndNothingIsLostOrRepeated) {
  Handshake();
  std::string reply;
  // The numbered lines differ from one another, so a lost, repeated or swapped chunk changes the
  // text. The size is meant to exceed what the socket buffers hold.
  for (int i = 0; reply.size() < 3'000'000; ++i) {
    reply += "line " + std::to_string(i) + "\r\n";
  }
  TvqMemoryStream out;
  out.WriteString(reply);
  out.SetPosition(0);
  std::string got;
  int blocked = 0;
  for (int round = 0; round < 10000 && got.size() < reply.size(); ++round) {
    if (out.Remaining() > 0 || round == 0) {
      int64_t before = out.Position();
      // A false result means that the socket filled up. The position then stands after the chunks
      // that were sent, and the next round goes on from there.
      if (!server_.WriteData(&out)) {
        ++blocked;
        // Only chunks whose records went out whole count as sent.
        EXPECT_EQ((out.Position() - before) % server_.BatchSize(), 0);
      }
    }
    got += Read(client_, clientIn_);
  }
  // Without a blocked write the test would pass without having reached the case it is about.
  EXPECT_GT(blocked, 0);
  EXPECT_EQ(got.size(), reply.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of three million
  // characters.
  EXPECT_TRUE(got == reply);
}

TEST_F(TlsStreamTest, ReadWithoutADestinationKeepsThePlainText) {
  Handshake();
  Write(client_, "NOOP\r\n");
  // The record is decrypted but stays in the stream, and the next read that has a destination
  // delivers it.
  server_.ReadData(nullptr);
  EXPECT_TRUE(server_.Tls().HasReadData());
  EXPECT_EQ(Read(server_, serverIn_), "NOOP\r\n");
  EXPECT_FALSE(server_.Tls().HasReadData());
}

TEST_F(TlsStreamTest, CloseNotifiesThePeerOnlyWhenAsked) {
  Handshake();
  client_.Tls().Close(false);
  // Close(false) sent no notification, so the server reads nothing and sees no reason to close.
  EXPECT_EQ(Read(server_, serverIn_), "");
  EXPECT_FALSE(server_.Tls().NeedClose());
  server_.Tls().Close(true);
  TvqTlsSspi* engine = server_.Tls().GetEngine();
  ASSERT_NE(engine, nullptr);
  // Closing drops the security context while the engine object itself stays reachable.
  EXPECT_FALSE(engine->HasContext());
}

// The notification ends the peer's input only: what came before it is read, the reply still
// goes out, and the server's own notification follows it.
TEST_F(TlsStreamTest, ThePeersCloseNotificationEndsItsInputButNotTheReply) {
  Handshake();
  EXPECT_TRUE(Write(client_, "QUIT\r\n"));
  client_.Tls().Close(true);
  EXPECT_EQ(Read(server_, serverIn_), "QUIT\r\n");
  EXPECT_TRUE(server_.Tls().EndOfInput());
  EXPECT_TRUE(server_.Tls().NeedClose());
  EXPECT_EQ(server_.Tls().TlsState(), tsClosedByPeer);
  EXPECT_EQ(Read(server_, serverIn_), "");
  EXPECT_TRUE(Write(server_, "+OK bye\r\n"));
  server_.Tls().Close(true);
  // The reply's record (5 + 9 + 17 bytes) and the notification's (5 + 2 + 17).
  char bytes[256];
  // Reading the socket directly bypasses the client's TLS layer and gives encrypted sizes. The
  // count is exact, so leftovers from earlier records would fail it too.
  EXPECT_EQ(::recv(client_.Socket().Handle(), bytes, sizeof bytes, 0), 31 + 24);
}

TEST_F(TlsStreamTest, WithoutACertificateTheHandshakeFails) {
  server_.Tls().GetCertificateHandler = nullptr;
  server_.Tls().PrepareServerSession();
  client_.Tls().PrepareClientSession();
  client_.WriteData(nullptr);
  try {
    // The server needs its certificate when it handles the client's opening message, so the error
    // comes out of this first read.
    server_.ReadData(&serverIn_);
    FAIL() << "no certificate";
  } catch (const EvqSSPIError& error) {
    EXPECT_EQ(error.ErrorCode(), SEC_E_NO_CREDENTIALS);
  }
}

TEST_F(TlsStreamTest, ARejectedPeerEndsTheHandshakeWithTheStatus) {
  client_.Tls().SetChainPolicyFlags(0);
  std::string seen;
  client_.Tls().VerifyPeerHandler = [&seen](TvqTlsNetworkStream&, X509* certificate,
                                            const std::string& text, int32_t, bool& verified) {
    // The handler leaves the verdict at false, so the rejection stands, and keeps the text to
    // compare with the exception's.
    seen = certificate != nullptr ? text : "no certificate";
    EXPECT_FALSE(verified);
  };
  try {
    Handshake();
    FAIL() << "an unknown authority accepted";
  } catch (const EvqSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), SecError(CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(seen, error.what());
  }
}

}  // namespace
