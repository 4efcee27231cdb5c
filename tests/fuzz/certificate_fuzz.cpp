// Certificates from any bytes: creation either refuses with its error or gives a context
// whose certificate reads back to the same DER, whose fields all load, and whose every
// extension the decoders take or refuse cleanly.
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cert/vqCertificate.h"
#include "fuzz_check.h"
#include "platform/cryptoapi/vqCryptoEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LPCSTR kTypes[] = {X509_NAME_STRUCT, X509_ALTERNATE_NAME, X509_OCTET_STRING,
                                  X509_KEY_USAGE, X509_ENHANCED_KEY_USAGE};
  // The decoders over the raw bytes too.
  for (LPCSTR type : kTypes) {
    DWORD length = 0;
    if (cryptoapi::CryptDecodeObject(X509_ASN_ENCODING, type, data, static_cast<DWORD>(size), 0,
                                     nullptr, &length) != 0) {
      std::vector<std::max_align_t> block(length / sizeof(std::max_align_t) + 1);
      FUZZ_CHECK(cryptoapi::CryptDecodeObject(X509_ASN_ENCODING, type, data,
                                              static_cast<DWORD>(size), 0, block.data(),
                                              &length) != 0);
    }
  }
  try {
    TvqCertificate certificate(data, static_cast<int32_t>(size));
    PCCERT_CONTEXT context = certificate.ContextHandle();
    const unsigned char* p = context->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &p, context->cbCertEncoded);
    FUZZ_CHECK(x509 != nullptr && p == context->pbCertEncoded + context->cbCertEncoded);
    X509_free(x509);
    FUZZ_CHECK(certificate.Sha1Hash().size() == 40);
    FUZZ_CHECK(certificate.FormatVersion() >= 0 && certificate.FormatVersion() <= 2);
    const CERT_INFO& info = *context->pCertInfo;
    for (DWORD i = 0; i < info.cExtension; ++i) {
      const CERT_EXTENSION& extension = info.rgExtension[i];
      DWORD length = 0;
      cryptoapi::CryptDecodeObject(X509_ASN_ENCODING, extension.pszObjId, extension.Value.pbData,
                                   extension.Value.cbData, 0, nullptr, &length);
    }
  } catch (const EvqCryptError&) {
  }
  return 0;
}
