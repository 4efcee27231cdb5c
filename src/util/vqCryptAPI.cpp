/*
 * Binds the functions of crypt32.dll and advapi32.dll by name at run time and turns provider
 * failures into exceptions. A forwarding function asks for its address through Bound or
 * OptionalBound, which returns the kept one or loads both modules and looks the name up; the
 * provider's result is passed back unchanged. Enumerators, table rows and address slots share one
 * index, and the state lives in a single process-wide object. After a failed call RaiseCryptError
 * must come next, since the code is taken from the thread's last error, which other system calls
 * may overwrite.
 */
#include "util/vqCryptAPI.h"

#include <openssl/crypto.h>

#include <atomic>

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoCertData.h"
#include "platform/cryptoapi/vqCryptoChain.h"
#include "platform/cryptoapi/vqCryptoEncode.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoHash.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "platform/cryptoapi/vqCryptoName.h"
#include "platform/cryptoapi/vqCryptoProvider.h"
#include "platform/vqLastError.h"
#include "platform/vqSync.h"

namespace {

using cryptoapi::TvqModule;
using cryptoapi::TvqProc;

// The modules in their loading order.
enum TvqCryptLibrary : size_t { kCrypt32, kAdvapi32, kLibraryCount };
// Indexed by TvqCryptLibrary, so the names must stand in the order of its enumerators.
constexpr std::string_view kLibraryNames[kLibraryCount] = {"crypt32.dll", "advapi32.dll"};

// Each value is an index into both kBindings and TvqBindingState::addresses. A new function needs
// its enumerator before kBoundFunctionCount and its table row at the same position: kCryptGenKey
// is 6, and row 6 of the table, counted from 0, names "CryptGenKey".
enum TvqBoundFunction : size_t {
  kCryptAcquireContextA,
  kCryptReleaseContext,
  kCryptCreateHash,
  kCryptHashData,
  kCryptDestroyHash,
  kCryptGetHashParam,
  kCryptGenKey,
  kCryptGetUserKey,
  kCryptDestroyKey,
  kCertCreateCertificateContext,
  kCertDuplicateCertificateContext,
  kCertFreeCertificateContext,
  kCertSetCertificateContextProperty,
  kCertGetCertificateContextProperty,
  kCertCloseStore,
  kCryptEncodeObject,
  kCryptDecodeObject,
  kCertStrToNameW,
  kCertGetNameStringW,
  kCertFindExtension,
  kCertGetEnhancedKeyUsage,
  kCertGetPublicKeyLength,
  kCryptFindOIDInfo,
  kCryptExportPublicKeyInfo,
  kCryptSignAndEncodeCertificate,
  kCertOpenStore,
  kCertAddCertificateContextToStore,
  kCertGetCertificateChain,
  kCertFreeCertificateChain,
  kCertVerifyCertificateChainPolicy,
  kBoundFunctionCount
};

struct TvqBinding {
  TvqCryptLibrary library;
  // The name exactly as the module exports it, including the A or W suffix where there is one.
  std::string_view name;
};

// Rows follow TvqBoundFunction one for one. Too many rows do not compile, but a missing one does:
// the rows after the gap move up, and the last is filled with zeros, that is kCrypt32 and an empty
// name.
constexpr TvqBinding kBindings[kBoundFunctionCount] = {
    {kAdvapi32, "CryptAcquireContextA"},
    {kAdvapi32, "CryptReleaseContext"},
    {kAdvapi32, "CryptCreateHash"},
    {kAdvapi32, "CryptHashData"},
    {kAdvapi32, "CryptDestroyHash"},
    {kAdvapi32, "CryptGetHashParam"},
    {kAdvapi32, "CryptGenKey"},
    {kAdvapi32, "CryptGetUserKey"},
    {kAdvapi32, "CryptDestroyKey"},
    {kCrypt32, "CertCreateCertificateContext"},
    {kCrypt32, "CertDuplicateCertificateContext"},
    {kCrypt32, "CertFreeCertificateContext"},
    {kCrypt32, "CertSetCertificateContextProperty"},
    {kCrypt32, "CertGetCertificateContextProperty"},
    {kCrypt32, "CertCloseStore"},
    {kCrypt32, "CryptEncodeObject"},
    {kCrypt32, "CryptDecodeObject"},
    {kCrypt32, "CertStrToNameW"},
    {kCrypt32, "CertGetNameStringW"},
    {kCrypt32, "CertFindExtension"},
    {kCrypt32, "CertGetEnhancedKeyUsage"},
    {kCrypt32, "CertGetPublicKeyLength"},
    {kCrypt32, "CryptFindOIDInfo"},
    {kCrypt32, "CryptExportPublicKeyInfo"},
    {kCrypt32, "CryptSignAndEncodeCertificate"},
    {kCrypt32, "CertOpenStore"},
    {kCrypt32, "CertAddCertificateContextToStore"},
    {kCrypt32, "CertGetCertificateChain"},
    {kCrypt32, "CertFreeCertificateChain"},
    {kCrypt32, "CertVerifyCertificateChainPolicy"},
};

// Modules are loaded under the lock; loadedOnce, set last with release order, lets later
// calls skip the lock. Addresses are kept without the lock: two threads that resolve the
// same function store the same address.
struct TvqBindingState {
  TvqCriticalSection lock;
  // Replaced only by SetCryptModuleLoader; LoadLibraries calls it with the lock held, so a loader
  // must not call back into the binding.
  TvqCryptModuleLoader loader VQ_GUARDED_BY(lock) = &cryptoapi::LoadModule;
  // Null until the module is loaded. Atomic because OptionalBound reads the pointers without the
  // lock.
  std::atomic<const TvqModule*> modules[kLibraryCount] = {};
  std::atomic<bool> loadedOnce{false};
  // Null until the function is first resolved; a non-null entry is used without looking at the
  // modules again.
  std::atomic<TvqProc> addresses[kBoundFunctionCount] = {};
};

// A function-local static is built at the first call, and the language makes that thread-safe, so
// the binding also works from initializers of static objects elsewhere.
TvqBindingState& Binding() {
  static TvqBindingState state;
  return state;
}

// The cast keeps bytes from 0x80 up out of the blanks: where char is signed, 0xE4 would compare as
// -28 and be cut off, while as unsigned it is 228.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// text without the blanks and control characters at either end.
std::string Trimmed(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) {
    ++first;
  }
  size_t last = text.size();
  // Stopping at first keeps the length from going below zero. For "  ab \n" first is 2 and last
  // falls from 6 to 4, which leaves "ab"; for text made of blanks alone both end at the size and
  // the result is empty.
  while (last > first && IsBlank(text[last - 1])) {
    --last;
  }
  return text.substr(first, last - first);
}

// Used for binding failures. Unlike CryptErrorText it keeps the final full stop and has no
// replacement for an empty message.
std::string SystemText(uint32_t code) {
  return Trimmed(cryptoapi::ErrorMessageText(code));
}

// Loads both modules whichever function is wanted, so a missing crypt32.dll also stops the
// functions of advapi32.dll from being bound for the first time.
void LoadLibraries() {
  TvqBindingState& state = Binding();
  // Pairs with the release store at the end: a thread that sees true here also sees the module
  // pointers stored before it.
  if (state.loadedOnce.load(std::memory_order_acquire)) {
    return;
  }
  TvqLock lock(state.lock);
  for (size_t i = 0; i < kLibraryCount; ++i) {
    // Skips what an earlier call has loaded, be it another thread that held the lock first or an
    // attempt that failed at the second module.
    if (state.modules[i].load(std::memory_order_relaxed) == nullptr) {
      const TvqModule* module = state.loader(kLibraryNames[i]);
      if (module == nullptr) {
        // Leaves loadedOnce false, so the next call tries the modules still missing. The last
        // error is read before anything else can replace it.
        throw Exception(SystemText(GetLastError()));
      }
      // Relaxed order is enough, because readers are synchronized by loadedOnce or by the lock.
      state.modules[i].store(module, std::memory_order_relaxed);
    }
  }
  state.loadedOnce.store(true, std::memory_order_release);
}

// The function's address; null when its module lacks it (nothing is kept then, so the next
// call looks again).
TvqProc OptionalBound(TvqBoundFunction index) {
  TvqBindingState& state = Binding();
  // The usual path after the first call: one atomic load, no lock and no search by name.
  TvqProc address = state.addresses[index].load(std::memory_order_acquire);
  if (address == nullptr) {
    // Either returns with every module pointer set or throws, which is why the pointer below can
    // be dereferenced without a test. Null from this function therefore means a missing function,
    // not a missing module.
    LoadLibraries();
    const TvqBinding& binding = kBindings[index];
    address = cryptoapi::ModuleProc(*state.modules[binding.library].load(std::memory_order_relaxed),
                                    binding.name);
    if (address != nullptr) {
      state.addresses[index].store(address, std::memory_order_release);
    }
  }
  return address;
}

// The required form of OptionalBound: a missing function raises Exception. Function is the
// function type taken by decltype from the declaration in cryptoapi. The cast checks nothing, so
// the type and the index given by a caller must name the same function; a mismatch compiles and
// then calls with the wrong signature.
template <typename Function>
Function* Bound(TvqBoundFunction index) {
  TvqProc address = OptionalBound(index);
  if (address == nullptr) {
    throw Exception(SystemText(GetLastError()));
  }
  return reinterpret_cast<Function*>(address);
}

}  // namespace

void RaiseCryptError(const std::string& functionName) {
  // Read first, since building the text makes further calls that may change the last error. Codes
  // with the top bit set become negative: 0x80090016 is kept as -2146893802.
  auto code = static_cast<int32_t>(GetLastError());
  std::string text = CryptErrorText(code, functionName);
  std::string detail = cryptoapi::LastErrorDetail();
  if (!detail.empty()) {
    text += ": " + detail;
  }
  throw EvqCryptError(std::move(text), code);
}

// functionName appears only in the replacement text, not beside a message that the provider
// supplies.
std::string CryptErrorText(int32_t code, const std::string& functionName) {
  // The text as it would fit the provider's 256-character message buffer.
  std::string text = cryptoapi::ErrorMessageText(static_cast<DWORD>(code)).substr(0, 255);
  // Blanks and full stops are removed in any mixture, because a system message often ends in a
  // full stop and a line break: "Bad data.\r\n" becomes "Bad data", and "Wait..." becomes "Wait".
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '.')) {
    text.pop_back();
  }
  text = Trimmed(text);
  // Also reached when the message held nothing but blanks and full stops. For CryptHashData and
  // code 5 the text is "CryptHashData error - 5".
  if (text.empty()) {
    text = functionName + " error - " + std::to_string(code);
  }
  return text;
}

// The wipe must come before the base class releases the memory, and it uses OPENSSL_cleanse
// because a compiler may drop a plain memset of memory that is about to be freed. The length comes
// from blockSize_, as the call brings only the pointer.
void TvqCryptData::FreeStorage(uint8_t* block) {
  OPENSSL_cleanse(block, blockSize_);
  blockSize_ = 0;
  TvqBinaryData::FreeStorage(block);
}

void TvqCryptData::AllocateStorage(uint8_t*& block, int32_t size) {
  TvqBinaryData::AllocateStorage(block, size);
  // Recorded after the base call, so an allocation that throws leaves the former size in place. It
  // is the allocated size, so the wipe covers the whole block even when less of it was used.
  blockSize_ = static_cast<size_t>(size);
}

// This and the functions below only forward. decltype does not evaluate its operand, so the
// cryptoapi declaration supplies the signature and the call goes to the bound address. Nothing
// runs after the provider returns, which leaves its last error for the caller's RaiseCryptError. A
// binding failure is different: it throws Exception instead of returning FALSE.
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CryptAcquireContextA)>(kCryptAcquireContextA)(
      phProv, szContainer, szProvider, dwProvType, dwFlags);
}

// Hash and key handles made from hProv are to be destroyed first, the order that
// TvqCryptApiHash::Release keeps.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CryptReleaseContext)>(kCryptReleaseContext)(hProv, dwFlags);
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
  return Bound<decltype(cryptoapi::CryptCreateHash)>(kCryptCreateHash)(hProv, Algid, hKey, dwFlags,
                                                                       phHash);
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CryptHashData)>(kCryptHashData)(hHash, pbData, dwDataLen,
                                                                   dwFlags);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  return Bound<decltype(cryptoapi::CryptDestroyHash)>(kCryptDestroyHash)(hHash);
}

// pdwDataLen works both ways: it holds the size of pbData on entry and the length of the value on
// return, so it must be set before each call.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CryptGetHashParam)>(kCryptGetHashParam)(hHash, dwParam, pbData,
                                                                           pdwDataLen, dwFlags);
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return Bound<decltype(cryptoapi::CryptGenKey)>(kCryptGenKey)(hProv, Algid, dwFlags, phKey);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return Bound<decltype(cryptoapi::CryptGetUserKey)>(kCryptGetUserKey)(hProv, dwKeySpec, phUserKey);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  return Bound<decltype(cryptoapi::CryptDestroyKey)>(kCryptDestroyKey)(hKey);
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  return Bound<decltype(cryptoapi::CertCreateCertificateContext)>(kCertCreateCertificateContext)(
      dwCertEncodingType, pbCertEncoded, cbCertEncoded);
}

// Adds a reference instead of copying the certificate; each duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  return Bound<decltype(cryptoapi::CertDuplicateCertificateContext)>(
      kCertDuplicateCertificateContext)(pCertContext);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  return Bound<decltype(cryptoapi::CertFreeCertificateContext)>(kCertFreeCertificateContext)(
      pCertContext);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  return Bound<decltype(cryptoapi::CertSetCertificateContextProperty)>(
      kCertSetCertificateContextProperty)(pCertContext, dwPropId, dwFlags, pvData);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
  return Bound<decltype(cryptoapi::CertGetCertificateContextProperty)>(
      kCertGetCertificateContextProperty)(pCertContext, dwPropId, pvData, pcbData);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CertCloseStore)>(kCertCloseStore)(hCertStore, dwFlags);
}

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
  return Bound<decltype(cryptoapi::CryptEncodeObject)>(kCryptEncodeObject)(
      dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded, pcbEncoded);
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  return Bound<decltype(cryptoapi::CryptDecodeObject)>(kCryptDecodeObject)(
      dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, pvStructInfo,
      pcbStructInfo);
}

BOOL CertStrToNameW(DWORD dwCertEncodingType, const WCHAR* pszX500, DWORD dwStrType,
                    void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded, const WCHAR** ppszError) {
  return Bound<decltype(cryptoapi::CertStrToNameW)>(kCertStrToNameW)(
      dwCertEncodingType, pszX500, dwStrType, pvReserved, pbEncoded, pcbEncoded, ppszError);
}

// A result of 0 leaves pszNameString unwritten when the function is missing, so callers must test
// it before they read the buffer. A module that fails to load still raises Exception.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         WCHAR* pszNameString, DWORD cchNameString) {
  // Optional: without it in the module, no name and no error.
  cryptoapi::TvqProc address = OptionalBound(kCertGetNameStringW);
  if (address == nullptr) {
    return 0;
  }
  return reinterpret_cast<decltype(cryptoapi::CertGetNameStringW)*>(address)(
      pCertContext, dwType, dwFlags, pvTypePara, pszNameString, cchNameString);
}

// The result points into rgExtensions, so it is valid only as long as that array and is not freed
// on its own.
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]) {
  return Bound<decltype(cryptoapi::CertFindExtension)>(kCertFindExtension)(pszObjId, cExtensions,
                                                                           rgExtensions);
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, CERT_ENHKEY_USAGE* pUsage,
                             DWORD* pcbUsage) {
  return Bound<decltype(cryptoapi::CertGetEnhancedKeyUsage)>(kCertGetEnhancedKeyUsage)(
      pCertContext, dwFlags, pUsage, pcbUsage);
}

DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pPublicKey) {
  return Bound<decltype(cryptoapi::CertGetPublicKeyLength)>(kCertGetPublicKeyLength)(
      dwCertEncodingType, pPublicKey);
}

const CRYPT_OID_INFO* CryptFindOIDInfo(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId) {
  return Bound<decltype(cryptoapi::CryptFindOIDInfo)>(kCryptFindOIDInfo)(dwKeyType, pvKey,
                                                                         dwGroupId);
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo) {
  return Bound<decltype(cryptoapi::CryptExportPublicKeyInfo)>(kCryptExportPublicKeyInfo)(
      hCryptProv, dwKeySpec, dwCertEncodingType, pInfo, pcbInfo);
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType, const void* pvStructInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                   const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
  return Bound<decltype(cryptoapi::CryptSignAndEncodeCertificate)>(kCryptSignAndEncodeCertificate)(
      hCryptProv, dwKeySpec, dwCertEncodingType, lpszStructType, pvStructInfo, pSignatureAlgorithm,
      pvHashAuxInfo, pbEncoded, pcbEncoded);
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, uintptr_t hCryptProv,
                         DWORD dwFlags, const void* pvPara) {
  return Bound<decltype(cryptoapi::CertOpenStore)>(kCertOpenStore)(
      lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  return Bound<decltype(cryptoapi::CertAddCertificateContextToStore)>(
      kCertAddCertificateContextToStore)(hCertStore, pCertContext, dwAddDisposition,
                                         ppStoreContext);
}

// TRUE says that a chain was built, not that it is trusted; the trust status is in the returned
// context, which the caller gives back through CertFreeCertificateChain.
BOOL CertGetCertificateChain(uintptr_t hChainEngine, PCCERT_CONTEXT pCertContext,
                             const FILETIME* pTime, HCERTSTORE hAdditionalStore,
                             const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void* pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  return Bound<decltype(cryptoapi::CertGetCertificateChain)>(kCertGetCertificateChain)(
      hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags, pvReserved,
      ppChainContext);
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  Bound<decltype(cryptoapi::CertFreeCertificateChain)>(kCertFreeCertificateChain)(pChainContext);
}

// TRUE says that the policy could be checked. The verdict is the dwError field of pPolicyStatus,
// which callers must read as well.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  return Bound<decltype(cryptoapi::CertVerifyCertificateChainPolicy)>(
      kCertVerifyCertificateChainPolicy)(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus);
}

void SetCryptModuleLoader(TvqCryptModuleLoader loader) {
  TvqBindingState& state = Binding();
  TvqLock lock(state.lock);
  state.loader = loader != nullptr ? loader : &cryptoapi::LoadModule;
  // The modules are only forgotten here, not unloaded.
  for (auto& module : state.modules) {
    module.store(nullptr, std::memory_order_relaxed);
  }
  // Sends the next lookup back through the lock and so to the new loader.
  state.loadedOnce.store(false, std::memory_order_release);
  // Without this, functions bound earlier would go on calling into the former modules.
  for (auto& address : state.addresses) {
    address.store(nullptr, std::memory_order_release);
  }
}
