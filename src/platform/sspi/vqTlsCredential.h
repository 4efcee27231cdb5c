#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sspi/vqSspiPackage.h"

namespace sspi {

struct TvqX509Free {
  void operator()(X509* certificate) const;
};
struct TvqPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using TvqX509Ptr = std::unique_ptr<X509, TvqX509Free>;
using TvqPkeyPtr = std::unique_ptr<EVP_PKEY, TvqPkeyFree>;

// What a TLS credential serves: its certificate and private key (none for a client without a
// certificate) and the further certificates sent after it as its chain.
struct TvqTlsCredentialRecord {
  TvqX509Ptr certificate;
  TvqPkeyPtr key;
  std::vector<TvqX509Ptr> chain;
};

// TLS credentials: one library context, shared by every credential of the same content and
// by every connection made from them. Any thread.
class TvqTlsCredential : public TvqCredential {
 public:
  TvqTlsCredential(bool inbound, std::shared_ptr<SSL_CTX> library)
      : inbound_(inbound), library_(std::move(library)) {}

  bool Inbound() const { return inbound_; }
  SSL_CTX* Library() const { return library_.get(); }
  std::shared_ptr<TvqSecurityContext> NewContext(std::shared_ptr<TvqCredential> self) override;

 private:
  const bool inbound_;
  const std::shared_ptr<SSL_CTX> library_;
};

// Credentials for record: inbound (server) or outbound (client), with the protocol bits and
// flags of the credential record. A library context of the same content made before is
// shared. On failure reason holds the library's or the provider's reason.
SECURITY_STATUS AcquireTlsCredentials(ULONG credentialUse, const TvqTlsCredentialRecord& record,
                                      DWORD protocols, DWORD flags,
                                      std::shared_ptr<TvqCredential>& credential,
                                      std::string& reason);

// The library contexts the credential cache keeps (for tests of the sharing).
size_t CachedTlsLibraryContexts();

// The TLS library's queued errors as one line (the first reason), and the queue emptied.
std::string TakeLibraryErrorText();

}  // namespace sspi
