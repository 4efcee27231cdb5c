/*
 * Computes message digests behind opaque handles, with OpenSSL doing the hashing. Creating a hash
 * resolves the provider context and the algorithm, starts a digest context and puts the object
 * that owns it in a process-wide handle table; the other calls look the handle up there and work
 * on the shared object. Data may be added until the digest is first read, which finishes the hash
 * and keeps the value for later reads. Destroying a hash takes its handle out of the table.
 */
#include "platform/cryptoapi/vqCryptoHash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoProvider.h"
#include "platform/cryptoapi/vqHandleTable.h"

namespace cryptoapi {

namespace {

struct TvqDigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using TvqDigestContext = std::unique_ptr<EVP_MD_CTX, TvqDigestContextFree>;

// A library failure must not leave its error queue behind on this thread.
BOOL FailInLibrary() {
  ERR_clear_error();
  return Fail(NTE_FAIL);
}

// One hash object. Callers normally keep a hash to one thread; the lock makes concurrent
// calls on the same handle safe anyway.
class TvqHashObject {
 public:
  TvqHashObject(TvqDigestContext context, DWORD size) : size_(size), context_(std::move(context)) {}

  DWORD Size() const { return size_; }

  BOOL Update(const BYTE* data, DWORD length) {
    TvqLock lock(lock_);
    if (finished_) {
      return Fail(NTE_BAD_HASH_STATE);
    }
    // An empty update succeeds without reaching the library, so a null data pointer with length 0
    // is accepted here.
    if (length > 0 && EVP_DigestUpdate(context_.get(), data, length) != 1) {
      return FailInLibrary();
    }
    return 1;
  }

  // Copies the digest (size_ bytes) to out, finishing the hash at the first read.
  BOOL ReadValue(BYTE* out) {
    TvqLock lock(lock_);
    if (!finished_) {
      if (EVP_DigestFinal_ex(context_.get(), value_.data(), nullptr) != 1) {
        return FailInLibrary();
      }
      // Set only after the library has delivered the digest, so a failed finish does not leave
      // value_ to be read as a result. From here on value_ answers the reads, and the context is
      // no longer needed.
      finished_ = true;
      context_.reset();
    }
    std::memcpy(out, value_.data(), size_);
    return 1;
  }

 private:
  const DWORD size_;
  TvqCriticalSection lock_;
  TvqDigestContext context_ VQ_GUARDED_BY(lock_);
  bool finished_ VQ_GUARDED_BY(lock_) = false;
  std::array<BYTE, EVP_MAX_MD_SIZE> value_ VQ_GUARDED_BY(lock_){};
};

TvqHandleTable<TvqHashObject>& Hashes() {
  static TvqHandleTable<TvqHashObject> hashes;
  return hashes;
}

// Hands out a fixed-length result by the length protocol of CryptGetHashParam.
template <typename Write>
BOOL ReturnParam(DWORD needed, BYTE* pbData, DWORD* pdwDataLen, Write write) {
  if (pbData == nullptr) {
    *pdwDataLen = needed;
    return 1;
  }
  // With a 32-byte digest and a 20-byte buffer, the caller gets ERROR_MORE_DATA and a length of
  // 32, and nothing is written to pbData.
  if (*pdwDataLen < needed) {
    *pdwDataLen = needed;
    return Fail(ERROR_MORE_DATA);
  }
  if (!write(pbData)) {
    return 0;
  }
  *pdwDataLen = needed;
  return 1;
}

}  // namespace

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
  if (phHash == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<TvqProviderContext> context = FindContext(hProv);
  if (context == nullptr) {
    return Fail(NTE_BAD_UID);
  }
  if (dwFlags != 0) {
    return Fail(NTE_BAD_FLAGS);
  }
  const TvqDigestAlgorithm* algorithm = FindDigest(*context, Algid);
  if (algorithm == nullptr) {
    return Fail(NTE_BAD_ALGID);
  }
  if (hKey != 0) {
    return Fail(NTE_BAD_KEY);
  }
  // From here the unique pointer frees the context on each early return, until it is moved into
  // the hash object.
  TvqDigestContext digest(EVP_MD_CTX_new());
  if (digest == nullptr) {
    return Fail(NTE_NO_MEMORY);
  }
  const EVP_MD* method = algorithm->method();
  if (EVP_DigestInit_ex(digest.get(), method, nullptr) != 1) {
    return FailInLibrary();
  }
  try {
    auto size = static_cast<DWORD>(EVP_MD_get_size(method));
    *phHash = Hashes().Add(std::make_shared<TvqHashObject>(std::move(digest), size));
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
  return 1;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  // The shared pointer keeps the object alive through this call even if another thread destroys
  // the handle meanwhile.
  std::shared_ptr<TvqHashObject> hash = Hashes().Find(hHash);
  if (hash == nullptr) {
    return Fail(NTE_BAD_HASH);
  }
  if (dwFlags != 0) {
    return Fail(NTE_BAD_FLAGS);
  }
  if (pbData == nullptr && dwDataLen > 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return hash->Update(pbData, dwDataLen);
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  std::shared_ptr<TvqHashObject> hash = Hashes().Find(hHash);
  if (hash == nullptr) {
    return Fail(NTE_BAD_HASH);
  }
  if (dwFlags != 0) {
    return Fail(NTE_BAD_FLAGS);
  }
  if (pdwDataLen == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  switch (dwParam) {
    case HP_HASHSIZE:
      return ReturnParam(sizeof(DWORD), pbData, pdwDataLen, [&](BYTE* out) {
        DWORD size = hash->Size();
        std::memcpy(out, &size, sizeof size);
        return true;
      });
    case HP_HASHVAL:
      // ReadValue runs only once a large enough buffer is given, so asking for the length, or
      // passing a short buffer, leaves the hash open for more data.
      return ReturnParam(hash->Size(), pbData, pdwDataLen,
                         [&](BYTE* out) { return hash->ReadValue(out) != 0; });
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  if (Hashes().Remove(hHash) == nullptr) {
    return Fail(NTE_BAD_HASH);
  }
  return 1;
}

}  // namespace cryptoapi
