#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/vqIpAddress.h"
#include "net/vqWinSock2.h"
#include "platform/vqObject.h"
#include "platform/vqStream.h"
#include "platform/vqSync.h"

// Holds one socket and its family. Not locked: owned by one connection or one thread.
class TvqSocket : public TvqObject {
 public:
  TvqSocket() = default;
  TvqSocket(const TvqSocket&) = delete;
  TvqSocket& operator=(const TvqSocket&) = delete;

  TSocket Handle() const { return handle_; }
  int32_t AddressFamily() const { return addressFamily_; }

  // Shuts down and closes the socket when there is one; afterwards the holder holds none
  // (family 0), even when closing failed.
  virtual void Close();
  // Takes the handle and family, closing nothing.
  virtual void SetHandle(TSocket handle, int32_t addressFamily);

 private:
  TSocket handle_ = INVALID_SOCKET;
  int32_t addressFamily_ = kAfUnspec;
};

// Waits for event (or secondEvent, when given) for up to timeOut ms (kInfinite: no limit).
// While it waits, a thread with a registered message pump runs it every kMessagePumpSliceMs
// unless noMessages; after such a run the call returns false, and raises the time-out
// error (-1) when more than timeOut ms have passed since startTick. A wait that ends
// without event or messages raises -1 too. True exactly when event was the one signalled.
bool WaitWithMessages(TvqEvent& event, TvqEvent* secondEvent, uint32_t startTick, bool noMessages,
                      uint32_t timeOut);

class TvqNetworkStream;

// One peer: its socket, its network stream, the transfer settings and the closing protocol.
// Not locked: used by one thread at a time (the server's connection class adds the lock).
// The flags that the server engine reads outside that lock are atomic.
class TvqConnection : public TvqObject {
 public:
  TvqConnection();
  TvqConnection(const TvqConnection&) = delete;
  TvqConnection& operator=(const TvqConnection&) = delete;
  ~TvqConnection() override;

  TvqSocket& Socket() { return *socket_; }
  int32_t BatchSize() const { return batchSize_; }
  void SetBatchSize(int32_t value) { batchSize_ = value; }
  int32_t BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int32_t value) { bitsPerSec_ = value; }
  // While set, pacing is owed rather than slept: a transfer stops after the batch that made
  // it owed (a write as if it would block), and the owner waits for it with WaitForPacing
  // where it holds no lock. Unset, the transfer itself sleeps, as a lone client may.
  bool DeferPacing() const { return deferPacing_.load(); }
  void SetDeferPacing(bool value) { deferPacing_.store(value); }
  // Deferred pacing is due: the bytes moved so far take longer than the time since. Any
  // thread.
  bool PacingOwed() const;
  // Waits until no pacing is owed, or the connection is aborted. Any thread, holding no
  // lock the connection's users may need.
  void WaitForPacing();
  bool Aborted() const { return aborted_.load(); }
  // The stream; raises EvqSocketError -5 when there is none.
  TvqNetworkStream& NetworkStream() const;
  bool HasNetworkStream() const { return networkStream_ != nullptr; }
  // Takes the stream (nullptr: none). A stream replacing another first copies its
  // addresses; setting the current stream again does nothing.
  void SetNetworkStream(std::unique_ptr<TvqNetworkStream> stream);
  bool Active() const { return active_.load(); }
  int64_t BytesProceed() const { return bytesProceed_.load(std::memory_order_relaxed); }
  int64_t TotalBytes() const { return totalBytes_.load(std::memory_order_relaxed); }
  // The most bytes one operation may move; negative: no limit.
  int64_t BytesToProceed() const { return bytesToProceed_; }
  void SetBytesToProceed(int64_t value) { bytesToProceed_ = value; }
  const std::string& LocalIP() const { return localIP_; }
  int32_t LocalPort() const { return localPort_; }
  const std::string& PeerIP() const { return peerIP_; }
  int32_t PeerPort() const { return peerPort_; }

  TvqProgressEvent OnProgress;
  // Raised when the session is established.
  TvqNotifyEvent OnReady;

  virtual bool NeedClose();
  virtual void ReleaseObjects();
  virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);
  virtual void DoReady();
  virtual void SetActive(bool value);
  // Ends the session and closes the socket, unless notifyPeer and the stream still has to
  // finish its shutdown; then a later Close (or the destructor) closes it.
  virtual void Close(bool notifyPeer);
  virtual void CloseSession(bool notifyPeer);
  virtual bool ReadData(TvqStream* data) = 0;
  virtual bool WriteData(TvqStream* data) = 0;
  virtual void AfterCloseSession();
  // Stops running transfer loops at their next pass; never undone. Any thread.
  virtual void Abort();

  // The stream's FinishClose when active, then inactive, then the socket closed.
  void InternalClose();
  void InitProgress(int64_t bytesProceed, int64_t totalBytes);
  void UpdateProgress(int64_t bytes);

 private:
  friend class TvqNetworkStream;  // it records the addresses it learns here

  std::unique_ptr<TvqSocket> socket_;
  int32_t batchSize_ = 8192;
  int32_t bitsPerSec_ = 0;
  std::atomic<bool> deferPacing_{false};
  // Deferred pacing: steady-clock microseconds until which the bytes moved are owed.
  std::atomic<int64_t> pacedUntil_{0};
  std::atomic<bool> aborted_{false};
  // Set by Abort and kept set; pacing waits on it as well as on the stream's SleepEvent.
  TvqEvent abortEvent_;
  std::unique_ptr<TvqNetworkStream> networkStream_;
  std::atomic<bool> active_{false};
  // Relaxed atomics: the server engine resets them outside the connection's lock.
  std::atomic<int64_t> bytesProceed_{0};
  std::atomic<int64_t> totalBytes_{0};
  int64_t bytesToProceed_ = -1;
  std::string localIP_;
  int32_t localPort_ = 0;
  std::string peerIP_;
  int32_t peerPort_ = 0;
};

// What a stream needs before it can go on.
enum : uint8_t { naNone = 0, naRead = 1, naWrite = 2 };

// The plain network stream: reads and writes its connection's socket without blocking, in
// batches, within the byte limit and with optional pacing. A transfer that would block
// returns false, and so does a write that must wait for deferred pacing; a write then leaves
// its source at the first unsent byte. A read that must wait for it returns true.
class TvqNetworkStream : public TvqObject {
 public:
  TvqNetworkStream();
  TvqNetworkStream(const TvqNetworkStream&) = delete;
  TvqNetworkStream& operator=(const TvqNetworkStream&) = delete;
  ~TvqNetworkStream() override;

  // The owning connection (borrowed).
  TvqConnection* Connection() const { return connection_; }
  // Pacing inside a transfer waits on it; nothing in the system signals it.
  TvqEvent& SleepEvent() { return sleepEvent_; }
  uint8_t NextAction() const { return nextAction_.load(); }
  const std::string& LocalIP() const { return localIP_; }
  int32_t LocalPort() const { return localPort_; }
  const std::string& PeerIP() const { return peerIP_; }
  int32_t PeerPort() const { return peerPort_; }
  // Data already held that a further read delivers without the socket.
  bool HasReadData() const { return hasReadData_.load(); }
  int64_t BytesProceed() const { return bytesProceed_.load(std::memory_order_relaxed); }
  // The peer closed the connection or it broke.
  bool NeedClose() const { return needClose_.load(); }
  void SetNeedClose(bool value) { needClose_.store(value); }
  // The peer's orderly close was read: it sends nothing more but may still read. Cleared by
  // Accept and Connect.
  bool EndOfInput() const { return endOfInput_.load(); }
  // The most bytes one ReadData appends (0 or less: no limit), so that one read step of a
  // server takes a bounded share however much the peer sends; the rest stays in the socket.
  int64_t ReadLimit() const { return readLimit_; }
  void SetReadLimit(int64_t value) { readLimit_ = value; }
  // While set, sends tell the host that more data follows at once, so that a reply written
  // in small batches leaves in full segments rather than one per batch. The bytes of the
  // last such send may be held back until the next send without it: whoever sets it clears
  // it for the last write of what it sends. Set and cleared by the thread that writes.
  bool MoreToCome() const { return moreToCome_; }
  void SetMoreToCome(bool value) { moreToCome_ = value; }

  // The batch size bounded by what is left of the byte limit; raises -4 below 1.
  virtual int32_t GetBatchSize();
  virtual void SetConnection(TvqConnection* connection);
  virtual void Assign(TvqNetworkStream& source);
  // Starts a client connect on the socket the connection holds; true when it completed.
  virtual bool Connect(TvqIPAddress& address, int32_t port);
  virtual void FinishConnect();
  virtual void Bind(TvqIPAddress& address, int32_t port);
  // Binds to the first port of the range that is free.
  virtual void BindRange(TvqIPAddress& address, int32_t minPort, int32_t maxPort);
  virtual void EnableBroadcast();
  virtual void Listen();
  // Accepts a client on the listening socket the connection holds; the holder then holds
  // the client's socket.
  virtual void Accept();
  virtual void FinishAccept();
  virtual void Close(bool notifyPeer);
  virtual void FinishClose();
  virtual void NotifyReady();
  // Appends what the socket has to data (nullptr: nothing is read). True unless the last
  // receive would have blocked.
  virtual bool ReadData(TvqStream* data);
  // Sends data from its position to its end (nullptr: nothing).
  virtual bool WriteData(TvqStream* data);
  // Sends up to count bytes (negative: all) of data from its position.
  virtual bool WriteDataCount(TvqStream* data, int64_t count);
  virtual bool ReceiveFrom(TvqStream* data, TvqIPAddress& address, int32_t& port);
  virtual bool SendTo(TvqStream* data, TvqIPAddress& address, int32_t port);
  virtual int32_t ReceiveBuffer(void* buffer, int32_t size);
  virtual int32_t SendBuffer(const void* buffer, int32_t size);
  virtual int32_t GetReadBatchSize();
  virtual int32_t GetWriteBatchSize();
  virtual bool IsLimitReached();
  virtual void InitProgress();
  virtual void UpdateProgress(int64_t bytes);
  virtual void PrepareClientSession();
  virtual void PrepareServerSession();
  // Bytes the stream made of its own to send (a TLS stream's sealed records, its answers to
  // the peer's key updates) that the socket has not taken yet; the connection's bounds on
  // unsent output count them. Under the connection's lock.
  virtual int64_t HeldOutputBytes() { return 0; }

  // Keeps the first request until cleared.
  void SetNextAction(uint8_t value);
  void ClearNextAction() { nextAction_.store(naNone); }
  void UpdateLocalAddress();
  void SetPeerAddress(const std::string& ip, int32_t port);
  bool ShouldStop();
  // Waits for the time bytes take at the connection's BitsPerSec, keeping the last error;
  // not at all once the connection is aborted, and no longer once it is. With DeferPacing
  // the time is only added to what the connection owes.
  void Throttle(int64_t bytes);

 protected:
  void SetHasReadData(bool value) { hasReadData_.store(value); }
  // A stream that reads its peer's end inside the data itself (a TLS close notification)
  // reports it as the orderly close it is.
  void SetEndOfInput() { endOfInput_.store(true); }
  // The raw socket calls of every transfer, paced for the bytes they moved; no flags but the
  // one MoreToCome asks for.
  int32_t SocketReceive(void* buffer, int32_t size);
  int32_t SocketReceiveFrom(void* buffer, int32_t size, TvqIPAddress& from);
  int32_t SocketSend(const void* buffer, int32_t size);
  int32_t SocketSendTo(const void* buffer, int32_t size, TvqIPAddress& to);

 private:
  TvqConnection& OwnConnection() const;
  TvqSocket& OwnSocket() const { return OwnConnection().Socket(); }

  TvqConnection* connection_ = nullptr;
  TvqEvent sleepEvent_;
  std::atomic<uint8_t> nextAction_{naNone};
  std::string localIP_;
  int32_t localPort_ = 0;
  std::string peerIP_;
  int32_t peerPort_ = 0;
  std::atomic<bool> hasReadData_{false};
  std::atomic<int64_t> bytesProceed_{0};
  std::atomic<bool> needClose_{false};
  std::atomic<bool> endOfInput_{false};
  int64_t readLimit_ = 0;
  bool moreToCome_ = false;
};
