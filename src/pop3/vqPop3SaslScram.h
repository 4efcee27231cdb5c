#pragma once

#include <string>

#include "platform/vqException.h"

// A SCRAM message that breaks the mechanism's syntax or asks for what this server does not do
// (channel binding, an authorization identity of another user, mandatory extensions).
class EvqSaslScramError : public Exception {
 public:
  using Exception::Exception;
};

// The server side of one SCRAM-SHA-256 exchange (RFC 5802, RFC 7677) without channel
// binding, computed from the account's password. Used by one session at a time.
class TvqScramSha256Server {
 public:
  static constexpr int kIterations = 4096;

  TvqScramSha256Server() = default;
  TvqScramSha256Server(const TvqScramSha256Server&) = delete;
  TvqScramSha256Server& operator=(const TvqScramSha256Server&) = delete;
  ~TvqScramSha256Server();

  // Reads the client-first-message; raises EvqSaslScramError when it is malformed.
  void ReadClientFirst(const std::string& message);
  // The user name of the client-first-message, unescaped.
  const std::string& UserName() const { return userName_; }
  // The server-first-message: the client's nonce with a fresh one of ours, salt and
  // iteration count.
  std::string ServerFirst(const std::string& salt);
  // Reads the client-final-message and checks its proof against password; on success
  // serverFinal is the server-final-message ("v=" and the server's signature). Raises
  // EvqSaslScramError when the message is malformed or its nonce or channel binding is not
  // the exchange's.
  bool CheckClientFinal(const std::string& message, const std::string& password,
                        std::string& serverFinal);

 private:
  std::string gs2Header_;
  std::string clientFirstBare_;
  std::string userName_;
  std::string nonce_;  // the client's, then the whole one
  std::string salt_;
  std::string serverFirst_;
};

// Unescapes a SCRAM saslname ("=2C" for ",", "=3D" for "="); false when it holds another
// "=" sequence or is empty.
bool UnescapeScramName(const std::string& text, std::string& name);
