#pragma once

#include <openssl/types.h>

#include <memory>
#include <span>
#include <string_view>

#include "platform/cryptoapi/vqCryptoTypes.h"

// The provider side of the interface. Its functions live in this namespace because the
// callers' binding offers functions of the same names that reach these through a table.
namespace cryptoapi {

// A digest algorithm that a provider offers, and the library's method for it.
struct TvqDigestAlgorithm {
  ALG_ID id;
  const EVP_MD* (*method)();
};

// A cryptographic service provider: its name, its type and what it computes.
struct TvqProviderInfo {
  std::string_view name;
  DWORD type;
  std::span<const TvqDigestAlgorithm> digests;
};

class TvqKeyContainer;

// One acquired context; it never changes once acquired, so any thread may read it.
struct TvqProviderContext {
  const TvqProviderInfo* provider;
  std::shared_ptr<TvqKeyContainer> container;  // null for CRYPT_VERIFYCONTEXT
};

// The context behind a handle; null when the handle is not an acquired context.
std::shared_ptr<TvqProviderContext> FindContext(HCRYPTPROV handle);

// The algorithm id as the context's provider offers it; null when it does not.
const TvqDigestAlgorithm* FindDigest(const TvqProviderContext& context, ALG_ID id);

// A context of the named provider (null or empty: the first provider of the type). With
// CRYPT_VERIFYCONTEXT it has no key container; otherwise szContainer names one, opened
// (flags 0), created (CRYPT_NEWKEYSET) or deleted (CRYPT_DELETEKEYSET, *phProv becomes 0);
// CRYPT_SILENT may be added, and changes nothing as the provider never asks anything.
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

}  // namespace cryptoapi
