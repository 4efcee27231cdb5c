/*
 * Turns a caller's credential record into TLS credentials and describes the TLS provider as a
 * package whose acquire step is AcquireTls. That step gathers the record's certificates, with the
 * private key of the first, into a TvqTlsCredentialRecord and hands it to AcquireTlsCredentials.
 * Every return from it sets or clears the thread's failure text, so LastFailureText has to be read
 * on the same thread before a later call replaces it.
 */
#include "platform/sspi/vqTlsPackage.h"

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "platform/sspi/vqTlsCredential.h"
#include "platform/sspi/vqTlsRecord.h"

namespace sspi {

namespace {

// Capabilities as callers test them: integrity, privacy, connection-oriented, stream,
// mutual authentication, extended errors, impersonation not offered.
constexpr ULONG kTlsCapabilities = 0x107B3;

// Held per thread, so one thread's failure never overwrites the reason another is about to read.
thread_local std::string lastFailure;

// Why the certificate layer failed, in its words.
std::string ContextFailureText(const std::string& what) {
  std::string text = what + " cannot be used";
  std::string detail = cryptoapi::LastErrorDetail();
  if (detail.empty()) {
    // Without a detail, the text of the thread's last error stands in, stripped of its closing
    // full stops.
    detail = cryptoapi::ErrorMessageText(GetLastError());
    while (!detail.empty() && detail.back() == '.') {
      detail.pop_back();
    }
  }
  return detail.empty() ? text : text + ": " + detail;
}

SECURITY_STATUS AcquireTls(ULONG credentialUse, void* authData,
                           std::shared_ptr<TvqCredential>& credential) {
  TvqTlsCredentialRecord record;
  DWORD protocols = 0;
  DWORD flags = 0;
  // A null authData is accepted: protocols and flags stay 0 and the record stays empty, meaning no
  // certificate.
  if (authData != nullptr) {
    const auto& channel = *static_cast<const SCHANNEL_CRED*>(authData);
    if (channel.dwVersion != SCHANNEL_CRED_VERSION) {
      SetLastFailureText("unknown version of the credential record");
      return SEC_E_UNKNOWN_CREDENTIALS;
    }
    protocols = channel.grbitEnabledProtocols;
    flags = channel.dwFlags;
    if (channel.cCreds > 0 && channel.paCred == nullptr) {
      SetLastFailureText("no certificate contexts");
      return SEC_E_NO_CREDENTIALS;
    }
    // The first context is the one served, with its private key through its key provider
    // info; the others go with it as its chain.
    for (DWORD i = 0; i < channel.cCreds; ++i) {
      // Owned from here on, so an early return frees it along with whatever record already holds.
      TvqX509Ptr certificate(cryptoapi::CertContextX509(channel.paCred[i]));
      TvqPkeyPtr key;
      if (certificate != nullptr && i == 0) {
        key.reset(cryptoapi::CertificatePrivateKey(channel.paCred[i]));
      }
      // A key is demanded only of context 0; a chain entry is never asked for one.
      if (certificate == nullptr || (i == 0 && key == nullptr)) {
        SetLastFailureText(ContextFailureText(i == 0 && certificate != nullptr
                                                  ? "the certificate's private key"
                                                  : "a certificate context"));
        return SEC_E_NO_CREDENTIALS;
      }
      if (i == 0) {
        record.certificate = std::move(certificate);
        record.key = std::move(key);
      } else {
        record.chain.push_back(std::move(certificate));
      }
    }
  }
  std::string reason;
  SECURITY_STATUS status =
      AcquireTlsCredentials(credentialUse, record, protocols, flags, credential, reason);
  SetLastFailureText(status == SEC_E_OK ? std::string() : reason);
  return status;
}

}  // namespace

const TvqPackage& TlsPackage() {
  // Built once, at the first call. The size given here is 5 + 18432 = 18437 bytes, the header plus
  // the largest body.
  static const TvqPackage package{kTlsPackageName,
                                  "TLS 1.2 and 1.3 over the system's TLS library",
                                  kTlsCapabilities,
                                  1,
                                  14,
                                  static_cast<ULONG>(kTlsRecordHeaderSize + kTlsMaxRecordBody),
                                  &AcquireTls};
  return package;
}

const std::string& LastFailureText() {
  return lastFailure;
}

void SetLastFailureText(std::string text) {
  lastFailure = std::move(text);
}

}  // namespace sspi
