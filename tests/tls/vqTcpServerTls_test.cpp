#include "tls/vqTcpServerTls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "server/vqTcpServerTestSupport.h"

namespace {

using vqtest::TestClient;
using vqtest::WaitUntil;

// An echo over the TLS-ready server; "STLS" asks for the switch and is answered "OK".
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetLocalBinding("127.0.0.1");
    server_.SetPort(vqtest::FreePort());
    server_.OnReadConnection = [this](TvqObject*, TvqUserConnection* c, TvqStream* data) {
      auto* connection = dynamic_cast<TvqUserConnectionTls*>(c);
      ASSERT_NE(connection, nullptr);
      plainOnly_ = plainOnly_ && !connection->IsTls();
      std::string bytes(static_cast<size_t>(data->Remaining()), '\0');
      data->ReadBuffer(bytes.data(), bytes.size());
      TvqMemoryStream reply;
      if (bytes == "STLS\r\n") {
        server_.StartTls(connection);
        reply.WriteString("OK\r\n");
      } else {
        reply.WriteString(bytes);
      }
      reply.SetPosition(0);
      connection->WriteData(&reply);
    };
    server_.OnServerError = [this](TvqObject*, TvqUserConnection*, const Exception& e) {
      std::lock_guard<std::mutex> lock(errorsLock_);
      errorCodes_.push_back(dynamic_cast<const EvqSocketError*>(&e)
                                ? dynamic_cast<const EvqSocketError&>(e).ErrorCode()
                                : 0);
    };
    server_.Start();
  }
  void TearDown() override { server_.Stop(); }

  std::vector<int32_t> ErrorCodes() {
    std::lock_guard<std::mutex> lock(errorsLock_);
    return errorCodes_;
  }

  TvqTcpServerTls server_{nullptr};
  std::atomic<bool> plainOnly_{true};
  std::mutex errorsLock_;
  std::vector<int32_t> errorCodes_;
};

TEST_F(TlsServerTest, WithoutTlsItServesAsThePlainServer) {
  EXPECT_EQ(server_.UseTLS(), stNone);
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  ASSERT_TRUE(client.Send("hello\r\n"));
  EXPECT_EQ(client.Receive(7), "hello\r\n");
  ASSERT_TRUE(client.Send("again"));
  EXPECT_EQ(client.Receive(5), "again");
  EXPECT_TRUE(plainOnly_);
}

TEST_F(TlsServerTest, TheSwitchWaitsForTheNextRead) {
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  ASSERT_TRUE(client.Send("STLS\r\n"));
  EXPECT_EQ(client.Receive(4), "OK\r\n");
  EXPECT_TRUE(ErrorCodes().empty());
  // This build has no TLS stream: the switch at the next read is refused and the connection
  // closed with the error reported.
  ASSERT_TRUE(client.Send("\x16\x03\x01"));
  EXPECT_EQ(client.ReceiveUntilClosed(), "");
  EXPECT_TRUE(client.PeerClosed());
  ASSERT_TRUE(WaitUntil([&] { return !ErrorCodes().empty(); }));
  EXPECT_EQ(ErrorCodes()[0], kErrTlsNotAvailable);
  EXPECT_TRUE(plainOnly_);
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
