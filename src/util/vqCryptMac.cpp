/*
 * Computes HMACs from plain provider hashes. Init turns the key into an inner and an outer pad;
 * the first Update hashes the inner pad ahead of the data, and Done hashes the outer pad and the
 * inner digest. A hash_ of 0 means that no message is open, and the pads stay until Release, so
 * one key serves many messages.
 */
#include "util/vqCryptMac.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "util/vqCryptAPI.h"
#include "util/vqCryptHash.h"

TvqCryptApiHmac::~TvqCryptApiHmac() {
  Release();
}

void TvqCryptApiHmac::DestroyHash() {
  if (hash_ != 0) {
    CryptDestroyHash(hash_);
    hash_ = 0;
  }
}

void TvqCryptApiHmac::Release() {
  DestroyHash();
  if (provider_ != 0) {
    CryptReleaseContext(provider_, 0);
    provider_ = 0;
  }
  OPENSSL_cleanse(innerKey_.data(), innerKey_.size());
  OPENSSL_cleanse(outerKey_.data(), outerKey_.size());
}

void TvqCryptApiHmac::Init(const TvqByteArray& key, int32_t index, int32_t count) {
  Release();
  try {
    provider_ = AcquireDigestProvider(GetCSP(), GetProviderType());
    // A count beyond the key's end is shortened: 16 bytes, index 4 and count 100 give 12. Index 20
    // gives -4, which the check below rejects.
    count = static_cast<int32_t>(
        std::min<int64_t>(count, static_cast<int64_t>(key.size()) - int64_t{index}));
    CheckBufferRange(key, index, count, "CryptHashData");
    SetKey(key.data() + index, count);
  } catch (...) {
    // No provider may stay behind without its key, or later messages would use zero pads.
    Release();
    throw;
  }
}

void TvqCryptApiHmac::SetKey(const uint8_t* key, int32_t count) {
  KeyBlock block{};
  if (count <= kBlockSize) {
    std::copy_n(key, count, block.begin());
  } else {
    // A key longer than the block is replaced by its digest.
    hash_ = CreateProviderHash(provider_, GetHashAlgorithm());
    HashBytes(hash_, key, count);
    TvqByteArray digest = HashValue();
    // Returns hash_ to 0; otherwise the first Update would skip StartMessage and its inner pad.
    DestroyHash();
    std::copy_n(digest.begin(), std::min(digest.size(), block.size()), block.begin());
    OPENSSL_cleanse(digest.data(), digest.size());
  }
  // Shorter keys are padded with zeros, so those bytes become 0x36 and 0x5C; a key byte 0x0B gives
  // 0x3D and 0x57.
  for (size_t i = 0; i < block.size(); ++i) {
    innerKey_[i] = block[i] ^ 0x36;
    outerKey_[i] = block[i] ^ 0x5C;
  }
  OPENSSL_cleanse(block.data(), block.size());
}

void TvqCryptApiHmac::Init(const TvqByteArray& key) {
  Init(key, 0, static_cast<int32_t>(std::min<size_t>(key.size(), INT32_MAX)));
}

void TvqCryptApiHmac::StartMessage() {
  hash_ = CreateProviderHash(provider_, GetHashAlgorithm());
  HashBytes(hash_, innerKey_.data(), kBlockSize);
}

void TvqCryptApiHmac::Update(const TvqByteArray& buffer, int32_t index, int32_t count) {
  CheckBufferRange(buffer, index, count, "CryptHashData");
  if (hash_ == 0) {
    StartMessage();
  }
  HashBytes(hash_, buffer.data() + index, count);
}

// Adds the value as four bytes, highest first, on any platform: 258 is hashed as 00 00 01 02.
void TvqCryptApiHmac::Update(int32_t value) {
  auto bits = static_cast<uint32_t>(value);
  TvqByteArray bytes = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                        static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  Update(bytes, 0, 4);
}

TvqByteArray TvqCryptApiHmac::HashValue() {
  TvqCryptData value(GetHashSize());
  auto length = static_cast<DWORD>(GetHashSize());
  if (!CryptGetHashParam(hash_, HP_HASHVAL, value.Data(), &length, 0)) {
    RaiseCryptError("CryptGetHashParam");
  }
  value.Reduce(static_cast<int32_t>(length));
  return TvqByteArray(value.Data(), value.Data() + value.DataSize());
}

void TvqCryptApiHmac::Done(TvqByteArray& mac) {
  // Without any Update this yields the MAC of the empty message.
  if (hash_ == 0) {
    StartMessage();
  }
  TvqByteArray inner = HashValue();
  DestroyHash();
  hash_ = CreateProviderHash(provider_, GetHashAlgorithm());
  HashBytes(hash_, outerKey_.data(), kBlockSize);
  HashBytes(hash_, inner.data(), static_cast<int32_t>(inner.size()));
  mac = HashValue();
  // The next Update then starts a new message under the same key.
  DestroyHash();
}

std::string TvqHmacMd5::GetCSP() const {
  return "Microsoft Base Cryptographic Provider v1.0";
}
