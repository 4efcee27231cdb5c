/*
 * Drives TLS handshakes, record encryption and shutdown through the provider's function table, for
 * a server and a client that share one base. Handshake is called again with the peer's bytes until
 * it stops asking for more; each step replaces the buffer with the token to send. After that
 * EncryptData and DecryptData work on the same context, and Shutdown makes the closing token and
 * frees the handles. Credentials, context, cached stream sizes and the first-call flag carry over
 * between calls, so the calls on one object must follow that order.
 */
#include "tls/vqSspiTls.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// ASC_REQ_ALLOCATE_MEMORY, like its client twin below, makes the provider allocate the output
// tokens. They must go back through FreeToken, not through delete or free.
constexpr ULONG kServerRequest = ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT |
                                 ASC_REQ_CONFIDENTIALITY | ASC_REQ_ALLOCATE_MEMORY |
                                 ASC_REQ_EXTENDED_ERROR | ASC_REQ_STREAM;
constexpr ULONG kClientRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT |
                                 ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                 ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
// CredentialRecord picks entries by index, so this order and that of the client array must match
// its flag list.
constexpr DWORD kServerProtocols[5] = {SP_PROT_SSL2_SERVER, SP_PROT_SSL3_SERVER,
                                       SP_PROT_TLS1_SERVER, SP_PROT_TLS1_1_SERVER,
                                       SP_PROT_TLS1_2_SERVER};
constexpr DWORD kClientProtocols[5] = {SP_PROT_SSL2_CLIENT, SP_PROT_SSL3_CLIENT,
                                       SP_PROT_TLS1_CLIENT, SP_PROT_TLS1_1_CLIENT,
                                       SP_PROT_TLS1_2_CLIENT};

// The whole content of a stream, its position kept.
std::vector<uint8_t> ContentFrom(TvqStream& stream, int64_t from) {
  int64_t position = stream.Position();
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(stream.Size() - from, 0)));
  stream.SetPosition(from);
  if (!bytes.empty()) {
    stream.ReadBuffer(bytes.data(), bytes.size());
  }
  stream.SetPosition(position);
  return bytes;
}

// The old content is dropped before the write, so bytes must not point into the stream itself. A
// size of 0 just empties it.
void Replace(TvqStream& stream, const uint8_t* bytes, size_t size) {
  stream.SetSize(0);
  stream.SetPosition(0);
  if (size > 0) {
    stream.WriteBuffer(bytes, size);
  }
  stream.SetPosition(0);
}

// Errors of the chain check, as bits, collected over the whole chain.
enum : unsigned { ceDate = 1, ceUnknownCA = 2, ceUsage = 4 };

// Returning 1 tells OpenSSL to carry on after an error, so one run gathers the errors of the whole
// chain and VerifyServer can weigh them against the policy flags. What is neither a date nor a
// purpose error counts as an unknown authority.
int CollectChainErrors(int /*preverified*/, X509_STORE_CTX* store) {
  auto* errors = static_cast<unsigned*>(X509_STORE_CTX_get_app_data(store));
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      *errors |= ceDate;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      *errors |= ceUsage;
      break;
    default:
      *errors |= ceUnknownCA;
      break;
  }
  return 1;
}

// The system's trusted authorities, read once: reading them costs more than a handshake.
// The store locks itself, so every thread's checks share it.
X509_STORE* SystemTrustStore() {
  static X509_STORE* const store = [] {
    // A failed allocation stays null for the life of the process; VerifyServer then raises an
    // out-of-memory error.
    X509_STORE* loaded = X509_STORE_new();
    if (loaded != nullptr) {
      X509_STORE_set_default_paths(loaded);
    }
    return loaded;
  }();
  return store;
}

// The address test comes first and gives a negative result for text that is no IP address, so host
// names fall through to the second test. Both calls report errors as negative numbers, hence the
// comparison with 1 and not a plain truth test.
bool NameMatches(X509* certificate, const std::string& name) {
  if (X509_check_ip_asc(certificate, name.c_str(), 0) == 1) {
    return true;
  }
  return X509_check_host(certificate, name.data(), name.size(), 0, nullptr) == 1;
}

}  // namespace

void TvqX509Deleter::operator()(X509* certificate) const {
  X509_free(certificate);
}

std::string DateTimeTargetName() {
  using namespace std::chrono;
  double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  // Days since the epoch of the floating-point date-time, 30 December 1899.
  char text[64];
  // Noon on 1 January 1970 gives 43200 / 86400 + 25569 = 25569.5.
  std::snprintf(text, sizeof text, "%.15g", seconds / 86400.0 + 25569.0);
  return text;
}

// Loads the provider at once, so constructing a server or client raises EvqSSPIError when the
// provider or a usable package is absent.
TvqTlsSspi::TvqTlsSspi() {
  FindDefaultPackage();
}

TvqTlsSspi::~TvqTlsSspi() {
  ClearPeerCertificate();
  FreeContext();
  FreeCredentials();
}

// Picks the package that stands earliest in kDefaultSecurityPackages, whatever order the provider
// lists them in. If the provider names entry 1 before entry 0, found goes from -1 to 1 and then to
// 0.
void TvqTlsSspi::FindDefaultPackage() {
  SecurityFunctionTableA* table = FunctionTable();
  ULONG count = 0;
  SecPkgInfoA* packages = nullptr;
  SECURITY_STATUS status = table->EnumerateSecurityPackagesA(&count, &packages);
  if (status < 0) {
    RaiseSspiError(status, kSspiErrQueryPackage);
  }
  int found = -1;
  for (ULONG i = 0; i < count; ++i) {
    for (int index = 0; index < static_cast<int>(std::size(kDefaultSecurityPackages)); ++index) {
      if (packages[i].Name != nullptr &&
          std::string(packages[i].Name) == kDefaultSecurityPackages[index] &&
          (found < 0 || index < found)) {
        found = index;
      }
    }
  }
  if (packages != nullptr) {
    // The list belongs to the provider and is given back before the raise below, so neither way
    // out leaks it.
    table->FreeContextBuffer(packages);
  }
  if (found < 0) {
    throw EvqSSPIError(SspiErrorText(kSspiErrNoPackage), kSspiErrNoPackage);
  }
  packageIndex_ = found;
}

// An empty name counts as blank too, since all_of is true for an empty range; the default found at
// construction is then used.
std::string TvqTlsSspi::PackageName() const {
  bool blank = std::all_of(securityPackage_.begin(), securityPackage_.end(),
                           [](char c) { return static_cast<unsigned char>(c) <= ' '; });
  return blank ? kDefaultSecurityPackages[packageIndex_] : securityPackage_;
}

void TvqTlsSspi::SetPackageName(const std::string& name) {
  if (name != securityPackage_) {
    securityPackage_ = name;
  }
}

// Turns the protocol flags into the bits of one side, server or client. The certificate fields
// stay empty here; AcquireCredentials fills them for the length of its call.
SCHANNEL_CRED TvqTlsSspi::CredentialRecord(const DWORD (&protocolBits)[5]) const {
  SCHANNEL_CRED record{};
  record.dwVersion = SCHANNEL_CRED_VERSION;
  // SSL 2 is dropped when TLS 1.2 is wanted as well: with both flags set only the TLS 1.2 bit,
  // protocolBits[4], ends up in the record.
  if ((tlsFlags_ & tfUseSSL2) != 0 && (tlsFlags_ & tfUseTLS12) == 0) {
    record.grbitEnabledProtocols |= protocolBits[0];
  }
  const TvqTlsFlag later[4] = {tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12};
  for (size_t i = 0; i < 4; ++i) {
    if ((tlsFlags_ & later[i]) != 0) {
      record.grbitEnabledProtocols |= protocolBits[i + 1];
    }
  }
  if (sendRootCertificate_) {
    record.dwFlags |= SCH_SEND_ROOT_CERT;
  }
  if (useStrongCryptoAlgorithms_) {
    record.dwFlags |= SCH_USE_STRONG_CRYPTO;
  }
  return record;
}

// Asks the provider once per context. A header size of 0 means not asked yet, and FreeContext sets
// it back to 0 so that the next connection does not use the sizes of the last one.
SecPkgContext_StreamSizes TvqTlsSspi::GetStreamSizes() {
  if (sizes_.cbHeader == 0) {
    SecPkgContext_StreamSizes sizes{};
    SECURITY_STATUS status =
        FunctionTable()->QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) {
      RaiseSspiError(status, kSspiErrQueryPackage);
    }
    sizes_ = sizes;
  }
  return sizes_;
}

// Replaces the credentials held so far. False means that a certificate was needed and none was
// given; the old credentials are gone by then.
bool TvqTlsSspi::AcquireCredentials(const TvqTlsCertificates& certificates, bool allowNoCertificate,
                                    ULONG credentialUse, SCHANNEL_CRED& record) {
  FreeCredentials();
  if (!allowNoCertificate && certificates.empty()) {
    return false;
  }
  // The record's array lives for this call only.
  std::vector<const CERT_CONTEXT*> contexts(certificates.begin(), certificates.end());
  record.cCreds = static_cast<DWORD>(contexts.size());
  record.paCred = contexts.empty() ? nullptr : contexts.data();
  std::string package = PackageName();
  SECURITY_STATUS status =
      FunctionTable()->AcquireCredentialsHandleA(nullptr, package.c_str(), credentialUse, nullptr,
                                                 &record, nullptr, nullptr, &credential_, nullptr);
  // The array dies with this call but the caller keeps the record, so the pointer must not stay in
  // it.
  record.cCreds = 0;
  record.paCred = nullptr;
  lastStatus_ = status;
  if (status < 0) {
    // Cleared before the raise, so that FreeCredentials does not release a handle that was never
    // acquired.
    credential_ = CredHandle{0, 0};
    CheckSspiStatus(status, kSspiErrAcquireCredentials);
  }
  return true;
}

// Sorts a status into a state the caller can act on or an EvqSSPIError. SEC_E_INCOMPLETE_MESSAGE
// is an error code by its sign, yet it comes back as a state because more input cures it.
// fallbackCode only affects the wording; the exception carries status itself.
TvqTlsState TvqTlsSspi::CheckSspiStatus(SECURITY_STATUS status, int32_t fallbackCode) {
  switch (status) {
    case SEC_E_OK:
      return tsOk;
    case SEC_I_RENEGOTIATE:
      return tsRenegotiate;
    case SEC_I_COMPLETE_NEEDED:
      return tsTokenReady;
    case SEC_I_CONTINUE_NEEDED:
      return tsContinueNeeded;
    case SEC_I_CONTEXT_EXPIRED:
      return tsClosedByPeer;
    case SEC_E_INCOMPLETE_MESSAGE:
      return tsIncompleteRecord;
    default:
      break;
  }
  bool known = false;
  std::string text = SspiErrorText(status, &known);
  if (!known) {
    text = SspiErrorText(fallbackCode);
  }
  char* reason = nullptr;
  SecurityFunctionTableA* table = FunctionTable();
  // Asked without a context, because a handshake can fail before there is one. The answer is a
  // string of the provider's, copied into text and then freed.
  if (table->QueryContextAttributesA(nullptr, SECPKG_ATTR_LAST_ERROR_TEXT, &reason) == SEC_E_OK) {
    if (reason != nullptr && *reason != '\0') {
      text += " (" + std::string(reason) + ")";
    }
    table->FreeContextBuffer(reason);
  }
  throw EvqSSPIError(text, status);
}

// Moves the token into buffer and frees it. Without a token buffer ends up empty, so the input
// just consumed is not mistaken for something to send.
void TvqTlsSspi::TakeToken(SecBuffer& token, TvqStream& buffer) {
  Replace(buffer, static_cast<const uint8_t*>(token.pvBuffer),
          token.pvBuffer != nullptr ? token.cbBuffer : 0);
  FreeToken(token);
}

// Saves the alert that the provider made for a failed handshake in failureAlert_, apart from the
// caller's buffer, since the exception leaves no other way to pass it on. An alert kept earlier
// stays when there is no new one.
void TvqTlsSspi::KeepFailureAlert(SecBuffer& token) {
  if (token.pvBuffer != nullptr && token.cbBuffer > 0) {
    TakeToken(token, failureAlert_);
  }
  // TakeToken has already cleared a token it moved; this call is for one that has a pointer but no
  // bytes.
  FreeToken(token);
}

void TvqTlsSspi::FreeToken(SecBuffer& token) {
  if (token.pvBuffer != nullptr) {
    FunctionTable()->FreeContextBuffer(token.pvBuffer);
  }
  // Cleared so that freeing the same token again does nothing; the shutdown and alert paths rely
  // on that.
  token.pvBuffer = nullptr;
  token.cbBuffer = 0;
}

// Encrypts count bytes from the source's position, one record at a time. With a largest message of
// 16384, a count of 40000 gives records of 16384, 16384 and 7232 bytes. A count of 0 writes
// nothing and returns tsOk.
TvqTlsState TvqTlsSspi::EncryptData(TvqStream& source, TvqStream& destination, int64_t count) {
  int64_t destinationStart = destination.Position();
  SecPkgContext_StreamSizes sizes = GetStreamSizes();
  int64_t largest = std::min<int64_t>(count, sizes.cbMaximumMessage);
  std::vector<uint8_t> work(static_cast<size_t>(std::max<int64_t>(largest, 0)) + sizes.cbHeader +
                            sizes.cbTrailer);
  TvqTlsState state = tsOk;
  int64_t done = 0;
  while (done < count) {
    auto size = static_cast<ULONG>(std::min<int64_t>(count - done, sizes.cbMaximumMessage));
    source.ReadBuffer(work.data() + sizes.cbHeader, size);
    // Header, data and trailer lie end to end in work, and the trailer follows the actual size,
    // not the largest one. That is why a short last record can still be written below as one run
    // of bytes.
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, work.data()},
        {size, SECBUFFER_DATA, work.data() + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, work.data() + sizes.cbHeader + size},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = FunctionTable()->EncryptMessage(&context_, 0, &message, 0);
    lastStatus_ = status;
    state = CheckSspiStatus(status, status);
    const SecBuffer* first = &buffers[0];
    for (size_t i = 0; i < 3 && first->pvBuffer == nullptr; ++i) {
      first = &buffers[i];
    }
    size_t total = size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer;
    destination.WriteBuffer(first->pvBuffer, total);
    done += size;
  }
  // Both streams go back to where they started: the source can be encrypted again, and the
  // destination is ready for reading the records.
  source.Seek(-count, TvqSeekOrigin::soCurrent);
  destination.SetPosition(destinationStart);
  return state;
}

// Decrypts as many records as the input holds, each in place inside the copy, and appends their
// text to plain. tsIncompleteRecord means nothing was taken and the source still holds all the
// input; tsPartialRecord means the unfinished tail now stands in remainder and must be put before
// the next bytes received.
TvqTlsState TvqTlsSspi::DecryptData(TvqStream& source, TvqStream& plain, TvqStream& remainder) {
  // A copy: remainder may be source itself.
  std::vector<uint8_t> bytes = ContentFrom(source, source.Position());
  size_t offset = 0;
  TvqTlsState state = tsOk;
  for (;;) {
    uint8_t* data = bytes.data() + offset;
    size_t left = bytes.size() - offset;
    // Once a record is taken, what follows must go to the remainder: leaving the caller's
    // input as it was would hand the taken record to the provider a second time.
    bool taken = offset > 0;
    // Such a short piece is not shown to the provider. With 5 bytes at the start the caller's
    // streams stay untouched; with 5 bytes left after a record, those 5 become the remainder.
    if (left < 6) {
      if (taken) {
        Replace(remainder, data, left);
        return tsPartialRecord;
      }
      return tsIncompleteRecord;
    }
    SecBuffer buffers[4] = {{static_cast<ULONG>(left), SECBUFFER_DATA, data},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = FunctionTable()->DecryptMessage(&context_, &message, 0, nullptr);
    lastStatus_ = status;
    state = CheckSspiStatus(status, status);
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA) {
        // In these two states the data buffer holds bytes that were not decrypted, so they go to
        // remainder and not to plain.
        if (state == tsIncompleteRecord || state == tsClosedByPeer) {
          Replace(remainder, static_cast<const uint8_t*>(buffer.pvBuffer), buffer.cbBuffer);
          if (state != tsClosedByPeer) {
            state = tsPartialRecord;
          }
        } else if (buffer.cbBuffer > 0) {
          plain.WriteBuffer(buffer.pvBuffer, buffer.cbBuffer);
        }
      } else if (buffer.BufferType == SECBUFFER_MISSING) {
        if (taken) {
          Replace(remainder, data, left);
          return tsPartialRecord;
        }
        return tsIncompleteRecord;
      } else if (buffer.BufferType == SECBUFFER_EXTRA) {
        extra = &buffer;
      }
    }
    if (extra == nullptr || state == tsClosedByPeer) {
      return state;
    }
    // Extra bytes are the tail of the input, so the next record is found by counting from the end.
    // With 300 bytes and 180 extra the next turn starts at 120; with 50 extra after that, at 250.
    offset = bytes.size() - extra->cbBuffer;
  }
}

// Keeps the certificate the provider hands out and frees the one held before. A fallbackCode of 0
// means that status has to supply the wording itself.
void TvqTlsSspi::FetchPeerCertificate(int32_t fallbackCode) {
  X509* peer = nullptr;
  SECURITY_STATUS status =
      FunctionTable()->QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_X509, &peer);
  if (status != SEC_E_OK) {
    RaiseSspiError(status, fallbackCode != 0 ? fallbackCode : status);
  }
  peerCertificate_.reset(peer);
}

// Saves bytes that arrived behind the last handshake message, since they already belong to the
// encrypted stream. The provider reports only how many there are: 40 extra in an input of 200
// start at offset 160. It needs the input copy because buffer holds the reply token by now.
TvqTlsState TvqTlsSspi::KeepExtra(const std::vector<uint8_t>& input, const SecBuffer& slot) {
  if (slot.BufferType != SECBUFFER_EXTRA || slot.cbBuffer == 0) {
    return tsOk;
  }
  Replace(extraData_, input.data() + input.size() - slot.cbBuffer, slot.cbBuffer);
  return tsDoneWithExtra;
}

void TvqTlsSspi::FreeContext() {
  if (HasContext()) {
    FunctionTable()->DeleteSecurityContext(&context_);
    context_ = CtxtHandle{0, 0};
  }
  // Reset even without a context, so cached sizes cannot outlive the connection they were read
  // from.
  sizes_ = SecPkgContext_StreamSizes{};
}

void TvqTlsSspi::FreeCredentials() {
  if (HasCredentials()) {
    FunctionTable()->FreeCredentialsHandle(&credential_);
    credential_ = CredHandle{0, 0};
  }
}

void TvqTlsSspi::ClearPeerCertificate() {
  peerCertificate_.reset();
}

// The shutdown shared by both sides. The control token puts the context into closing mode, and
// step, a further handshake call of the server or client, then produces the closing message. The
// context and credentials are freed on every way out, raised errors included, so the object can
// start a new connection.
template <typename Step>
TvqTlsState TvqTlsSspi::ShutdownWith(TvqStream& buffer, Step step) {
  // Credentials can exist without a context, for instance after a first handshake step that
  // failed, so they are freed here too.
  if (!HasContext()) {
    FreeContext();
    FreeCredentials();
    return tsOk;
  }
  SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
  TvqTlsState result = tsOk;
  try {
    DWORD control = SCHANNEL_SHUTDOWN;
    SecBuffer controlBuffer{sizeof control, SECBUFFER_TOKEN, &control};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &controlBuffer};
    SECURITY_STATUS status = FunctionTable()->ApplyControlToken(&context_, &controlDesc);
    lastStatus_ = status;
    CheckSspiStatus(status, status);
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    status = step(output);
    lastStatus_ = status;
    result = CheckSspiStatus(status, status);
    if (token.pvBuffer != nullptr && token.cbBuffer > 0) {
      TakeToken(token, buffer);
      // Overrides the state of the step: a message in buffer has to be sent, whatever the status
      // said.
      result = tsTokenReady;
    }
  } catch (...) {
    FreeToken(token);
    FreeContext();
    FreeCredentials();
    throw;
  }
  FreeToken(token);
  FreeContext();
  FreeCredentials();
  return result;
}

SCHANNEL_CRED TvqTlsServerSspi::ServerCredentialRecord() const {
  return CredentialRecord(kServerProtocols);
}

// One step of the server's handshake, reading the buffer from its start whatever its position. The
// certificates matter only until the first step has succeeded, as the credentials are kept after
// that.
TvqTlsState TvqTlsServerSspi::Handshake(TvqStream& buffer, const TvqTlsCertificates& certificates,
                                        bool allowNoCertificate) {
  SCHANNEL_CRED record = ServerCredentialRecord();
  if (firstCall_ &&
      !AcquireCredentials(certificates, allowNoCertificate, SECPKG_CRED_INBOUND, record)) {
    return tsNoCredentials;
  }
  SetLastStatus(SEC_I_CONTINUE_NEEDED);
  ULONG request = kServerRequest | (requireClientCertificate_ ? ASC_REQ_MUTUAL_AUTH : 0);
  std::vector<uint8_t> input = ContentFrom(buffer, 0);
  // A second buffer learns of application data behind the client's last message.
  SecBuffer inputBuffers[2] = {
      {static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.empty() ? nullptr : input.data()},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, inputBuffers};
  SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
  ULONG attributes = 0;
  SECURITY_STATUS status = FunctionTable()->AcceptSecurityContext(
      &Credential(), firstCall_ ? nullptr : &Context(), &inputDesc, request, 0, &Context(), &output,
      &attributes, nullptr);
  SetLastStatus(status);
  TvqTlsState state;
  try {
    state = CheckSspiStatus(status, status);
    if (state == tsIncompleteRecord) {
      // The buffer still holds the client's bytes, so the caller appends what arrives next and
      // calls again with the whole.
      FreeToken(token);
      return tsHandshakeIncomplete;
    }
    if (status == SEC_I_COMPLETE_NEEDED) {
      // Must come before the token is taken, as it finishes the token in place.
      SECURITY_STATUS completed = FunctionTable()->CompleteAuthToken(&Context(), &output);
      SetLastStatus(completed);
      CheckSspiStatus(completed, completed);
    }
  } catch (...) {
    KeepFailureAlert(token);
    throw;
  }
  TakeToken(token, buffer);
  // Cleared only after a step that consumed its input. A first message that came in pieces is
  // therefore offered again with fresh credentials and no context.
  firstCall_ = false;
  if (state == tsContinueNeeded) {
    return tsTokenToSend;
  }
  if (requireClientCertificate_ && !PeerVerified()) {
    FetchPeerCertificate(0);
  }
  SetPeerVerified(true);
  return KeepExtra(input, inputBuffers[1]);
}

TvqTlsState TvqTlsServerSspi::Shutdown(TvqStream& buffer) {
  // Reset before the provider is called, so the object is ready for a new handshake even when the
  // shutdown raises.
  firstCall_ = true;
  SetPeerVerified(false);
  return ShutdownWith(buffer, [this](SecBufferDesc& output) {
    ULONG attributes = 0;
    // Runs without input and without a place for a new context: the existing one only has to give
    // its closing message.
    return FunctionTable()->AcceptSecurityContext(&Credential(), &Context(), nullptr,
                                                  kServerRequest, 0, nullptr, &output, &attributes,
                                                  nullptr);
  });
}

TvqTlsClientSspi::TvqTlsClientSspi() : targetName_(DateTimeTargetName()) {}

// Manual validation leaves judging the server's certificate to VerifyServer. The second flag stops
// the provider from choosing a client certificate by itself, so the caller's certificates are the
// ones offered.
SCHANNEL_CRED TvqTlsClientSspi::ClientCredentialRecord() const {
  SCHANNEL_CRED record = CredentialRecord(kClientProtocols);
  record.dwFlags |= SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  return record;
}

// One step of the client's handshake. The first call ignores what is in buffer and fills it with
// the opening message; later calls read the server's bytes from the buffer's position to its end.
TvqTlsState TvqTlsClientSspi::Handshake(TvqStream& buffer, const TvqTlsCertificates& certificates,
                                        bool allowNoCertificate) {
  SCHANNEL_CRED record = ClientCredentialRecord();
  SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
  ULONG attributes = 0;
  if (firstCall_) {
    // Starts without a certificate, even if the caller has some, because they are offered only
    // when the server asks. With allowNoCertificate true the result cannot be false, so it is not
    // tested.
    AcquireCredentials(TvqTlsCertificates(), true, SECPKG_CRED_OUTBOUND, record);
    SECURITY_STATUS status = FunctionTable()->InitializeSecurityContextA(
        &Credential(), nullptr, targetName_.c_str(), kClientRequest, 0, 0, nullptr, 0, &Context(),
        &output, &attributes, nullptr);
    SetLastStatus(status);
    TvqTlsState state;
    try {
      state = CheckSspiStatus(status, status);
    } catch (...) {
      // Here the token is dropped rather than kept as an alert. firstCall_ is still true, so the
      // next call begins again from the opening message.
      FreeToken(token);
      throw;
    }
    TakeToken(token, buffer);
    firstCall_ = false;
    serverChecked_ = false;
    return state == tsContinueNeeded ? tsTokenToSend : state;
  }
  std::vector<uint8_t> input = ContentFrom(buffer, buffer.Position());
  SecBuffer inputBuffers[2];
  SECURITY_STATUS status = SEC_E_OK;
  for (;;) {
    // Set up anew on each turn, since the provider rewrites the buffer types and sizes; the same
    // server message has to be offered again after the credentials change.
    inputBuffers[0] = {static_cast<ULONG>(input.size()), SECBUFFER_TOKEN,
                       input.empty() ? nullptr : input.data()};
    inputBuffers[1] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, inputBuffers};
    status = FunctionTable()->InitializeSecurityContextA(
        &Credential(), &Context(), targetName_.c_str(), kClientRequest, 0, 0, &inputDesc, 0,
        nullptr, &output, &attributes, nullptr);
    SetLastStatus(status);
    if (status != SEC_I_INCOMPLETE_CREDENTIALS) {
      break;
    }
    // The server asks for a certificate: offer ours, then go on.
    FreeToken(token);
    // The new credentials replace the empty ones while the context lives on. With
    // allowNoCertificate set and no certificates the handshake goes on without one; otherwise the
    // caller is told and no credentials remain.
    if (!AcquireCredentials(certificates, allowNoCertificate, SECPKG_CRED_OUTBOUND, record)) {
      return tsNoCredentials;
    }
  }
  TvqTlsState state;
  try {
    state = CheckSspiStatus(status, status);
  } catch (...) {
    KeepFailureAlert(token);
    throw;
  }
  if (state == tsIncompleteRecord) {
    FreeToken(token);
    return tsHandshakeIncomplete;
  }
  TakeToken(token, buffer);
  if (state == tsContinueNeeded) {
    return tsTokenToSend;
  }
  if (state != tsOk) {
    return state;
  }
  VerifyServer();
  return KeepExtra(input, inputBuffers[1]);
}

// Checks the server's chain and name once per connection. A certificate that fails the policy does
// not raise: the verdict is left in the peer-verified flag and the last status, and Handshake
// still returns its usual state, so the caller has to look at them. Failing to fetch the
// certificates or to run the check does raise.
void TvqTlsClientSspi::VerifyServer() {
  if (serverChecked_) {
    return;
  }
  serverChecked_ = true;
  FetchPeerCertificate(kSspiErrServerCredentials);
  X509* peer = PeerCertificate();
  STACK_OF(X509)* chain = nullptr;
  SECURITY_STATUS status =
      FunctionTable()->QueryContextAttributesA(&Context(), SECPKG_ATTR_REMOTE_X509_CHAIN, &chain);
  if (status != SEC_E_OK) {
    RaiseSspiError(status, kSspiErrServerCredentials);
  }
  unsigned errors = 0;
  X509_STORE* store = SystemTrustStore();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  bool ran =
      store != nullptr && check != nullptr && X509_STORE_CTX_init(check, store, peer, chain) == 1;
  if (ran) {
    // These settings follow X509_STORE_CTX_init because it resets them.
    X509_STORE_CTX_set_app_data(check, &errors);
    X509_STORE_CTX_set_verify_cb(check, &CollectChainErrors);
    X509_STORE_CTX_set_purpose(check, X509_PURPOSE_SSL_SERVER);
    // Only a negative result means the check could not run. The callback waves errors through, so
    // the findings are in errors and not in this result.
    ran = X509_verify_cert(check) >= 0;
  }
  X509_STORE_CTX_free(check);
  // The chain with its certificates is owned here, while peer stays with peerCertificate_ and is
  // still needed for the name test.
  sk_X509_pop_free(chain, X509_free);
  if (!ran) {
    RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY, kSspiErrServerCredentials);
  }
  uint8_t ignore = ChainPolicyFlags();
  SECURITY_STATUS policy = SEC_E_OK;
  if ((ignore & cpIgnoreAll) == 0) {
    // The first fault that is not ignored decides, in the order authority, date, usage, name. A
    // chain that is both expired and from an unknown authority has errors 3 and, with nothing
    // ignored, is reported as CERT_E_UNTRUSTEDROOT.
    if ((errors & ceUnknownCA) != 0 && (ignore & cpIgnoreUnknownCA) == 0) {
      policy = SecError(CERT_E_UNTRUSTEDROOT);
    } else if ((errors & ceDate) != 0 && (ignore & cpIgnoreDate) == 0) {
      policy = SecError(CERT_E_EXPIRED);
    } else if ((errors & ceUsage) != 0 && (ignore & cpIgnoreWrongUsage) == 0) {
      policy = SecError(CERT_E_WRONG_USAGE);
    } else if (!NameMatches(peer, targetName_) && (ignore & cpIgnoreWrongName) == 0) {
      policy = SecError(CERT_E_CN_NO_MATCH);
    }
  }
  SetPeerVerified(policy == SEC_E_OK);
  SetLastStatus(policy);
}

TvqTlsState TvqTlsClientSspi::Shutdown(TvqStream& buffer) {
  // The next Handshake starts with an opening message again and resets serverChecked_, so the new
  // server is checked in its turn.
  firstCall_ = true;
  SetPeerVerified(false);
  return ShutdownWith(buffer, [this](SecBufferDesc& output) {
    ULONG attributes = 0;
    return FunctionTable()->InitializeSecurityContextA(
        &Credential(), &Context(), TargetName().c_str(), kClientRequest, 0, 0, nullptr, 0, nullptr,
        &output, &attributes, nullptr);
  });
}
