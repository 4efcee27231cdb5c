#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoTypes.h"
#include "platform/vqSync.h"

namespace cryptoapi {

// Where the named key containers are kept: a folder of mode 0700 with one folder (0700) per
// container, and in it one PKCS #8 PEM file (0600) per key kind, "exchange.pem" or
// "signature.pem". By default $XDG_DATA_HOME/quorelkit/keys, else
// ~/.local/share/quorelkit/keys. Setting a folder (empty: the default) also forgets every
// container loaded so far, as a restart of the provider would. Any thread.
void SetKeyContainerFolder(std::string folder);
std::string KeyContainerFolder();

// One key container, persistent (its folder) or volatile (kept in this process only, for
// keys whose files the operator keeps elsewhere). Keys are read from their files at their
// first use and then kept. Any thread; each container serialises its own key operations.
class TvqKeyContainer {
 public:
  TvqKeyContainer(std::string name, std::string folder);
  TvqKeyContainer(const TvqKeyContainer&) = delete;
  TvqKeyContainer& operator=(const TvqKeyContainer&) = delete;

  const std::string& Name() const { return name_; }

  // The key of keySpec (AT_KEYEXCHANGE or AT_SIGNATURE): a new reference, null with the
  // last error when there is none (NTE_NO_KEY) or its file cannot be used (NTE_PERM,
  // NTE_KEYSET_ENTRY_BAD, with a detail that names the file).
  TvqPkey Key(DWORD keySpec);
  // Keeps key as the key of keySpec, written to its file first for a persistent container;
  // NTE_EXISTS when the container already has one (a key is never replaced).
  BOOL StoreKey(DWORD keySpec, EVP_PKEY* key);

 private:
  TvqPkey LoadKey(DWORD keySpec) VQ_REQUIRES(lock_);
  BOOL WriteKey(DWORD keySpec, EVP_PKEY* key) VQ_REQUIRES(lock_);

  const std::string name_;
  const std::string folder_;  // empty: volatile
  TvqCriticalSection lock_;
  TvqPkey keys_[2] VQ_GUARDED_BY(lock_);
};

// The container of name, opened (flags 0), created (CRYPT_NEWKEYSET, NTE_EXISTS when the
// name is taken) or deleted with its keys (CRYPT_DELETEKEYSET; the result is then null on
// success too). Null with the last error on failure: NTE_BAD_KEYSET for a container that
// does not exist, NTE_PERM for a folder that others can reach (with a detail naming it).
std::shared_ptr<TvqKeyContainer> AcquireKeyContainer(std::string_view name, DWORD flags);

// A new volatile container of name holding key under keySpec; NTE_EXISTS when the name is
// taken by any container.
BOOL CreateVolatileKeyContainer(std::string_view name, DWORD keySpec, EVP_PKEY* key);

}  // namespace cryptoapi
