/*
 * Checks that a connection whose send buffer never runs empty still discards what it has sent. The
 * test writes a large backlog, then alternates reading and writing equal chunks so that the
 * backlog stays, measures the buffer, and finally drains it and compares the bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/vqNetTestPeer.h"
#include "server/vqTcpServer.h"
#include "server/vqTcpServerTestSupport.h"

namespace {

constexpr size_t kChunk = 4096;

void Write(TvqUserConnection& connection, const std::string& bytes) {
  TvqMemoryStream data;
  data.WriteString(bytes);
  // Rewinds the stream, so that the bytes lie ahead of its position when WriteData takes it.
  data.SetPosition(0);
  connection.WriteData(&data);
}

}  // namespace

TEST(TvqUserConnection, ASendBufferThatNeverEmptiesKeepsOnlyWhatIsUnsentInOrder) {
  // A peer that reads as fast as it is written to, but with a backlog that never drains:
  // the buffer must not keep every byte ever sent.
  constexpr size_t kBacklog = 256 * 1024;
  constexpr size_t kRounds = 200;
  const std::string all = nettest::Pattern(kBacklog + kRounds * kChunk);
  nettest::Listener listener;
  vqtest::TestClient client;
  ASSERT_TRUE(client.Connect(listener.Port(), false, 4096));
  TvqUserConnectionRef connection(new TvqUserConnection());
  nettest::AcceptInto(*connection.Get(), listener);
  // A small kernel buffer makes the backlog pile up in the connection's own buffer, which is the
  // one measured here.
  const int smallBuffer = 4096;
  ::setsockopt(connection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &smallBuffer,
               sizeof smallBuffer);

  Write(*connection.Get(), all.substr(0, kBacklog));
  std::string received;
  for (size_t round = 0; round < kRounds; ++round) {
    received += client.Receive(kChunk);
    Write(*connection.Get(), all.substr(kBacklog + round * kChunk, kChunk));
  }
  TvqMemoryStream& buffer = connection->SendBuffer();
  const int64_t unsent = buffer.Size() - buffer.Position();
  ASSERT_GT(unsent, 0);
  // The part already sent may take up as much as the unsent part plus one chunk. With 262144 bytes
  // unsent the limit is 528384, against 1081344 if nothing were ever dropped.
  EXPECT_LE(buffer.Size(), 2 * unsent + static_cast<int64_t>(kChunk));

  while (received.size() < all.size()) {
    const std::string more = client.Receive(std::min(kChunk, all.size() - received.size()));
    // An empty read would otherwise repeat this loop for ever.
    ASSERT_FALSE(more.empty());
    received += more;
    // Adds no data and only pushes on what is still buffered, now that the client has made room.
    connection->WriteData(nullptr);
  }
  EXPECT_TRUE(received == all);
  EXPECT_EQ(buffer.Size(), 0);
}
