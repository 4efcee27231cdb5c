#pragma once

#include <string>

// The credentials of a PLAIN message (RFC 4616): authzid NUL authcid NUL passwd.
struct TvqSaslPlainCredentials {
  std::string AuthorizationId;
  std::string UserName;
  std::string Password;

  TvqSaslPlainCredentials() = default;
  TvqSaslPlainCredentials(const TvqSaslPlainCredentials&) = delete;
  TvqSaslPlainCredentials& operator=(const TvqSaslPlainCredentials&) = delete;
  // The password is a secret: wiped when the credentials go.
  ~TvqSaslPlainCredentials();
};

// Splits a decoded PLAIN message; false when it does not have exactly three fields, the user
// name or password is empty, or a field is longer than the mechanism allows (255 octets).
bool ParseSaslPlain(const std::string& message, TvqSaslPlainCredentials& credentials);
