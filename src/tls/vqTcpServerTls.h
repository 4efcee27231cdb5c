#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cert/vqCertificate.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"
#include "server/vqTcpServer.h"
#include "tls/vqSspiTls.h"

class TvqTlsNetworkStream;

// When the connections of a TLS-ready server run over TLS.
enum TvqServerTlsMode : uint8_t {
  stNone = 0,             // never
  stImplicit = 1,         // from the first byte of every connection
  stExplicitAllow = 2,    // they start plain and may switch on request
  stExplicitRequire = 3,  // as stExplicitAllow; the protocol refuses its other commands until then
};

// The connection of a TLS-ready server: it can be asked to switch to TLS before its next
// received data is processed.
class TvqUserConnectionTls : public TvqUserConnection {
 public:
  // A switch to TLS is due before the next received data. Set by a command on one worker
  // inside the Lock, read by the next read step on another, hence atomic.
  bool TlsPending() const { return tlsPending_.load(); }
  void SetTlsPending(bool value) { tlsPending_.store(value); }
  // How often a switch was asked for; tells a protocol that a command it ran asked for one,
  // even when the switch has already happened since.
  uint32_t TlsRequestCount() const { return tlsRequestCount_.load(); }

  // True when the connection's stream is the TLS stream rather than the plain one.
  bool IsTls();

 private:
  friend class TvqTcpServerTls;

  std::atomic<bool> tlsPending_{false};
  std::atomic<uint32_t> tlsRequestCount_{0};
};

// Supplies the server's certificate (and further ones for its chain) for one TLS session;
// the certificates stay the handler's and must outlive the session's handshake.
using TvqGetCertificateEvent = std::function<void(TvqObject* sender, TvqCertificate*& certificate,
                                                  TvqCertificateList& extraCerts, bool& handled)>;
// Judges a client once its handshake is done; certificate is null when none was fetched.
using TvqVerifyClientEvent = std::function<void(
    TvqObject* sender, TvqUserConnectionTls* connection, TvqCertificate* certificate,
    const std::string& statusText, int32_t statusCode, bool& verified)>;

// The TCP server made ready for TLS. With UseTLS stNone it behaves exactly as TvqTcpServer.
// The settings are copied into each TLS stream when it is made: changing them affects later
// sessions only. Both events run on the worker of a connection's read, several at once.
class TvqTcpServerTls : public TvqTcpServer {
 public:
  explicit TvqTcpServerTls(TvqComponent* owner);
  ~TvqTcpServerTls() override;

  // Read when a connection is accepted and when a protocol asks for the switch.
  TvqServerTlsMode UseTLS() const { return useTLS_.load(); }
  void SetUseTLS(TvqServerTlsMode value) { useTLS_.store(value); }
  TvqTlsFlags TLSFlags() const { return tlsFlags_.load(); }
  void SetTLSFlags(TvqTlsFlags value) { tlsFlags_.store(value); }
  bool UseSystemTLSFlags() const { return useSystemTLSFlags_.load(); }
  void SetUseSystemTLSFlags(bool value) { useSystemTLSFlags_.store(value); }
  bool SendRootCertificate() const { return sendRootCertificate_.load(); }
  void SetSendRootCertificate(bool value) { sendRootCertificate_.store(value); }
  bool UseStrongCryptoAlgorithms() const { return useStrongCryptoAlgorithms_.load(); }
  void SetUseStrongCryptoAlgorithms(bool value) { useStrongCryptoAlgorithms_.store(value); }
  std::string SecurityPackage() const;
  void SetSecurityPackage(const std::string& value);
  bool RequireClientCertificate() const { return requireClientCertificate_.load(); }
  void SetRequireClientCertificate(bool value) { requireClientCertificate_.store(value); }

  TvqGetCertificateEvent OnGetCertificate;
  TvqVerifyClientEvent OnVerifyClient;

  // Asks for the switch to TLS at the connection's next read; the reply the caller sends
  // now still goes out plain. On the worker running the connection's command; takes the
  // connection's Lock.
  void StartTls(TvqUserConnectionTls* connection);
  // Performs a requested switch; nothing when none is due. Inside the connection's Lock,
  // before its next data is read.
  void StartPendingTls(TvqUserConnectionTls* connection);

 protected:
  void ProcessRead(TvqUserConnection* connection) override;
  TvqUserConnectionRef CreateDefaultConnection() override;
  // With implicit TLS every accepted client gets a TLS stream at once.
  void AttachNetworkStream(TvqUserConnection* connection) override;
  // A new TLS stream with the server's settings, asking the server for its certificate.
  std::unique_ptr<TvqTlsNetworkStream> CreateTlsStream();
  // Replaces the connection's stream by a TLS stream that lets the server judge the client.
  void AttachTlsStream(TvqUserConnection* connection);

  virtual void DoGetCertificate(TvqCertificate*& certificate, TvqCertificateList& extraCerts,
                                bool& handled);
  virtual void DoVerifyClient(TvqUserConnectionTls* connection, TvqCertificate* certificate,
                              const std::string& statusText, int32_t statusCode, bool& verified);

 private:
  std::atomic<TvqServerTlsMode> useTLS_{stNone};
  std::atomic<TvqTlsFlags> tlsFlags_{kDefaultTlsFlags};
  std::atomic<bool> useSystemTLSFlags_{true};
  std::atomic<bool> sendRootCertificate_{false};
  std::atomic<bool> useStrongCryptoAlgorithms_{false};
  std::atomic<bool> requireClientCertificate_{false};
  mutable TvqCriticalSection securityPackageLock_;
  std::string securityPackage_ VQ_GUARDED_BY(securityPackageLock_);
};
