#pragma once

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// A hash of an algorithm that the context's provider offers; hKey must be 0 (these
// algorithms take no key), dwFlags 0.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
// Adds bytes to an unfinished hash. dwFlags must be 0.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// HP_HASHSIZE (a DWORD) or HP_HASHVAL (the digest, which finishes the hash; later reads give
// the same value). A null pbData asks for the length only; a short buffer fails with
// ERROR_MORE_DATA. In both cases *pdwDataLen becomes the length needed.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

}  // namespace cryptoapi
