/*
 * Splits a decoded SASL PLAIN message at its two NULs and fills the caller's credentials only once
 * every field size has passed.
 */
#include "pop3/vqPop3SaslPlain.h"

#include <openssl/crypto.h>

namespace {
constexpr size_t kMaxFieldSize = 255;
}  // namespace

TvqSaslPlainCredentials::~TvqSaslPlainCredentials() {
  OPENSSL_cleanse(Password.data(), Password.size());
}

bool ParseSaslPlain(const std::string& message, TvqSaslPlainCredentials& credentials) {
  const size_t first = message.find('\0');
  if (first == std::string::npos) {
    return false;
  }
  const size_t second = message.find('\0', first + 1);
  if (second == std::string::npos || message.find('\0', second + 1) != std::string::npos) {
    return false;
  }
  // For NUL "bob" NUL "pw", 7 bytes, first is 0 and second is 4, so the sizes are 3 and 2.
  const size_t userSize = second - first - 1;
  const size_t passwordSize = message.size() - second - 1;
  if (first > kMaxFieldSize || userSize == 0 || userSize > kMaxFieldSize || passwordSize == 0 ||
      passwordSize > kMaxFieldSize) {
    return false;
  }
  credentials.AuthorizationId.assign(message, 0, first);
  credentials.UserName.assign(message, first + 1, userSize);
  // Wiped before assign, which may free the old buffer with a former password still in it.
  OPENSSL_cleanse(credentials.Password.data(), credentials.Password.size());
  credentials.Password.assign(message, second + 1, passwordSize);
  return true;
}
