#pragma once

#include <string>

#include "platform/vqStream.h"
#include "tls/vqSspi.h"

// The request flags of every server step of an NTLM exchange.
inline constexpr ULONG kNtAuthServerRequest =
    ASC_REQ_DELEGATE | ASC_REQ_MUTUAL_AUTH | ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT |
    ASC_REQ_CONFIDENTIALITY | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_CONNECTION | ASC_REQ_INTEGRITY;
static_assert(kNtAuthServerRequest == 0x2091F);

// Credentials and a context of an authentication package (NTLM) of the provider. One
// connection's, used by the worker that serves it; no lock.
class TvqNtAuthSspi : public TvqSspi {
 public:
  TvqNtAuthSspi() = default;
  ~TvqNtAuthSspi();

  bool HasCredentials() const { return credential_.dwLower != 0 || credential_.dwUpper != 0; }
  bool HasContext() const { return context_.dwLower != 0 || context_.dwUpper != 0; }

  // Deletes the context and frees the credentials, whichever are there.
  void FreeHandles();
  // The server's credentials of package; EvqSSPIError on any failure.
  void AcquireInboundCredentials(const std::string& packageName);
  // Between the two the calling thread acts as the authenticated client: CurrentLogonUserName
  // gives the client's account name. EvqSSPIError on a failure (no authenticated client).
  void Impersonate();
  void RevertImpersonation();

 protected:
  CredHandle& Credential() { return credential_; }
  CtxtHandle& Context() { return context_; }

 private:
  CredHandle credential_{0, 0};
  CtxtHandle context_{0, 0};
};

// The server side of one exchange: each client token in, each reply token out.
class TvqNtAuthServerSspi : public TvqNtAuthSspi {
 public:
  // The next token starts a new exchange.
  bool NewConversation() const { return newConversation_; }

  // Takes the client's token from buffer (its position to its end; none is a step without
  // input) and leaves the reply token in buffer at position 0 (buffer untouched when there is
  // none). True: the client is authenticated. EvqSSPIError when the provider refuses, a wrong
  // password among its reasons; the exchange is then over.
  bool GenerateReply(const std::string& packageName, TvqStream& buffer);

 private:
  bool newConversation_ = true;
};
