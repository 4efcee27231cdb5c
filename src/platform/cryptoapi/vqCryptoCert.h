#pragma once

#include <openssl/types.h>

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// A context of one certificate, holding one reference. The bytes are a DER certificate, or
// a PKCS #7 signed-data message, of which the first certificate is taken; the encoding
// type must include X509_ASN_ENCODING. Null with CRYPT_E_ASN1_BADTAG when the bytes are
// neither (trailing bytes included), E_INVALIDARG for an encoding type without X.509.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
// One more reference to a context; null (E_INVALIDARG) for null or a context that is not
// alive.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Releases one reference; the last frees the context. Null is success; a context that is
// not alive fails with E_INVALIDARG.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// Properties, shared by every reference to the context:
// - CERT_KEY_PROV_INFO_PROP_ID: pvData is a CRYPT_KEY_PROV_INFO, copied.
// - CERT_SHA1_HASH_PROP_ID: computed from the certificate; it cannot be set.
// - any other id (CERT_FRIENDLY_NAME_PROP_ID, ...): pvData is a CRYPT_DATA_BLOB whose bytes
//   are kept as given (a friendly name is its UTF-16 text with the final NUL).
// A null pvData deletes the property. dwFlags is not used.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
// The property's value by the length protocol (a null pvData asks for the length; a short
// buffer fails with ERROR_MORE_DATA); CRYPT_E_NOT_FOUND when the property is not set. A
// key provider info comes back as the record followed by what it points to.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);

// Closes a memory store of CertOpenStore (vqCryptoChain.h), releasing its certificates;
// closing none (0) is success, a handle that is no open store fails with E_INVALIDARG.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// The library's certificate of a context, for the TLS provider: a new reference that the
// caller frees with X509_free; null (E_INVALIDARG) for a context that is not alive.
X509* CertContextX509(PCCERT_CONTEXT pCertContext);

}  // namespace cryptoapi
