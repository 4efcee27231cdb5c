#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/cryptoapi/vqCryptoTypes.h"
#include "util/vqConfig.h"
#include "util/vqUtils.h"

// A message authentication code: Init with a key, any number of Update, Done; after Done
// the next Update begins a new message under the same key. Objects are used by one thread
// at a time.
class TvqMac : public TvqConfigObject {
 public:
  // Sets the key (count bytes of key from index on) and starts a new message.
  virtual void Init(const TvqByteArray& key, int32_t index, int32_t count) = 0;
  virtual void Init(const TvqByteArray& key) = 0;
  // The MAC length in bytes.
  virtual int32_t GetHashSize() const = 0;
  // Adds count bytes of buffer from index on.
  virtual void Update(const TvqByteArray& buffer, int32_t index, int32_t count) = 0;
  // Adds the four bytes of value, most significant first.
  virtual void Update(int32_t value) = 0;
  virtual void Done(TvqByteArray& mac) = 0;
};

// HMAC (RFC 2104) built here on plain hash objects of the cryptographic provider, so the
// provider needs no keyed-hash facility. Every failing provider call raises EvqCryptError
// under its name; a range outside a buffer raises it with ERROR_INVALID_PARAMETER.
class TvqCryptApiHmac : public TvqMac {
 public:
  ~TvqCryptApiHmac() override;

  // A count beyond the end of key is cut to what the key holds.
  void Init(const TvqByteArray& key, int32_t index, int32_t count) override;
  void Init(const TvqByteArray& key) override;
  void Update(const TvqByteArray& buffer, int32_t index, int32_t count) override;
  void Update(int32_t value) override;
  // Done before any Update gives the MAC of the empty message.
  void Done(TvqByteArray& mac) override;

 protected:
  virtual ALG_ID GetHashAlgorithm() const = 0;
  // The provider's name; a blank name selects the default provider of the type.
  virtual std::string GetCSP() const = 0;
  virtual DWORD GetProviderType() const = 0;

 private:
  static constexpr int32_t kBlockSize = 64;
  using KeyBlock = std::array<uint8_t, kBlockSize>;

  void Release();
  void DestroyHash();
  // Builds both key blocks from count bytes of key.
  void SetKey(const uint8_t* key, int32_t count);
  // Creates the hash of a new message and feeds it the inner key block.
  void StartMessage();
  // The value of the current hash, GetHashSize() bytes at most.
  TvqByteArray HashValue();

  HCRYPTPROV provider_ = 0;
  HCRYPTHASH hash_ = 0;  // the message in progress; 0 between messages
  KeyBlock innerKey_{};
  KeyBlock outerKey_{};
};

class TvqHmacMd5 : public TvqCryptApiHmac {
 public:
  int32_t GetHashSize() const override { return 16; }

 protected:
  ALG_ID GetHashAlgorithm() const override { return CALG_MD5; }
  std::string GetCSP() const override;
  DWORD GetProviderType() const override { return PROV_RSA_FULL; }
};
