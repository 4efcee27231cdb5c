#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cryptoapi/vqCryptoModule.h"
#include "platform/sspi/vqSspiTypes.h"
#include "platform/vqException.h"

// The binding's own failure codes; any other code is a status of the provider.
inline constexpr int32_t kSspiErrLoadLibrary = -1;
inline constexpr int32_t kSspiErrInitRoutine = -2;
inline constexpr int32_t kSspiErrInitPackage = -3;
inline constexpr int32_t kSspiErrAcquireCredentials = -4;
inline constexpr int32_t kSspiErrNoPackage = -5;
inline constexpr int32_t kSspiErrQueryPackage = -6;
inline constexpr int32_t kSspiErrLocalCertificate = -9;
inline constexpr int32_t kSspiErrServerCredentials = -11;
inline constexpr int32_t kSspiErrNotSupported = -12;
inline constexpr int32_t kSspiErrOutOfMemory = 20;

// A failed call of the security provider: the text for the status and the status (or one of
// the binding's own codes).
class EvqSSPIError : public Exception {
 public:
  EvqSSPIError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// The text for a code; known is false only when the unknown-error text had to be used.
std::string SspiErrorText(int32_t code, bool* known = nullptr);
// Raises EvqSSPIError with status as its code and the text of status, or of fallbackCode
// when status has none.
[[noreturn]] void RaiseSspiError(int32_t status, int32_t fallbackCode);

// The security provider, bound at run time: its module is loaded by name and every call goes
// through the function table it gives. Each instance loads on its own; one thread at a time.
class TvqSspi {
 public:
  TvqSspi() = default;
  TvqSspi(const TvqSspi&) = delete;
  TvqSspi& operator=(const TvqSspi&) = delete;
  ~TvqSspi();

  const cryptoapi::TvqModule* LibraryHandle() const { return libraryHandle_; }
  // The table, loaded at the first use; a failed load is tried again at the next.
  SecurityFunctionTableA* FunctionTable();
  void LoadSecurityInterface();

 private:
  const cryptoapi::TvqModule* libraryHandle_ = nullptr;
  SecurityFunctionTableA* functionTable_ = nullptr;
};

// Test seam: what loads the provider's module by name (nullptr restores the provider's own).
// Call it while no binding is loading.
using TvqSspiModuleLoader = const cryptoapi::TvqModule* (*)(std::string_view name);
void SetSspiModuleLoader(TvqSspiModuleLoader loader);
