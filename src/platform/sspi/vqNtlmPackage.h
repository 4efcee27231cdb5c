#pragma once

#include "platform/sspi/vqNtlm.h"
#include "platform/sspi/vqSspiPackage.h"

namespace sspi {

inline constexpr const char* kNtlmPackageName = "NTLM";

// The NTLM package: server-side logons only, checked against the registered account source.
const TvqPackage& NtlmPackage();

// The accounts that NTLM logons are checked against, for the whole process; an empty source
// unregisters (every logon then fails). Credentials acquired afterwards use the new source,
// those acquired before keep theirs. Any thread.
void RegisterNtlmAccountSource(TvqNtlmAccountSource source);

// The NTLM contexts that exist now (for tests that every exchange is deleted).
size_t LiveNtlmContexts();

}  // namespace sspi
