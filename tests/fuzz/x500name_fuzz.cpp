// X.500 name strings from any bytes (read as UTF-16 code units): the parser either refuses
// with its error and a position inside the string, or gives a name the library reads back
// whole, with no more relative names than the string has separators plus one.
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/cryptoapi/vqCryptoName.h"
#include "platform/vqLastError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static constexpr DWORD kFlags[] = {0,
                                     CERT_NAME_STR_SEMICOLON_FLAG,
                                     CERT_NAME_STR_COMMA_FLAG,
                                     CERT_NAME_STR_CRLF_FLAG,
                                     CERT_NAME_STR_NO_PLUS_FLAG,
                                     CERT_NAME_STR_NO_QUOTING_FLAG,
                                     CERT_NAME_STR_REVERSE_FLAG};
  DWORD strType = CERT_X500_NAME_STR | kFlags[data[0] % 7];
  std::u16string text;
  // Mostly ASCII inputs read best as one byte per code unit; odd first bytes take pairs.
  if (data[0] & 0x80) {
    for (size_t i = 1; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
  } else {
    text.assign(data + 1, data + size);
  }
  text = std::u16string(text.c_str());  // the string ends at its first NUL

  DWORD length = 0;
  const WCHAR* error = nullptr;
  if (cryptoapi::CertStrToNameW(X509_ASN_ENCODING, text.c_str(), strType, nullptr, nullptr, &length,
                                &error) == 0) {
    FUZZ_CHECK(GetLastError() == CRYPT_E_INVALID_X500_STRING);
    FUZZ_CHECK(error != nullptr && error >= text.c_str() && error <= text.c_str() + text.size());
    return 0;
  }
  FUZZ_CHECK(error == nullptr);
  std::vector<BYTE> der(length);
  DWORD written = length;
  FUZZ_CHECK(cryptoapi::CertStrToNameW(X509_ASN_ENCODING, text.c_str(), strType, nullptr,
                                       der.data(), &written, nullptr) != 0);
  FUZZ_CHECK(written == length);
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  FUZZ_CHECK(name != nullptr && p == der.data() + der.size());
  size_t separators = 0;
  for (char16_t c : text) {
    separators += c == u',' || c == u';' || c == u'\r' || c == u'\n' ? 1 : 0;
  }
  int entries = X509_NAME_entry_count(name);
  int sets = entries == 0 ? 0 : X509_NAME_ENTRY_set(X509_NAME_get_entry(name, entries - 1)) + 1;
  FUZZ_CHECK(static_cast<size_t>(sets) <= separators + 1);
  X509_NAME_free(name);
  return 0;
}
