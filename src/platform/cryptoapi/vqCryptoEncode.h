#pragma once

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// The DER of a structure, by the length protocol. Structure types: X509_KEY_USAGE or
// szOID_KEY_USAGE (a CRYPT_BIT_BLOB; trailing zero bits are dropped, as DER wants),
// X509_ENHANCED_KEY_USAGE or szOID_ENHANCED_KEY_USAGE (a CERT_ENHKEY_USAGE of dotted
// identifiers), X509_OCTET_STRING or szOID_SUBJECT_KEY_IDENTIFIER (a CRYPT_DATA_BLOB).
// CRYPT_E_BAD_ENCODE for another type, CRYPT_E_OID_FORMAT for an identifier that is not
// dotted digits.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);

// The structure of DER bytes, by the length protocol (the record followed by what it points
// to). Structure types: X509_NAME_STRUCT (CERT_NAME_INFO), X509_ALTERNATE_NAME,
// szOID_SUBJECT_ALT_NAME2 or szOID_ISSUER_ALT_NAME2 (CERT_ALT_NAME_INFO), X509_OCTET_STRING
// or szOID_SUBJECT_KEY_IDENTIFIER (CRYPT_DATA_BLOB), X509_KEY_USAGE or szOID_KEY_USAGE
// (CRYPT_BIT_BLOB), X509_ENHANCED_KEY_USAGE or szOID_ENHANCED_KEY_USAGE (CERT_ENHKEY_USAGE).
// Bytes that are not one whole such structure fail with CRYPT_E_ASN1_BADTAG; another type
// with CRYPT_E_BAD_ENCODE. dwFlags is not used.
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

}  // namespace cryptoapi
