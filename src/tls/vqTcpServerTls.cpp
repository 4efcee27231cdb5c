#include "tls/vqTcpServerTls.h"

#include <openssl/x509.h>

#include <typeinfo>

#include "tls/vqTlsStream.h"

namespace {

// The peer's certificate as a certificate object; null when there is none or it does not
// encode.
std::unique_ptr<TvqCertificate> CertificateOf(X509* peer) {
  if (peer == nullptr) {
    return nullptr;
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509(peer, &der);
  if (length <= 0) {
    return nullptr;
  }
  std::unique_ptr<TvqCertificate> certificate;
  try {
    certificate = std::make_unique<TvqCertificate>(der, length);
  } catch (...) {
    OPENSSL_free(der);
    throw;
  }
  OPENSSL_free(der);
  return certificate;
}

}  // namespace

bool TvqUserConnectionTls::IsTls() {
  // The plain stream is exactly TvqNetworkStream; the TLS stream is the one that derives
  // from it.
  // A read step may swap the stream meanwhile: it does so inside Lock.
  TvqLock lock(LockSection());
  if (!HasNetworkStream()) {
    return false;
  }
  const TvqNetworkStream& stream = NetworkStream();
  return typeid(stream) != typeid(TvqNetworkStream);
}

TvqTcpServerTls::TvqTcpServerTls(TvqComponent* owner) : TvqTcpServer(owner) {}

TvqTcpServerTls::~TvqTcpServerTls() {
  Stop();
}

std::string TvqTcpServerTls::SecurityPackage() const {
  TvqLock lock(securityPackageLock_);
  return securityPackage_;
}

void TvqTcpServerTls::SetSecurityPackage(const std::string& value) {
  TvqLock lock(securityPackageLock_);
  securityPackage_ = value;
}

void TvqTcpServerTls::StartTls(TvqUserConnectionTls* connection) {
  // Under the Lock: a step judges whether a switch may happen and makes it inside the Lock,
  // and a request landing between the two would switch before the request's plain reply is
  // even queued, sealing that reply with no session (the client saw its connection drop).
  TvqLock lock(connection->LockSection());
  connection->tlsRequestCount_.fetch_add(1);
  connection->SetTlsPending(true);
}

void TvqTcpServerTls::StartPendingTls(TvqUserConnectionTls* connection) {
  if (!connection->TlsPending()) {
    return;
  }
  connection->SetTlsPending(false);
  AttachTlsStream(connection);
  connection->PrepareServerSession();
}

void TvqTcpServerTls::ProcessRead(TvqUserConnection* connection) {
  if (auto* tls = dynamic_cast<TvqUserConnectionTls*>(connection)) {
    TvqLock lock(connection->LockSection());
    StartPendingTls(tls);
  }
  TvqTcpServer::ProcessRead(connection);
}

TvqUserConnectionRef TvqTcpServerTls::CreateDefaultConnection() {
  return TvqUserConnectionRef(new TvqUserConnectionTls);
}

void TvqTcpServerTls::AttachNetworkStream(TvqUserConnection* connection) {
  if (UseTLS() == stImplicit) {
    // The connection's Accept prepares the server session on the stream it finds: the
    // handshake then runs in the read steps and the greeting waits for its end.
    AttachTlsStream(connection);
  } else {
    TvqTcpServer::AttachNetworkStream(connection);
  }
}

std::unique_ptr<TvqTlsNetworkStream> TvqTcpServerTls::CreateTlsStream() {
  auto stream = std::make_unique<TvqTlsNetworkStream>();
  stream->SetTLSFlags(TLSFlags());
  stream->SetUseSystemTLSFlags(UseSystemTLSFlags());
  stream->SetSendRootCertificate(SendRootCertificate());
  stream->SetUseStrongCryptoAlgorithms(UseStrongCryptoAlgorithms());
  stream->SetSecurityPackage(SecurityPackage());
  stream->SetRequireClientCertificate(false);
  stream->GetCertificateHandler = [this](TvqTlsNetworkStream&, PCCERT_CONTEXT& certificate,
                                         TvqTlsCertificates& extraCerts, bool& handled) {
    // The list only borrows: the handler's owner keeps the certificates alive.
    TvqCertificateList extra(false);
    TvqCertificate* given = nullptr;
    DoGetCertificate(given, extra, handled);
    // The provider serves the first certificate and sends the others as its chain, so the
    // one given leads the list.
    if (given != nullptr) {
      extraCerts.push_back(given->ContextHandle());
    }
    for (int32_t i = 0; i < extra.Count(); ++i) {
      extraCerts.push_back(extra.Items(i)->ContextHandle());
    }
    certificate = nullptr;
  };
  return stream;
}

void TvqTcpServerTls::AttachTlsStream(TvqUserConnection* connection) {
  std::unique_ptr<TvqTlsNetworkStream> created = CreateTlsStream();
  TvqTlsNetworkStream& stream = *created;
  connection->SetNetworkStream(std::move(created));
  stream.SetRequireClientCertificate(RequireClientCertificate());
  stream.VerifyPeerHandler = [this](TvqTlsNetworkStream& sender, X509* peer,
                                    const std::string& statusText, int32_t statusCode,
                                    bool& verified) {
    auto* tlsConnection = dynamic_cast<TvqUserConnectionTls*>(sender.Connection());
    std::unique_ptr<TvqCertificate> certificate = CertificateOf(peer);
    DoVerifyClient(tlsConnection, certificate.get(), statusText, statusCode, verified);
  };
}

void TvqTcpServerTls::DoGetCertificate(TvqCertificate*& certificate, TvqCertificateList& extraCerts,
                                       bool& handled) {
  if (OnGetCertificate) {
    OnGetCertificate(this, certificate, extraCerts, handled);
  }
}

void TvqTcpServerTls::DoVerifyClient(TvqUserConnectionTls* connection, TvqCertificate* certificate,
                                     const std::string& statusText, int32_t statusCode,
                                     bool& verified) {
  if (OnVerifyClient) {
    OnVerifyClient(this, connection, certificate, statusText, statusCode, verified);
  }
}
