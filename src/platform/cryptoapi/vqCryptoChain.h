#pragma once

#include <string>

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// The roots chains are trusted to: a PEM file of them, or empty (the default) for the
// system's trust store. Any thread; chains being built keep the roots they started with.
void SetTrustedRootsFile(std::string file);

// A memory store (lpszStoreProvider CERT_STORE_PROV_MEMORY; the other arguments 0): a
// place for the certificates a peer sent with its own, through which a chain is built.
// Closed with CertCloseStore. Any thread.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, uintptr_t hCryptProv,
                         DWORD dwFlags, const void* pvPara);
// Adds a reference to the context to the store (CERT_STORE_ADD_NEW fails with
// CRYPT_E_EXISTS for a certificate already there, CERT_STORE_ADD_USE_EXISTING keeps the one
// there, CERT_STORE_ADD_ALWAYS adds it again); ppStoreContext, when given, receives a
// reference of the caller's to the context in the store.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);

// The chain of a certificate, built by the library's verifier up to a root of the system's
// trust store, through the certificates of hAdditionalStore (a memory store, or 0): the
// elements from the certificate to the last one found, each with its trust errors, and the
// chain's. hChainEngine must be 0 (the default engine); pTime null means now;
// pChainPara's RequestedUsage (AND of identifiers) is checked against each certificate's
// enhanced key usage. The revocation flags mark the elements they cover
// CERT_TRUST_REVOCATION_STATUS_UNKNOWN, as nothing is fetched. A failure to verify is a
// chain with errors, not a failed call. Any thread.
BOOL CertGetCertificateChain(uintptr_t hChainEngine, PCCERT_CONTEXT pCertContext,
                             const FILETIME* pTime, HCERTSTORE hAdditionalStore,
                             const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void* pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

// Whether a chain meets a policy: CERT_CHAIN_POLICY_BASE (a trusted, valid chain) or
// CERT_CHAIN_POLICY_SSL (that, for server or client authentication, and for a server the
// name pwszServerName in its alternative names or, without any DNS name, its CN). The first
// failing check gives dwError and the element (lChainIndex 0, lElementIndex), in this order:
// signature (TRUST_E_CERT_SIGNATURE), untrusted root (CERT_E_UNTRUSTEDROOT) or partial chain
// (CERT_E_CHAINING), time (CERT_E_EXPIRED), basic constraints (TRUST_E_BASIC_CONSTRAINTS),
// unsupported critical extension (CERT_E_CRITICAL), usage (CERT_E_WRONG_USAGE), revocation
// (CRYPT_E_REVOCATION_OFFLINE), name (CERT_E_CN_NO_MATCH); each but the signature may be
// relaxed by the policy flags or the SSL checks (SECURITY_FLAG_IGNORE_...). FALSE only for
// arguments that are not a chain and a status.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);

}  // namespace cryptoapi
