#pragma once

#include <memory>
#include <span>

#include "platform/sspi/vqSspiTypes.h"

namespace sspi {

class TvqSecurityContext;

// Credentials acquired from one package. They never change once acquired, so any thread may
// use them; every context made from them holds a reference.
class TvqCredential {
 public:
  virtual ~TvqCredential() = default;
  // A new context over these credentials, for its first step.
  virtual std::shared_ptr<TvqSecurityContext> NewContext(std::shared_ptr<TvqCredential> self) = 0;
};

// One security context. A caller drives a context from one thread at a time; each package
// still locks its contexts, so that a misuse cannot corrupt one.
class TvqSecurityContext {
 public:
  virtual ~TvqSecurityContext() = default;
  // One step of the exchange: accepting (inbound) or initiating (outbound). input may be null.
  // first tells the step that no context existed before it: on a status that creates no
  // context (an incomplete message, an error) the caller drops this one.
  virtual SECURITY_STATUS Step(bool first, const char* targetName, ULONG request,
                               SecBufferDesc* input, SecBufferDesc* output, ULONG* attributes) = 0;
  virtual SECURITY_STATUS CompleteAuthToken(SecBufferDesc* token);
  virtual SECURITY_STATUS ApplyControlToken(SecBufferDesc* input);
  virtual SECURITY_STATUS QueryAttributes(ULONG attribute, void* buffer) = 0;
  virtual SECURITY_STATUS Encrypt(ULONG qop, SecBufferDesc* message, ULONG sequence);
  virtual SECURITY_STATUS Decrypt(SecBufferDesc* message, ULONG sequence, ULONG* qop);
  virtual SECURITY_STATUS Impersonate();
  virtual SECURITY_STATUS Revert();
};

// A security package: how the provider lists it and how it acquires credentials.
struct TvqPackage {
  const char* name;
  const char* comment;
  ULONG capabilities;
  uint16_t version;
  uint16_t rpcId;
  ULONG maxToken;
  // authData is the package's own record (SCHANNEL_CRED, SEC_WINNT_AUTH_IDENTITY_A), may be
  // null. Sets credential on success.
  SECURITY_STATUS(*acquire)
  (ULONG credentialUse, void* authData, std::shared_ptr<TvqCredential>& credential);
};

// The provider's packages, in the order it lists them.
std::span<const TvqPackage* const> Packages();

// A provider-allocated block that FreeContextBuffer releases; null when out of memory.
void* AllocateContextBuffer(size_t size);
void FreeContextBufferBlock(void* block);

// size bytes as the output token of output: in a block the provider allocates when request
// asks for it (ASC_REQ_ALLOCATE_MEMORY, the same bit for both sides), else in the caller's
// buffer. A failure's status, with its reason as the calling thread's last failure text.
SECURITY_STATUS PutOutputToken(const uint8_t* bytes, size_t size, ULONG request,
                               SecBufferDesc* output);

// The buffer of type in desc, or null.
SecBuffer* FindBuffer(SecBufferDesc* desc, ULONG type);

}  // namespace sspi
