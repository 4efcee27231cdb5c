/*
 * Keeps the error side of the cryptoapi functions: a failing function returns through one of two
 * helpers, which set the thread's last error and hand back 0 in one step. A thread-local record
 * holds the longer text of a failure and is matched to the last error by its code, so a text is
 * given out only while that code still stands. A separate lookup turns a code into a fixed English
 * sentence and touches neither record.
 */
#include "platform/cryptoapi/vqCryptoErrors.h"

namespace cryptoapi {

namespace {

struct TvqErrorDetail {
  DWORD code = 0;
  std::string text;
};

// One record per thread, just as the last error itself is per thread, so a failure on one thread
// cannot replace the text another thread is about to read.
thread_local TvqErrorDetail lastDetail;

}  // namespace

BOOL Fail(DWORD code) {
  // Drops the text of an earlier failure. Without this, FailWithDetail(NTE_PERM, ...) followed by
  // Fail(NTE_PERM) would leave equal codes, and LastErrorDetail would return the first failure's
  // text for the second. The stored code can stay as it is, since an empty text reads the same
  // whether or not the codes match.
  lastDetail.text.clear();
  SetLastError(code);
  return 0;
}

BOOL FailWithDetail(DWORD code, std::string detail) {
  // Code and text are stored together because LastErrorDetail uses the code to tell whether the
  // text still belongs to the current error.
  lastDetail.code = code;
  lastDetail.text = std::move(detail);
  SetLastError(code);
  return 0;
}

std::string LastErrorDetail() {
  // After a detailed NTE_PERM, a SetLastError(ERROR_SUCCESS) makes the codes differ and the result
  // empty, although the text is still stored.
  return lastDetail.code == GetLastError() ? lastDetail.text : std::string();
}

std::string ErrorMessageText(DWORD code) {
  switch (code) {
    case ERROR_INVALID_PARAMETER:
      return "The parameter is not valid.";
    case ERROR_MOD_NOT_FOUND:
      return "The module was not found.";
    case ERROR_PROC_NOT_FOUND:
      return "The procedure was not found in the module.";
    case ERROR_MORE_DATA:
      return "The buffer is too small for the data.";
    case NTE_BAD_UID:
      return "The provider handle is not valid.";
    case NTE_BAD_HASH:
      return "The hash handle is not valid.";
    case NTE_BAD_KEY:
      return "The key is not valid for this operation.";
    case NTE_BAD_ALGID:
      return "The algorithm is not supported by the provider.";
    case NTE_BAD_FLAGS:
      return "The flags are not valid.";
    case NTE_BAD_TYPE:
      return "The parameter type is not valid.";
    case NTE_BAD_HASH_STATE:
      return "The hash is already finished.";
    case NTE_NO_MEMORY:
      return "The provider ran out of memory.";
    case NTE_BAD_KEYSET:
      return "The key container does not exist.";
    case NTE_PROV_TYPE_NOT_DEF:
      return "The provider type is not defined.";
    case NTE_KEYSET_NOT_DEF:
      return "The requested provider does not exist.";
    case NTE_PROV_TYPE_NO_MATCH:
      return "The provider is not of the requested type.";
    case NTE_FAIL:
      return "An internal error occurred in the provider.";
    case NTE_BAD_LEN:
      return "The length is not valid.";
    case NTE_BAD_DATA:
      return "The data is not valid.";
    case NTE_BAD_SIGNATURE:
      return "The signature is not valid.";
    case NTE_NO_KEY:
      return "The key does not exist.";
    case NTE_EXISTS:
      return "The object already exists.";
    case NTE_PERM:
      return "Access to the key container is denied.";
    case NTE_KEYSET_ENTRY_BAD:
      return "The key container is corrupt.";
    case NTE_BAD_PUBLIC_KEY:
      return "The key does not match the certificate's public key.";
    case E_INVALIDARG:
      return "One or more arguments are not valid.";
    case CRYPT_E_UNKNOWN_ALGO:
      return "The algorithm is unknown.";
    case CRYPT_E_BAD_ENCODE:
      return "An error occurred while encoding the data.";
    case CRYPT_E_OID_FORMAT:
      return "The object identifier is badly formatted.";
    case CRYPT_E_NOT_FOUND:
      return "The object or property was not found.";
    case CRYPT_E_NO_KEY_PROPERTY:
      return "The certificate has no private key property.";
    case CRYPT_E_INVALID_X500_STRING:
      return "The X.500 name string is not valid.";
    case CRYPT_E_ASN1_ERROR:
      return "An ASN.1 encoding or decoding error occurred.";
    case CRYPT_E_EXISTS:
      return "The object already exists in the store.";
    case CRYPT_E_REVOKED:
      return "The certificate is revoked.";
    case CRYPT_E_REVOCATION_OFFLINE:
      return "The revocation function was unable to check revocation because the revocation server "
             "was offline.";
    case TRUST_E_CERT_SIGNATURE:
      return "The signature of the certificate cannot be verified.";
    case TRUST_E_BASIC_CONSTRAINTS:
      return "A certificate's basic constraint extension has not been observed.";
    case CERT_E_EXPIRED:
      return "A required certificate is not within its validity period.";
    case CERT_E_UNTRUSTEDROOT:
      return "A certificate chain processed, but terminated in a root certificate which is not "
             "trusted.";
    case CERT_E_CHAINING:
      return "A certificate chain could not be built to a trusted root authority.";
    case CERT_E_CRITICAL:
      return "A certificate contains an unknown extension that is marked critical.";
    case CERT_E_CN_NO_MATCH:
      return "The certificate's name does not match the name of the host.";
    case CERT_E_WRONG_USAGE:
      return "The certificate is not valid for the requested usage.";
    case CRYPT_E_ASN1_BADTAG:
      return "The ASN.1 data is not what was expected (bad tag).";
    default:
      // Callers must be ready for an empty result; a newly reported code needs its own case above
      // to get a text.
      return std::string();
  }
}

}  // namespace cryptoapi
