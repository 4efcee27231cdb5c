#include "tls/vqTcpServerTls.h"

#include <typeinfo>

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

void TvqTcpServerTls::StartTls(TvqUserConnectionTls* connection) {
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

void TvqTcpServerTls::AttachTlsStream(TvqUserConnection* /*connection*/) {
  // The TLS stream is not part of this build yet: refusing the switch is the honest answer,
  // and the engine closes the connection with the error reported.
  throw EvqTcpServerError("TLS is not available", kErrTlsNotAvailable);
}
