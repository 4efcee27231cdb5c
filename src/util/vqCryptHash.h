#pragma once

#include <cstdint>
#include <string>

#include "platform/cryptoapi/vqCryptoTypes.h"
#include "util/vqConfig.h"
#include "util/vqUtils.h"

// A message digest: Init, any number of Update, Done; after Done a new message may follow.
// Objects are used by one thread at a time.
class TvqHash : public TvqConfigObject {
 public:
  // Starts a new message.
  virtual void Init() = 0;
  // The digest length in bytes; 0 before the first Init.
  virtual int32_t GetHashSize() const = 0;
  // Adds count bytes of buffer from index on. A range outside buffer raises EvqCryptError
  // with ERROR_INVALID_PARAMETER.
  virtual void Update(const TvqByteArray& buffer, int32_t index, int32_t count) = 0;
  // The digest of everything added since Init.
  virtual void Done(TvqByteArray& digest) = 0;
};

// A digest computed by a hash object of the cryptographic provider. Every failing provider
// call raises EvqCryptError under its name; Update or Done before Init fail that way too.
class TvqCryptApiHash : public TvqHash {
 public:
  ~TvqCryptApiHash() override;

  void Init() override;
  int32_t GetHashSize() const override { return hashSize_; }
  void Update(const TvqByteArray& buffer, int32_t index, int32_t count) override;
  // Also starts the next message, as Init does.
  void Done(TvqByteArray& digest) override;

 protected:
  virtual ALG_ID GetHashAlgorithm() const = 0;
  // The provider's name; a blank name selects the default provider of the type.
  virtual std::string GetCSP() const = 0;
  virtual DWORD GetProviderType() const = 0;

 private:
  void Release();

  HCRYPTPROV provider_ = 0;
  HCRYPTHASH hash_ = 0;
  int32_t hashSize_ = 0;
};

class TvqMd5 : public TvqCryptApiHash {
 protected:
  ALG_ID GetHashAlgorithm() const override { return CALG_MD5; }
  std::string GetCSP() const override;
  DWORD GetProviderType() const override { return PROV_RSA_FULL; }
};

// The provider steps that the digest and the MAC classes share; each raises EvqCryptError
// under the step's name when the provider call fails.

// A verify context of the provider named csp (the type's default when csp is blank).
HCRYPTPROV AcquireDigestProvider(const std::string& csp, DWORD providerType);
HCRYPTHASH CreateProviderHash(HCRYPTPROV provider, ALG_ID algorithm);
// Checks that index and count lie inside buffer, as named by functionName.
void CheckBufferRange(const TvqByteArray& buffer, int32_t index, int32_t count,
                      const std::string& functionName);
void HashBytes(HCRYPTHASH hash, const uint8_t* data, int32_t count);
