#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/vqException.h"
#include "platform/vqSync.h"

// A SCRAM message that breaks the mechanism's syntax or asks for what this server does not do
// (channel binding, an authorization identity of another user, mandatory extensions).
class EvqSaslScramError : public Exception {
 public:
  using Exception::Exception;
};

// What checking a proof takes from a password and salt (RFC 5802): the client key's digest and
// the server key. Wiped when it goes.
struct TvqScramKeys {
  std::array<unsigned char, 32> StoredKey{};
  std::array<unsigned char, 32> ServerKey{};

  TvqScramKeys() = default;
  TvqScramKeys(const TvqScramKeys&) = default;
  TvqScramKeys& operator=(const TvqScramKeys&) = default;
  ~TvqScramKeys();

  // The keys of password and salt, by the iterated hash of the mechanism.
  static TvqScramKeys Derive(const std::string& password, const std::string& salt, int iterations);
};

// The keys of the passwords and salts checked lately, so that the iterated hash, some
// milliseconds of a worker, runs once per account rather than at every login and a peer
// cannot make the server repeat it at will. Bounded: when full, an entry gives way for each
// new one. Shared by the exchanges of a server.
class TvqScramKeyCache {
 public:
  explicit TvqScramKeyCache(size_t capacity = 131072);
  TvqScramKeyCache(const TvqScramKeyCache&) = delete;
  TvqScramKeyCache& operator=(const TvqScramKeyCache&) = delete;
  ~TvqScramKeyCache();

  TvqScramKeys Find(const std::string& password, const std::string& salt, int iterations);
  size_t Count();
  // Forgets every entry: the keys of passwords an operator replaced are not kept.
  void Clear();

 private:
  // Entries are known by a keyed digest of salt and password, never by the password.
  std::string EntryKey(const std::string& password, const std::string& salt, int iterations) const;

  const size_t capacity_;
  const std::string entryKeyKey_;
  TvqCriticalSection lock_;
  std::unordered_map<std::string, TvqScramKeys> entries_ VQ_GUARDED_BY(lock_);
};

// The server side of one SCRAM-SHA-256 exchange (RFC 5802, RFC 7677) without channel
// binding, computed from the account's password. Used by one session at a time.
class TvqScramSha256Server {
 public:
  static constexpr int kIterations = 4096;

  // keys, when given, supplies the keys of the account's password; it outlives the exchange.
  explicit TvqScramSha256Server(TvqScramKeyCache* keys = nullptr) : keys_(keys) {}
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
  TvqScramKeyCache* const keys_;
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
