/*
 * Acquires, looks up and releases provider contexts. An acquire picks a provider from a constant
 * table, opens, creates or deletes a key container unless the flags are CRYPT_VERIFYCONTEXT, and
 * files the new context in one process-wide handle table. Lookups return a shared reference, so a
 * context released meanwhile lives on until its last user drops it.
 */
#include "platform/cryptoapi/vqCryptoProvider.h"

#include <openssl/evp.h>

#include <new>

#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "platform/cryptoapi/vqHandleTable.h"
#include "platform/vqStringList.h"

namespace cryptoapi {

namespace {

constexpr TvqDigestAlgorithm kRsaFullDigests[] = {
    {CALG_MD5, &EVP_md5},
    {CALG_SHA1, &EVP_sha1},
};

// The first provider of a type is that type's default.
constexpr TvqProviderInfo kProviders[] = {
    {"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, kRsaFullDigests},
};

// Built on first use, which C++ does once even when threads race, so no initialization order
// across files matters.
TvqHandleTable<TvqProviderContext>& Contexts() {
  static TvqHandleTable<TvqProviderContext> contexts;
  return contexts;
}

// The provider asked for, or null with the failure's code in code.
const TvqProviderInfo* SelectProvider(const char* name, DWORD type, DWORD& code) {
  bool byName = name != nullptr && *name != '\0';
  for (const TvqProviderInfo& provider : kProviders) {
    // A matching name ends the search: a wrong type fails instead of falling back to that type's
    // default. code is set even on success, so it has meaning only with a null result.
    if (byName && SameText(std::string(provider.name), name)) {
      code = NTE_PROV_TYPE_NO_MATCH;
      return provider.type == type ? &provider : nullptr;
    }
    if (!byName && provider.type == type) {
      return &provider;
    }
  }
  code = byName ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF;
  return nullptr;
}

}  // namespace

std::shared_ptr<TvqProviderContext> FindContext(HCRYPTPROV handle) {
  return Contexts().Find(handle);
}

const TvqDigestAlgorithm* FindDigest(const TvqProviderContext& context, ALG_ID id) {
  for (const TvqDigestAlgorithm& digest : context.provider->digests) {
    if (digest.id == id) {
      return &digest;
    }
  }
  return nullptr;
}

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  if (phProv == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD code = 0;
  const TvqProviderInfo* provider = SelectProvider(szProvider, dwProvType, code);
  if (provider == nullptr) {
    return Fail(code);
  }
  std::shared_ptr<TvqKeyContainer> container;
  bool named = szContainer != nullptr && *szContainer != '\0';
  if (dwFlags == CRYPT_VERIFYCONTEXT) {
    if (named) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
  } else {
    // With CRYPT_SILENT masked out, 0x48 becomes 0x8, CRYPT_NEWKEYSET. Creating and deleting
    // together, 0x18, matches no accepted value and fails.
    DWORD action = dwFlags & ~CRYPT_SILENT;
    if (action != 0 && action != CRYPT_NEWKEYSET && action != CRYPT_DELETEKEYSET) {
      return Fail(NTE_BAD_FLAGS);
    }
    if (!named) {
      // The provider keeps no default container.
      return Fail(NTE_BAD_KEYSET);
    }
    try {
      container = AcquireKeyContainer(szContainer, action);
    } catch (const std::bad_alloc&) {
      return Fail(NTE_NO_MEMORY);
    }
    if (action == CRYPT_DELETEKEYSET) {
      *phProv = 0;
      // The outcome is read from the last error, so nothing that changes it may run between
      // AcquireKeyContainer and here.
      return GetLastError() == ERROR_SUCCESS ? 1 : 0;
    }
    if (container == nullptr) {
      return 0;
    }
  }
  try {
    *phProv = Contexts().Add(
        std::make_shared<TvqProviderContext>(TvqProviderContext{provider, std::move(container)}));
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
  return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  // The handle is checked before the flags, and wrong flags leave the context acquired.
  if (FindContext(hProv) == nullptr) {
    return Fail(NTE_BAD_UID);
  }
  if (dwFlags != 0) {
    return Fail(NTE_BAD_FLAGS);
  }
  // Another thread may have released it since the check.
  if (Contexts().Remove(hProv) == nullptr) {
    return Fail(NTE_BAD_UID);
  }
  return 1;
}

}  // namespace cryptoapi
