/*
 * Offers the NTLM server exchange as a package of the security interface. NtlmPackage hands out
 * AcquireNtlm, which copies the registered account source and the host's names into a credential;
 * the credential makes contexts, and a context runs one TvqNtlmServer through Step and can
 * impersonate the account after success. The account source must be registered before the
 * credential is acquired, as later changes do not reach it. The registry and each context have
 * separate locks.
 */
#include "platform/sspi/vqNtlmPackage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/sspi/vqTlsPackage.h"
#include "platform/vqSync.h"
#include "util/vqUtils.h"

namespace sspi {

namespace {

// Capabilities as callers test them: token-only, connection-oriented, several legs,
// impersonation; no message signing or sealing.
constexpr ULONG kNtlmCapabilities = 0x334;
constexpr uint16_t kNtlmRpcId = 10;
// NetBIOS names are at most 15 characters.
constexpr size_t kNetBiosNameLength = 15;

// Raised and lowered by the constructor and destructor of TvqNtlmContext, possibly on different
// threads, hence atomic.
std::atomic<size_t> liveContexts{0};

struct TvqAccountRegistry {
  TvqCriticalSection lock;
  TvqNtlmAccountSource source VQ_GUARDED_BY(lock);
};

// A local static is built on first use, so registration works even during the start-up of other
// static objects.
TvqAccountRegistry& Registry() {
  static TvqAccountRegistry registry;
  return registry;
}

// Returns a copy, so the lock is not held while a lookup runs.
TvqNtlmAccountSource CurrentSource() {
  TvqAccountRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  return registry.source;
}

std::string LocalHostName() {
  // One byte less than the buffer is offered and the buffer starts as zeros, so a name that is cut
  // off still ends in NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "localhost";
  }
  return name;
}

// The host's first label in upper case, as a NetBIOS name.
std::string NetBiosName(const std::string& hostName) {
  // Without a dot find gives npos and the limit of 15 applies: "db1.example" becomes "DB1", and a
  // 20-letter name keeps its first 15 letters.
  return AsciiUpperCase(hostName.substr(0, std::min(hostName.find('.'), kNetBiosNameLength)));
}

// Inbound credentials: what every exchange made from them checks logons against. They never
// change once made.
class TvqNtlmCredential : public TvqCredential {
 public:
  TvqNtlmCredential(TvqNtlmAccountSource accounts, std::string netBiosName, std::string dnsName)
      : accounts_(std::move(accounts)),
        netBiosName_(std::move(netBiosName)),
        dnsName_(std::move(dnsName)) {}

  std::shared_ptr<TvqSecurityContext> NewContext(std::shared_ptr<TvqCredential> self) override;

 private:
  const TvqNtlmAccountSource accounts_;
  const std::string netBiosName_;
  const std::string dnsName_;
};

// One server exchange over TvqNtlmServer.
class TvqNtlmContext : public TvqSecurityContext {
 public:
  TvqNtlmContext(TvqNtlmAccountSource accounts, std::string netBiosName, std::string dnsName)
      : server_(std::move(accounts), std::move(netBiosName), std::move(dnsName)) {
    liveContexts.fetch_add(1);
  }
  ~TvqNtlmContext() override { liveContexts.fetch_sub(1); }

  SECURITY_STATUS Step(bool first, const char* targetName, ULONG request, SecBufferDesc* input,
                       SecBufferDesc* output, ULONG* attributes) override;
  SECURITY_STATUS QueryAttributes(ULONG attribute, void* buffer) override;
  SECURITY_STATUS Impersonate() override;
  SECURITY_STATUS Revert() override;

 private:
  // Serialises the steps, since TvqNtlmServer may be used by one thread at a time.
  TvqCriticalSection lock_;
  TvqNtlmServer server_ VQ_GUARDED_BY(lock_);
};

std::shared_ptr<TvqSecurityContext> TvqNtlmCredential::NewContext(
    std::shared_ptr<TvqCredential> /*self*/) {
  // The context gets its own copies, so it does not need to keep the credential alive.
  return std::make_shared<TvqNtlmContext>(accounts_, netBiosName_, dnsName_);
}

SECURITY_STATUS TvqNtlmContext::Step(bool /*first*/, const char* /*targetName*/, ULONG request,
                                     SecBufferDesc* input, SecBufferDesc* output,
                                     ULONG* attributes) {
  TvqLock lock(lock_);
  const SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  TvqByteArray in;
  // A missing token leaves in empty, and Accept then rejects it like any other malformed message.
  if (token != nullptr && token->pvBuffer != nullptr) {
    // Checked before the copy, so that the peer cannot make this allocate more than the limit. The
    // exchange state is not touched.
    if (token->cbBuffer > kNtlmMaxMessageSize) {
      return SEC_E_INVALID_TOKEN;
    }
    const auto* bytes = static_cast<const uint8_t*>(token->pvBuffer);
    in.assign(bytes, bytes + token->cbBuffer);
  }
  // Of the requested attributes only the memory allocation one is reported back; this happens
  // before the step, so it holds for a failed step too.
  if (attributes != nullptr) {
    *attributes = request & ASC_REQ_ALLOCATE_MEMORY;
  }
  TvqByteArray out;
  bool done = false;
  try {
    done = server_.Accept(in, out);
  } catch (const EvqNtlmError& e) {
    SetLastFailureText(e.Message());
    // The error codes of EvqNtlmError are already security statuses and need no translation.
    return e.ErrorCode();
  }
  // Also called after the last step, with an empty token.
  const SECURITY_STATUS put = PutOutputToken(out.data(), out.size(), request, output);
  if (put != SEC_E_OK) {
    return put;
  }
  // SEC_I_CONTINUE_NEEDED tells the caller to send the challenge and call Step again with the
  // client's answer.
  return done ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS TvqNtlmContext::QueryAttributes(ULONG /*attribute*/, void* /*buffer*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS TvqNtlmContext::Impersonate() {
  TvqLock lock(lock_);
  // A name exists only after a successful exchange; before that, or after a failure, there is
  // nobody to impersonate.
  if (!server_.Authenticated()) {
    return SEC_E_NO_IMPERSONATION;
  }
  // Uses the name from the account source, not the spelling the client sent.
  SetLogonUserNameOverride(server_.UserName());
  return SEC_E_OK;
}

SECURITY_STATUS TvqNtlmContext::Revert() {
  // Needs no lock, as it does not touch server_.
  ClearLogonUserNameOverride();
  return SEC_E_OK;
}

SECURITY_STATUS AcquireNtlm(ULONG credentialUse, void* /*authData*/,
                            std::shared_ptr<TvqCredential>& credential) {
  if (credentialUse != SECPKG_CRED_INBOUND) {
    SetLastFailureText("the NTLM package serves inbound logons only");
    return SEC_E_UNSUPPORTED_FUNCTION;
  }
  const std::string hostName = LocalHostName();
  // The source is fixed at this moment. If none is registered the call still succeeds, but logons
  // made from this credential are refused.
  credential =
      std::make_shared<TvqNtlmCredential>(CurrentSource(), NetBiosName(hostName), hostName);
  // Clears the text of an earlier failure, so that it is not read as belonging to this call.
  SetLastFailureText(std::string());
  return SEC_E_OK;
}

}  // namespace

const TvqPackage& NtlmPackage() {
  // The token size given here is the limit that Step enforces, so the two must stay the same.
  static const TvqPackage package{kNtlmPackageName,  "NTLM Security Package",
                                  kNtlmCapabilities, 1,
                                  kNtlmRpcId,        static_cast<ULONG>(kNtlmMaxMessageSize),
                                  &AcquireNtlm};
  return package;
}

size_t LiveNtlmContexts() {
  return liveContexts.load();
}

// Replaces the source for credentials acquired from now on; existing ones keep their copy. An
// empty source makes new ones refuse every logon.
void RegisterNtlmAccountSource(TvqNtlmAccountSource source) {
  TvqAccountRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  registry.source = std::move(source);
}

}  // namespace sspi
