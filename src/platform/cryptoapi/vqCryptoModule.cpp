/*
 * Finds the provider's functions by module and function name, much as a dynamic loader would.
 * LoadModule picks a module's table, and ModuleProc then searches that table for the function. The
 * tables are static and constant, so the pointers handed out stay valid and need no release.
 */
#include "platform/cryptoapi/vqCryptoModule.h"

#include <string>

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoCertData.h"
#include "platform/cryptoapi/vqCryptoChain.h"
#include "platform/cryptoapi/vqCryptoEncode.h"
#include "platform/cryptoapi/vqCryptoHash.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "platform/cryptoapi/vqCryptoName.h"
#include "platform/cryptoapi/vqCryptoProvider.h"
#include "platform/vqLastError.h"
#include "platform/vqStringList.h"

namespace cryptoapi {

namespace {

// Deduces the signature from the argument, so a table entry needs no type of its own. A function
// pointer may be cast to another function type and back, but must not be called before it has its
// own type again.
template <typename Function>
TvqProc Export(Function* function) {
  return reinterpret_cast<TvqProc>(function);
}

}  // namespace

const TvqModule* LoadModule(std::string_view name) {
  // Built at the first call, so that no other static initialiser can see them unbuilt.
  static const TvqExport advapiExports[] = {
      {"CryptAcquireContextA", Export(&CryptAcquireContextA)},
      {"CryptReleaseContext", Export(&CryptReleaseContext)},
      {"CryptCreateHash", Export(&CryptCreateHash)},
      {"CryptHashData", Export(&CryptHashData)},
      {"CryptDestroyHash", Export(&CryptDestroyHash)},
      {"CryptGetHashParam", Export(&CryptGetHashParam)},
      {"CryptGenKey", Export(&CryptGenKey)},
      {"CryptGetUserKey", Export(&CryptGetUserKey)},
      {"CryptDestroyKey", Export(&CryptDestroyKey)},
  };
  // CryptExportPublicKeyInfo stands here and not with the other key calls, because callers look
  // for it in crypt32.dll.
  static const TvqExport cryptExports[] = {
      {"CertCreateCertificateContext", Export(&CertCreateCertificateContext)},
      {"CertDuplicateCertificateContext", Export(&CertDuplicateCertificateContext)},
      {"CertFreeCertificateContext", Export(&CertFreeCertificateContext)},
      {"CertSetCertificateContextProperty", Export(&CertSetCertificateContextProperty)},
      {"CertGetCertificateContextProperty", Export(&CertGetCertificateContextProperty)},
      {"CertCloseStore", Export(&CertCloseStore)},
      {"CryptEncodeObject", Export(&CryptEncodeObject)},
      {"CryptDecodeObject", Export(&CryptDecodeObject)},
      {"CertStrToNameW", Export(&CertStrToNameW)},
      {"CertGetNameStringW", Export(&CertGetNameStringW)},
      {"CertFindExtension", Export(&CertFindExtension)},
      {"CertGetEnhancedKeyUsage", Export(&CertGetEnhancedKeyUsage)},
      {"CertGetPublicKeyLength", Export(&CertGetPublicKeyLength)},
      {"CryptFindOIDInfo", Export(&CryptFindOIDInfo)},
      {"CryptExportPublicKeyInfo", Export(&CryptExportPublicKeyInfo)},
      {"CryptSignAndEncodeCertificate", Export(&CryptSignAndEncodeCertificate)},
      {"CertOpenStore", Export(&CertOpenStore)},
      {"CertAddCertificateContextToStore", Export(&CertAddCertificateContextToStore)},
      {"CertGetCertificateChain", Export(&CertGetCertificateChain)},
      {"CertFreeCertificateChain", Export(&CertFreeCertificateChain)},
      {"CertVerifyCertificateChainPolicy", Export(&CertVerifyCertificateChainPolicy)},
  };
  // Each span takes its length from the whole array, so a new table entry needs no count changed.
  // The spans own nothing, which is why the arrays are static too.
  static const TvqModule modules[] = {
      {"advapi32.dll", advapiExports},
      {"crypt32.dll", cryptExports},
  };
  for (const TvqModule& module : modules) {
    // The extension is part of the name: "crypt32" alone finds nothing.
    if (SameText(std::string(module.name), std::string(name))) {
      return &module;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

TvqProc ModuleProc(const TvqModule& module, std::string_view name) {
  // Case counts here, unlike in module names: "cryptgenkey" does not find CryptGenKey.
  for (const TvqExport& entry : module.exports) {
    if (entry.name == name) {
      return entry.address;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // namespace cryptoapi
