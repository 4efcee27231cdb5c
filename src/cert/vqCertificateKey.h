#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cert/vqCertificate.h"

// A certificate the operator already has (one a CA issued, from an ACME client, ...) with
// its chain; the private key sits in a key container of this process, which the
// certificate's key provider info names, so that the TLS provider finds it as it finds the
// key of a self-signed certificate.
struct TvqOperatorCertificate {
  std::unique_ptr<TvqCertificate> certificate;
  std::vector<std::unique_ptr<TvqCertificate>> chain;  // issuers, in file order
};

// Loads certificateFile (PEM: the certificate, then any chain certificates), chainFile
// (PEM, optional: more chain certificates) and keyFile (PEM, unencrypted: PKCS #8, PKCS #1
// or SEC 1; RSA of 2048 bits or more, or ECDSA on P-256 or P-384). Raises EvqCryptError
// whose message names the file and the reason: missing, unreadable or not a regular file,
// a key file that every user may read or write (its group may read it), no certificate or
// key in it, a key of another kind, a key that does not match the certificate, a
// certificate that has expired.
TvqOperatorCertificate LoadOperatorCertificate(const std::string& certificateFile,
                                               const std::string& keyFile,
                                               const std::string& chainFile = std::string());
