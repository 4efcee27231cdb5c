#pragma once

#include <span>
#include <string_view>

namespace cryptoapi {

// An exported function, kept without its type; the caller casts it back to the type it
// was exported with.
using TvqProc = void (*)();

struct TvqExport {
  std::string_view name;
  TvqProc address;
};

// A module of the provider: the functions it exports by name.
struct TvqModule {
  std::string_view name;
  std::span<const TvqExport> exports;
};

// The provider's modules, "advapi32.dll" (provider, keys and digests) and "crypt32.dll"
// (certificates), by that name (any case); null with last error ERROR_MOD_NOT_FOUND for
// any other name.
const TvqModule* LoadModule(std::string_view name);

// The function exported under exactly that name; null with last error ERROR_PROC_NOT_FOUND
// when the module has none.
TvqProc ModuleProc(const TvqModule& module, std::string_view name);

}  // namespace cryptoapi
