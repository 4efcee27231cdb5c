#pragma once

#include <atomic>
#include <cstdint>

#include "server/vqTcpServer.h"

// The switch to TLS was asked for, but this build has no TLS stream.
inline constexpr int32_t kErrTlsNotAvailable = -310;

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
  // A switch to TLS is due before the next received data. Set by a command on one worker,
  // read by the next read step on another, hence atomic.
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

// The TCP server made ready for TLS. With UseTLS stNone it behaves exactly as TvqTcpServer.
class TvqTcpServerTls : public TvqTcpServer {
 public:
  explicit TvqTcpServerTls(TvqComponent* owner);
  ~TvqTcpServerTls() override;

  // Read when a connection is accepted and when a protocol asks for the switch.
  TvqServerTlsMode UseTLS() const { return useTLS_.load(); }
  void SetUseTLS(TvqServerTlsMode value) { useTLS_.store(value); }

  // Asks for the switch to TLS at the connection's next read; the reply the caller sends
  // now still goes out plain. On the worker running the connection's command.
  void StartTls(TvqUserConnectionTls* connection);
  // Performs a requested switch; nothing when none is due. Inside the connection's Lock,
  // before its next data is read.
  void StartPendingTls(TvqUserConnectionTls* connection);

 protected:
  void ProcessRead(TvqUserConnection* connection) override;
  TvqUserConnectionRef CreateDefaultConnection() override;
  // Replaces the connection's plain stream by a TLS stream.
  void AttachTlsStream(TvqUserConnection* connection);

 private:
  std::atomic<TvqServerTlsMode> useTLS_{stNone};
};
