/*
 * Binds the security provider at run time and turns status codes into text and exceptions. The
 * first FunctionTable call on an instance walks the module names, asks the module it finds for its
 * init routine and keeps the table that routine returns; later calls reuse it. The loader behind
 * that search is process-wide and guarded by one lock, while the table and module belong to the
 * instance. Load failures are raised as EvqSSPIError with wording from SspiErrorText.
 */
#include "tls/vqSspi.h"

#include <cstdio>

#include "platform/sspi/vqSspiErrors.h"
#include "platform/sspi/vqSspiProvider.h"
#include "platform/vqSync.h"

namespace {

// Tried in this order; the first name that loads ends the search.
constexpr std::string_view kLibraryNames[] = {"security.dll", "schannel.dll", "secur32.dll"};

struct TvqLoaderState {
  TvqCriticalSection lock;
  TvqSspiModuleLoader loader VQ_GUARDED_BY(lock) = &sspi::LoadModule;
};

TvqLoaderState& LoaderState() {
  static TvqLoaderState state;
  return state;
}

using TvqInitSecurityInterface = SecurityFunctionTableA* (*)();

bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '.';
}

}  // namespace

// The binding's own codes are matched first, so only the remaining codes are looked up among the
// provider's messages.
std::string SspiErrorText(int32_t code, bool* known) {
  if (known != nullptr) {
    *known = true;
  }
  switch (code) {
    case kSspiErrLoadLibrary:
      return "Could not load the dll (schannel.dll, security.dll or secur32.dll)";
    case kSspiErrInitRoutine:
      return "Could not get security initialization routine";
    case kSspiErrInitPackage:
      return "Could not initialize the security package";
    case kSspiErrAcquireCredentials:
      return "AcquireCredentials failed";
    case kSspiErrNoPackage:
      return "None of needed security package was found";
    case kSspiErrQueryPackage:
      return "Could not query package information";
    case kSspiErrLocalCertificate:
      return "Error querying local certificate";
    case kSspiErrServerCredentials:
      return "Error occured when authenticating server credentials";
    case kSspiErrNotSupported:
      return "Not supported";
    case kSspiErrOutOfMemory:
      return "Out of memory";
    default:
      break;
  }
  // Line breaks and full stops at the end go, so that a caller can append to the text: " Access
  // denied.\r\n" becomes "Access denied". Dots at the front stay.
  std::string text = sspi::ErrorMessageText(code).substr(0, 511);
  while (!text.empty() && IsTrimmed(text.back())) {
    text.pop_back();
  }
  size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') {
    ++first;
  }
  text.erase(0, first);
  if (text.empty()) {
    if (known != nullptr) {
      *known = false;
    }
    char buffer[64];
    // Printed as unsigned, so status -2146893055 shows as 80090301.
    std::snprintf(buffer, sizeof buffer, "The unknown error was occured: %x",
                  static_cast<uint32_t>(code));
    text = buffer;
  }
  return text;
}

// Passing status as its own fallback is allowed: a status without a text then gives the
// unknown-error text with its number.
void RaiseSspiError(int32_t status, int32_t fallbackCode) {
  bool known = false;
  std::string text = SspiErrorText(status, &known);
  if (!known) {
    text = SspiErrorText(fallbackCode);
  }
  throw EvqSSPIError(text, status);
}

TvqSspi::~TvqSspi() {
  // The provider lives in the process; releasing the module is forgetting it.
  functionTable_ = nullptr;
  libraryHandle_ = nullptr;
}

SecurityFunctionTableA* TvqSspi::FunctionTable() {
  if (functionTable_ == nullptr) {
    LoadSecurityInterface();
  }
  return functionTable_;
}

// Both members are set after the last check, so a failure at any step leaves them as they were.
void TvqSspi::LoadSecurityInterface() {
  const cryptoapi::TvqModule* module = nullptr;
  {
    TvqLoaderState& state = LoaderState();
    // Held during the whole search, so a loader cannot be swapped between two names.
    TvqLock lock(state.lock);
    for (std::string_view name : kLibraryNames) {
      module = state.loader(name);
      if (module != nullptr) {
        break;
      }
    }
  }
  if (module == nullptr) {
    throw EvqSSPIError(SspiErrorText(kSspiErrLoadLibrary), kSspiErrLoadLibrary);
  }
  cryptoapi::TvqProc init = cryptoapi::ModuleProc(*module, "InitSecurityInterfaceA");
  if (init == nullptr) {
    throw EvqSSPIError(SspiErrorText(kSspiErrInitRoutine), kSspiErrInitRoutine);
  }
  SecurityFunctionTableA* table = reinterpret_cast<TvqInitSecurityInterface>(init)();
  if (table == nullptr) {
    throw EvqSSPIError(SspiErrorText(kSspiErrInitPackage), kSspiErrInitPackage);
  }
  libraryHandle_ = module;
  functionTable_ = table;
}

void SetSspiModuleLoader(TvqSspiModuleLoader loader) {
  TvqLoaderState& state = LoaderState();
  TvqLock lock(state.lock);
  state.loader = loader != nullptr ? loader : &sspi::LoadModule;
}
