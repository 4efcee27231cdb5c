#include "platform/sspi/vqTlsCredential.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>

#include "platform/sspi/vqTlsKeyShare.h"
#include "platform/vqSync.h"

namespace sspi {

namespace {

// Only ECDHE with AEAD suites; TLS 1.3 suites are all AEAD with ephemeral key exchange.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

constexpr DWORD kTls12Bits = SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT;
constexpr DWORD kTls13Bits = SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT;

// Library contexts by credential content. An entry stays while no credential uses it, so
// that a server whose last connection has ended does not build its context again for the
// next one; past kCachedContexts entries the least recently used one goes (credentials
// that still use it keep it alive).
constexpr size_t kCachedContexts = 16;

struct TvqCachedContext {
  std::shared_ptr<SSL_CTX> library;
  uint64_t lastUse;
};

struct TvqCredentialCache {
  TvqCriticalSection lock;
  std::map<std::string, TvqCachedContext> contexts VQ_GUARDED_BY(lock);
  uint64_t uses VQ_GUARDED_BY(lock) = 0;
};

TvqCredentialCache& Cache() {
  static TvqCredentialCache cache;
  return cache;
}

void AppendDer(std::string& key, X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  if (length > 0) {
    key.append(std::to_string(length)).append(":");
    key.append(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  }
}

bool IsSelfSigned(X509* certificate) {
  return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

// The chain as sent: without a self-signed root unless the record asks for it.
std::vector<X509*> SentChain(const TvqTlsCredentialRecord& record, DWORD flags) {
  std::vector<X509*> chain;
  for (const TvqX509Ptr& certificate : record.chain) {
    if ((flags & SCH_SEND_ROOT_CERT) != 0 || !IsSelfSigned(certificate.get())) {
      chain.push_back(certificate.get());
    }
  }
  return chain;
}

// Elliptic-curve groups only: TLS 1.3 would otherwise also agree on finite-field DHE.
bool SetKeyExchangeGroups(SSL_CTX* library) {
  std::vector<int> nids;
  for (const TvqTlsGroup& group : kTlsGroups) {
    nids.push_back(group.nid);
  }
  return SSL_CTX_set1_groups(library, nids.data(), nids.size()) == 1;
}

SSL_CTX* BuildLibraryContext(bool inbound, const TvqTlsCredentialRecord& record, int minVersion,
                             const std::vector<X509*>& chain, std::string& reason) {
  SSL_CTX* library = SSL_CTX_new(inbound ? TLS_server_method() : TLS_client_method());
  if (library == nullptr) {
    reason = TakeLibraryErrorText();
    return nullptr;
  }
  bool built = SSL_CTX_set_min_proto_version(library, minVersion) == 1 &&
               SSL_CTX_set_max_proto_version(library, TLS1_3_VERSION) == 1 &&
               SSL_CTX_set_cipher_list(library, kTls12Ciphers) == 1 &&
               SSL_CTX_set_ciphersuites(library, kTls13Suites) == 1 &&
               SetKeyExchangeGroups(library);
  SSL_CTX_set_options(
      library, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle sessions give their read and write buffers back.
  SSL_CTX_set_mode(library, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(library, SSL_VERIFY_NONE, nullptr);
  if (built && record.certificate != nullptr) {
    built = SSL_CTX_use_certificate(library, record.certificate.get()) == 1 &&
            record.key != nullptr && SSL_CTX_use_PrivateKey(library, record.key.get()) == 1 &&
            SSL_CTX_check_private_key(library) == 1;
    for (X509* certificate : chain) {
      built = built && SSL_CTX_add1_chain_cert(library, certificate) == 1;
    }
  }
  if (!built) {
    reason = TakeLibraryErrorText();
    if (reason.empty()) {
      reason = "the certificate has no usable private key";
    }
    SSL_CTX_free(library);
    return nullptr;
  }
  if (inbound) {
    SSL_CTX_set_session_id_context(library, reinterpret_cast<const unsigned char*>("quorelkit"), 9);
    // One TLS 1.3 ticket per full handshake, not the library's two: a mail client resumes
    // one connection at a time, and every ticket costs the handshake a session encoding and
    // an encryption.
    SSL_CTX_set_num_tickets(library, 1);
    PreferCheapKeyShares(library);
  } else {
    SSL_CTX_set_session_cache_mode(library, SSL_SESS_CACHE_OFF);
  }
  return library;
}

}  // namespace

void TvqX509Free::operator()(X509* certificate) const {
  X509_free(certificate);
}

void TvqPkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

std::string TakeLibraryErrorText() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) {
    return std::string();
  }
  const char* text = ERR_reason_error_string(first);
  return text != nullptr ? std::string(text) : "error " + std::to_string(first);
}

SECURITY_STATUS AcquireTlsCredentials(ULONG credentialUse, const TvqTlsCredentialRecord& record,
                                      DWORD protocols, DWORD flags,
                                      std::shared_ptr<TvqCredential>& credential,
                                      std::string& reason) {
  if (credentialUse != SECPKG_CRED_INBOUND && credentialUse != SECPKG_CRED_OUTBOUND) {
    reason = "credentials are either inbound or outbound";
    return SEC_E_INVALID_PARAMETER;
  }
  bool inbound = credentialUse == SECPKG_CRED_INBOUND;
  if (inbound && record.certificate == nullptr) {
    reason = "a server needs a certificate";
    return SEC_E_NO_CREDENTIALS;
  }
  // SSL 2 and 3 and TLS 1.0 and 1.1 are never offered; TLS 1.3 goes with TLS 1.2.
  int minVersion = TLS1_2_VERSION;
  if (protocols != 0 && (protocols & kTls12Bits) == 0) {
    if ((protocols & kTls13Bits) == 0) {
      reason = "none of the protocol versions asked for is allowed (only TLS 1.2 and 1.3 are)";
      return SEC_E_ALGORITHM_MISMATCH;
    }
    minVersion = TLS1_3_VERSION;
  }
  std::vector<X509*> chain = SentChain(record, flags);
  std::string key;
  key.append(inbound ? "in/" : "out/").append(std::to_string(minVersion)).append("/");
  key.append(std::to_string(flags & SCH_SEND_ROOT_CERT)).append("/");
  if (record.certificate != nullptr) {
    AppendDer(key, record.certificate.get());
  }
  for (X509* certificate : chain) {
    AppendDer(key, certificate);
  }

  TvqCredentialCache& cache = Cache();
  std::shared_ptr<SSL_CTX> library;
  {
    TvqLock lock(cache.lock);
    auto found = cache.contexts.find(key);
    if (found != cache.contexts.end()) {
      found->second.lastUse = ++cache.uses;
      library = found->second.library;
    }
  }
  if (library == nullptr) {
    // Built outside the lock: building takes key operations, and other credentials go on.
    SSL_CTX* built = BuildLibraryContext(inbound, record, minVersion, chain, reason);
    if (built == nullptr) {
      return SEC_E_UNKNOWN_CREDENTIALS;
    }
    library = std::shared_ptr<SSL_CTX>(built, &SSL_CTX_free);
    TvqLock lock(cache.lock);
    // A context another thread built meanwhile wins, so that all share one.
    auto [entry, inserted] = cache.contexts.try_emplace(key, TvqCachedContext{library, 0});
    entry->second.lastUse = ++cache.uses;
    library = entry->second.library;
    if (inserted && cache.contexts.size() > kCachedContexts) {
      auto oldest = std::min_element(
          cache.contexts.begin(), cache.contexts.end(),
          [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      cache.contexts.erase(oldest);
    }
  }
  credential = std::make_shared<TvqTlsCredential>(inbound, std::move(library));
  return SEC_E_OK;
}

size_t CachedTlsLibraryContexts() {
  TvqCredentialCache& cache = Cache();
  TvqLock lock(cache.lock);
  return cache.contexts.size();
}

}  // namespace sspi
