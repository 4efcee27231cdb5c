/*
 * Answers questions about certificate records and turns a CERT_INFO into a signed certificate,
 * with OpenSSL doing the parsing and signing. The lookups walk the caller's extension array or the
 * constant table kOidInfo and return pointers into them, which the caller must not free. Signing
 * goes through CertificateOf, which fills an unsigned X509; CryptSignAndEncodeCertificate then
 * signs it with the container's key and encodes it as DER. Errors are reported through Fail, while
 * OpenSSL's own error queue is emptied where rejected input may have filled it. The functions keep
 * no mutable state of their own between calls.
 */
#include "platform/cryptoapi/vqCryptoCertData.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoEncode.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "platform/cryptoapi/vqCryptoLayout.h"
#include "platform/cryptoapi/vqCryptoText.h"

namespace cryptoapi {

namespace {

// The last two members stay zero and empty in each entry, so a lookup yields an identifier, a name
// and a group and nothing more. The macro is undefined again right after the table.
#define VQ_OID(oid, name, group)                     \
  CRYPT_OID_INFO {                                   \
    sizeof(CRYPT_OID_INFO), oid, name, group, {0}, { \
      0, nullptr                                     \
    }                                                \
  }

// CryptFindOIDInfo returns addresses of these entries, so the array has to remain static and
// unchanged. The search takes the first match in this order; an identifier or a name entered twice
// would hide the later entry when the caller asks for group 0.
const CRYPT_OID_INFO kOidInfo[] = {
    VQ_OID("1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID),
    VQ_OID("1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID),
    VQ_OID("2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID),
    VQ_OID("2.16.840.1.101.3.4.2.2", u"sha384", CRYPT_HASH_ALG_OID_GROUP_ID),
    VQ_OID("2.16.840.1.101.3.4.2.3", u"sha512", CRYPT_HASH_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.1", u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.10045.2.1", u"ECC", CRYPT_PUBKEY_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.10040.4.1", u"DSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID),
    VQ_OID("1.3.101.112", u"Ed25519", CRYPT_PUBKEY_ALG_OID_GROUP_ID),
    VQ_OID("1.3.101.113", u"Ed448", CRYPT_PUBKEY_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.10", u"RSASSA-PSS", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.4", u"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.5", u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.11", u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.12", u"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.1.13", u"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.10045.4.1", u"sha1ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.10045.4.3.2", u"sha256ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.10045.4.3.3", u"sha384ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("1.2.840.10045.4.3.4", u"sha512ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID),
    VQ_OID("2.5.4.3", u"CN", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.4", u"SN", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.5", u"SERIALNUMBER", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.6", u"C", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.7", u"L", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.8", u"S", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.9", u"STREET", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.10", u"O", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.11", u"OU", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.12", u"T", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.17", u"PostalCode", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.42", u"G", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.4.43", u"I", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("1.2.840.113549.1.9.1", u"E", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("0.9.2342.19200300.100.1.25", u"DC", CRYPT_RDN_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.14", u"Subject Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.15", u"Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.17", u"Subject Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.18", u"Issuer Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.19", u"Basic Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.30", u"Name Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.31", u"CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.32", u"Certificate Policies", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.35", u"Authority Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("2.5.29.37", u"Enhanced Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.1.1", u"Authority Information Access", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.1.24", u"TLS Feature", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("1.3.6.1.4.1.11129.2.4.2", u"SCT List", CRYPT_EXT_OR_ATTR_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.3.1", u"Server Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.3.2", u"Client Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.3.3", u"Code Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.3.4", u"Secure Email", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.3.8", u"Time Stamping", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("1.3.6.1.5.5.7.3.9", u"OCSP Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("2.5.29.37.0", u"Any Purpose", CRYPT_ENHKEY_USAGE_OID_GROUP_ID),
    VQ_OID("2.5.29.32.0", u"All Issuance Policies", CRYPT_POLICY_OID_GROUP_ID),
    VQ_OID("2.23.140.1.2.1", u"Domain Validated", CRYPT_POLICY_OID_GROUP_ID),
    VQ_OID("2.23.140.1.2.2", u"Organization Validated", CRYPT_POLICY_OID_GROUP_ID),
    VQ_OID("2.23.140.1.2.3", u"Individual Validated", CRYPT_POLICY_OID_GROUP_ID),
    VQ_OID("2.23.140.1.1", u"Extended Validation", CRYPT_POLICY_OID_GROUP_ID),
};

#undef VQ_OID

// Folds only the ASCII letters a to z, so the result does not depend on the locale: u"rsa" equals
// u"RSA" because 'r' (114) becomes 'R' (82), while an accented letter matches only itself.
bool SameWideText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

// The certificate a to-be-signed record describes, unsigned; null with the last error.
TvqX509 CertificateOf(const CERT_INFO& info) {
  // The smart pointer frees the half-filled certificate on each early return below.
  TvqX509 certificate(X509_new());
  if (certificate == nullptr) {
    Fail(NTE_NO_MEMORY);
    return nullptr;
  }
  // Returns a plain nullptr, which converts to an empty TvqX509 at each "return invalid()". The
  // OpenSSL queue is emptied first, so a rejected record leaves no library error behind for a
  // later call to find.
  auto invalid = [] {
    ERR_clear_error();
    Fail(E_INVALIDARG);
    return nullptr;
  };
  // Unique identifiers are refused rather than dropped, since nothing below copies them and the
  // signed certificate would silently differ from the record. A count without its array, or a
  // serial length without its bytes, is caught here before anything reads through the null
  // pointer.
  if (info.dwVersion > CERT_V3 || info.IssuerUniqueId.cbData > 0 ||
      info.SubjectUniqueId.cbData > 0 || (info.cExtension > 0 && info.rgExtension == nullptr) ||
      (info.SerialNumber.cbData > 0 && info.SerialNumber.pbData == nullptr)) {
    return invalid();
  }
  // Both sides count versions from zero, so dwVersion passes through unchanged: CERT_V3 is 2 in
  // the record and in the X509.
  X509_set_version(certificate.get(), info.dwVersion);
  TvqAsn1Integer serial = IntegerOfLittleEndian(info.SerialNumber.pbData, info.SerialNumber.cbData);
  if (serial == nullptr || X509_set_serialNumber(certificate.get(), serial.get()) != 1) {
    return invalid();
  }
  // Issuer and subject take the same path, with the setter chosen by the pair. The setters copy
  // the name, so the local one is freed at the end of each round.
  for (const auto& [blob, set] : {std::pair{&info.Issuer, &X509_set_issuer_name},
                                  std::pair{&info.Subject, &X509_set_subject_name}}) {
    // A name without attributes is still an encoded empty sequence of two bytes, so a length of
    // zero means that the field was not filled in.
    if (blob->cbData == 0 || blob->pbData == nullptr) {
      return invalid();
    }
    const unsigned char* p = blob->pbData;
    TvqX509Name name(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData)));
    // d2i_X509_NAME moves p past what it parsed. If p stops before the end, the blob holds more
    // than one name and is refused instead of being cut short.
    if (name == nullptr || p != blob->pbData + blob->cbData ||
        set(certificate.get(), name.get()) != 1) {
      return invalid();
    }
  }
  TvqAsn1Time notBefore = Asn1TimeOf(info.NotBefore);
  TvqAsn1Time notAfter = Asn1TimeOf(info.NotAfter);
  // The set1 setters copy the times, so the certificate does not depend on the two locals.
  if (notBefore == nullptr || notAfter == nullptr ||
      X509_set1_notBefore(certificate.get(), notBefore.get()) != 1 ||
      X509_set1_notAfter(certificate.get(), notAfter.get()) != 1) {
    return invalid();
  }
  // An unreadable key has its own error, NTE_BAD_PUBLIC_KEY, so the caller can tell it from a
  // malformed record. The certificate keeps what it needs of the key; the local reference may go.
  TvqPkey key = PublicKeyFromInfo(info.SubjectPublicKeyInfo);
  if (key == nullptr || X509_set_pubkey(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    Fail(NTE_BAD_PUBLIC_KEY);
    return nullptr;
  }
  for (DWORD i = 0; i < info.cExtension; ++i) {
    const CERT_EXTENSION& entry = info.rgExtension[i];
    TvqAsn1Object oid = ParseOid(entry.pszObjId);
    // A raw pointer with no owner: each path through the loop body has to reach the two free calls
    // below before it returns, which is why failures are gathered in added instead of returning at
    // once.
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // An empty value may come with a null pointer; a length without bytes may not. The tests run
    // left to right, so ASN1_OCTET_STRING_set is reached only with a valid object and readable
    // bytes.
    bool added =
        oid != nullptr && value != nullptr &&
        (entry.Value.cbData == 0 || entry.Value.pbData != nullptr) &&
        ASN1_OCTET_STRING_set(value, entry.Value.pbData, static_cast<int>(entry.Value.cbData)) == 1;
    X509_EXTENSION* extension =
        added ? X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), entry.fCritical != 0, value)
              : nullptr;
    // Position -1 appends, which keeps the extensions in the record's order. X509_add_ext stores a
    // copy, so the local extension is freed whether or not it was added.
    added = extension != nullptr && X509_add_ext(certificate.get(), extension, -1) == 1;
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    if (!added) {
      return invalid();
    }
  }
  return certificate;
}

}  // namespace

// The comparison is exact, and entries without an identifier are skipped. A null identifier or
// array counts as nothing found, not as a bad argument. The result points into the caller's array
// and lives only as long as that does.
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]) {
  if (pszObjId != nullptr && rgExtensions != nullptr) {
    for (DWORD i = 0; i < cExtensions; ++i) {
      if (rgExtensions[i].pszObjId != nullptr &&
          std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) {
        return &rgExtensions[i];
      }
    }
  }
  Fail(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// Finds the extension, then leaves the decoding and the length protocol to CryptDecodeObject. That
// is why pUsage may be null here while pcbUsage may not.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD, CERT_ENHKEY_USAGE* pUsage,
                             DWORD* pcbUsage) {
  if (pCertContext == nullptr || pCertContext->pCertInfo == nullptr || pcbUsage == nullptr) {
    return Fail(E_INVALIDARG);
  }
  const CERT_INFO& info = *pCertContext->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_ENHANCED_KEY_USAGE, info.cExtension, info.rgExtension);
  // CertFindExtension has already set CRYPT_E_NOT_FOUND; a plain 0 keeps that error.
  if (extension == nullptr) {
    return 0;
  }
  return CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, extension->Value.pbData,
                           extension->Value.cbData, 0, pUsage, pcbUsage);
}

// The length is that of the key itself, not of its encoding: a P-256 key gives 256, an RSA key
// with a 2048-bit modulus gives 2048. Zero is free to mean failure because no readable key has
// that length.
DWORD CertGetPublicKeyLength(DWORD, const CERT_PUBLIC_KEY_INFO* pPublicKey) {
  if (pPublicKey == nullptr) {
    Fail(E_INVALIDARG);
    return 0;
  }
  try {
    TvqPkey key = PublicKeyFromInfo(*pPublicKey);
    ERR_clear_error();
    int bits = key != nullptr ? EVP_PKEY_get_bits(key.get()) : 0;
    if (bits <= 0) {
      Fail(NTE_BAD_PUBLIC_KEY);
      return 0;
    }
    return static_cast<DWORD>(bits);
  } catch (const std::bad_alloc&) {
    Fail(NTE_NO_MEMORY);
    return 0;
  }
}

// The key type is tested before pvKey is used, because it decides whether the pointer is read as
// char or as WCHAR text; both must end in a NUL. A group other than 0 filters first: "2.5.29.37.0"
// is found under the key usage group, but asking for it under the policy group finds nothing.
const CRYPT_OID_INFO* CryptFindOIDInfo(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId) {
  if (pvKey != nullptr &&
      (dwKeyType == CRYPT_OID_INFO_OID_KEY || dwKeyType == CRYPT_OID_INFO_NAME_KEY)) {
    for (const CRYPT_OID_INFO& info : kOidInfo) {
      if (dwGroupId != 0 && info.dwGroupId != dwGroupId) {
        continue;
      }
      bool found = dwKeyType == CRYPT_OID_INFO_OID_KEY
                       ? std::strcmp(info.pszOID, static_cast<const char*>(pvKey)) == 0
                       : SameWideText(info.pwszName, static_cast<const WCHAR*>(pvKey));
      if (found) {
        return &info;
      }
    }
  }
  Fail(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// Both calls of the length protocol build and sign the certificate anew; nothing is kept from the
// first for the second. The signature algorithm comes from pSignatureAlgorithm, as CertificateOf
// does not read the one in the record.
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType, const void* pvStructInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                   const void*, BYTE* pbEncoded, DWORD* pcbEncoded) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pvStructInfo == nullptr ||
      pSignatureAlgorithm == nullptr || pcbEncoded == nullptr) {
    return Fail(E_INVALIDARG);
  }
  // Compares the pointer with the constant, not the text behind it.
  if (lpszStructType != X509_CERT_TO_BE_SIGNED) {
    return Fail(CRYPT_E_BAD_ENCODE);
  }
  try {
    // Takes ownership of the key returned. When there is none, the last error stays as
    // ProviderPrivateKey left it.
    TvqPkey key(ProviderPrivateKey(hCryptProv, dwKeySpec));
    if (key == nullptr) {
      return 0;
    }
    TvqAsn1Object algorithm = ParseOid(pSignatureAlgorithm->pszObjId);
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    // Splits the signature algorithm into its digest and key type and requires the key to be of
    // that type. For 1.2.840.113549.1.1.11 the parts are SHA-256 and RSA, so an elliptic curve key
    // ends in NTE_BAD_ALGID.
    if (algorithm == nullptr ||
        OBJ_find_sigid_algs(OBJ_obj2nid(algorithm.get()), &digestNid, &keyNid) != 1 ||
        keyNid != EVP_PKEY_get_base_id(key.get())) {
      ERR_clear_error();
      return Fail(NTE_BAD_ALGID);
    }
    // Algorithms such as Ed25519 name no separate digest, and X509_sign then takes null. A digest
    // that is named but not available must fail here, as its null would otherwise read as "no
    // digest".
    const EVP_MD* digest = digestNid == NID_undef ? nullptr : EVP_get_digestbynid(digestNid);
    if (digestNid != NID_undef && digest == nullptr) {
      return Fail(NTE_BAD_ALGID);
    }
    TvqX509 certificate = CertificateOf(*static_cast<const CERT_INFO*>(pvStructInfo));
    if (certificate == nullptr) {
      return 0;
    }
    // Returns the signature's size, so zero and below are failures. It also writes the algorithm
    // identifiers into the certificate, so encoding has to come after it.
    if (X509_sign(certificate.get(), key.get(), digest) <= 0) {
      ERR_clear_error();
      return Fail(NTE_BAD_SIGNATURE);
    }
    TvqBytes der =
        DerOf(certificate.get(), [](const X509* v, unsigned char** p) { return i2d_X509(v, p); });
    if (der.empty()) {
      return Fail(CRYPT_E_BAD_ENCODE);
    }
    if (pbEncoded == nullptr) {
      // Room for the longest signature the key makes, and for its longer length fields.
      const ASN1_BIT_STRING* signature = nullptr;
      X509_get0_signature(&signature, nullptr, certificate.get());
      // For a P-256 key the longest signature is 72 bytes; if this one took 70, the answer is the
      // DER size + 8 + 2. An RSA signature already has the full size, which leaves just the 8. The
      // floor of 0 keeps a negative difference from becoming a huge size_t.
      size_t most = der.size() + 8 +
                    static_cast<size_t>(
                        std::max(EVP_PKEY_get_size(key.get()) - ASN1_STRING_length(signature), 0));
      if (most > std::numeric_limits<DWORD>::max()) {
        return Fail(NTE_BAD_LEN);
      }
      *pcbEncoded = static_cast<DWORD>(most);
      return 1;
    }
    return ReturnBytes(der, pbEncoded, pcbEncoded);
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

}  // namespace cryptoapi
