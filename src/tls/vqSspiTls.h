#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vqStream.h"
#include "tls/vqSspi.h"

// The result of every engine operation, and the state the TLS stream keeps.
enum TvqTlsState : uint8_t {
  tsOk = 0,                   // done; for a handshake: the session is established
  tsRenegotiate = 2,          // the peer asked for a new handshake step
  tsTokenToSend = 3,          // the buffer holds a token to send; more handshake follows
  tsAwaitingPeer = 4,         // stream only: waiting for the peer's next token
  tsHandshakeIncomplete = 5,  // the handshake bytes are not a whole message yet
  tsTokenReady = 6,           // the buffer holds the close notification to send
  tsContinueNeeded = 7,       // raw mapping of SEC_I_CONTINUE_NEEDED
  tsClosedByPeer = 8,         // the peer sent its close notification
  tsIncompleteRecord = 9,     // no whole record; nothing decrypted
  tsDoneWithExtra = 10,       // handshake done and application bytes followed it
  tsPartialRecord = 11,       // records decrypted; an unfinished one is in the remainder
  tsNoCredentials = 12,       // no certificate to build credentials from
};

// Protocol versions asked for; a set of bits.
enum TvqTlsFlag : uint8_t {
  tfUseSSL2 = 0x01,
  tfUseSSL3 = 0x02,
  tfUseTLS = 0x04,
  tfUseTLS11 = 0x08,
  tfUseTLS12 = 0x10,
  tfUseTLS13 = 0x20,
};
using TvqTlsFlags = uint8_t;
inline constexpr TvqTlsFlags kDefaultTlsFlags = tfUseTLS | tfUseTLS11 | tfUseTLS12;

// Bits of ChainPolicyFlags: which failures of the server's certificate the client accepts.
enum : uint8_t {
  cpIgnoreWrongName = 0x01,
  cpIgnoreDate = 0x02,
  cpIgnoreUnknownCA = 0x04,
  cpIgnoreRevocation = 0x08,
  cpIgnoreWrongUsage = 0x10,
  cpIgnoreAll = 0x20,
};

// The certificate contexts credentials are built from, in order (the first one served).
using TvqTlsCertificates = std::vector<const CERT_CONTEXT*>;

// The default package list, in order of preference.
inline constexpr const char* kDefaultSecurityPackages[] = {
    "Microsoft Unified Security Protocol Provider", "Microsoft SSL 3.0", "NTLM", "Negotiate"};

struct TvqX509Deleter {
  void operator()(X509* certificate) const;
};

// What both sides of the TLS engine share: credentials, the context, records. An engine
// serves one connection and one session, on the worker of that connection; no lock.
class TvqTlsSspi : public TvqSspi {
 public:
  // Loads the provider and finds the package; EvqSSPIError -5 when it has none of the list.
  TvqTlsSspi();
  virtual ~TvqTlsSspi();

  virtual TvqTlsState Shutdown(TvqStream& buffer) = 0;
  virtual TvqTlsState Handshake(TvqStream& buffer, const TvqTlsCertificates& certificates,
                                bool allowNoCertificate) = 0;

  int PackageIndex() const { return packageIndex_; }
  std::string PackageName() const;
  const std::string& SecurityPackage() const { return securityPackage_; }
  void SetPackageName(const std::string& name);
  TvqTlsFlags TLSFlags() const { return tlsFlags_; }
  void SetTLSFlags(TvqTlsFlags value) { tlsFlags_ = value; }
  bool SendRootCertificate() const { return sendRootCertificate_; }
  void SetSendRootCertificate(bool value) { sendRootCertificate_ = value; }
  bool UseStrongCryptoAlgorithms() const { return useStrongCryptoAlgorithms_; }
  void SetUseStrongCryptoAlgorithms(bool value) { useStrongCryptoAlgorithms_ = value; }
  bool UseSystemTLSFlags() const { return useSystemTLSFlags_; }
  void SetUseSystemTLSFlags(bool value) { useSystemTLSFlags_ = value; }
  uint8_t ChainPolicyFlags() const { return chainPolicyFlags_; }
  void SetChainPolicyFlags(uint8_t value) { chainPolicyFlags_ = value; }
  uint8_t ChainFlags() const { return chainFlags_; }
  void SetChainFlags(uint8_t value) { chainFlags_ = value; }
  uint32_t UrlRetrievalTimeout() const { return urlRetrievalTimeout_; }
  void SetUrlRetrievalTimeout(uint32_t value) { urlRetrievalTimeout_ = value; }

  SECURITY_STATUS LastStatus() const { return lastStatus_; }
  bool PeerVerified() const { return peerVerified_; }
  // The peer's certificate once fetched; null before.
  X509* PeerCertificate() const { return peerCertificate_.get(); }
  // Application bytes that came behind the peer's last handshake message (tsDoneWithExtra);
  // the caller decrypts them and empties the stream.
  TvqMemoryStream& ExtraData() { return extraData_; }
  // The alert a failed handshake step made to tell the peer why; the caller sends it before
  // the close and empties the stream.
  TvqMemoryStream& FailureAlert() { return failureAlert_; }
  bool HasCredentials() const { return credential_.dwLower != 0 || credential_.dwUpper != 0; }
  bool HasContext() const { return context_.dwLower != 0 || context_.dwUpper != 0; }

  // The record record holds for protocolBits (the server's or the client's bits of each
  // version, lowest first) and the settings.
  SCHANNEL_CRED CredentialRecord(const DWORD (&protocolBits)[5]) const;
  SecPkgContext_StreamSizes GetStreamSizes();
  bool AcquireCredentials(const TvqTlsCertificates& certificates, bool allowNoCertificate,
                          ULONG credentialUse, SCHANNEL_CRED& record);
  TvqTlsState EncryptData(TvqStream& source, TvqStream& destination, int64_t count);
  TvqTlsState DecryptData(TvqStream& source, TvqStream& plain, TvqStream& remainder);
  void FreeContext();
  void FreeCredentials();
  void ClearPeerCertificate();
  // The state for status; raises EvqSSPIError for any status without one, with the
  // provider's reason appended to the text.
  TvqTlsState CheckSspiStatus(SECURITY_STATUS status, int32_t fallbackCode);

 protected:
  CredHandle& Credential() { return credential_; }
  CtxtHandle& Context() { return context_; }
  void SetLastStatus(SECURITY_STATUS value) { lastStatus_ = value; }
  void SetPeerVerified(bool value) { peerVerified_ = value; }
  // Fetches the peer's certificate; a failure raises with fallbackCode (0: the status).
  void FetchPeerCertificate(int32_t fallbackCode);
  // tsDoneWithExtra with the bytes behind the handshake (the last slot bytes of input) kept
  // in ExtraData, tsOk when slot reports none.
  TvqTlsState KeepExtra(const std::vector<uint8_t>& input, const SecBuffer& slot);
  // Replaces buffer's content by the provider-allocated token, which is freed, and rewinds it.
  void TakeToken(SecBuffer& token, TvqStream& buffer);
  // The token freed, if the provider allocated one.
  void FreeToken(SecBuffer& token);
  // The token of a failed step (its alert) kept in FailureAlert, and freed.
  void KeepFailureAlert(SecBuffer& token);
  // The shutdown both sides share: step runs the context step that yields the notification.
  template <typename Step>
  TvqTlsState ShutdownWith(TvqStream& buffer, Step step);

 private:
  void FindDefaultPackage();

  int packageIndex_ = 0;
  CredHandle credential_{0, 0};
  CtxtHandle context_{0, 0};
  SecPkgContext_StreamSizes sizes_{};
  SECURITY_STATUS lastStatus_ = 0;
  std::unique_ptr<X509, TvqX509Deleter> peerCertificate_;
  bool peerVerified_ = false;
  uint8_t chainPolicyFlags_ = 0;
  TvqTlsFlags tlsFlags_ = kDefaultTlsFlags;
  std::string securityPackage_;
  bool sendRootCertificate_ = false;
  bool useStrongCryptoAlgorithms_ = false;
  uint8_t chainFlags_ = 0;
  uint32_t urlRetrievalTimeout_ = 0;
  bool useSystemTLSFlags_ = true;
  TvqMemoryStream extraData_;
  TvqMemoryStream failureAlert_;
};

// The server side: the engine of every TLS connection the server accepts.
class TvqTlsServerSspi : public TvqTlsSspi {
 public:
  TvqTlsState Shutdown(TvqStream& buffer) override;
  TvqTlsState Handshake(TvqStream& buffer, const TvqTlsCertificates& certificates,
                        bool allowNoCertificate) override;

  bool FirstCall() const { return firstCall_; }
  bool RequireClientCertificate() const { return requireClientCertificate_; }
  void SetRequireClientCertificate(bool value) { requireClientCertificate_ = value; }
  SCHANNEL_CRED ServerCredentialRecord() const;

 private:
  bool firstCall_ = true;
  bool requireClientCertificate_ = false;
};

// The client side, for connections this system opens.
class TvqTlsClientSspi : public TvqTlsSspi {
 public:
  TvqTlsClientSspi();

  TvqTlsState Shutdown(TvqStream& buffer) override;
  TvqTlsState Handshake(TvqStream& buffer, const TvqTlsCertificates& certificates,
                        bool allowNoCertificate) override;

  bool FirstCall() const { return firstCall_; }
  const std::string& TargetName() const { return targetName_; }
  void SetTargetName(const std::string& value) { targetName_ = value; }
  SCHANNEL_CRED ClientCredentialRecord() const;

 private:
  // Fetches the server's certificate and checks it once per session.
  void VerifyServer();

  std::string targetName_;
  bool firstCall_ = true;
  bool serverChecked_ = false;
};

// The current date-time as the floating-point day count the engines use as their default
// target name.
std::string DateTimeTargetName();
