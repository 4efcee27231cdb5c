#pragma once

// Certificates and keys made with the library directly, for tests of the provider and of
// the certificate classes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoAsn1.h"

namespace certkit {

using cryptoapi::TvqBytes;
using cryptoapi::TvqPkey;
using cryptoapi::TvqX509;

// EC keys: fast to make, so tests that need a key of their own use these.
inline TvqPkey NewEcKey(const char* curve = "P-256") {
  return TvqPkey(EVP_EC_gen(curve));
}

inline TvqX509 SelfSigned(EVP_PKEY* key, const std::string& commonName, long serial = 0x030201) {
  TvqX509 certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_sign(certificate.get(), key, EVP_sha256());
  return certificate;
}

inline TvqBytes Der(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  TvqBytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// A signed-data message that carries the certificates, in order, and no content.
inline TvqBytes Pkcs7Der(const std::vector<X509*>& certificates) {
  PKCS7* message = PKCS7_new();
  PKCS7_set_type(message, NID_pkcs7_signed);
  PKCS7_content_new(message, NID_pkcs7_data);
  for (X509* certificate : certificates) {
    PKCS7_add_certificate(message, certificate);
  }
  unsigned char* der = nullptr;
  int length = i2d_PKCS7(message, &der);
  TvqBytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  PKCS7_free(message);
  return out;
}

inline std::string Pkcs8Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace certkit
