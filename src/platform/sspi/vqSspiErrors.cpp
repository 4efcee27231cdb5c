/*
 * Turns a status of the security interface into a fixed English sentence. The one function is a
 * plain lookup: it keeps no state, asks the system for nothing and leaves the last error alone, so
 * threads may call it at the same time. Besides the statuses of vqSspiTypes.h it knows four
 * certificate trust codes, which need converting to the signed status type first.
 */
#include "platform/sspi/vqSspiErrors.h"

namespace sspi {

// Each call builds a new string, which the caller owns and may keep. Two labels with the same
// number would not compile, so a status can be listed only once.
std::string ErrorMessageText(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_OK:
      return "The operation completed successfully.";
    // The SEC_I_ statuses are positive numbers and report progress, not failure. They and SEC_E_OK
    // have texts too, so a non-empty result does not mean that a call failed.
    case SEC_I_CONTINUE_NEEDED:
      return "The function completed successfully, but must be called again to complete the "
             "context.";
    case SEC_I_COMPLETE_NEEDED:
      return "The function completed successfully, but CompleteToken must be called.";
    // The text is the same as for SEC_E_CONTEXT_EXPIRED below, but the numbers differ in the top
    // bit: 0x00090317 here, 0x80090317 there. Tell the two apart by status, not by text.
    case SEC_I_CONTEXT_EXPIRED:
      return "The context has expired and can no longer be used.";
    case SEC_I_INCOMPLETE_CREDENTIALS:
      return "The credentials supplied were not complete, and could not be verified.";
    case SEC_I_RENEGOTIATE:
      return "The context data must be renegotiated with the peer.";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "Not enough memory is available to complete this request.";
    case SEC_E_INVALID_HANDLE:
      return "The handle specified is invalid.";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "The function requested is not supported.";
    case SEC_E_TARGET_UNKNOWN:
      return "The specified target is unknown or unreachable.";
    case SEC_E_INTERNAL_ERROR:
      return "An internal error occurred in the security package.";
    case SEC_E_SECPKG_NOT_FOUND:
      return "The requested security package does not exist.";
    case SEC_E_INVALID_TOKEN:
      return "The token supplied to the function is invalid.";
    case SEC_E_NO_IMPERSONATION:
      return "No impersonation is allowed for this context.";
    case SEC_E_LOGON_DENIED:
      return "The logon attempt failed.";
    case SEC_E_UNKNOWN_CREDENTIALS:
      return "The credentials supplied to the package were not recognized.";
    case SEC_E_NO_CREDENTIALS:
      return "No credentials are available in the security package.";
    case SEC_E_MESSAGE_ALTERED:
      return "The message or signature supplied for verification has been altered.";
    case SEC_E_OUT_OF_SEQUENCE:
      return "The message supplied for verification is out of sequence.";
    case SEC_E_CONTEXT_EXPIRED:
      return "The context has expired and can no longer be used.";
    case SEC_E_INCOMPLETE_MESSAGE:
      return "The supplied message is incomplete. The signature was not verified.";
    case SEC_E_BUFFER_TOO_SMALL:
      return "The buffers supplied to the function were too small.";
    case SEC_E_WRONG_PRINCIPAL:
      return "The target principal name is incorrect.";
    case SEC_E_UNTRUSTED_ROOT:
      return "The certificate chain was issued by an authority that is not trusted.";
    case SEC_E_ILLEGAL_MESSAGE:
      return "The message received was unexpected or badly formatted.";
    case SEC_E_CERT_UNKNOWN:
      return "An unknown error occurred while processing the certificate.";
    case SEC_E_CERT_EXPIRED:
      return "The received certificate has expired.";
    case SEC_E_DECRYPT_FAILURE:
      return "The specified data could not be decrypted.";
    case SEC_E_ALGORITHM_MISMATCH:
      return "The client and server cannot communicate, because they do not possess a common "
             "algorithm.";
    case SEC_E_INVALID_PARAMETER:
      return "One or more of the parameters passed to the function was invalid.";
    // SecError gives the certificate codes the switch's signed type; a code with its top bit set
    // would not fit a 32-bit signed label without the cast.
    case SecError(CERT_E_EXPIRED):
      return "A required certificate is not within its validity period when verifying against "
             "the current system clock or the timestamp in the signed file.";
    case SecError(CERT_E_UNTRUSTEDROOT):
      return "A certificate chain processed, but terminated in a root certificate which is not "
             "trusted by the trust provider.";
    case SecError(CERT_E_WRONG_USAGE):
      return "The certificate is not valid for the requested usage.";
    case SecError(CERT_E_CN_NO_MATCH):
      return "The certificate's CN name does not match the passed value.";
    // A caller that shows the text needs a fallback for this case, such as the number itself.
    default:
      return std::string();
  }
}

}  // namespace sspi
