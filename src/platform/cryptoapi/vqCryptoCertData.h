#pragma once

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// The first extension of the identifier in the array; null with CRYPT_E_NOT_FOUND.
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]);

// The certificate's enhanced key usage extension as a CERT_ENHKEY_USAGE, by the length
// protocol; CRYPT_E_NOT_FOUND when it has none, CRYPT_E_ASN1_BADTAG when it is malformed.
// dwFlags is not used.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, CERT_ENHKEY_USAGE* pUsage,
                             DWORD* pcbUsage);

// The key's length in bits; 0 (NTE_BAD_PUBLIC_KEY) for a key the library cannot read.
DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pPublicKey);

// Names of identifiers a certificate carries (algorithms, name attributes, extensions, key
// usages, policies): by dotted identifier (CRYPT_OID_INFO_OID_KEY, pvKey a char*) or by name
// (CRYPT_OID_INFO_NAME_KEY, a WCHAR*, any case), within a group or any (0). The records
// are the provider's and live as long as the process; null with CRYPT_E_NOT_FOUND.
const CRYPT_OID_INFO* CryptFindOIDInfo(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId);

// Builds and signs a certificate from its to-be-signed record (lpszStructType
// X509_CERT_TO_BE_SIGNED) with the key the context's container keeps under dwKeySpec, by
// the signature algorithm pSignatureAlgorithm names; the DER by the length protocol. The
// length asked for first is the most the certificate can take (signatures vary in length);
// the second call gives the length written. NTE_BAD_ALGID for a signature algorithm that
// does not fit the key, E_INVALIDARG for a record the certificate cannot hold.
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType, const void* pvStructInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                   const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded);

}  // namespace cryptoapi
