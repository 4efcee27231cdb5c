/*
 * Holds what the security packages share: the list of packages, the default answers of a context,
 * and the helpers that find buffers and hand out tokens. A package overrides only the context
 * operations it supports. Blocks given to callers come from AllocateContextBuffer and must go back
 * through FreeContextBufferBlock, so that both ends use the same heap.
 */
#include "platform/sspi/vqSspiPackage.h"

#include <cstdlib>
#include <cstring>

#include "platform/sspi/vqNtlmPackage.h"
#include "platform/sspi/vqTlsPackage.h"

namespace sspi {

// Succeeds by default, unlike the operations below, so a package with nothing left to complete
// needs no override.
SECURITY_STATUS TvqSecurityContext::CompleteAuthToken(SecBufferDesc* /*token*/) {
  return SEC_E_OK;
}

SECURITY_STATUS TvqSecurityContext::ApplyControlToken(SecBufferDesc* /*input*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS TvqSecurityContext::Encrypt(ULONG /*qop*/, SecBufferDesc* /*message*/,
                                            ULONG /*sequence*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS TvqSecurityContext::Decrypt(SecBufferDesc* /*message*/, ULONG /*sequence*/,
                                            ULONG* /*qop*/) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS TvqSecurityContext::Impersonate() {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS TvqSecurityContext::Revert() {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

std::span<const TvqPackage* const> Packages() {
  // One entry per package; a further package adds its own here.
  static const TvqPackage* const packages[] = {&TlsPackage(), &NtlmPackage()};
  return packages;
}

// malloc(0) may return null, which callers would read as out of memory, so at least one byte is
// requested.
void* AllocateContextBuffer(size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}

void FreeContextBufferBlock(void* block) {
  std::free(block);
}

// An empty token needs no token buffer, but a non-empty one without a buffer fails.
SECURITY_STATUS PutOutputToken(const uint8_t* bytes, size_t size, ULONG request,
                               SecBufferDesc* output) {
  SecBuffer* token = FindBuffer(output, SECBUFFER_TOKEN);
  if (token == nullptr) {
    if (size == 0) {
      return SEC_E_OK;
    }
    SetLastFailureText("no output token buffer");
    return SEC_E_INVALID_PARAMETER;
  }
  // Whatever pointer the caller left in the buffer is overwritten, not freed.
  if ((request & ASC_REQ_ALLOCATE_MEMORY) != 0) {
    token->pvBuffer = nullptr;
    token->cbBuffer = 0;
    if (size > 0) {
      token->pvBuffer = AllocateContextBuffer(size);
      if (token->pvBuffer == nullptr) {
        SetLastFailureText("out of memory");
        return SEC_E_INSUFFICIENT_MEMORY;
      }
      std::memcpy(token->pvBuffer, bytes, size);
      token->cbBuffer = static_cast<ULONG>(size);
    }
    return SEC_E_OK;
  }
  // On entry cbBuffer is the room available; on success it becomes the bytes written. With room
  // for 100, a 40-byte token leaves 40.
  if (size > token->cbBuffer || (size > 0 && token->pvBuffer == nullptr)) {
    SetLastFailureText("the output token buffer is too small");
    return SEC_E_BUFFER_TOO_SMALL;
  }
  if (size > 0) {
    std::memcpy(token->pvBuffer, bytes, size);
  }
  token->cbBuffer = static_cast<ULONG>(size);
  return SEC_E_OK;
}

// The first match wins; the result points into the caller's own array.
SecBuffer* FindBuffer(SecBufferDesc* desc, ULONG type) {
  if (desc == nullptr || desc->pBuffers == nullptr) {
    return nullptr;
  }
  for (ULONG i = 0; i < desc->cBuffers; ++i) {
    if (desc->pBuffers[i].BufferType == type) {
      return &desc->pBuffers[i];
    }
  }
  return nullptr;
}

}  // namespace sspi
