#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/vqSocket.h"
#include "platform/vqSync.h"
#include "tls/vqSspiTls.h"

class TvqTlsNetworkStream;

// Supplies the server's certificate context (and further ones for its chain) when the
// engine has none; the contexts stay the caller's and must outlive the handshake step.
using TvqGetCertificateHandler =
    std::function<void(TvqTlsNetworkStream& sender, PCCERT_CONTEXT& certificate,
                       TvqTlsCertificates& extraCerts, bool& handled)>;
// Judges the peer once the handshake is done; certificate is null when the peer sent none.
using TvqVerifyPeerHandler =
    std::function<void(TvqTlsNetworkStream& sender, X509* certificate,
                       const std::string& statusText, int32_t statusCode, bool& verified)>;

// The network stream of a connection that runs TLS: the handshake runs inside reads and
// writes, received records are decrypted and what the connection sends is encrypted. Driven
// by one worker at a time under its connection's lock; EngineLock guards only the engine
// pointer.
class TvqTlsNetworkStream : public TvqNetworkStream {
 public:
  TvqTlsNetworkStream();
  ~TvqTlsNetworkStream() override;

  void Assign(TvqNetworkStream& source) override;
  void Close(bool notifyPeer) override;
  void NotifyReady() override;
  bool ReadData(TvqStream* data) override;
  bool WriteData(TvqStream* data) override;
  int32_t GetReadBatchSize() override;
  int32_t GetWriteBatchSize() override;
  bool IsLimitReached() override;
  void InitProgress() override;
  void UpdateProgress(int64_t bytes) override;
  void PrepareClientSession() override;
  void PrepareServerSession() override;
  int64_t HeldOutputBytes() override { return outBuffer_.Remaining(); }

  TvqTlsSspi* GetEngine();
  void FreeEngine();

  TvqTlsState TlsState() const { return tlsState_; }
  bool Verified() const { return verified_; }
  int64_t RawBytes() const { return rawBytes_.load(std::memory_order_relaxed); }

  const std::string& TargetName() const { return targetName_; }
  void SetTargetName(const std::string& value) { targetName_ = value; }
  uint8_t ChainPolicyFlags() const { return chainPolicyFlags_; }
  void SetChainPolicyFlags(uint8_t value) { chainPolicyFlags_ = value; }
  uint8_t ChainFlags() const { return chainFlags_; }
  void SetChainFlags(uint8_t value) { chainFlags_ = value; }
  uint32_t UrlRetrievalTimeout() const { return urlRetrievalTimeout_; }
  void SetUrlRetrievalTimeout(uint32_t value) { urlRetrievalTimeout_ = value; }
  TvqTlsFlags TLSFlags() const { return tlsFlags_; }
  void SetTLSFlags(TvqTlsFlags value);
  bool UseSystemTLSFlags() const { return useSystemTLSFlags_; }
  void SetUseSystemTLSFlags(bool value);
  bool SendRootCertificate() const { return sendRootCertificate_; }
  void SetSendRootCertificate(bool value);
  bool UseStrongCryptoAlgorithms() const { return useStrongCryptoAlgorithms_; }
  void SetUseStrongCryptoAlgorithms(bool value);
  bool RequireClientCertificate() const { return requireClientCertificate_; }
  void SetRequireClientCertificate(bool value);
  const std::string& SecurityPackage() const { return securityPackage_; }
  void SetSecurityPackage(const std::string& value);

  TvqGetCertificateHandler GetCertificateHandler;
  TvqVerifyPeerHandler VerifyPeerHandler;

 private:
  // The engine, for the worker that drives the stream; the lock is not held while it is used.
  TvqTlsSspi& Engine();
  void ConfigureEngine(TvqTlsSspi& engine) VQ_REQUIRES(engineLock_);
  void ProcessIncoming(TvqMemoryStream& received, TvqStream& destination);
  void DoHandshakeStep(TvqStream& destination);
  // Holds the final token of a finished handshake in outBuffer_ (DoHandshakeStep sends it,
  // with the records written meanwhile), then decrypts what came behind it.
  void FinishHandshake(TvqStream& destination);
  void VerifyPeer();
  // Sends the alert of a failed handshake step, as far as the socket takes it at once: the
  // connection closes with the error either way.
  void SendFailureAlert();
  bool SendRecords(TvqStream* data, int64_t count);

  TvqMemoryStream plainBuffer_;
  TvqMemoryStream outBuffer_;
  TvqMemoryStream workBuffer_;
  TvqCriticalSection engineLock_;
  std::unique_ptr<TvqTlsSspi> engine_ VQ_GUARDED_BY(engineLock_);
  TvqTlsState tlsState_ = tsOk;
  int32_t overhead_ = 0;
  bool handshakePending_ = false;
  // The connection was told that the session is established; later steps (a key update)
  // do not tell it again.
  bool sessionReady_ = false;
  // Plain bytes at the front of the data being written whose records are in outBuffer_, or
  // went out with a flush of their own: the next WriteData counts and skips them.
  int64_t pendingChunk_ = 0;
  // outBuffer_ holds a finished handshake's last token, none of it sent yet: records written
  // before the step ends go behind it, so that a server's session ticket and its greeting
  // leave in one send.
  bool tokenHeld_ = false;
  uint8_t chainPolicyFlags_ = 0;
  std::string targetName_;
  TvqTlsFlags tlsFlags_ = kDefaultTlsFlags;
  bool verified_ = false;
  bool requireClientCertificate_ = false;
  // The work item of every read and write step starts the count without the connection's
  // lock, so a read and a write item may reset it at once.
  std::atomic<int64_t> rawBytes_{0};
  std::string securityPackage_;
  bool useStrongCryptoAlgorithms_ = false;
  bool sendRootCertificate_ = false;
  uint8_t chainFlags_ = 0;
  uint32_t urlRetrievalTimeout_ = 0;
  bool useSystemTLSFlags_ = true;
};
