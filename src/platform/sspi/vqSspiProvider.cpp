/*
 * Implements the function table of the security interface on top of the registered packages. A
 * caller gets the table through LoadModule and InitSecurityInterfaceA, acquires credentials from a
 * package by name, and then drives a context step by step until the exchange is done. Credentials
 * and contexts live in two process-wide tables, and callers hold only numbers that are looked up
 * on each use. The functions here check handles, manage lifetimes and turn memory exhaustion into
 * a status; the protocol work is done by the package objects.
 */
#include "platform/sspi/vqSspiProvider.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/cryptoapi/vqHandleTable.h"
#include "platform/sspi/vqSspiPackage.h"
#include "platform/sspi/vqTlsPackage.h"
#include "platform/vqStringList.h"

namespace sspi {

namespace {

// Built on first use, which the language makes thread-safe, so the order in which other statics
// are initialized does not matter.
cryptoapi::TvqHandleTable<TvqCredential>& Credentials() {
  static cryptoapi::TvqHandleTable<TvqCredential> credentials;
  return credentials;
}

// Kept apart from the credentials, so equal values in the two tables can name different objects;
// the marks below tell them apart.
cryptoapi::TvqHandleTable<TvqSecurityContext>& Contexts() {
  static cryptoapi::TvqHandleTable<TvqSecurityContext> contexts;
  return contexts;
}

// Handles carry the table's value in the lower word and a mark of their kind in the upper.
constexpr uintptr_t kCredentialMark = 0x51435245;
// Must differ from kCredentialMark, or a credential handle could be taken for a context handle
// with the same lower word.
constexpr uintptr_t kContextMark = 0x51435458;

// Gives null for a null handle, a zeroed one or one of the other kind, before the table is asked.
// The returned reference keeps the credentials alive while the caller works with them, even if
// another thread frees the handle.
std::shared_ptr<TvqCredential> FindCredential(const CredHandle* handle) {
  if (handle == nullptr || handle->dwUpper != kCredentialMark) {
    return nullptr;
  }
  return Credentials().Find(handle->dwLower);
}

// Works as FindCredential does, for contexts: a context deleted during a call is destroyed only
// when the last reference goes.
std::shared_ptr<TvqSecurityContext> FindContext(const CtxtHandle* handle) {
  if (handle == nullptr || handle->dwUpper != kContextMark) {
    return nullptr;
  }
  return Contexts().Find(handle->dwLower);
}

// Finds a package by its listed name through SameText; the first match in list order wins.
const TvqPackage* FindPackage(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (const TvqPackage* package : Packages()) {
    if (SameText(package->name, name)) {
      return package;
    }
  }
  return nullptr;
}

// Counts the fixed record and both texts with their terminating zeros. It must match what
// WriteInfo writes, since the blocks are allocated from this sum.
size_t InfoSize(const TvqPackage& package) {
  return sizeof(SecPkgInfoA) + std::strlen(package.name) + 1 + std::strlen(package.comment) + 1;
}

// Writes the package's description at info, its texts at text; the end of the texts.
char* WriteInfo(const TvqPackage& package, SecPkgInfoA& info, char* text) {
  info.fCapabilities = package.capabilities;
  info.wVersion = package.version;
  info.wRPCID = package.rpcId;
  info.cbMaxToken = package.maxToken;
  info.Name = text;
  // strcpy returns its destination, so adding the length and one gives the place just after the
  // terminating zero, where the next text starts.
  text = std::strcpy(text, package.name) + std::strlen(package.name) + 1;
  info.Comment = text;
  return std::strcpy(text, package.comment) + std::strlen(package.comment) + 1;
}

// Gives the caller one block to release with a single FreeContextBuffer call. The outputs are set
// only on success.
SECURITY_STATUS EnumerateSecurityPackagesA(ULONG* pcPackages, SecPkgInfoA** ppPackageInfo) {
  if (pcPackages == nullptr || ppPackageInfo == nullptr) {
    return SEC_E_INVALID_PARAMETER;
  }
  auto packages = Packages();
  size_t size = 0;
  for (const TvqPackage* package : packages) {
    size += InfoSize(*package);
  }
  // One block: the array, then the texts.
  auto* block = static_cast<char*>(AllocateContextBuffer(size));
  if (block == nullptr) {
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  auto* infos = reinterpret_cast<SecPkgInfoA*>(block);
  // The records come first because they need alignment and the characters do not. With two
  // packages and 32-byte records, as on a typical 64-bit build, the texts start at offset 64.
  char* text = block + packages.size() * sizeof(SecPkgInfoA);
  for (size_t i = 0; i < packages.size(); ++i) {
    // Each call returns where the next package's texts go, so the texts are packed without gaps.
    text = WriteInfo(*packages[i], infos[i], text);
  }
  *pcPackages = static_cast<ULONG>(packages.size());
  *ppPackageInfo = infos;
  return SEC_E_OK;
}

// Uses the same layout as the enumeration, for one package: the record, then its two texts, in one
// block.
SECURITY_STATUS QuerySecurityPackageInfoA(const char* pszPackageName, SecPkgInfoA** ppPackageInfo) {
  const TvqPackage* package = FindPackage(pszPackageName);
  if (package == nullptr || ppPackageInfo == nullptr) {
    // The name is judged first: an unknown or null name gives SEC_E_SECPKG_NOT_FOUND even when the
    // output pointer is null as well.
    return package == nullptr ? SEC_E_SECPKG_NOT_FOUND : SEC_E_INVALID_PARAMETER;
  }
  auto* block = static_cast<char*>(AllocateContextBuffer(InfoSize(*package)));
  if (block == nullptr) {
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  auto* info = reinterpret_cast<SecPkgInfoA*>(block);
  WriteInfo(*package, *info, block + sizeof(SecPkgInfoA));
  *ppPackageInfo = info;
  return SEC_E_OK;
}

SECURITY_STATUS QueryCredentialsAttributesA(CredHandle* /*phCredential*/, ULONG /*ulAttribute*/,
                                            void* /*pBuffer*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

// Picks the package by name and lets it build the credentials from pAuthData. The principal, the
// logon id and the key callback are ignored. phCredential is written only once the credentials are
// in the table, so after a failure it holds what it held before.
SECURITY_STATUS AcquireCredentialsHandleA(const char* /*pszPrincipal*/, const char* pszPackage,
                                          ULONG fCredentialUse, void* /*pvLogonId*/,
                                          void* pAuthData, void* /*pGetKeyFn*/,
                                          void* /*pvGetKeyArgument*/, CredHandle* phCredential,
                                          TimeStamp* ptsExpiry) {
  const TvqPackage* package = FindPackage(pszPackage);
  if (package == nullptr) {
    SetLastFailureText("no such security package");
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if (phCredential == nullptr) {
    return SEC_E_INVALID_PARAMETER;
  }
  try {
    std::shared_ptr<TvqCredential> credential;
    SECURITY_STATUS status = package->acquire(fCredentialUse, pAuthData, credential);
    // Only SEC_E_OK counts as success here, unlike in ContextStep, where positive statuses are
    // normal. The package may have left the credential pointer unset otherwise, and a null must
    // not get into the table.
    if (status != SEC_E_OK) {
      return status;
    }
    phCredential->dwLower = Credentials().Add(std::move(credential));
    phCredential->dwUpper = kCredentialMark;
  } catch (const std::bad_alloc&) {
    // The callers come in through plain function pointers, so running out of memory is reported as
    // a status and does not leave as an exception.
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  if (ptsExpiry != nullptr) {
    // Never: credentials last until they are freed.
    *ptsExpiry = TimeStamp{0xFFFFFFFF, 0x7FFFFFFF};
  }
  return SEC_E_OK;
}

// Drops the table's reference only. Contexts made from these credentials hold their own and go on
// working.
SECURITY_STATUS FreeCredentialsHandle(CredHandle* phCredential) {
  // The mark is tested before Remove, so a context handle passed here by mistake cannot take out a
  // credential with the same lower word.
  if (phCredential == nullptr || phCredential->dwUpper != kCredentialMark ||
      Credentials().Remove(phCredential->dwLower) == nullptr) {
    return SEC_E_INVALID_HANDLE;
  }
  return SEC_E_OK;
}

// One step of a context exchange, for both directions.
SECURITY_STATUS ContextStep(CredHandle* phCredential, CtxtHandle* phContext, const char* target,
                            ULONG request, SecBufferDesc* pInput, CtxtHandle* phNewContext,
                            SecBufferDesc* pOutput, ULONG* pfContextAttr) {
  try {
    // A context handle means a later step, and phCredential is then not looked at. Only a null
    // phContext starts a new exchange.
    if (phContext != nullptr) {
      std::shared_ptr<TvqSecurityContext> context = FindContext(phContext);
      if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
      }
      SECURITY_STATUS status =
          context->Step(false, target, request, pInput, pOutput, pfContextAttr);
      // Callers may pass the same variable for both handles or a second one, which gets a copy.
      // This happens after a failed step too: an existing context stays in the table until
      // DeleteSecurityContext.
      if (phNewContext != nullptr && phNewContext != phContext) {
        *phNewContext = *phContext;
      }
      return status;
    }
    // Both checks come before NewContext, so a bad call makes no context and runs no step.
    std::shared_ptr<TvqCredential> credential = FindCredential(phCredential);
    if (credential == nullptr || phNewContext == nullptr) {
      return credential == nullptr ? SEC_E_INVALID_HANDLE : SEC_E_INVALID_PARAMETER;
    }
    // The credentials are passed to their own method as a shared pointer, so that the new context
    // can hold a reference to them.
    std::shared_ptr<TvqSecurityContext> context = credential->NewContext(credential);
    SECURITY_STATUS status = context->Step(true, target, request, pInput, pOutput, pfContextAttr);
    // An incomplete first message or a failure leaves no context behind.
    if (status >= 0) {
      // Reached for SEC_E_OK and for positive statuses such as SEC_I_CONTINUE_NEEDED (0x00090312),
      // where the caller needs a handle for the next step. SEC_E_INCOMPLETE_MESSAGE (0x80090318)
      // is negative, so the caller gets no handle and starts again with more input.
      phNewContext->dwLower = Contexts().Add(std::move(context));
      phNewContext->dwUpper = kContextMark;
    }
    return status;
  } catch (const std::bad_alloc&) {
    return SEC_E_INSUFFICIENT_MEMORY;
  }
}

// The outbound side. The expiry time is not filled in, so callers must not read it.
SECURITY_STATUS InitializeSecurityContextA(CredHandle* phCredential, CtxtHandle* phContext,
                                           const char* pszTargetName, ULONG fContextReq,
                                           ULONG /*Reserved1*/, ULONG /*TargetDataRep*/,
                                           SecBufferDesc* pInput, ULONG /*Reserved2*/,
                                           CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                           ULONG* pfContextAttr, TimeStamp* /*ptsExpiry*/) {
  return ContextStep(phCredential, phContext, pszTargetName, fContextReq, pInput, phNewContext,
                     pOutput, pfContextAttr);
}

// The inbound side. It has no target name, so the step gets null for it; the expiry time is not
// filled in here either.
SECURITY_STATUS AcceptSecurityContext(CredHandle* phCredential, CtxtHandle* phContext,
                                      SecBufferDesc* pInput, ULONG fContextReq,
                                      ULONG /*TargetDataRep*/, CtxtHandle* phNewContext,
                                      SecBufferDesc* pOutput, ULONG* pfContextAttr,
                                      TimeStamp* /*ptsExpiry*/) {
  return ContextStep(phCredential, phContext, nullptr, fContextReq, pInput, phNewContext, pOutput,
                     pfContextAttr);
}

// The common frame of the calls that need an existing context: look up the handle, hold a
// reference during the call, and map bad_alloc to a status. Other results of call are passed
// through unchanged.
template <typename Call>
SECURITY_STATUS WithContext(CtxtHandle* handle, Call call) {
  std::shared_ptr<TvqSecurityContext> context = FindContext(handle);
  if (context == nullptr) {
    return SEC_E_INVALID_HANDLE;
  }
  try {
    return call(*context);
  } catch (const std::bad_alloc&) {
    return SEC_E_INSUFFICIENT_MEMORY;
  }
}

SECURITY_STATUS CompleteAuthToken(CtxtHandle* phContext, SecBufferDesc* pToken) {
  return WithContext(phContext, [&](TvqSecurityContext& c) { return c.CompleteAuthToken(pToken); });
}

// Takes the context out of the table, so later lookups of the handle fail. A step still running on
// another thread holds its own reference and can finish.
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* phContext) {
  if (phContext == nullptr || phContext->dwUpper != kContextMark ||
      Contexts().Remove(phContext->dwLower) == nullptr) {
    return SEC_E_INVALID_HANDLE;
  }
  return SEC_E_OK;
}

SECURITY_STATUS ApplyControlToken(CtxtHandle* phContext, SecBufferDesc* pInput) {
  return WithContext(phContext, [&](TvqSecurityContext& c) { return c.ApplyControlToken(pInput); });
}

// Passes the attribute to the context, except for the last failure text, which is answered here
// without looking at phContext.
SECURITY_STATUS QueryContextAttributesA(CtxtHandle* phContext, ULONG ulAttribute, void* pBuffer) {
  if (ulAttribute == SECPKG_ATTR_LAST_ERROR_TEXT) {
    // The calling thread's, whatever the context: failures may have left none behind.
    if (pBuffer == nullptr) {
      return SEC_E_INVALID_PARAMETER;
    }
    // The text belongs to the calling thread, so it must be asked for on the thread whose call
    // failed.
    const std::string& text = LastFailureText();
    // The extra byte is for the terminating zero; an empty text still gives the caller a block to
    // free.
    auto* copy = static_cast<char*>(AllocateContextBuffer(text.size() + 1));
    if (copy == nullptr) {
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *static_cast<char**>(pBuffer) = copy;
    return SEC_E_OK;
  }
  return WithContext(
      phContext, [&](TvqSecurityContext& c) { return c.QueryAttributes(ulAttribute, pBuffer); });
}

SECURITY_STATUS ImpersonateSecurityContext(CtxtHandle* phContext) {
  return WithContext(phContext, [](TvqSecurityContext& c) { return c.Impersonate(); });
}

SECURITY_STATUS RevertSecurityContext(CtxtHandle* phContext) {
  return WithContext(phContext, [](TvqSecurityContext& c) { return c.Revert(); });
}

// Signing has no counterpart in TvqSecurityContext, so it is refused without looking at the
// handle; VerifySignature does the same.
SECURITY_STATUS MakeSignature(CtxtHandle* /*phContext*/, ULONG /*fQOP*/,
                              SecBufferDesc* /*pMessage*/, ULONG /*MessageSeqNo*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS VerifySignature(CtxtHandle* /*phContext*/, SecBufferDesc* /*pMessage*/,
                                ULONG /*MessageSeqNo*/, ULONG* /*pfQOP*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

// Reports success for every pointer, null included, which free ignores. Only blocks that this
// provider allocated may be passed.
SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  FreeContextBufferBlock(pvContextBuffer);
  return SEC_E_OK;
}

// Works on the buffers in pMessage through the context; a package that does not override Encrypt
// answers SEC_E_UNSUPPORTED_FUNCTION.
SECURITY_STATUS EncryptMessage(CtxtHandle* phContext, ULONG fQOP, SecBufferDesc* pMessage,
                               ULONG MessageSeqNo) {
  return WithContext(
      phContext, [&](TvqSecurityContext& c) { return c.Encrypt(fQOP, pMessage, MessageSeqNo); });
}

SECURITY_STATUS DecryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage, ULONG MessageSeqNo,
                               ULONG* pfQOP) {
  return WithContext(
      phContext, [&](TvqSecurityContext& c) { return c.Decrypt(pMessage, MessageSeqNo, pfQOP); });
}

// Erases the function's type so that it fits the export list. The caller must cast back to the
// exact type before calling.
template <typename Function>
cryptoapi::TvqProc Export(Function* function) {
  return reinterpret_cast<cryptoapi::TvqProc>(function);
}

}  // namespace

SecurityFunctionTableA* InitSecurityInterfaceA() {
  // The values are matched to slots by position, so their order must follow
  // SecurityFunctionTableA. EncryptMessage and DecryptMessage appear twice, first in the
  // SealMessage and UnsealMessage slots. The null slots have no function behind them, and a caller
  // must not call through them.
  static SecurityFunctionTableA table{
      SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION,
      &EnumerateSecurityPackagesA,
      &QueryCredentialsAttributesA,
      &AcquireCredentialsHandleA,
      &FreeCredentialsHandle,
      nullptr,
      &InitializeSecurityContextA,
      &AcceptSecurityContext,
      &CompleteAuthToken,
      &DeleteSecurityContext,
      &ApplyControlToken,
      &QueryContextAttributesA,
      &ImpersonateSecurityContext,
      &RevertSecurityContext,
      &MakeSignature,
      &VerifySignature,
      &FreeContextBuffer,
      &QuerySecurityPackageInfoA,
      &EncryptMessage,
      &DecryptMessage,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      &EncryptMessage,
      &DecryptMessage,
  };
  return &table;
}

const cryptoapi::TvqModule* LoadModule(std::string_view name) {
  // Both arrays are static because the returned module is used after this call ends.
  static const cryptoapi::TvqExport exports[] = {
      {"InitSecurityInterfaceA", Export(&InitSecurityInterfaceA)},
  };
  static const cryptoapi::TvqModule modules[] = {
      {"security.dll", exports},
      {"schannel.dll", exports},
      {"secur32.dll", exports},
  };
  for (const cryptoapi::TvqModule& module : modules) {
    // A string_view need not end in a zero, so the comparison works on string copies.
    if (SameText(std::string(module.name), std::string(name))) {
      return &module;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // namespace sspi
