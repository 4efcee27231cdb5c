/*
 * Runs the server side of an authentication exchange, one client token per GenerateReply call. The
 * first call drops old handles and acquires inbound credentials; each call then passes the token
 * to the provider and puts the reply in the same stream. Credentials and context stay in the
 * object between calls, so the steps of one exchange must come in order on one instance.
 * Impersonation works on the context that the exchange built.
 */
#include "tls/vqSspiAuth.h"

#include <algorithm>
#include <vector>

namespace {

// A token the provider allocated, freed when it goes.
class TvqProviderToken {
 public:
  explicit TvqProviderToken(SecurityFunctionTableA* table) : table_(table) {}
  ~TvqProviderToken() {
    if (buffer.pvBuffer != nullptr) {
      table_->FreeContextBuffer(buffer.pvBuffer);
    }
  }
  TvqProviderToken(const TvqProviderToken&) = delete;
  TvqProviderToken& operator=(const TvqProviderToken&) = delete;

  // Starts empty because the provider fills in pointer and size; a step without a reply leaves
  // nothing to free.
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};

 private:
  SecurityFunctionTableA* table_;
};

}  // namespace

TvqNtAuthSspi::~TvqNtAuthSspi() {
  FreeHandles();
}

// The handle is tested before the table, so an object without handles does not load the provider
// here. Zeroing both afterwards makes a second call do nothing.
void TvqNtAuthSspi::FreeHandles() {
  // Nothing is raised here: this runs from the destructor, and a stale handle is gone anyway.
  if (HasContext() && FunctionTable() != nullptr) {
    FunctionTable()->DeleteSecurityContext(&context_);
  }
  if (HasCredentials() && FunctionTable() != nullptr) {
    FunctionTable()->FreeCredentialsHandle(&credential_);
  }
  context_ = {0, 0};
  credential_ = {0, 0};
}

void TvqNtAuthSspi::AcquireInboundCredentials(const std::string& packageName) {
  TimeStamp expiry{};
  const SECURITY_STATUS status = FunctionTable()->AcquireCredentialsHandleA(
      nullptr, packageName.c_str(), SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
      &credential_, &expiry);
  if (status != SEC_E_OK) {
    // Zeroed so that FreeHandles does not hand a credential that was never acquired back to the
    // provider.
    credential_ = {0, 0};
    RaiseSspiError(status, status);
  }
}

void TvqNtAuthSspi::Impersonate() {
  const SECURITY_STATUS status = FunctionTable()->ImpersonateSecurityContext(&context_);
  if (status != SEC_E_OK) {
    RaiseSspiError(status, status);
  }
}

void TvqNtAuthSspi::RevertImpersonation() {
  const SECURITY_STATUS status = FunctionTable()->RevertSecurityContext(&context_);
  if (status != SEC_E_OK) {
    RaiseSspiError(status, status);
  }
}

bool TvqNtAuthServerSspi::GenerateReply(const std::string& packageName, TvqStream& buffer) {
  SecurityFunctionTableA* table = FunctionTable();
  const int64_t position = buffer.Position();
  std::vector<uint8_t> token(static_cast<size_t>(std::max<int64_t>(buffer.Size() - position, 0)));
  if (!token.empty()) {
    buffer.ReadBuffer(token.data(), token.size());
    // The position goes back so that a step without a reply leaves the stream as it came.
    buffer.SetPosition(position);
  }
  SecBuffer inputBuffer{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, token.data()};
  SecBufferDesc input{SECBUFFER_VERSION, 1, &inputBuffer};
  TvqProviderToken reply(table);
  SecBufferDesc output{SECBUFFER_VERSION, 1, &reply.buffer};

  CtxtHandle* existing = &Context();
  if (newConversation_) {
    FreeHandles();
    AcquireInboundCredentials(packageName);
    // Cleared only once credentials are there: if acquiring them raises, the next call starts
    // afresh.
    newConversation_ = false;
    existing = nullptr;
  }
  ULONG attributes = 0;
  TimeStamp expiry{};
  SECURITY_STATUS status = table->AcceptSecurityContext(
      &Credential(), existing, token.empty() ? nullptr : &input, kNtAuthServerRequest, 0,
      &Context(), &output, &attributes, &expiry);
  // Taken before status is rewritten below. Both "complete" statuses need CompleteAuthToken before
  // the reply may leave, but only SEC_I_COMPLETE_NEEDED ends the exchange; the other still waits
  // for a client token.
  const bool complete = status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED;
  if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
    const SECURITY_STATUS completed = table->CompleteAuthToken(&Context(), &output);
    if (completed != SEC_E_OK) {
      RaiseSspiError(completed, completed);
    }
    status = status == SEC_I_COMPLETE_NEEDED ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
  }
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    RaiseSspiError(status, status);
  }
  if (reply.buffer.pvBuffer != nullptr && reply.buffer.cbBuffer > 0) {
    buffer.SetSize(0);
    buffer.SetPosition(0);
    buffer.WriteBuffer(reply.buffer.pvBuffer, reply.buffer.cbBuffer);
    buffer.SetPosition(0);
  }
  return complete;
}
