#include "platform/cryptoapi/vqCryptoErrors.h"

namespace cryptoapi {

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
    default:
      return std::string();
  }
}

}  // namespace cryptoapi
