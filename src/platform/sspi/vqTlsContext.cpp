/*
 * Runs a TLS session for callers that move the bytes themselves: nothing here touches a socket,
 * and the OpenSSL session reads and writes memory BIOs. Step first drives the handshake, feeding
 * whole records and returning what the library writes as a token; once it is established, Encrypt
 * and Decrypt turn single records into cipher text or plain text inside the caller's own buffers.
 * Bytes the library writes outside the handshake gather in pendingOutput_ and leave with the next
 * Step. Closing takes two calls in order: ApplyControlToken notes the request, and the following
 * Step produces the close notification. The session state is shared under lock_, and error texts
 * go out through SetLastFailureText beside the status.
 */
#include "platform/sspi/vqTlsContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/sspi/vqTlsPackage.h"
#include "platform/sspi/vqTlsRecord.h"

namespace sspi {

namespace {

// Step reports the caller's requested flags cut down to this mask, so a flag outside it is left
// out of the answer.
constexpr ULONG kGrantedAttributes = ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT |
                                     ASC_REQ_CONFIDENTIALITY | ASC_REQ_ALLOCATE_MEMORY;
// Both AEAD families in the credential's suite lists, GCM and ChaCha20-Poly1305, end a record with
// a 16-byte tag. Under TLS 1.2, GCM also sends 8 bytes of its nonce in front of the cipher text.
constexpr size_t kAeadTag = 16;
constexpr size_t kGcmExplicitNonce = 8;

// The library's own error text wins over reason when one is queued. Fetching it also empties the
// thread's error queue, so whoever needs the error code must read it before calling this.
SECURITY_STATUS Failure(SECURITY_STATUS status, std::string reason) {
  std::string library = TakeLibraryErrorText();
  SetLastFailureText(library.empty() ? std::move(reason) : std::move(library));
  return status;
}

// The status for a failed handshake, by the library's reason.
SECURITY_STATUS HandshakeFailure() {
  // Peeked rather than taken: the entry has to stay queued for Failure to turn it into text. An
  // empty queue gives 0 and ends in the default case.
  int reason = ERR_GET_REASON(ERR_peek_error());
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return Failure(SEC_E_ALGORITHM_MISMATCH, "no protocol version or suite in common");
    default:
      return Failure(SEC_E_ILLEGAL_MESSAGE, "the handshake failed");
  }
}

SECURITY_STATUS PutToken(const std::string& bytes, ULONG request, SecBufferDesc* output) {
  return PutOutputToken(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), request,
                        output);
}

// A target that is a host name (not an address, not the engine's default of a date) is
// sent as the server name.
bool IsHostName(const char* target) {
  // 253 characters is the longest a DNS name can be in text form.
  if (target == nullptr || *target == '\0' || std::strlen(target) > 253) {
    return false;
  }
  // Digits, dots and hyphens alone are not enough: a dotted IPv4 address passes the character test
  // but has no letter, while the colons of an IPv6 address fail that test.
  bool letter = false;
  for (const char* c = target; *c != '\0'; ++c) {
    // isalpha and isdigit are undefined for negative values, which a plain char above 127 may be.
    unsigned char ch = static_cast<unsigned char>(*c);
    if (std::isalpha(ch) != 0) {
      letter = true;
    } else if (std::isdigit(ch) == 0 && ch != '-' && ch != '.') {
      return false;
    }
  }
  return letter;
}

// Returning 1 lets the handshake go on whatever the library's own chain check found; the caller
// fetches the certificate through QueryAttributes.
int AcceptAnyPeer(int /*preverified*/, X509_STORE_CTX* /*store*/) {
  return 1;
}

}  // namespace

std::shared_ptr<TvqSecurityContext> TvqTlsCredential::NewContext(
    std::shared_ptr<TvqCredential> self) {
  // The cast is unchecked, so self must point to a TvqTlsCredential. The context shares ownership
  // of it and keeps it alive for as long as the session lasts.
  return std::make_shared<TvqTlsContext>(std::static_pointer_cast<TvqTlsCredential>(self));
}

TvqTlsContext::TvqTlsContext(std::shared_ptr<TvqTlsCredential> credential)
    : credential_(std::move(credential)) {
  TvqLock lock(lock_);
  ssl_ = SSL_new(credential_->Library());
  input_ = BIO_new(BIO_s_mem());
  output_ = BIO_new(BIO_s_mem());
  // The session does not own the BIOs yet, and a throwing constructor runs no destructor, so the
  // three are released by hand. The free functions accept null for whichever one failed.
  if (ssl_ == nullptr || input_ == nullptr || output_ == nullptr) {
    BIO_free(input_);
    BIO_free(output_);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  // An empty input asks for more rather than signalling its end.
  BIO_set_mem_eof_return(input_, -1);
  // From here SSL_free releases both BIOs as well; input_ and output_ are borrowed pointers.
  SSL_set_bio(ssl_, input_, output_);
  // SSL_do_handshake takes its role from this state, so it must be set before the first step.
  if (credential_->Inbound()) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TvqTlsContext::~TvqTlsContext() {
  TvqLock lock(lock_);
  // A TLS 1.3 session lives only in its stateless ticket, never in the shared session cache,
  // so the removal a close without close_notify asks for finds nothing; marked as shut down,
  // the free skips it and the cache's lock that every handshake of the credential takes.
  if (SSL_version(ssl_) == TLS1_3_VERSION) {
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  SSL_free(ssl_);
}

// Appends, so bytes already waiting in the string stay in front. With 10000 bytes pending the loop
// reads 4096, 4096 and 1808, then stops when the empty BIO returns no count.
void TvqTlsContext::DrainOutput(std::string& bytes) {
  char block[4096];
  int read = 0;
  while ((read = BIO_read(output_, block, sizeof block)) > 0) {
    bytes.append(block, static_cast<size_t>(read));
  }
}

void TvqTlsContext::ReleaseIdleBuffers() {
  // max is the allocated capacity, not the fill level. A BIO that has stored nothing is left
  // alone, as is one with unread bytes, which a swap would lose.
  auto holdsStorage = [](BIO* bio) {
    BUF_MEM* memory = nullptr;
    BIO_ctrl(bio, BIO_C_GET_BUF_MEM_PTR, 0, &memory);
    return memory != nullptr && memory->max > 0 && BIO_ctrl_pending(bio) == 0;
  };
  if (holdsStorage(input_)) {
    // If no new BIO can be had, the old one simply stays in use.
    if (BIO* fresh = BIO_new(BIO_s_mem())) {
      // The end-of-input setting belongs to the BIO, so the replacement needs it again; without it
      // an empty input would look like the end of the connection.
      BIO_set_mem_eof_return(fresh, -1);
      // This frees the old BIO and takes ownership of the new one, so input_ must be repointed at
      // once.
      SSL_set0_rbio(ssl_, fresh);
      input_ = fresh;
    }
  }
  if (holdsStorage(output_)) {
    if (BIO* fresh = BIO_new(BIO_s_mem())) {
      SSL_set0_wbio(ssl_, fresh);
      output_ = fresh;
    }
  }
}

// The order of the tests matters: a closed session refuses everything, a requested shutdown comes
// before pending output, and the handshake runs only while none of these apply. Target name and
// input are used by the handshake alone.
SECURITY_STATUS TvqTlsContext::Step(bool first, const char* targetName, ULONG request,
                                    SecBufferDesc* input, SecBufferDesc* output,
                                    ULONG* attributes) {
  TvqLock lock(lock_);
  if (attributes != nullptr) {
    *attributes = request & kGrantedAttributes;
  }
  if (closed_) {
    return Failure(SEC_E_CONTEXT_EXPIRED, "the session is closed");
  }
  if (shutdownRequested_) {
    shutdownRequested_ = false;
    closed_ = true;
    std::string token = std::move(pendingOutput_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pendingOutput_.clear();
    // Before the handshake is done there is no session to close, and the token stays empty.
    // Otherwise the close notification is appended behind the pending bytes, because the peer must
    // receive records in the order they were sealed.
    if (established_) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
      DrainOutput(token);
    }
    return PutToken(token, request, output);
  }
  if (established_) {
    // Work after the handshake: what a key update or a refused renegotiation left to send.
    std::string token = std::move(pendingOutput_);
    pendingOutput_.clear();
    DrainOutput(token);
    ReleaseIdleBuffers();
    return PutToken(token, request, output);
  }
  return Handshake(first, targetName, request, input, output);
}

// Joins the carried bytes with the new part of the input, feeds whole records until the library
// finishes, fails or runs dry, then decides what the caller must do. No output and more input
// needed gives SEC_E_INCOMPLETE_MESSAGE, output gives SEC_I_CONTINUE_NEEDED, and completion gives
// SEC_E_OK.
SECURITY_STATUS TvqTlsContext::Handshake(bool first, const char* targetName, ULONG request,
                                         SecBufferDesc* input, SecBufferDesc* output) {
  SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  const auto* in = token != nullptr ? static_cast<const uint8_t*>(token->pvBuffer) : nullptr;
  size_t inSize = token != nullptr && in != nullptr ? token->cbBuffer : 0;
  // After an incomplete message the input must start with the bytes already fed, so a shorter one
  // cannot be the repeat that was asked for.
  if (replayed_ > inSize) {
    return Failure(SEC_E_INVALID_TOKEN, "the input does not repeat the incomplete message");
  }
  size_t skip = replayed_;
  size_t carried = carry_.size();
  std::string bytes = std::move(carry_);
  carry_.clear();
  replayed_ = 0;
  if (inSize > skip) {
    bytes.append(reinterpret_cast<const char*>(in) + skip, inSize - skip);
  }

  bool inbound = credential_->Inbound();
  // Certificate request and server name must be set before the library handles its first message.
  // started_ stays false until then, so a repeated early call may set them again.
  if (!started_) {
    if (inbound && (request & ASC_REQ_MUTUAL_AUTH) != 0) {
      // The client's certificate is asked for and judged after the handshake by the caller.
      SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, &AcceptAnyPeer);
    }
    if (!inbound && IsHostName(targetName)) {
      // The library copies the name; the cast only satisfies the signature of SSL_ctrl.
      SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(targetName));
    }
  }
  // Records go to the library one at a time, and none once the handshake is done: what
  // follows it is application data for the caller to decrypt.
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t fed = 0;
  int result = 0;
  bool stepped = false;
  // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain need
  // for input look like a failure.
  ERR_clear_error();
  // The client speaks first: its hello is produced without any input.
  if (!inbound && !started_) {
    started_ = true;
    stepped = true;
    result = SSL_do_handshake(ssl_);
  }
  // stepped is tested first because result means nothing to SSL_get_error until SSL_do_handshake
  // has run in this call.
  while (!stepped || (result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ)) {
    TvqRecordInfo info = ScanRecord(data + fed, bytes.size() - fed);
    if (info.scan == TvqRecordScan::rsInvalid) {
      return Failure(SEC_E_ILLEGAL_MESSAGE, "the peer sent something that is not a TLS record");
    }
    if (info.scan != TvqRecordScan::rsWhole) {
      break;
    }
    if (BIO_write(input_, data + fed, static_cast<int>(info.size)) != static_cast<int>(info.size)) {
      return Failure(SEC_E_INSUFFICIENT_MEMORY, "out of memory");
    }
    fed += info.size;
    started_ = true;
    stepped = true;
    result = SSL_do_handshake(ssl_);
  }
  // Carried bytes lie at the front of bytes, so they are the first to be fed: with 10 carried and
  // 200 fed, 10 came from the carry and 190 from the caller's input.
  size_t fedFromCarry = std::min(fed, carried);
  // The caller presents its input again with more behind it; only the unfed part of the
  // carried bytes stays here.
  auto keepIncomplete = [&]() VQ_REQUIRES(lock_) {
    carry_ = bytes.substr(fedFromCarry, carried - fedFromCarry);
    // With nothing carried and 300 bytes of input, of which a 200-byte record was fed, replayed_
    // becomes 200. If the caller returns with 350 bytes, the first 200 are skipped and 150 are
    // scanned.
    replayed_ = skip + (fed - fedFromCarry);
    return SEC_E_INCOMPLETE_MESSAGE;
  };
  if (!stepped) {
    // No whole record: the library is not called. A first step creates no context.
    return first ? SEC_E_INCOMPLETE_MESSAGE : keepIncomplete();
  }
  std::string out;
  DrainOutput(out);
  if (result != 1) {
    int error = SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ) {
      // Taken before PutToken so that status and text come from the handshake's error. The status
      // stands even if the alert cannot be handed over.
      SECURITY_STATUS status = HandshakeFailure();
      // The alert that tells the peer why goes back as the token.
      if (PutToken(out, request, output) != SEC_E_OK) {
        SetLastFailureText("the handshake failed");
      }
      return status;
    }
    // The library used the records but has no answer yet, as when a flight spans several records.
    // There is no token to send, so the caller is asked for more input.
    if (out.empty()) {
      if (first) {
        return SEC_E_INCOMPLETE_MESSAGE;
      }
      return keepIncomplete();
    }
    // A token ends the replay: the caller's input counts as consumed and replayed_ stays 0. If 250
    // of 260 bytes were fed, the last 10 are kept and the next input is expected to continue them.
    carry_ = bytes.substr(fed);
    SECURITY_STATUS put = PutToken(out, request, output);
    return put != SEC_E_OK ? put : SEC_I_CONTINUE_NEEDED;
  }
  // From now on Step hands out pending output instead of shaking hands, and StreamSizes, Encrypt
  // and Decrypt stop refusing.
  established_ = true;
  ReleaseIdleBuffers();
  size_t extra = bytes.size() - fed;
  if (extra > 0) {
    // Application data right behind the handshake: the caller keeps it at the end of its
    // input, as one EXTRA buffer tells it.
    SecBuffer* slot = FindBuffer(input, SECBUFFER_EMPTY);
    // EXTRA can only describe the tail of the caller's own input. If carried bytes were still
    // unfed, part of the leftover would lie outside it. For 400 bytes of input with 320 fed and
    // none carried, the count is 80.
    if (slot == nullptr || fed < carried) {
      return Failure(SEC_E_BUFFER_TOO_SMALL, "no buffer for the data after the handshake");
    }
    slot->BufferType = SECBUFFER_EXTRA;
    slot->cbBuffer = static_cast<ULONG>(extra);
    slot->pvBuffer = nullptr;
  }
  SetLastFailureText(std::string());
  // Success can still come with bytes to send, such as the client's Finished in TLS 1.3.
  return PutToken(out, request, output);
}

// Only records the wish; the notification itself is made by the next Step, which has an output
// buffer to put it in.
SECURITY_STATUS TvqTlsContext::ApplyControlToken(SecBufferDesc* input) {
  SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  DWORD control = 0;
  if (token == nullptr || token->pvBuffer == nullptr || token->cbBuffer < sizeof control) {
    return Failure(SEC_E_INVALID_TOKEN, "no control token");
  }
  // Copied out because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&control, token->pvBuffer, sizeof control);
  if (control != SCHANNEL_SHUTDOWN) {
    return Failure(SEC_E_UNSUPPORTED_FUNCTION, "unknown control token");
  }
  TvqLock lock(lock_);
  shutdownRequested_ = true;
  return SEC_E_OK;
}

// Encrypt cuts its records by these sizes, so they must match the library's output exactly. With
// the 5-byte record header, TLS 1.2 with GCM gives 13 and 16, TLS 1.2 with ChaCha20-Poly1305 gives
// 5 and 16, and TLS 1.3 gives 5 and 17.
SECURITY_STATUS TvqTlsContext::StreamSizes(SecPkgContext_StreamSizes& sizes) {
  if (!established_) {
    return Failure(SEC_E_INVALID_HANDLE, "the handshake is not done");
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  bool tls13 = SSL_version(ssl_) == TLS1_3_VERSION;
  bool gcm = cipher != nullptr && (SSL_CIPHER_get_cipher_nid(cipher) == NID_aes_128_gcm ||
                                   SSL_CIPHER_get_cipher_nid(cipher) == NID_aes_256_gcm);
  sizes.cbHeader =
      static_cast<ULONG>(kTlsRecordHeaderSize + (!tls13 && gcm ? kGcmExplicitNonce : 0));
  // TLS 1.3 adds the inner content type; no padding is ever added.
  sizes.cbTrailer = static_cast<ULONG>(kAeadTag + (tls13 ? 1 : 0));
  sizes.cbMaximumMessage = static_cast<ULONG>(kTlsMaxFragment);
  // Decrypt needs as many descriptors: header, data, trailer and extra.
  sizes.cBuffers = 4;
  sizes.cbBlockSize = 1;
  return SEC_E_OK;
}

// The attribute decides what type buffer must point to, and the casts cannot check it.
// Certificates and chains are handed out as references the caller has to release.
SECURITY_STATUS TvqTlsContext::QueryAttributes(ULONG attribute, void* buffer) {
  if (buffer == nullptr) {
    return Failure(SEC_E_INVALID_PARAMETER, "no attribute buffer");
  }
  TvqLock lock(lock_);
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES:
      return StreamSizes(*static_cast<SecPkgContext_StreamSizes*>(buffer));
    case SECPKG_ATTR_CONNECTION_INFO: {
      if (!established_) {
        return Failure(SEC_E_INVALID_HANDLE, "the handshake is not done");
      }
      auto& info = *static_cast<SecPkgContext_ConnectionInfo*>(buffer);
      // Cleared first, so the fields not filled in below read as zero.
      info = SecPkgContext_ConnectionInfo{};
      bool inbound = credential_->Inbound();
      bool tls13 = SSL_version(ssl_) == TLS1_3_VERSION;
      // Credentials permit nothing below TLS 1.2, so a session that is not TLS 1.3 is TLS 1.2.
      info.dwProtocol = tls13 ? (inbound ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_3_CLIENT)
                              : (inbound ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT);
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
      info.dwCipherStrength = cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_X509_CHAIN: {
      STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_);
      // The session's stack is borrowed, so the caller gets a copy with its own references.
      // Without a chain it gets an empty stack rather than an error. On the server side OpenSSL
      // leaves the client's own certificate out of this stack.
      STACK_OF(X509)* chain = sent != nullptr ? X509_chain_up_ref(sent) : sk_X509_new_null();
      if (chain == nullptr) {
        return Failure(SEC_E_INSUFFICIENT_MEMORY, "out of memory");
      }
      *static_cast<STACK_OF(X509)**>(buffer) = chain;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_X509:
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      // This call adds a reference, which is either passed to the caller or dropped once the
      // certificate is encoded.
      X509* peer = SSL_get1_peer_certificate(ssl_);
      if (peer == nullptr) {
        return Failure(SEC_E_NO_CREDENTIALS, "the peer sent no certificate");
      }
      if (attribute == SECPKG_ATTR_REMOTE_X509) {
        *static_cast<X509**>(buffer) = peer;
        return SEC_E_OK;
      }
      unsigned char* der = nullptr;
      // With a null pointer the library allocates the encoding itself. The later OPENSSL_free
      // accepts null, so a failed encoding needs no branch of its own.
      int length = i2d_X509(peer, &der);
      X509_free(peer);
      PCCERT_CONTEXT context = length > 0 ? cryptoapi::CertCreateCertificateContext(
                                                X509_ASN_ENCODING, der, static_cast<DWORD>(length))
                                          : nullptr;
      OPENSSL_free(der);
      if (context == nullptr) {
        return Failure(SEC_E_INSUFFICIENT_MEMORY, "no certificate context for the peer");
      }
      *static_cast<const CERT_CONTEXT**>(buffer) = context;
      return SEC_E_OK;
    }
    default:
      return Failure(SEC_E_UNSUPPORTED_FUNCTION, "attribute not supported");
  }
}

// Seals one record and spreads it over the caller's three buffers, the cipher text replacing the
// plain text in place. This works because AEAD cipher text is as long as its plain text: 100 bytes
// under TLS 1.3 give 5 + 100 + 17 = 122.
SECURITY_STATUS TvqTlsContext::Encrypt(ULONG /*qop*/, SecBufferDesc* message, ULONG /*sequence*/) {
  SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  if (header == nullptr || data == nullptr || trailer == nullptr || header->pvBuffer == nullptr ||
      trailer->pvBuffer == nullptr || (data->cbBuffer > 0 && data->pvBuffer == nullptr)) {
    return Failure(SEC_E_INVALID_PARAMETER, "a record needs header, data and trailer buffers");
  }
  TvqLock lock(lock_);
  if (closed_) {
    return Failure(SEC_E_CONTEXT_EXPIRED, "the session is closed");
  }
  SecPkgContext_StreamSizes sizes{};
  SECURITY_STATUS status = StreamSizes(sizes);
  if (status != SEC_E_OK) {
    return status;
  }
  if (header->cbBuffer < sizes.cbHeader || trailer->cbBuffer < sizes.cbTrailer) {
    return Failure(SEC_E_BUFFER_TOO_SMALL, "header or trailer buffer too small");
  }
  // The library would split a longer message into several records, which one header and one
  // trailer cannot describe.
  if (data->cbBuffer > sizes.cbMaximumMessage) {
    return Failure(SEC_E_INVALID_PARAMETER, "more data than one record holds");
  }
  // Whatever the library wrote before belongs to the next step, not to this record.
  DrainOutput(pendingOutput_);
  // Empty data makes no record; both lengths become zero so that the caller has nothing to send.
  if (data->cbBuffer == 0) {
    header->cbBuffer = 0;
    trailer->cbBuffer = 0;
    return SEC_E_OK;
  }
  ERR_clear_error();
  int written = SSL_write(ssl_, data->pvBuffer, static_cast<int>(data->cbBuffer));
  std::string record;
  DrainOutput(record);
  // The copies below trust this sum. Had the library written another record as well, the pieces
  // would land in the wrong buffers.
  if (written != static_cast<int>(data->cbBuffer) ||
      record.size() != sizes.cbHeader + data->cbBuffer + sizes.cbTrailer) {
    return Failure(SEC_E_INTERNAL_ERROR, "the record could not be built");
  }
  // SSL_write has finished with the plain text by now, so its buffer may be overwritten.
  std::memcpy(header->pvBuffer, record.data(), sizes.cbHeader);
  std::memcpy(data->pvBuffer, record.data() + sizes.cbHeader, data->cbBuffer);
  std::memcpy(trailer->pvBuffer, record.data() + sizes.cbHeader + data->cbBuffer, sizes.cbTrailer);
  header->cbBuffer = sizes.cbHeader;
  trailer->cbBuffer = sizes.cbTrailer;
  ReleaseIdleBuffers();
  return SEC_E_OK;
}

// Opens the first record in the buffer and rewrites the four descriptors to show where its parts
// lie. Further records are reported as EXTRA for the caller to pass in again.
SECURITY_STATUS TvqTlsContext::Decrypt(SecBufferDesc* message, ULONG /*sequence*/, ULONG* /*qop*/) {
  if (message == nullptr || message->pBuffers == nullptr || message->cBuffers < 4 ||
      message->pBuffers[0].BufferType != SECBUFFER_DATA) {
    return Failure(SEC_E_INVALID_PARAMETER, "decryption needs a data buffer and three empty ones");
  }
  SecBuffer* buffers = message->pBuffers;
  auto* bytes = static_cast<uint8_t*>(buffers[0].pvBuffer);
  size_t size = bytes != nullptr ? buffers[0].cbBuffer : 0;
  TvqLock lock(lock_);
  if (!established_) {
    return Failure(SEC_E_INVALID_HANDLE, "the handshake is not done");
  }
  if (closed_ || peerClosed_) {
    return SEC_I_CONTEXT_EXPIRED;
  }
  TvqRecordInfo info = ScanRecord(bytes, size);
  if (info.scan == TvqRecordScan::rsInvalid) {
    return Failure(SEC_E_ILLEGAL_MESSAGE, "the peer sent something that is not a TLS record");
  }
  // Nothing has reached the library yet, so the caller can repeat the call with the same bytes and
  // more behind them.
  if (info.scan == TvqRecordScan::rsIncomplete) {
    buffers[1] = SecBuffer{static_cast<ULONG>(info.missing), SECBUFFER_MISSING, nullptr};
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // The memory BIO copies the record, which is what allows the plain text to be written over it.
  if (BIO_write(input_, bytes, static_cast<int>(info.size)) != static_cast<int>(info.size)) {
    return Failure(SEC_E_INSUFFICIENT_MEMORY, "out of memory");
  }
  // One record gives at most one fragment, which fits where the record was: it is read
  // into place.
  uint8_t* plain = bytes + kTlsRecordHeaderSize;
  size_t capacity = info.size - kTlsRecordHeaderSize;
  size_t plainSize = 0;
  SECURITY_STATUS status = SEC_E_OK;
  ERR_clear_error();
  for (;;) {
    // With no room left to read into, a one-byte peek finds out whether more plain text waits.
    if (plainSize == capacity) {
      uint8_t probe = 0;
      if (SSL_peek(ssl_, &probe, 1) > 0) {
        return Failure(SEC_E_INTERNAL_ERROR, "more plain text than the record held");
      }
      ERR_clear_error();
      break;
    }
    int read = SSL_read(ssl_, plain + plainSize, static_cast<int>(capacity - plainSize));
    if (read > 0) {
      plainSize += static_cast<size_t>(read);
      continue;
    }
    int error = SSL_get_error(ssl_, read);
    // The record is used up. One that carried no application data, such as a session ticket, ends
    // here with plainSize 0 and yields an empty data buffer.
    if (error == SSL_ERROR_WANT_READ) {
      break;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      // Later calls return at the top, but this one still fills in the descriptors, so data behind
      // the record is reported.
      peerClosed_ = true;
      status = SEC_I_CONTEXT_EXPIRED;
      break;
    }
    return Failure(SEC_E_DECRYPT_FAILURE, "the record could not be decrypted");
  }
  if (SSL_get_key_update_type(ssl_) != SSL_KEY_UPDATE_NONE) {
    // The peer asked for our new keys: the library would send them with the next record,
    // which would then not be the record the caller laid out; they go out now instead (the
    // update the library has scheduled is the one asked for again, so one is sent).
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
      return Failure(SEC_E_INTERNAL_ERROR, "the key update could not be answered");
    }
  }
  DrainOutput(pendingOutput_);
  // A close by the peer keeps its own status; the pending bytes then wait for the next Step all
  // the same.
  if (status == SEC_E_OK && !pendingOutput_.empty()) {
    // The library has something to answer (a key update): the caller runs a step for it.
    status = SEC_I_RENEGOTIATE;
  }
  ReleaseIdleBuffers();
  buffers[0] = SecBuffer{static_cast<ULONG>(kTlsRecordHeaderSize), SECBUFFER_STREAM_HEADER, bytes};
  buffers[1] =
      SecBuffer{static_cast<ULONG>(plainSize), SECBUFFER_DATA, bytes + kTlsRecordHeaderSize};
  // The trailer takes whatever the plain text did not fill. A 129-byte TLS 1.2 GCM record with 100
  // bytes of text gives 5, 100 and 24: the text starts right behind the header, so the 8 nonce
  // bytes are counted here with the tag.
  buffers[2] = SecBuffer{static_cast<ULONG>(info.size - kTlsRecordHeaderSize - plainSize),
                         SECBUFFER_STREAM_TRAILER, bytes + kTlsRecordHeaderSize + plainSize};
  // With 150 bytes given and a record of 122, EXTRA covers the last 28, starting at offset 122.
  buffers[3] = size > info.size ? SecBuffer{static_cast<ULONG>(size - info.size), SECBUFFER_EXTRA,
                                            bytes + info.size}
                                : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
  return status;
}

}  // namespace sspi
