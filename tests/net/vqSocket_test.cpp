/*
 * Runs the socket holder, the event wait, the network stream and the connection against real
 * loopback sockets. Most stream and connection tests build a Pair, which connects a blocking host
 * client to a listener and accepts it into a TestConnection; one end is then driven through the
 * connection and the other through plain host calls. Transfers on the connection's side return
 * instead of blocking, so tests wait for bytes or a close to arrive before they read. CodeOf
 * reduces a raised socket error to its code, and PumpScope installs a message pump for the calling
 * thread while a test needs one.
 */
#include "net/vqSocket.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/vqNetTestPeer.h"
#include "platform/vqMessagePump.h"
#include "platform/vqTick.h"

namespace {

using nettest::ConnectClient;
using nettest::Listener;
using nettest::Pattern;
using nettest::TestConnection;
using nettest::WaitFor;
using nettest::WaitForBytes;
using SteadyClock = std::chrono::steady_clock;

// Gives 0 when the action raises nothing, so a comparison with an error code also fails if the
// error is missing. Exceptions of other types pass through to the test.
int32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EvqSocketError& e) {
    return e.ErrorCode();
  }
  return 0;
}

int64_t MillisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Counts its calls and hands the running count, starting at 1, to onCall, so a test can act at a
// chosen pass of the pump.
class CountingPump : public TvqMessagePump {
 public:
  void ProcessMessages() override {
    ++calls;
    if (onCall) {
      onCall(calls);
    }
  }

  int calls = 0;
  std::function<void(int)> onCall;
};

// Registers a pump for the calling thread for the scope.
class PumpScope {
 public:
  explicit PumpScope(TvqMessagePump* pump) { SetThreadMessagePump(pump); }
  ~PumpScope() { SetThreadMessagePump(nullptr); }
};

// Rewinds after writing because a write sends from the stream's position; without it there would
// be nothing left to send. The same stream is returned so that the call can stand as an argument.
TvqMemoryStream& Fill(TvqMemoryStream& stream, const std::string& bytes) {
  stream.WriteString(bytes);
  stream.SetPosition(0);
  return stream;
}

// A server connection accepted from a blocking loopback client.
struct Pair {
  explicit Pair(int32_t family = kAfInet, std::unique_ptr<TvqNetworkStream> stream = nullptr)
      : listener(family), connection(std::make_unique<TestConnection>()) {
    // The connect completes through the listener's backlog before anyone accepts, so one thread
    // can play both sides.
    client = ConnectClient(family, listener.Port());
    // A special stream has to be in place before AcceptInto, which otherwise installs a plain
    // TvqNetworkStream.
    if (stream) {
      connection->SetNetworkStream(std::move(stream));
    }
    nettest::AcceptInto(*connection, listener);
  }
  ~Pair() {
    if (client >= 0) {
      ::close(client);
    }
  }

  TvqNetworkStream& Stream() { return connection->NetworkStream(); }
  TSocket Server() { return connection->Socket().Handle(); }
  // Closes the client; with reset, it aborts the connection instead of closing it in order.
  void CloseClient(bool reset) {
    if (reset) {
      // Lingering switched on with a time of zero makes close send a reset instead of the orderly
      // end.
      linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(client);
    // Marks the descriptor as gone so that the destructor doesn't close the same number again.
    client = -1;
    // Waits until the close or reset has reached the server side; a transfer made earlier could
    // still find an open, empty socket.
    ASSERT_TRUE(WaitFor(Server(), POLLIN | POLLRDHUP));
  }
  // What the client receives until count bytes came (bounded in time).
  std::string ClientReceives(size_t count) {
    std::string bytes;
    auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    // Each drain takes all that is there, so the result can be longer than count; after five
    // seconds it can be shorter.
    while (bytes.size() < count && SteadyClock::now() < deadline) {
      WaitFor(client, POLLIN, 100);
      bytes += nettest::DrainNow(client);
    }
    return bytes;
  }

  // Members are destroyed in reverse order, so the connection goes before the listener it was
  // accepted from.
  Listener listener;
  std::unique_ptr<TestConnection> connection;
  int client = -1;
};

TEST(Socket, HolderClosesItsSocketAndForgetsTheFamily) {
  TvqSocket holder;
  EXPECT_EQ(holder.Handle(), INVALID_SOCKET);
  EXPECT_EQ(holder.AddressFamily(), kAfUnspec);
  // Even with no socket to close, Close has to drop the family that was set along with the invalid
  // handle.
  holder.SetHandle(INVALID_SOCKET, kAfInet6);
  holder.Close();
  EXPECT_EQ(holder.AddressFamily(), kAfUnspec);

  TSocket s = vqws::socket(kAfInet, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  holder.SetHandle(s, kAfInet);
  EXPECT_EQ(holder.Handle(), s);
  EXPECT_EQ(holder.AddressFamily(), kAfInet);
  holder.Close();
  EXPECT_EQ(holder.Handle(), INVALID_SOCKET);
  EXPECT_EQ(holder.AddressFamily(), kAfUnspec);
  // The holder closed the descriptor itself and did not merely forget it: the host no longer knows
  // the number. errno is read straight after the call, before anything can change it.
  EXPECT_EQ(::fcntl(s, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// True stands for the first event and false for the second. The second wait expects false although
// first was set earlier, so the test relies on a wait consuming the event it reports. The last
// wait has no second event and no time limit, and is woken from another thread.
TEST(WaitWithMessages, TellsWhichEventFired) {
  TvqEvent first;
  TvqEvent second;
  first.Set();
  EXPECT_TRUE(WaitWithMessages(first, &second, GetTickCount(), false, 1000));
  second.Set();
  EXPECT_FALSE(WaitWithMessages(first, &second, GetTickCount(), false, 1000));
  std::thread setter([&] { first.Set(); });
  EXPECT_TRUE(WaitWithMessages(first, nullptr, 0, false, kInfinite));
  setter.join();
}

TEST(WaitWithMessages, TimesOutWithoutAPump) {
  TvqEvent event;
  SteadyClock::time_point start = SteadyClock::now();
  EXPECT_EQ(CodeOf([&] { WaitWithMessages(event, nullptr, GetTickCount(), false, 30); }),
            kErrTimeout);
  // One millisecond of slack, since the timeout counts from a whole-millisecond tick while this
  // measure uses a finer clock and rounds down.
  EXPECT_GE(MillisecondsSince(start), 29);
}

TEST(WaitWithMessages, RunsTheThreadsPumpAndNeverTimesOutWhenInfinite) {
  TvqEvent event;
  CountingPump pump;
  // With a pump, a wait returns false after each pass that leaves the event unset at its start.
  // Passes 1, 2 and 3 give false; the event set during the third is found by the fourth wait,
  // which returns true without pumping again.
  pump.onCall = [&](int calls) {
    if (calls == 3) {
      event.Set();
    }
  };
  PumpScope scope(&pump);
  int falseResults = 0;
  while (!WaitWithMessages(event, nullptr, 0, false, kInfinite)) {
    ++falseResults;
  }
  EXPECT_EQ(pump.calls, 3);
  EXPECT_EQ(falseResults, 3);
}

TEST(WaitWithMessages, PumpedWaitsTimeOutCountingFromTheStartTick) {
  TvqEvent event;
  CountingPump pump;
  PumpScope scope(&pump);
  uint32_t startTick = GetTickCount();
  int32_t code = 0;
  for (int i = 0; i < 1000 && code == 0; ++i) {
    // Each wait gets the same start tick, so the 50 ms add up over the calls. A fresh tick per
    // call would begin the time anew after each pump pass and might not time out.
    code = CodeOf([&] { WaitWithMessages(event, nullptr, startTick, false, 50); });
  }
  EXPECT_EQ(code, kErrTimeout);
  // Unsigned subtraction gives the right elapsed time even if the tick counter wraps in between.
  EXPECT_GE(GetTickCount() - startTick, 50u);
  EXPECT_GE(pump.calls, 1);

  int callsBefore = pump.calls;
  // With the fourth argument true the registered pump is left alone, and a single call waits out
  // its whole timeout.
  EXPECT_EQ(CodeOf([&] { WaitWithMessages(event, nullptr, GetTickCount(), true, 20); }),
            kErrTimeout);
  EXPECT_EQ(pump.calls, callsBefore);
}

class Families : public ::testing::TestWithParam<int32_t> {};

// AcceptInto first gives the connection the listener's own handle, and Accept replaces it with the
// new socket. The handles must therefore differ, and the replaced one must stay open because the
// listener still owns it.
TEST_P(Families, AcceptLearnsBothAddressesAndKeepsTheListenerOpen) {
  Pair pair(GetParam());
  const char* loopback = GetParam() == kAfInet6 ? "::1" : "127.0.0.1";
  TestConnection& connection = *pair.connection;
  EXPECT_TRUE(connection.Active());
  EXPECT_EQ(connection.Socket().AddressFamily(), GetParam());
  EXPECT_NE(connection.Socket().Handle(), pair.listener.Socket().Handle());
  EXPECT_NE(::fcntl(pair.listener.Socket().Handle(), F_GETFD), -1);
  EXPECT_EQ(connection.PeerIP(), loopback);
  EXPECT_EQ(connection.PeerPort(), nettest::LocalPortOf(pair.client));
  EXPECT_EQ(connection.LocalIP(), loopback);
  EXPECT_EQ(connection.LocalPort(), pair.listener.Port());
  EXPECT_EQ(pair.Stream().PeerPort(), connection.PeerPort());
  EXPECT_EQ(pair.Stream().LocalPort(), connection.LocalPort());
}

INSTANTIATE_TEST_SUITE_P(Loopback, Families, ::testing::Values(kAfInet, kAfInet6));

TEST(NetworkStream, ReadTakesWhatIsWaitingInBatchesUntilItWouldBlock) {
  Pair pair;
  std::string sent = Pattern(20000);
  nettest::SendAll(pair.client, sent);
  ASSERT_TRUE(WaitForBytes(pair.Server(), 20000));
  std::vector<std::pair<int64_t, int64_t>> progress;
  pair.connection->OnProgress = [&](TvqObject* sender, int64_t proceed, int64_t total) {
    EXPECT_EQ(sender, pair.connection.get());
    progress.emplace_back(proceed, total);
  };
  pair.connection->InitProgress(0, 20000);

  TvqMemoryStream data;
  data.WriteString("head");
  // False means that the next receive would block and more may come, not that the read failed. The
  // received bytes go in after the "head" already in the stream.
  EXPECT_FALSE(pair.connection->ReadData(&data));
  EXPECT_EQ(data.DataString(), "head" + sent);
  using P = std::pair<int64_t, int64_t>;
  // The default batch is 8192 bytes, so 20000 bytes come as 8192, 8192 and 3616, with one progress
  // event after each.
  EXPECT_EQ(progress, (std::vector<P>{{8192, 20000}, {16384, 20000}, {20000, 20000}}));
  EXPECT_EQ(pair.Stream().BytesProceed(), 20000);
  EXPECT_FALSE(pair.connection->NeedClose());
  EXPECT_TRUE(pair.Stream().ReadData(nullptr));
}

TEST(NetworkStream, PeersOrderlyCloseComesAfterItsData) {
  {
    Pair pair;
    pair.CloseClient(false);
    TvqMemoryStream data;
    // An orderly end makes the read return true, even with no data, and sets NeedClose, which
    // tells it apart from a read that stopped at its limit.
    EXPECT_TRUE(pair.connection->ReadData(&data));
    EXPECT_EQ(data.Size(), 0);
    EXPECT_TRUE(pair.connection->NeedClose());
  }
  Pair pair;
  pair.connection->SetBatchSize(1000);
  // At 1000 bytes a batch this takes five full batches and one of 500, and then the same read also
  // meets the end.
  std::string sent = Pattern(5500);
  nettest::SendAll(pair.client, sent);
  pair.CloseClient(false);
  TvqMemoryStream data;
  EXPECT_TRUE(pair.connection->ReadData(&data));
  EXPECT_EQ(data.DataString(), sent);
  EXPECT_TRUE(pair.connection->NeedClose());
}

TEST(NetworkStream, ResetConnectionRaisesTheMappedError) {
  {
    Pair pair;
    pair.CloseClient(true);
    TvqMemoryStream data;
    EXPECT_EQ(CodeOf([&] { pair.connection->ReadData(&data); }), WSAECONNRESET);
  }
  Pair pair;
  pair.CloseClient(true);
  TvqMemoryStream data;
  Fill(data, Pattern(100));
  // The reset has arrived, but NeedClose doesn't show it until a transfer runs into it. The failed
  // write leaves the position at 0, as no byte was taken.
  EXPECT_FALSE(pair.connection->NeedClose());
  EXPECT_EQ(CodeOf([&] { pair.connection->WriteData(&data); }), WSAECONNRESET);
  EXPECT_TRUE(pair.connection->NeedClose());
  EXPECT_EQ(data.Position(), 0);
}

// A reset met after data is not raised, unlike one met by an empty read: raising it would cost the
// caller the bytes just read. It shows in the true result and in NeedClose.
TEST(NetworkStream, DataSentBeforeAResetIsReadAndTheResetEndsTheConnection) {
  Pair pair;
  nettest::SendAll(pair.client, "QUIT\r\n");
  pair.CloseClient(true);
  TvqMemoryStream data;
  EXPECT_TRUE(pair.connection->ReadData(&data));
  EXPECT_EQ(data.DataString(), "QUIT\r\n");
  EXPECT_TRUE(pair.connection->NeedClose());
}

TEST(NetworkStream, WriteThatWouldBlockResumesAtTheFirstUnsentByte) {
  Pair pair;
  // Small buffers on both ends, with a client that doesn't read yet, keep the 1 MiB write from
  // fitting.
  int small = 4096;
  ::setsockopt(pair.Server(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // A large write fills the socket and stops part way.
  std::string bulk = Pattern(1 << 20);
  TvqMemoryStream bulkSource;
  Fill(bulkSource, bulk);
  ASSERT_FALSE(pair.connection->WriteData(&bulkSource));
  // The position counts the bytes the socket has taken, so it marks exactly how much of the bulk
  // will reach the client.
  int64_t stop = bulkSource.Position();
  ASSERT_GT(stop, 0);
  ASSERT_LT(stop, static_cast<int64_t>(bulk.size()));

  // With the socket full, a 100-byte message is not sent, or only in part.
  std::string message = Pattern(100, 99);
  TvqMemoryStream source;
  Fill(source, message);
  EXPECT_FALSE(pair.connection->WriteData(&source));
  int64_t messageStop = source.Position();
  EXPECT_LT(messageStop, 100);

  // The peer reads late; each later write goes on from where the last one stopped.
  std::string expected = bulk.substr(0, static_cast<size_t>(stop)) + message;
  std::string received;
  bool done = false;
  auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  // Draining the client makes room for the server to send. A write that sent a byte twice or
  // skipped one would show up in the comparison below.
  while (!done && SteadyClock::now() < deadline) {
    WaitFor(pair.client, POLLIN, 100);
    received += nettest::DrainNow(pair.client);
    WaitFor(pair.Server(), POLLOUT, 100);
    int64_t before = source.Position();
    done = pair.connection->WriteData(&source);
    EXPECT_GE(source.Position(), before);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(source.Position(), 100);
  received += pair.ClientReceives(expected.size() - received.size());
  EXPECT_EQ(received.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(received == expected);
}

// WriteString leaves the position at the end, so the first write has no bytes left. A null stream
// and a count of 0 likewise succeed without a progress event.
TEST(NetworkStream, WriteOfNothingSendsNothing) {
  Pair pair;
  int events = 0;
  pair.connection->OnProgress = [&](TvqObject*, int64_t, int64_t) { ++events; };
  TvqMemoryStream atEnd;
  atEnd.WriteString("sent before");
  EXPECT_TRUE(pair.connection->WriteData(&atEnd));
  EXPECT_TRUE(pair.connection->WriteData(nullptr));
  EXPECT_TRUE(pair.Stream().WriteDataCount(&Fill(atEnd, "x"), 0));
  EXPECT_EQ(events, 0);
}

TEST(NetworkStream, ByteLimitBoundsEachOperation) {
  Pair pair;
  nettest::SendAll(pair.client, Pattern(20000));
  ASSERT_TRUE(WaitForBytes(pair.Server(), 20000));
  TestConnection& connection = *pair.connection;
  connection.SetBytesToProceed(5000);
  connection.InitProgress(0, 0);
  TvqMemoryStream data;
  // Stopping at the limit returns true although 15000 bytes are still waiting; false is kept for a
  // receive that would block.
  EXPECT_TRUE(connection.ReadData(&data));
  EXPECT_EQ(data.Size(), 5000);
  // The batch is cut to what the limit leaves: 5000 - 5000 = 0 here. The next read therefore adds
  // nothing until InitProgress starts the count again, after which it is 5000, still below 8192.
  EXPECT_EQ(pair.Stream().GetBatchSize(), 0);
  EXPECT_TRUE(pair.Stream().IsLimitReached());
  EXPECT_TRUE(connection.ReadData(&data));
  EXPECT_EQ(data.Size(), 5000);
  connection.InitProgress(0, 0);
  EXPECT_EQ(pair.Stream().GetBatchSize(), 5000);
  EXPECT_TRUE(connection.ReadData(&data));
  EXPECT_EQ(data.DataString(), Pattern(20000).substr(0, 10000));

  std::string out = Pattern(1000, 5);
  TvqMemoryStream source;
  Fill(source, out);
  connection.SetBytesToProceed(300);
  connection.InitProgress(0, 0);
  EXPECT_TRUE(connection.WriteData(&source));
  EXPECT_EQ(source.Position(), 300);
  // A value of -1 lifts the limit. The 250 bytes asked for then go out from position 300 and end
  // at 550, though the earlier limit of 300 was used up.
  connection.SetBytesToProceed(-1);
  EXPECT_TRUE(pair.Stream().WriteDataCount(&source, 250));
  EXPECT_EQ(source.Position(), 550);
  EXPECT_EQ(pair.ClientReceives(550), out.substr(0, 550));
}

TEST(NetworkStream, BatchSizeIsCheckedAtTheFirstTransfer) {
  Pair pair;
  // The setter accepts the zero; the error comes from GetBatchSize and from each transfer that
  // needs a batch.
  pair.connection->SetBatchSize(0);
  TvqMemoryStream data;
  EXPECT_EQ(CodeOf([&] { pair.Stream().GetBatchSize(); }), kErrInvalidBatchSize);
  EXPECT_EQ(CodeOf([&] { pair.connection->ReadData(&data); }), kErrInvalidBatchSize);
  Fill(data, "abc");
  EXPECT_EQ(CodeOf([&] { pair.connection->WriteData(&data); }), kErrInvalidBatchSize);
  pair.connection->SetBatchSize(8192);
  pair.connection->SetBytesToProceed(100);
  EXPECT_EQ(pair.Stream().GetBatchSize(), 100);
}

TEST(NetworkStream, AbortStopsTheReadAfterItsPass) {
  Pair pair;
  nettest::SendAll(pair.client, Pattern(20000));
  ASSERT_TRUE(WaitForBytes(pair.Server(), 20000));
  pair.connection->Abort();
  EXPECT_TRUE(pair.connection->Aborted());
  TvqMemoryStream data;
  // The abort is noticed after a pass and not before it, so one batch of 8192 bytes is still read
  // and the other 11808 stay in the socket.
  EXPECT_TRUE(pair.connection->ReadData(&data));
  EXPECT_EQ(data.Size(), 8192);
}

TEST(NetworkStream, PacingWaitsForTheTimeTheMovedBytesTake) {
  Pair pair;
  // 100 bytes at 16000 bits per second take 50 ms.
  pair.connection->SetBatchSize(100);
  pair.connection->SetBitsPerSec(16000);
  TvqMemoryStream source;
  Fill(source, Pattern(300));
  SteadyClock::time_point start = SteadyClock::now();
  EXPECT_TRUE(pair.connection->WriteData(&source));
  // Three batches of 50 ms each make 150, so the pause after the last batch counts too; without it
  // the write would take about 100.
  EXPECT_GE(MillisecondsSince(start), 150);
  EXPECT_EQ(pair.ClientReceives(300), Pattern(300));

  // 100 bytes are paced; the receive after them would block, costs no time and keeps its
  // error.
  pair.connection->SetBatchSize(8192);
  nettest::SendAll(pair.client, Pattern(100));
  ASSERT_TRUE(WaitForBytes(pair.Server(), 100));
  TvqMemoryStream data;
  start = SteadyClock::now();
  EXPECT_FALSE(pair.connection->ReadData(&data));
  EXPECT_GE(MillisecondsSince(start), 50);
  EXPECT_EQ(data.Size(), 100);
  // Pacing happens after the receive that would block, so its waiting must not overwrite the last
  // error, which a caller can consult after a false result.
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // While it paces the thread's messages keep flowing.
  CountingPump pump;
  PumpScope scope(&pump);
  nettest::SendAll(pair.client, Pattern(100));
  ASSERT_TRUE(WaitForBytes(pair.Server(), 100));
  EXPECT_FALSE(pair.connection->ReadData(&data));
  EXPECT_GE(pump.calls, 1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(NetworkStream, AbortEndsPacing) {
  Pair pair;
  // One byte a second: a batch would pace for over two hours.
  pair.connection->SetBitsPerSec(8);
  TvqMemoryStream source;
  Fill(source, Pattern(8192));
  std::thread aborter([&] {
    // Waits for the send to have started pacing: the client has the bytes by then.
    pair.ClientReceives(8192);
    pair.connection->Abort();
  });
  // The 8192 bytes form one batch that is sent before the pause begins, so the abort cuts only the
  // pause and the write still completes.
  EXPECT_TRUE(pair.connection->WriteData(&source));
  aborter.join();
  // Once aborted, nothing is paced at all.
  nettest::SendAll(pair.client, Pattern(100));
  ASSERT_TRUE(WaitForBytes(pair.Server(), 100));
  TvqMemoryStream data;
  // At one byte a second these 100 bytes would otherwise hold the read for 100 seconds.
  pair.connection->ReadData(&data);
  EXPECT_EQ(data.Size(), 100);
}

// A stream that tells when it goes, and can ask to finish its close later.
class ProbeStream : public TvqNetworkStream {
 public:
  explicit ProbeStream(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~ProbeStream() override {
    if (destroyed_) {
      *destroyed_ = true;
    }
  }
  // Runs the normal close first, then either throws or, while pendingCloses lasts, leaves naWrite
  // as the next action. That action tells the connection that the close isn't finished; each such
  // call uses up one pending close.
  void Close(bool notifyPeer) override {
    TvqNetworkStream::Close(notifyPeer);
    if (failClose) {
      throw EvqSocketError("close failed", WSAENETDOWN);
    }
    if (pendingCloses > 0) {
      --pendingCloses;
      SetNextAction(naWrite);
    }
  }

  int pendingCloses = 0;
  bool failClose = false;

 private:
  bool* destroyed_;
};

TEST(Connection, SwappedStreamKeepsTheAddresses) {
  Pair pair;
  TestConnection& connection = *pair.connection;
  std::string peerIP = connection.PeerIP();
  int32_t peerPort = connection.PeerPort();
  bool destroyed = false;
  auto next = std::make_unique<ProbeStream>(&destroyed);
  ProbeStream* raw = next.get();
  // The new stream has seen no accept, so the addresses it reports must be carried over from the
  // stream it replaces.
  connection.SetNetworkStream(std::move(next));
  EXPECT_EQ(&connection.NetworkStream(), raw);
  EXPECT_EQ(raw->Connection(), &connection);
  EXPECT_EQ(raw->PeerIP(), peerIP);
  EXPECT_EQ(raw->PeerPort(), peerPort);
  EXPECT_EQ(raw->LocalIP(), "127.0.0.1");
  EXPECT_EQ(raw->LocalPort(), pair.listener.Port());
  EXPECT_EQ(connection.PeerPort(), peerPort);

  // Hands over the stream the connection already owns. Two owners name one object for a moment, so
  // the connection must recognise it; deleting the old stream as usual would leave it holding a
  // dead one.
  connection.SetNetworkStream(std::unique_ptr<TvqNetworkStream>(raw));
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(&connection.NetworkStream(), raw);
  nettest::SendAll(pair.client, "hi");
  ASSERT_TRUE(WaitForBytes(pair.Server(), 2));
  TvqMemoryStream data;
  connection.ReadData(&data);
  EXPECT_EQ(data.DataString(), "hi");

  // Dropping the stream destroys the probe, and from then on whatever needs a stream raises an
  // error instead of using a null pointer.
  connection.SetNetworkStream(nullptr);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(CodeOf([&] { connection.NetworkStream(); }), kErrNetworkStreamRequired);
  EXPECT_EQ(CodeOf([&] { connection.NeedClose(); }), kErrNetworkStreamRequired);
  // Without a stream the connection still closes its socket when it goes.
  pair.connection.reset();
  ASSERT_TRUE(WaitFor(pair.client, POLLRDHUP));
  char byte;
  // A receive of 0 bytes is the orderly end, so the socket was closed and not reset.
  EXPECT_EQ(::recv(pair.client, &byte, 1, 0), 0);
}

TEST(Connection, PlainCloseClosesAtOnce) {
  Pair pair;
  pair.connection->Close(true);
  EXPECT_FALSE(pair.connection->Active());
  EXPECT_EQ(pair.Server(), INVALID_SOCKET);
  // AfterCloseSession runs once for a close that notifies the peer, and not at all for a quiet
  // one.
  EXPECT_EQ(pair.connection->afterCloseSessions, 1);
  char byte;
  ASSERT_TRUE(WaitFor(pair.client, POLLIN));
  EXPECT_EQ(::recv(pair.client, &byte, 1, 0), 0);

  Pair quiet;
  quiet.connection->Close(false);
  EXPECT_EQ(quiet.Server(), INVALID_SOCKET);
  EXPECT_EQ(quiet.connection->afterCloseSessions, 0);
}

TEST(Connection, CloseWaitsForAStreamThatIsStillShuttingDown) {
  auto stream = std::make_unique<ProbeStream>();
  ProbeStream* probe = stream.get();
  probe->pendingCloses = 1;
  Pair pair(kAfInet, std::move(stream));
  pair.connection->Close(true);
  EXPECT_TRUE(pair.connection->Active());
  EXPECT_NE(pair.Server(), INVALID_SOCKET);
  EXPECT_EQ(probe->NextAction(), naWrite);
  // The pending action has to be cleared before closing again. By then pendingCloses is 0, so the
  // second Close sets no action and the socket goes.
  probe->ClearNextAction();
  pair.connection->Close(true);
  EXPECT_FALSE(pair.connection->Active());
  EXPECT_EQ(pair.Server(), INVALID_SOCKET);

  // Without notice to the peer nothing is waited for.
  auto quietStream = std::make_unique<ProbeStream>();
  quietStream->pendingCloses = 1;
  Pair quiet(kAfInet, std::move(quietStream));
  quiet.connection->Close(false);
  EXPECT_EQ(quiet.Server(), INVALID_SOCKET);

  // A close left pending is finished when the connection goes.
  auto lateStream = std::make_unique<ProbeStream>();
  lateStream->pendingCloses = 1;
  Pair late(kAfInet, std::move(lateStream));
  late.connection->Close(true);
  EXPECT_NE(late.Server(), INVALID_SOCKET);
  late.connection.reset();
  EXPECT_TRUE(WaitFor(late.client, POLLRDHUP));
}

TEST(Connection, FailingSessionCloseStillClosesTheSocket) {
  auto stream = std::make_unique<ProbeStream>();
  stream->failClose = true;
  Pair pair(kAfInet, std::move(stream));
  // The error reaches the caller, yet the connection must already be inactive with its socket
  // closed, or a failing stream would leak the descriptor.
  EXPECT_EQ(CodeOf([&] { pair.connection->Close(true); }), WSAENETDOWN);
  EXPECT_FALSE(pair.connection->Active());
  EXPECT_EQ(pair.Server(), INVALID_SOCKET);
}

TEST(NetworkStream, ConnectsListensAndExchangesData) {
  TestConnection server;
  server.SetNetworkStream(std::make_unique<TvqNetworkStream>());
  TSocket listening = vqws::socket(kAfInet, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listening, INVALID_SOCKET);
  server.Socket().SetHandle(listening, kAfInet);
  std::unique_ptr<TvqIPAddress> loopback = ParseAddress("127.0.0.1");
  // Port 0 lets the host choose, so the number is read back from the stream after Listen.
  server.NetworkStream().Bind(*loopback, 0);
  server.NetworkStream().Listen();
  int32_t port = server.NetworkStream().LocalPort();
  ASSERT_GT(port, 0);

  TestConnection client;
  client.SetNetworkStream(std::make_unique<TvqNetworkStream>());
  TSocket s = vqws::socket(kAfInet, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  client.Socket().SetHandle(s, kAfInet);
  // False means that the connect is still under way; the socket becomes writable when it is
  // decided, and FinishConnect comes after that.
  if (!client.NetworkStream().Connect(*loopback, port)) {
    ASSERT_TRUE(WaitFor(s, POLLOUT));
  }
  client.SetActive(true);
  client.NetworkStream().FinishConnect();
  EXPECT_EQ(client.PeerIP(), "127.0.0.1");
  EXPECT_EQ(client.PeerPort(), port);
  EXPECT_GT(client.LocalPort(), 0);

  TestConnection accepted;
  accepted.SetNetworkStream(std::make_unique<TvqNetworkStream>());
  // The accepting connection starts out with the listening handle, and Accept swaps it for the new
  // socket. The server connection keeps the listening one and closes it at the end.
  accepted.Socket().SetHandle(listening, kAfInet);
  ASSERT_TRUE(WaitFor(listening, POLLIN));
  accepted.NetworkStream().Accept();
  accepted.SetActive(true);
  accepted.NetworkStream().FinishAccept();
  EXPECT_EQ(accepted.PeerPort(), client.LocalPort());

  TvqMemoryStream out;
  EXPECT_TRUE(client.WriteData(&Fill(out, "hello")));
  ASSERT_TRUE(WaitForBytes(accepted.Socket().Handle(), 5));
  TvqMemoryStream in;
  EXPECT_FALSE(accepted.ReadData(&in));
  EXPECT_EQ(in.DataString(), "hello");
  server.Close(false);
}

TEST(NetworkStream, BindRangeSkipsPortsInUse) {
  // Returns the bound descriptor, or -1 if the port can't be had. The caller closes it.
  auto bindTcp = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Three consecutive free ports; the first two stay in use.
  int base = 0;
  int first = -1;
  int second = -1;
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    first = bindTcp(0);
    int port = nettest::LocalPortOf(first);
    // The bound keeps port + 2 within 65535: the highest start, 65533, gives 65534 and 65535.
    second = port < 65534 ? bindTcp(port + 1) : -1;
    int third = second >= 0 ? bindTcp(port + 2) : -1;
    if (third >= 0) {
      ::close(third);
      base = port;
    } else {
      ::close(first);
      if (second >= 0) {
        ::close(second);
      }
    }
  }
  ASSERT_NE(base, 0);

  std::unique_ptr<TvqIPAddress> loopback = ParseAddress("127.0.0.1");
  auto newConnection = [] {
    auto connection = std::make_unique<TestConnection>();
    connection->SetNetworkStream(std::make_unique<TvqNetworkStream>());
    connection->Socket().SetHandle(vqws::socket(kAfInet, SOCK_STREAM, IPPROTO_TCP), kAfInet);
    return connection;
  };
  std::unique_ptr<TestConnection> bound = newConnection();
  // The first two ports are held by plain sockets, so the range moves on to base + 2.
  bound->NetworkStream().BindRange(*loopback, base, base + 2);
  EXPECT_EQ(nettest::LocalPortOf(bound->Socket().Handle()), base + 2);

  std::unique_ptr<TestConnection> refused = newConnection();
  // The connection above now holds base + 2, so the whole range is taken and the last bind error
  // comes out. The socket stays unbound, which lets the same connection serve the next checks.
  EXPECT_EQ(CodeOf([&] { refused->NetworkStream().BindRange(*loopback, base, base + 2); }),
            WSAEADDRINUSE);
  EXPECT_EQ(CodeOf([&] { refused->NetworkStream().Bind(*loopback, base); }), WSAEADDRINUSE);
  // Port 0 is refused as the start of a range, though Bind accepts it as the host's choice. A
  // range whose end lies before its start is refused too.
  EXPECT_EQ(CodeOf([&] { refused->NetworkStream().BindRange(*loopback, 0, 5); }), kErrInvalidPort);
  EXPECT_EQ(CodeOf([&] { refused->NetworkStream().BindRange(*loopback, 10, 5); }), kErrInvalidPort);
  ::close(first);
  ::close(second);
  bound->Close(false);
  refused->Close(false);
}

TEST(NetworkStream, DatagramsCarryTheirSender) {
  auto newUdp = [](int32_t family) {
    auto connection = std::make_unique<TestConnection>();
    connection->SetNetworkStream(std::make_unique<TvqNetworkStream>());
    connection->Socket().SetHandle(vqws::socket(family, SOCK_DGRAM, IPPROTO_UDP), family);
    connection->SetActive(true);
    return connection;
  };
  std::unique_ptr<TvqIPAddress> loopback = ParseAddress("127.0.0.1");
  std::unique_ptr<TestConnection> sender = newUdp(kAfInet);
  std::unique_ptr<TestConnection> receiver = newUdp(kAfInet);
  sender->NetworkStream().Bind(*loopback, 0);
  receiver->NetworkStream().Bind(*loopback, 0);
  // The host picked the port, so the address is read back before the sender can be told where to
  // send.
  receiver->NetworkStream().UpdateLocalAddress();
  int32_t receiverPort = receiver->LocalPort();
  sender->NetworkStream().EnableBroadcast();

  TvqMemoryStream out;
  EXPECT_TRUE(sender->NetworkStream().SendTo(&Fill(out, "datagram"), *loopback, receiverPort));
  EXPECT_EQ(out.Position(), 8);
  // SendTo records its target as the peer, just as ReceiveFrom below records the sender of the
  // datagram.
  EXPECT_EQ(sender->PeerPort(), receiverPort);
  ASSERT_TRUE(WaitFor(receiver->Socket().Handle(), POLLIN));

  TvqMemoryStream in;
  std::unique_ptr<TvqIPAddress> from = CreateAddress(kAfInet);
  int32_t port = 0;
  EXPECT_TRUE(receiver->NetworkStream().ReceiveFrom(&in, *from, port));
  EXPECT_EQ(in.DataString(), "datagram");
  EXPECT_EQ(port, sender->LocalPort());
  EXPECT_EQ(receiver->PeerIP(), "127.0.0.1");
  // With no second datagram waiting, the call returns false instead of blocking.
  EXPECT_FALSE(receiver->NetworkStream().ReceiveFrom(&in, *from, port));

  std::unique_ptr<TestConnection> v6 = newUdp(kAfInet6);
  // IPv6 has no broadcast, so the request is refused by family.
  EXPECT_EQ(CodeOf([&] { v6->NetworkStream().EnableBroadcast(); }), kErrInvalidAddressFamily);
}

}  // namespace
