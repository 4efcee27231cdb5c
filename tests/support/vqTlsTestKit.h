#pragma once

// Keys, certificates and certificate contexts made in the test, and a driver that runs a
// client engine against a server engine over memory as the TLS stream would.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "platform/sspi/vqTlsCredential.h"
#include "tls/vqSspiTls.h"

namespace tlstest {

struct ContextFree {
  void operator()(PCCERT_CONTEXT context) const { cryptoapi::CertFreeCertificateContext(context); }
};

// A certificate and its key made by the library, and the certificate context that serves
// them: its key in a container of this process, named in its key provider info.
struct TestCertificate {
  sspi::TvqX509Ptr certificate;
  sspi::TvqPkeyPtr key;
  std::unique_ptr<const CERT_CONTEXT, ContextFree> context;

  PCCERT_CONTEXT Context() const { return context.get(); }
};

// A context for certificate whose key is kept in a new volatile container.
inline std::unique_ptr<const CERT_CONTEXT, ContextFree> ContextFor(X509* certificate,
                                                                   EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  std::unique_ptr<const CERT_CONTEXT, ContextFree> context(
      cryptoapi::CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length)));
  OPENSSL_free(der);
  if (context == nullptr) {
    throw std::runtime_error("no certificate context");
  }
  static std::atomic<int> containers{0};
  std::string name = "tls-test-" + std::to_string(containers.fetch_add(1));
  if (cryptoapi::ImportVolatileKey(name, AT_KEYEXCHANGE, key) == 0) {
    throw std::runtime_error("no key container");
  }
  std::u16string wideName(name.begin(), name.end());
  std::u16string provider = u"Microsoft Base Cryptographic Provider v1.0";
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = wideName.data();
  info.pwszProvName = provider.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_KEYEXCHANGE;
  if (cryptoapi::CertSetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                   &info) == 0) {
    throw std::runtime_error("no key provider info");
  }
  return context;
}

inline sspi::TvqPkeyPtr NewKey() {
  sspi::TvqPkeyPtr key(EVP_EC_gen("P-256"));
  if (key == nullptr) {
    throw std::runtime_error("no key");
  }
  return key;
}

inline void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for name with key, signed by issuer (null: self-signed), valid from
// daysFrom to daysTo days from now.
inline TestCertificate MakeCertificate(const std::string& name, const TestCertificate* issuer,
                                       bool ca = false, long daysFrom = -1, long daysTo = 30) {
  TestCertificate result{sspi::TvqX509Ptr(X509_new()), NewKey(), nullptr};
  X509* certificate = result.certificate.get();
  X509_set_version(certificate, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), daysFrom * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), daysTo * 86400);
  X509_set_pubkey(certificate, result.key.get());
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  AddExtension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!ca) {
    std::string alt = "DNS:" + name + ",IP:127.0.0.1";
    AddExtension(certificate, signer, NID_subject_alt_name, alt.c_str());
    AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : result.key.get();
  if (X509_sign(certificate, signingKey, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign");
  }
  result.context = ContextFor(certificate, result.key.get());
  return result;
}

// One side of a session over memory, driven as the TLS stream drives its engine: a new
// arrival replaces the work buffer, unless the last step found the message incomplete,
// when it is appended.
struct Side {
  Side(TvqTlsSspi& sideEngine, TvqTlsCertificates sideCertificates)
      : engine(sideEngine), certificates(std::move(sideCertificates)) {}

  TvqTlsSspi& engine;
  TvqTlsCertificates certificates;
  TvqMemoryStream work;
  TvqTlsState state = tsAwaitingPeer;

  // Runs a step on bytes; what the engine gives to send.
  std::string Step(const std::string& bytes) {
    if (state == tsHandshakeIncomplete) {
      int64_t position = work.Position();
      work.Seek(0, TvqSeekOrigin::soEnd);
      work.WriteString(bytes);
      work.SetPosition(position);
    } else {
      work.SetSize(0);
      work.WriteString(bytes);
      work.SetPosition(0);
    }
    state = engine.Handshake(work, certificates, false);
    if (state == tsHandshakeIncomplete) {
      return std::string();
    }
    std::string token = work.DataString();
    work.SetSize(0);
    return token;
  }

  bool Done() const { return state == tsOk || state == tsDoneWithExtra; }
};

// Runs a whole handshake, every token handed over at once. What the server sends once the
// client is done (TLS 1.3 session tickets) is application-phase data for the client: it goes
// to toClient, for the client to decrypt. False when the handshake does not end.
inline bool RunHandshake(Side& client, Side& server, std::string& toClient) {
  client.work.SetSize(0);
  client.state = client.engine.Handshake(client.work, client.certificates, true);
  std::string toServer = client.work.DataString();
  client.work.SetSize(0);
  for (int round = 0; round < 8; ++round) {
    toClient = server.Step(toServer);
    if (client.Done()) {
      return server.Done();
    }
    toServer = client.Step(toClient);
    toClient.clear();
    if (client.Done() && toServer.empty()) {
      return server.Done();
    }
  }
  return false;
}

// The plain text of the records in bytes, decrypted by engine; state gets the result.
inline std::string Decrypt(TvqTlsSspi& engine, const std::string& bytes, TvqTlsState& state,
                           std::string* remainder = nullptr) {
  TvqMemoryStream source;
  source.WriteString(bytes);
  source.SetPosition(0);
  TvqMemoryStream plain;
  TvqMemoryStream rest;
  state = engine.DecryptData(source, plain, rest);
  if (remainder != nullptr) {
    *remainder = rest.DataString();
  }
  return plain.DataString();
}

inline std::string Encrypt(TvqTlsSspi& engine, const std::string& text) {
  TvqMemoryStream source;
  source.WriteString(text);
  source.SetPosition(0);
  TvqMemoryStream records;
  engine.EncryptData(source, records, static_cast<int64_t>(text.size()));
  return records.DataString();
}

}  // namespace tlstest
