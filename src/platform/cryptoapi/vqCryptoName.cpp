/*
 * Turns X.500 name strings into DER names and reads names for display out of certificates.
 * CertStrToNameW parses the text into relative names, each a list of attributes, lets OpenSSL
 * build an X509_NAME from them and returns its encoding by the length protocol. The parser keeps
 * offsets into the text, so a fault found by the parser or by OpenSSL can be shown in the caller's
 * string. CertGetNameStringW goes the other way: it takes the subject or the issuer, tries its
 * sources in order of preference and copies the text out, cut to fit the buffer.
 */
#include "platform/cryptoapi/vqCryptoName.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoLayout.h"
#include "platform/cryptoapi/vqCryptoText.h"

namespace cryptoapi {

namespace {

struct TvqNameKey {
  const char* key;
  const char* oid;
};

// Keys must be in upper case, since OidOfKey raises its input before comparing. Two keys may share
// an identifier, as S and ST do.
constexpr TvqNameKey kNameKeys[] = {
    {"CN", "2.5.4.3"},
    {"SN", "2.5.4.4"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"C", "2.5.4.6"},
    {"L", "2.5.4.7"},
    {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},
    {"STREET", "2.5.4.9"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"T", "2.5.4.12"},
    {"TITLE", "2.5.4.12"},
    {"G", "2.5.4.42"},
    {"I", "2.5.4.43"},
    {"E", "1.2.840.113549.1.9.1"},
    {"EMAIL", "1.2.840.113549.1.9.1"},
    {"DC", "0.9.2342.19200300.100.1.25"},
    {"POSTALCODE", "2.5.4.17"},
};

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// One attribute as written: its identifier and value (UTF-8), and where it began.
struct TvqParsedAttribute {
  TvqAsn1Object oid;
  std::string value;
  size_t keyAt;
  size_t valueAt;
};

// Good for one Parse, as the position is not reset. It holds views only, so the text must outlive
// it.
class TvqNameParser {
 public:
  TvqNameParser(std::u16string_view text, DWORD strType) : text_(text) {
    // With several of these flags set, the semicolon wins over the comma and the comma over the
    // line break. With none, both marks separate: "CN=a, O=b; C=c" has three names.
    if ((strType & CERT_NAME_STR_SEMICOLON_FLAG) != 0) {
      separators_ = u";";
    } else if ((strType & CERT_NAME_STR_COMMA_FLAG) != 0) {
      separators_ = u",";
    } else if ((strType & CERT_NAME_STR_CRLF_FLAG) != 0) {
      separators_ = u"\r\n";
    } else {
      separators_ = u",;";
    }
    // With the plus turned off, "CN=a+b" is one attribute of value "a+b".
    plus_ = (strType & CERT_NAME_STR_NO_PLUS_FLAG) == 0;
    quoting_ = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
  }

  // The relative names, or false with ErrorAt() at the fault.
  bool Parse(std::vector<std::vector<TvqParsedAttribute>>& rdns) {
    // Empty text, or blanks that are not separators, makes a valid name without parts.
    SkipBlanks();
    if (at_ == text_.size()) {
      return true;
    }
    // The outer loop takes relative names, the inner one the attributes joined by a plus:
    // "CN=a+O=b, C=c" gives two names, the first with two attributes. A separator must be followed
    // by another attribute, so "CN=a," fails at offset 5.
    for (;;) {
      rdns.emplace_back();
      for (;;) {
        TvqParsedAttribute attribute;
        if (!ParseAttribute(attribute)) {
          return false;
        }
        rdns.back().push_back(std::move(attribute));
        if (at_ < text_.size() && plus_ && text_[at_] == u'+') {
          ++at_;
          continue;
        }
        break;
      }
      if (at_ == text_.size()) {
        return true;
      }
      if (!IsSeparator(text_[at_])) {
        errorAt_ = at_;
        return false;
      }
      ++at_;
      // Line breaks come in pairs; one separator between names all the same.
      while (separators_ == u"\r\n" && at_ < text_.size() && IsSeparator(text_[at_])) {
        ++at_;
      }
    }
  }

  size_t ErrorAt() const { return errorAt_; }

 private:
  bool IsSeparator(char16_t c) const { return separators_.find(c) != std::u16string_view::npos; }

  // Line breaks are blanks but can also be separators, and then they must stop the skip. Otherwise
  // "CN=" followed by a line break and "O=b" would take "O=b" as the value of CN.
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_]) && !IsSeparator(text_[at_])) {
      ++at_;
    }
  }

  bool Error(size_t at) {
    errorAt_ = at;
    return false;
  }

  bool ParseAttribute(TvqParsedAttribute& attribute) {
    SkipBlanks();
    attribute.keyAt = at_;
    size_t keyEnd = at_;
    // A blank ends the key but may stand before the equals sign: "CN =x" is accepted, "C N=x" is
    // not.
    while (keyEnd < text_.size() && text_[keyEnd] != u'=' && !IsBlank(text_[keyEnd]) &&
           !IsSeparator(text_[keyEnd]) && text_[keyEnd] != u'+') {
      ++keyEnd;
    }
    std::string key;
    for (size_t i = at_; i < keyEnd; ++i) {
      // Known keys and dotted identifiers are plain ASCII, so the narrowing cast below loses
      // nothing.
      if (text_[i] >= 0x80) {
        return Error(attribute.keyAt);
      }
      key.push_back(static_cast<char>(text_[i]));
    }
    at_ = keyEnd;
    SkipBlanks();
    if (key.empty() || at_ == text_.size() || text_[at_] != u'=') {
      return Error(attribute.keyAt);
    }
    attribute.oid = OidOfKey(key);
    if (attribute.oid == nullptr) {
      return Error(attribute.keyAt);
    }
    ++at_;
    SkipBlanks();
    attribute.valueAt = at_;
    std::u16string value;
    // Inside quotes, separators, plus signs and blanks are ordinary text, and a doubled quote
    // stands for one: O="a ""b"", c" has the value a "b", c.
    if (quoting_ && at_ < text_.size() && text_[at_] == u'"') {
      ++at_;
      for (;;) {
        if (at_ == text_.size()) {
          return Error(attribute.valueAt);  // no closing quote
        }
        if (text_[at_] == u'"') {
          if (at_ + 1 < text_.size() && text_[at_ + 1] == u'"') {
            value.push_back(u'"');
            at_ += 2;
            continue;
          }
          ++at_;
          break;
        }
        value.push_back(text_[at_++]);
      }
      SkipBlanks();
      // After the closing quote only blanks may come before a separator, a plus or the end:
      // CN="a"b fails at the b.
      if (at_ < text_.size() && !IsSeparator(text_[at_]) && !(plus_ && text_[at_] == u'+')) {
        return Error(at_);
      }
    } else {
      while (at_ < text_.size() && !IsSeparator(text_[at_]) && !(plus_ && text_[at_] == u'+')) {
        // A quote may not start in the middle of a plain value. With quoting turned off it is kept
        // as an ordinary character.
        if (quoting_ && text_[at_] == u'"') {
          return Error(at_);
        }
        value.push_back(text_[at_++]);
      }
      // Only a plain value loses its trailing blanks; a quoted one keeps them.
      while (!value.empty() && IsBlank(value.back())) {
        value.pop_back();
      }
    }
    // Half of a surrogate pair has no UTF-8 form, so a high half must be followed by a low one.
    // The extra step after a pair keeps its low half from being taken for a stray.
    for (size_t i = 0; i < value.size(); ++i) {
      bool high = value[i] >= 0xD800 && value[i] <= 0xDBFF;
      bool low = value[i] >= 0xDC00 && value[i] <= 0xDFFF;
      if (low ||
          (high && (i + 1 == value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF))) {
        return Error(attribute.valueAt);
      }
      if (high) {
        ++i;
      }
    }
    attribute.value = WideToUtf8(value);
    return true;
  }

  static TvqAsn1Object OidOfKey(const std::string& key) {
    std::string upper = key;
    // Raises ASCII letters only, so the result does not depend on the locale.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    for (const TvqNameKey& known : kNameKeys) {
      if (upper == known.key) {
        return ParseOid(known.oid);
      }
    }
    std::string dotted = upper.rfind("OID.", 0) == 0 ? key.substr(4) : key;
    return ParseOid(dotted.c_str());
  }

  std::u16string_view text_;
  std::u16string_view separators_;
  bool plus_;
  bool quoting_;
  size_t at_ = 0;
  size_t errorAt_ = 0;
};

// The name's attribute values of oid, in order, as wide text.
std::vector<std::u16string> AttributeTexts(const X509_NAME* name, const ASN1_OBJECT* oid) {
  std::vector<std::u16string> out;
  // Each search resumes after the last index found; -1 starts at the first entry.
  for (int i = X509_NAME_get_index_by_OBJ(name, oid, -1); i >= 0;
       i = X509_NAME_get_index_by_OBJ(name, oid, i)) {
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    // A value that cannot be converted is left out, and the others are still returned.
    if (length < 0) {
      ERR_clear_error();
      continue;
    }
    out.push_back(Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length))));
    OPENSSL_free(utf8);
  }
  return out;
}

std::u16string FirstAttribute(const X509_NAME* name, int nid) {
  std::vector<std::u16string> texts = AttributeTexts(name, OBJ_nid2obj(nid));
  for (std::u16string& text : texts) {
    if (!text.empty()) {
      // The variable is a reference into the vector, so returning it without the move would copy
      // the text.
      return std::move(text);
    }
  }
  return std::u16string();
}

// The first alternative name entry of a type (GEN_EMAIL, GEN_DNS).
std::u16string FirstAltName(X509* certificate, int extensionNid, int type) {
  // Null stands for a missing extension as well as for one that cannot be decoded; both count as
  // having no names.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, extensionNid, nullptr, nullptr));
  ERR_clear_error();
  std::u16string out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The ia5 member is the right one for mail and DNS entries, so the type passed in must be one
    // stored that way.
    if (name->type == type) {
      const ASN1_IA5STRING* text = name->d.ia5;
      out = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                        static_cast<size_t>(ASN1_STRING_length(text))));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Attributes of the name come before alternative names: a certificate with an organization and a
// DNS entry but no common name shows the organization. The result is empty when nothing is found.
std::u16string SimpleDisplayName(X509* certificate, const X509_NAME* name, int altNid) {
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::u16string text = FirstAttribute(name, nid);
    if (!text.empty()) {
      return text;
    }
  }
  std::u16string mail = FirstAltName(certificate, altNid, GEN_EMAIL);
  return !mail.empty() ? mail : FirstAltName(certificate, altNid, GEN_DNS);
}

}  // namespace

BOOL CertStrToNameW(DWORD dwCertEncodingType, const WCHAR* pszX500, DWORD dwStrType, void*,
                    BYTE* pbEncoded, DWORD* pcbEncoded, const WCHAR** ppszError) {
  // Cleared first, so that a position is left there only for a fault in the string.
  if (ppszError != nullptr) {
    *ppszError = nullptr;
  }
  // The low half selects the form and the high half holds the flags. The parser accepts short keys
  // and dotted identifiers under all three forms.
  DWORD kind = dwStrType & 0xFFFF;
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pszX500 == nullptr ||
      pcbEncoded == nullptr ||
      (kind != CERT_SIMPLE_NAME_STR && kind != CERT_OID_NAME_STR && kind != CERT_X500_NAME_STR)) {
    return Fail(E_INVALIDARG);
  }
  try {
    std::u16string_view text = WideText(pszX500);
    TvqNameParser parser(text, dwStrType);
    std::vector<std::vector<TvqParsedAttribute>> rdns;
    // Offsets count from 0 in UTF-16 units and the message counts from 1. The error pointer leads
    // into the caller's own string and lives only as long as that does.
    auto invalid = [&](size_t at) {
      if (ppszError != nullptr) {
        *ppszError = pszX500 + at;
      }
      return FailWithDetail(CRYPT_E_INVALID_X500_STRING, "at character " + std::to_string(at + 1) +
                                                             " of \"" + WideToUtf8(text) + "\"");
    };
    if (!parser.Parse(rdns)) {
      return invalid(parser.ErrorAt());
    }
    if ((dwStrType & CERT_NAME_STR_REVERSE_FLAG) != 0) {
      // Attributes joined by a plus keep their order within their relative name.
      std::reverse(rdns.begin(), rdns.end());
    }
    TvqX509Name name(X509_NAME_new());
    if (name == nullptr) {
      return Fail(NTE_NO_MEMORY);
    }
    for (const std::vector<TvqParsedAttribute>& rdn : rdns) {
      int set = 0;  // a new relative name for the first attribute, the last one after
      for (const TvqParsedAttribute& attribute : rdn) {
        // The library picks each attribute's string type and checks its length limits.
        if (X509_NAME_add_entry_by_OBJ(
                name.get(), attribute.oid.get(), MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(attribute.value.data()),
                static_cast<int>(attribute.value.size()), -1, set) != 1) {
          ERR_clear_error();
          // "C=USA" gets this far and fails here, as a country has two letters; the fault is put
          // at the value, character 3.
          return invalid(attribute.valueAt);
        }
        set = -1;
      }
    }
    TvqBytes der;
    unsigned char* encoded = nullptr;
    // With a null pointer the library allocates the buffer, to be freed with OPENSSL_free. Even an
    // empty name encodes to two bytes, so a length of 0 is a failure.
    int length = i2d_X509_NAME(name.get(), &encoded);
    if (length <= 0) {
      ERR_clear_error();
      return Fail(CRYPT_E_BAD_ENCODE);
    }
    der.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    // A call that only asks for the length has done the full parse too, so faults in the string
    // already show there.
    return ReturnBytes(der, pbEncoded, pcbEncoded);
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

// There is no failure result: an unknown type, a missing name or a failed allocation yields an
// empty text and the count 1, for the NUL.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         WCHAR* pszNameString, DWORD cchNameString) {
  std::u16string text;
  try {
    TvqX509 certificate(CertContextX509(pCertContext));
    if (certificate != nullptr) {
      bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
      const X509_NAME* name = issuer ? X509_get_issuer_name(certificate.get())
                                     : X509_get_subject_name(certificate.get());
      int altNid = issuer ? NID_issuer_alt_name : NID_subject_alt_name;
      switch (dwType) {
        case CERT_NAME_SIMPLE_DISPLAY_TYPE:
          text = SimpleDisplayName(certificate.get(), name, altNid);
          break;
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
          DWORD size = 0;
          if (CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, nullptr,
                                                &size) != 0 &&
              size >= sizeof(WCHAR)) {
            // The size is in bytes and the string in characters. It starts zeroed and is read up
            // to the first NUL, so a stored terminator does not become part of the name.
            std::u16string friendly(size / sizeof(WCHAR), u'\0');
            CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID,
                                              friendly.data(), &size);
            text = friendly.c_str();
          }
          if (text.empty()) {
            text = SimpleDisplayName(certificate.get(), name, altNid);
          }
          break;
        }
        case CERT_NAME_EMAIL_TYPE:
          text = FirstAltName(certificate.get(), altNid, GEN_EMAIL);
          if (text.empty()) {
            text = FirstAttribute(name, NID_pkcs9_emailAddress);
          }
          break;
        case CERT_NAME_DNS_TYPE:
          text = FirstAltName(certificate.get(), altNid, GEN_DNS);
          if (text.empty()) {
            text = FirstAttribute(name, NID_commonName);
          }
          break;
        case CERT_NAME_ATTR_TYPE: {
          // The parameter is read for this type alone, as a narrow identifier string. The first
          // value counts even if empty, unlike in FirstAttribute.
          TvqAsn1Object oid = ParseOid(static_cast<const char*>(pvTypePara));
          if (oid != nullptr) {
            std::vector<std::u16string> texts = AttributeTexts(name, oid.get());
            if (!texts.empty()) {
              text = std::move(texts.front());
            }
          }
          break;
        }
        default:
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  // A text with a NUL inside ends there, as the caller reads a C string.
  text = std::u16string(text.c_str());
  // Asks for the length, NUL included: "abc" gives 4.
  if (pszNameString == nullptr || cchNameString == 0) {
    return static_cast<DWORD>(text.size() + 1);
  }
  // One place is kept for the NUL: "example" in a buffer of 4 becomes "exa" and returns 4, so a
  // result equal to the buffer size can mean a cut text.
  size_t count = std::min<size_t>(text.size(), cchNameString - 1);
  std::memcpy(pszNameString, text.data(), count * sizeof(WCHAR));
  pszNameString[count] = u'\0';
  return static_cast<DWORD>(count + 1);
}

}  // namespace cryptoapi
