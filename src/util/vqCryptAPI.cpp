#include "util/vqCryptAPI.h"

#include <openssl/crypto.h>

#include <atomic>

#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoHash.h"
#include "platform/cryptoapi/vqCryptoProvider.h"
#include "platform/vqLastError.h"
#include "platform/vqSync.h"

namespace {

using cryptoapi::TvqModule;
using cryptoapi::TvqProc;

// The modules in their loading order.
enum TvqCryptLibrary : size_t { kCrypt32, kAdvapi32, kLibraryCount };
constexpr std::string_view kLibraryNames[kLibraryCount] = {"crypt32.dll", "advapi32.dll"};

enum TvqBoundFunction : size_t {
  kCryptAcquireContextA,
  kCryptReleaseContext,
  kCryptCreateHash,
  kCryptHashData,
  kCryptDestroyHash,
  kCryptGetHashParam,
  kBoundFunctionCount
};

struct TvqBinding {
  TvqCryptLibrary library;
  std::string_view name;
};

constexpr TvqBinding kBindings[kBoundFunctionCount] = {
    {kAdvapi32, "CryptAcquireContextA"}, {kAdvapi32, "CryptReleaseContext"},
    {kAdvapi32, "CryptCreateHash"},      {kAdvapi32, "CryptHashData"},
    {kAdvapi32, "CryptDestroyHash"},     {kAdvapi32, "CryptGetHashParam"},
};

// Modules are loaded under the lock; loadedOnce, set last with release order, lets later
// calls skip the lock. Addresses are kept without the lock: two threads that resolve the
// same function store the same address.
struct TvqBindingState {
  TvqCriticalSection lock;
  TvqCryptModuleLoader loader VQ_GUARDED_BY(lock) = &cryptoapi::LoadModule;
  std::atomic<const TvqModule*> modules[kLibraryCount] = {};
  std::atomic<bool> loadedOnce{false};
  std::atomic<TvqProc> addresses[kBoundFunctionCount] = {};
};

TvqBindingState& Binding() {
  static TvqBindingState state;
  return state;
}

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
  while (last > first && IsBlank(text[last - 1])) {
    --last;
  }
  return text.substr(first, last - first);
}

std::string SystemText(uint32_t code) {
  return Trimmed(cryptoapi::ErrorMessageText(code));
}

void LoadLibraries() {
  TvqBindingState& state = Binding();
  if (state.loadedOnce.load(std::memory_order_acquire)) {
    return;
  }
  TvqLock lock(state.lock);
  for (size_t i = 0; i < kLibraryCount; ++i) {
    if (state.modules[i].load(std::memory_order_relaxed) == nullptr) {
      const TvqModule* module = state.loader(kLibraryNames[i]);
      if (module == nullptr) {
        throw Exception(SystemText(GetLastError()));
      }
      state.modules[i].store(module, std::memory_order_relaxed);
    }
  }
  state.loadedOnce.store(true, std::memory_order_release);
}

template <typename Function>
Function* Bound(TvqBoundFunction index) {
  TvqBindingState& state = Binding();
  TvqProc address = state.addresses[index].load(std::memory_order_acquire);
  if (address == nullptr) {
    LoadLibraries();
    const TvqBinding& binding = kBindings[index];
    address = cryptoapi::ModuleProc(*state.modules[binding.library].load(std::memory_order_relaxed),
                                    binding.name);
    if (address == nullptr) {
      throw Exception(SystemText(GetLastError()));
    }
    state.addresses[index].store(address, std::memory_order_release);
  }
  return reinterpret_cast<Function*>(address);
}

}  // namespace

void RaiseCryptError(const std::string& functionName) {
  auto code = static_cast<int32_t>(GetLastError());
  throw EvqCryptError(CryptErrorText(code, functionName), code);
}

std::string CryptErrorText(int32_t code, const std::string& functionName) {
  // The text as it would fit the provider's 256-character message buffer.
  std::string text = cryptoapi::ErrorMessageText(static_cast<DWORD>(code)).substr(0, 255);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '.')) {
    text.pop_back();
  }
  text = Trimmed(text);
  if (text.empty()) {
    text = functionName + " error - " + std::to_string(code);
  }
  return text;
}

void TvqCryptData::FreeStorage(uint8_t* block) {
  OPENSSL_cleanse(block, blockSize_);
  blockSize_ = 0;
  TvqBinaryData::FreeStorage(block);
}

void TvqCryptData::AllocateStorage(uint8_t*& block, int32_t size) {
  TvqBinaryData::AllocateStorage(block, size);
  blockSize_ = static_cast<size_t>(size);
}

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CryptAcquireContextA)>(kCryptAcquireContextA)(
      phProv, szContainer, szProvider, dwProvType, dwFlags);
}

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

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  return Bound<decltype(cryptoapi::CryptGetHashParam)>(kCryptGetHashParam)(hHash, dwParam, pbData,
                                                                           pdwDataLen, dwFlags);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  return Bound<decltype(cryptoapi::CryptDestroyHash)>(kCryptDestroyHash)(hHash);
}

void SetCryptModuleLoader(TvqCryptModuleLoader loader) {
  TvqBindingState& state = Binding();
  TvqLock lock(state.lock);
  state.loader = loader != nullptr ? loader : &cryptoapi::LoadModule;
  for (auto& module : state.modules) {
    module.store(nullptr, std::memory_order_relaxed);
  }
  state.loadedOnce.store(false, std::memory_order_release);
  for (auto& address : state.addresses) {
    address.store(nullptr, std::memory_order_release);
  }
}
