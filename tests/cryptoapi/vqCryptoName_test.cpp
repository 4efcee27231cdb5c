/*
 * Turns name strings into DER and reads names back out of certificates, with OpenSSL as the
 * independent reader. Encode asks CertStrToNameW for the size and then for the bytes, and Printed
 * has OpenSSL parse and render those bytes, so a table row needs only the input and the expected
 * text. Refused strings are judged by error code and by the offset reported for the fault. The
 * last test signs a certificate in memory and looks up its subject, issuer and alternative names.
 */
#include "platform/cryptoapi/vqCryptoName.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "cryptoapi/vqCertTestKit.h"
#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoEncode.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoText.h"

namespace {

using namespace cryptoapi;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The name as the library prints it, one line, with each value's string type.
std::string Printed(const TvqBytes& der, bool withTypes = false) {
  // d2i_X509_NAME moves p past what it parsed, so comparing p with the end of the buffer also
  // rejects a valid name followed by stray bytes.
  const unsigned char* p = der.data();
  TvqX509Name name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  if (name == nullptr || p != der.data() + der.size()) {
    return "(not a name)";
  }
  BIO* bio = BIO_new(BIO_s_mem());
  // The one-line format escapes bytes above 0x7F by default. Clearing that flag leaves UTF-8 as it
  // is, which the NonAscii row relies on.
  unsigned long flags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;
  if (withTypes) {
    flags |= ASN1_STRFLGS_SHOW_TYPE;
  }
  X509_NAME_print_ex(bio, name.get(), 0, flags);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO and has no terminating NUL, so it is copied by length before
  // BIO_free.
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

// The DER of a name string, or empty with the error code and offset.
TvqBytes Encode(const std::u16string& text, DWORD strType, DWORD& error, long& errorAt) {
  DWORD size = 0;
  const WCHAR* at = nullptr;
  error = 0;
  // Real offsets start at 0, so -1 can mean success and -2 a failure that reported no position.
  errorAt = -1;
  SetLastError(0);
  if (CertStrToNameW(kEncoding, text.c_str(), strType, nullptr, nullptr, &size, &at) == 0) {
    error = GetLastError();
    errorAt = at != nullptr ? at - text.c_str() : -2;
    return {};
  }
  EXPECT_EQ(at, nullptr);
  // The size goes in as the buffer's capacity and comes back as the length written, hence the
  // resize after the second call.
  TvqBytes der(size);
  EXPECT_NE(CertStrToNameW(kEncoding, text.c_str(), strType, nullptr, der.data(), &size, nullptr),
            0);
  der.resize(size);
  return der;
}

struct NameCase {
  const char* label;
  std::u16string text;
  DWORD strType;
  std::string printed;  // empty: the string is refused
  // Counted in UTF-16 units from the start of text, and compared only for refused rows; the 0 in
  // accepted rows is filler.
  long errorAt;
};

class StrToName : public testing::TestWithParam<NameCase> {};

TEST_P(StrToName, EncodesTheNameOrRefusesWhereTheFaultIs) {
  const NameCase& c = GetParam();
  DWORD error = 0;
  long errorAt = 0;
  TvqBytes der = Encode(c.text, c.strType, error, errorAt);
  if (!c.printed.empty()) {
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Printed(der), c.printed);
  } else {
    EXPECT_EQ(error, CRYPT_E_INVALID_X500_STRING);
    EXPECT_EQ(errorAt, c.errorAt);
  }
}

// The offset marks different places for different faults. A bad key is reported at its first
// character: in "CN=a, XX=b" the X is at 6. A value that breaks its attribute's rules is reported
// where the value starts, so the lone surrogate gives 3 although it sits at 4, and 65 characters,
// one over the common name limit of 64, also give 3. A stray quote or text after a closing quote
// is reported at that character, and a trailing separator at the end of the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToName,
    testing::Values(
        NameCase{"AllKeys", u"CN=host, O=Org, OU=Unit, L=Town, S=State, C=DE, E=a@b.example",
                 CERT_X500_NAME_STR,
                 "CN = host, O = Org, OU = Unit, L = Town, ST = State, C = DE, emailAddress = "
                 "a@b.example",
                 0},
        NameCase{"QuotedWithSeparatorsAndQuotes", u"CN=\"Quorel, \"\"Inc\"\"; +x\" ; O = a b ",
                 CERT_X500_NAME_STR, "CN = \"Quorel, \\\"Inc\\\"; +x\", O = a b", 0},
        NameCase{"DottedAndOidKeysAnyCase", u"oid.2.5.4.3=x,2.5.4.10=y,cn=z", CERT_X500_NAME_STR,
                 "CN = x, O = y, CN = z", 0},
        NameCase{"MultiValued", u"CN=a+OU=b, O=c", CERT_X500_NAME_STR, "CN = a + OU = b, O = c", 0},
        NameCase{"PlusIsTextWithNoPlus", u"CN=a+b", CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG,
                 "CN = \"a+b\"", 0},
        NameCase{"SemicolonOnly", u"CN=a,b;O=c", CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG,
                 "CN = \"a,b\", O = c", 0},
        NameCase{"Reversed", u"CN=a, O=b", CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                 "O = b, CN = a", 0},
        NameCase{"NonAscii", u"CN=Z\u00FCrich \U0001F600", CERT_X500_NAME_STR,
                 "CN = Z\xC3\xBCrich \xF0\x9F\x98\x80", 0},
        NameCase{"EmptyCommonName", u"CN=", CERT_X500_NAME_STR, "", 3},
        NameCase{"NoEquals", u"CN", CERT_X500_NAME_STR, "", 0},
        NameCase{"UnknownKey", u"CN=a, XX=b", CERT_X500_NAME_STR, "", 6},
        NameCase{"EmptyKey", u"=a", CERT_X500_NAME_STR, "", 0},
        NameCase{"BadDottedKey", u"CN=a,1..2=b", CERT_X500_NAME_STR, "", 5},
        NameCase{"TrailingSeparator", u"CN=a,", CERT_X500_NAME_STR, "", 5},
        NameCase{"EmptyRelativeName", u"CN=a,,O=b", CERT_X500_NAME_STR, "", 5},
        NameCase{"UnterminatedQuote", u"CN=\"abc", CERT_X500_NAME_STR, "", 3},
        NameCase{"TextAfterQuote", u"CN=\"a\"b", CERT_X500_NAME_STR, "", 6},
        NameCase{"QuoteInsideValue", u"CN=a\"b", CERT_X500_NAME_STR, "", 4},
        NameCase{"CountryOfThreeLetters", u"CN=a, C=DEU", CERT_X500_NAME_STR, "", 8},
        NameCase{"MailOutsideAscii", u"E=\u00FC@x.example", CERT_X500_NAME_STR, "", 2},
        NameCase{"LoneSurrogate", std::u16string(u"CN=a") + char16_t{0xD800}, CERT_X500_NAME_STR,
                 "", 3},
        NameCase{"ValueOverItsLimit", u"CN=" + std::u16string(65, u'x'), CERT_X500_NAME_STR, "",
                 3}),
    [](const testing::TestParamInfo<NameCase>& param) { return param.param.label; });

// A string of blanks counts as a valid name with no parts, whereas a wrong encoding or string type
// fails before a size is any use.
TEST(StrToName, EmptyStringIsTheEmptyNameAndBadArgumentsAreRefused) {
  DWORD error = 0;
  long errorAt = 0;
  TvqBytes der = Encode(u"  ", CERT_X500_NAME_STR, error, errorAt);
  // An empty DER SEQUENCE: the tag and a zero length.
  EXPECT_EQ(der, (TvqBytes{0x30, 0x00}));
  DWORD size = 0;
  // The PKCS #7 flag alone does not select a certificate encoding, so X509_ASN_ENCODING has to be
  // present.
  EXPECT_EQ(CertStrToNameW(PKCS_7_ASN_ENCODING, u"CN=a", CERT_X500_NAME_STR, nullptr, nullptr,
                           &size, nullptr),
            0);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_EQ(CertStrToNameW(kEncoding, u"CN=a", 9, nullptr, nullptr, &size, nullptr), 0);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  // The DER of CN=a takes 14 bytes: three nested two-byte headers, five for the attribute's OID
  // and three for the value. Four bytes therefore cannot hold it, and size must come back larger
  // than what was passed in.
  BYTE small[4];
  size = sizeof small;
  EXPECT_EQ(CertStrToNameW(kEncoding, u"CN=a", CERT_X500_NAME_STR, nullptr, small, &size, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_GT(size, sizeof small);
}

// The string types picked: e-mail as IA5, country as printable, the rest as UTF-8.
TEST(StrToName, AttributesGetTheStringTypesTheirSyntaxWants) {
  DWORD error = 0;
  long errorAt = 0;
  TvqBytes der = Encode(u"CN=a, C=DE, E=m@x.example", CERT_X500_NAME_STR, error, errorAt);
  EXPECT_EQ(Printed(der, true),
            "CN = UTF8STRING:a, C = PRINTABLESTRING:DE, emailAddress = IA5STRING:m@x.example");

  DWORD size = 0;
  ASSERT_NE(CryptDecodeObject(kEncoding, X509_NAME_STRUCT, der.data(),
                              static_cast<DWORD>(der.size()), 0, nullptr, &size),
            0);
  // The decoder writes a structure containing pointers, so the storage needs their alignment,
  // which a byte vector does not promise by type. The added element covers the division's
  // remainder: with 16-byte units, 100 bytes become 7 units, or 112 bytes.
  std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
  ASSERT_NE(CryptDecodeObject(kEncoding, X509_NAME_STRUCT, der.data(),
                              static_cast<DWORD>(der.size()), 0, block.data(), &size),
            0);
  const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(block.data());
  // Fatal on mismatch, because the lines below index the first and third relative names.
  ASSERT_EQ(info->cRDN, 3u);
  const CERT_RDN_ATTR& cn = info->rgRDN[0].rgRDNAttr[0];
  EXPECT_STREQ(cn.pszObjId, "2.5.4.3");
  EXPECT_EQ(cn.dwValueType, CERT_RDN_UTF8_STRING);
  // cbData counts bytes even for wide text, so "a" has 2 and halving gives one character. The
  // terminator is not included.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(cn.Value.pbData), cn.Value.cbData / 2),
            u"a");
  const CERT_RDN_ATTR& mail = info->rgRDN[2].rgRDNAttr[0];
  EXPECT_STREQ(mail.pszObjId, szOID_RSA_emailAddr);
  EXPECT_EQ(mail.dwValueType, CERT_RDN_IA5_STRING);
  // IA5 values stay one byte per character after decoding, unlike the UTF-8 value above, which
  // arrives as UTF-16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mail.Value.pbData), mail.Value.cbData),
            "m@x.example");
}

// The subject deliberately has an organisation but no common name, so the simple display name has
// to fall back to another attribute. The issuer has a common name with a non-ASCII letter, which
// shows that the issuer flag switches names and that UTF-8 becomes UTF-16.
TEST(GetNameString, DisplayMailAndAttributeNamesWithTheLengthProtocol) {
  TvqPkey key = certkit::NewEcKey();
  TvqX509 certificate(X509_new());
  // Version numbers are stored from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Org only"), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Issuer \xC3\xA9"), -1, -1, 0);
  X509V3_CTX context;
  // The extension text is parsed without a configuration database, and the context has to say so
  // before it is used.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                            "DNS:a.example, email:m@alt.example");
  X509_add_ext(certificate.get(), alt, -1);
  // X509_add_ext stores its own copy, so this one is still ours to free.
  X509_EXTENSION_free(alt);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  // Signing comes after every field is set, since the signature covers them all.
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  TvqBytes der = certkit::Der(certificate.get());
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);

  // The first call, without a buffer, returns the length including the terminating NUL: 9 for "Org
  // only". The second must return the same number and put the NUL last, which is then dropped for
  // comparison. A name that is absent has length 1 and ends up as an empty string.
  auto name = [&](DWORD type, DWORD flags, void* para = nullptr) {
    DWORD length = CertGetNameStringW(cert, type, flags, para, nullptr, 0);
    std::u16string text(length, u'?');
    EXPECT_EQ(CertGetNameStringW(cert, type, flags, para, text.data(), length), length);
    EXPECT_EQ(text.back(), u'\0');
    text.pop_back();
    return text;
  };
  EXPECT_EQ(name(CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"Org only");
  EXPECT_EQ(name(CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG), u"Issuer \u00E9");
  EXPECT_EQ(name(CERT_NAME_EMAIL_TYPE, 0), u"m@alt.example");
  EXPECT_EQ(name(CERT_NAME_DNS_TYPE, 0), u"a.example");
  // The attribute type takes its OID as narrow text through a non-const void pointer, hence the
  // writable array.
  char organisation[] = "2.5.4.10";
  EXPECT_EQ(name(CERT_NAME_ATTR_TYPE, 0, organisation), u"Org only");
  // The alternative name with the mail address describes the subject, so asking for the issuer's
  // address finds nothing.
  EXPECT_EQ(name(CERT_NAME_EMAIL_TYPE, CERT_NAME_ISSUER_FLAG), u"");

  // Room for three characters and the NUL: the text is cut to "Org" and the return value is 4, not
  // the full 9.
  WCHAR cut[4];
  EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, cut, 4), 4u);
  EXPECT_EQ(std::u16string(cut), u"Org");
  CertFreeCertificateContext(cert);
  EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, cut, 4), 1u);
}

}  // namespace
