/*
 * Computes message digests with hash objects of the cryptographic provider and holds the checked
 * provider steps that the MAC classes use too. Init acquires a context and a hash object, Update
 * feeds it, and Done reads the value and calls Init again. The handles belong to the object and
 * are freed by Release, which both Init and the destructor call.
 */
#include "util/vqCryptHash.h"

#include <algorithm>

#include "util/vqCryptAPI.h"

HCRYPTPROV AcquireDigestProvider(const std::string& csp, DWORD providerType) {
  bool blank = std::all_of(csp.begin(), csp.end(),
                           [](char c) { return static_cast<unsigned char>(c) <= ' '; });
  HCRYPTPROV provider = 0;
  // A name that is not blank is passed as it is, untrimmed.
  if (!CryptAcquireContextA(&provider, nullptr, blank ? nullptr : csp.c_str(), providerType,
                            CRYPT_VERIFYCONTEXT)) {
    RaiseCryptError("CryptAcquireContext");
  }
  return provider;
}

HCRYPTHASH CreateProviderHash(HCRYPTPROV provider, ALG_ID algorithm) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) {
    RaiseCryptError("CryptCreateHash");
  }
  return hash;
}

void CheckBufferRange(const TvqByteArray& buffer, int32_t index, int32_t count,
                      const std::string& functionName) {
  auto size = static_cast<int64_t>(buffer.size());
  // Subtracting instead of adding index and count avoids overflow. With 10 bytes, index 8 and
  // count 3 fail since 3 > 2, while index 10 and count 0 pass.
  if (index < 0 || count < 0 || index > size || count > size - index) {
    // Set by hand so that RaiseCryptError reports a bad range like a failed provider call.
    SetLastError(ERROR_INVALID_PARAMETER);
    RaiseCryptError(functionName);
  }
}

void HashBytes(HCRYPTHASH hash, const uint8_t* data, int32_t count) {
  if (!CryptHashData(hash, data, static_cast<DWORD>(count), 0)) {
    RaiseCryptError("CryptHashData");
  }
}

TvqCryptApiHash::~TvqCryptApiHash() {
  Release();
}

// The hash goes before the context it was made from; zeroed handles make a second call harmless.
void TvqCryptApiHash::Release() {
  if (hash_ != 0) {
    CryptDestroyHash(hash_);
    hash_ = 0;
  }
  if (provider_ != 0) {
    CryptReleaseContext(provider_, 0);
    provider_ = 0;
  }
  hashSize_ = 0;
}

void TvqCryptApiHash::Init() {
  Release();
  provider_ = AcquireDigestProvider(GetCSP(), GetProviderType());
  hash_ = CreateProviderHash(provider_, GetHashAlgorithm());
  DWORD size = 0;
  DWORD length = sizeof size;
  if (!CryptGetHashParam(hash_, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0)) {
    RaiseCryptError("CryptGetHashParam");
  }
  hashSize_ = static_cast<int32_t>(size);
}

void TvqCryptApiHash::Update(const TvqByteArray& buffer, int32_t index, int32_t count) {
  CheckBufferRange(buffer, index, count, "CryptHashData");
  HashBytes(hash_, buffer.data() + index, count);
}

void TvqCryptApiHash::Done(TvqByteArray& digest) {
  TvqCryptData value(hashSize_);
  auto length = static_cast<DWORD>(hashSize_);
  if (!CryptGetHashParam(hash_, HP_HASHVAL, value.Data(), &length, 0)) {
    RaiseCryptError("CryptGetHashParam");
  }
  digest.assign(value.Data(), value.Data() + hashSize_);
  // A hash object takes no more data once its value was read, so a new one is needed. The digest
  // is already stored if this throws.
  Init();
}

std::string TvqMd5::GetCSP() const {
  return "Microsoft Base Cryptographic Provider v1.0";
}
