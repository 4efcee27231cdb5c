#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cryptoapi/vqCryptoModule.h"
#include "platform/cryptoapi/vqCryptoTypes.h"
#include "platform/vqException.h"
#include "util/vqUtils.h"

// A failed call of the cryptographic provider: its text for the code and the code, which is
// the thread's last error at the failure.
class EvqCryptError : public Exception {
 public:
  EvqCryptError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// Raises EvqCryptError for the thread's last error; functionName is the failing call as
// the caller names it ("CryptAcquireContext", ...). Where the provider said more (the key
// file and what is wrong with it), that follows the text after ": ".
[[noreturn]] void RaiseCryptError(const std::string& functionName);

// The provider's text for code without its final full stop and blanks; when it has none,
// "<functionName> error - <code>".
std::string CryptErrorText(int32_t code, const std::string& functionName);

// The output buffer of provider calls. Provider output may be key material, so the block
// is wiped before it is released.
class TvqCryptData : public TvqBinaryData {
 public:
  TvqCryptData() = default;
  explicit TvqCryptData(int32_t size) { Allocate(size); }
  ~TvqCryptData() override { Clear(); }

 protected:
  void FreeStorage(uint8_t* block) override;
  void AllocateStorage(uint8_t*& block, int32_t size) override;

 private:
  size_t blockSize_ = 0;
};

// The provider's functions, bound by name at their first call: the provider's modules are
// loaded once under a lock, each function is looked up at its own first call and its address
// kept. A module that cannot be loaded or a function it lacks raises Exception with the
// system's text, and the next call tries again. Any thread.
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);
BOOL CertStrToNameW(DWORD dwCertEncodingType, const WCHAR* pszX500, DWORD dwStrType,
                    void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded, const WCHAR** ppszError);
// Optional: 0 without an error when the module lacks it.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         WCHAR* pszNameString, DWORD cchNameString);
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]);
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, CERT_ENHKEY_USAGE* pUsage,
                             DWORD* pcbUsage);
DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pPublicKey);
const CRYPT_OID_INFO* CryptFindOIDInfo(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId);
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo);
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType, const void* pvStructInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                   const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded);

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, uintptr_t hCryptProv,
                         DWORD dwFlags, const void* pvPara);
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
BOOL CertGetCertificateChain(uintptr_t hChainEngine, PCCERT_CONTEXT pCertContext,
                             const FILETIME* pTime, HCERTSTORE hAdditionalStore,
                             const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void* pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);

// Test seam: what loads the provider's modules by name (nullptr restores the provider's own
// loader). Forgets every loaded module and bound address; call it only while no other
// thread uses the binding.
using TvqCryptModuleLoader = const cryptoapi::TvqModule* (*)(std::string_view name);
void SetCryptModuleLoader(TvqCryptModuleLoader loader);
