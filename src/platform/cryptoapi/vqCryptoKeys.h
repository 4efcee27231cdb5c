#pragma once

#include <openssl/types.h>

#include <string_view>

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// A new RSA key in the context's container under Algid (AT_KEYEXCHANGE, AT_SIGNATURE,
// CALG_RSA_KEYX or CALG_RSA_SIGN), of the length in the high 16 bits of dwFlags (0: 2048).
// Lengths under 2048 bits, which current TLS peers refuse, and over 16384 fail with
// NTE_BAD_FLAGS; a container that has a key of that kind keeps it and the call fails with
// NTE_EXISTS; a context without a container fails with NTE_BAD_KEYSET.
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// The key the context's container keeps under dwKeySpec; NTE_NO_KEY when it has none, and
// the container's error (NTE_PERM, NTE_KEYSET_ENTRY_BAD) for a key file it cannot use.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
// The subject public key info of the container's key of dwKeySpec, by the length protocol:
// the record followed by what it points to.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo);

// For the TLS provider: the private key a container keeps under keySpec, as a new
// reference that the caller frees with EVP_PKEY_free; null with the last error (and its
// detail) when the container or the key is missing or unusable.
EVP_PKEY* ContainerPrivateKey(std::string_view containerName, DWORD keySpec);
// The private key of a certificate, found through its key provider info property and
// checked against the certificate's public key: CRYPT_E_NO_KEY_PROPERTY without the
// property, NTE_BAD_PUBLIC_KEY when the container's key is not the certificate's.
EVP_PKEY* CertificatePrivateKey(PCCERT_CONTEXT context);

// A container of this process only, holding key (which the call does not take) under
// keySpec: how a key the operator keeps in a file of its own is handed to the provider.
BOOL ImportVolatileKey(std::string_view containerName, DWORD keySpec, EVP_PKEY* key);

// The key behind a context's container and key kind, for signing: null with the last error.
EVP_PKEY* ProviderPrivateKey(HCRYPTPROV hProv, DWORD keySpec);

}  // namespace cryptoapi
