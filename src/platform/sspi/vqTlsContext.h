#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/sspi/vqTlsCredential.h"
#include "platform/vqSync.h"

namespace sspi {

// One TLS session over memory: the caller's tokens and records go to the TLS library
// through a memory input, what it writes comes back through a memory output. Input is cut at
// record boundaries before the library sees it, so that an incomplete message is decided by
// the framing and no byte is ever given to the library twice.
class TvqTlsContext : public TvqSecurityContext {
 public:
  explicit TvqTlsContext(std::shared_ptr<TvqTlsCredential> credential);
  ~TvqTlsContext() override;

  SECURITY_STATUS Step(bool first, const char* targetName, ULONG request, SecBufferDesc* input,
                       SecBufferDesc* output, ULONG* attributes) override;
  SECURITY_STATUS ApplyControlToken(SecBufferDesc* input) override;
  SECURITY_STATUS QueryAttributes(ULONG attribute, void* buffer) override;
  SECURITY_STATUS Encrypt(ULONG qop, SecBufferDesc* message, ULONG sequence) override;
  SECURITY_STATUS Decrypt(SecBufferDesc* message, ULONG sequence, ULONG* qop) override;

 private:
  SECURITY_STATUS Handshake(bool first, const char* targetName, ULONG request, SecBufferDesc* input,
                            SecBufferDesc* output) VQ_REQUIRES(lock_);
  SECURITY_STATUS StreamSizes(SecPkgContext_StreamSizes& sizes) VQ_REQUIRES(lock_);
  // What the library has written, appended to bytes.
  void DrainOutput(std::string& bytes) VQ_REQUIRES(lock_);
  // Drained memory input and output that still hold storage are replaced by empty ones, so
  // that an idle session keeps no buffers (the library's own go by SSL_MODE_RELEASE_BUFFERS).
  void ReleaseIdleBuffers() VQ_REQUIRES(lock_);

  TvqCriticalSection lock_;
  const std::shared_ptr<TvqTlsCredential> credential_;
  SSL* ssl_ VQ_GUARDED_BY(lock_) = nullptr;
  BIO* input_ VQ_GUARDED_BY(lock_) = nullptr;   // owned by ssl_
  BIO* output_ VQ_GUARDED_BY(lock_) = nullptr;  // owned by ssl_
  bool started_ VQ_GUARDED_BY(lock_) = false;
  bool established_ VQ_GUARDED_BY(lock_) = false;
  bool shutdownRequested_ VQ_GUARDED_BY(lock_) = false;
  // Our close notification was made: nothing more is sealed.
  bool closed_ VQ_GUARDED_BY(lock_) = false;
  // The peer's close notification came: nothing more is read, but a TLS peer may still read
  // what it is owed, and our own notification is still to be sent.
  bool peerClosed_ VQ_GUARDED_BY(lock_) = false;
  // After an incomplete message the caller gives the same input again with more behind it:
  // the bytes at its start that the library already has.
  size_t replayed_ VQ_GUARDED_BY(lock_) = 0;
  // The start of a record left over from a step that produced a token; the caller's next
  // input continues it.
  std::string carry_ VQ_GUARDED_BY(lock_);
  // Bytes the library wrote outside a handshake step (the answer to a key update, an alert),
  // handed out by the next step.
  std::string pendingOutput_ VQ_GUARDED_BY(lock_);
};

}  // namespace sspi
