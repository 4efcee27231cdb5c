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
// the caller names it ("CryptAcquireContext", ...).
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
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// Test seam: what loads the provider's modules by name (nullptr restores the provider's own
// loader). Forgets every loaded module and bound address; call it only while no other
// thread uses the binding.
using TvqCryptModuleLoader = const cryptoapi::TvqModule* (*)(std::string_view name);
void SetCryptModuleLoader(TvqCryptModuleLoader loader);
