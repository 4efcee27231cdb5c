#include "cert/vqCertificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "cert/vqOpensslTool.h"
#include "cryptoapi/vqCertTestKit.h"
#include "support/vqTestSupport.h"

namespace {

// The DER of a PEM file the tool made.
std::string DerOfPem(const std::string& file) {
  std::string der = file + ".der";
  TvqToolResult result = RunOpenssl("x509 -in " + file + " -outform DER -out " + der);
  EXPECT_EQ(result.status, 0) << result.output;
  return ReadFileBytes(der);
}

// The tool's hexadecimal of a line "<label>" followed by "XX:XX:..." on the next line.
std::string ToolHex(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) {
    return "(no " + label + ")";
  }
  size_t start = text.find('\n', at) + 1;
  std::string hex;
  for (size_t i = start; i < text.size() && text[i] != '\n'; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
      hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))));
    }
  }
  return hex;
}

// Certificates made once for the file by the tool, by name: their DER.
class CertificateFields : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TvqTempDir();
    ders_ = new std::map<std::string, std::string>();
    const std::string& dir = temp_->Path();
    const std::string key = dir + "key.pem";
    ASSERT_EQ(
        RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key).status, 0);
    struct Made {
      const char* name;
      std::string arguments;
    };
    const Made made[] = {
        {"altmail", "req -x509 -key " + key +
                        " -subj \"/CN=alt holder\" -days 10 -addext "
                        "\"subjectAltName=DNS:a.example,email:only@alt.example\""},
        {"subjectmail", "req -x509 -key " + key +
                            " -subj \"/O=Org/emailAddress=subject@x.example\" -days 10 -addext "
                            "\"subjectAltName=email:alt@x.example\""},
        {"usage", "req -x509 -key " + key +
                      " -subj \"/CN=usage\" -days 10 -set_serial 0x030201 -addext "
                      "\"extendedKeyUsage=serverAuth,clientAuth\""},
    };
    for (const Made& m : made) {
      std::string file = dir + m.name + ".pem";
      TvqToolResult result = RunOpenssl(m.arguments + " -out " + file);
      ASSERT_EQ(result.status, 0) << m.name << ": " << result.output;
      (*ders_)[m.name] = DerOfPem(file);
    }
    // Version 1: a request signed without extensions.
    ASSERT_EQ(
        RunOpenssl("req -new -key " + key + " -subj \"/CN=version one\" -out " + dir + "v1.csr")
            .status,
        0);
    ASSERT_EQ(RunOpenssl("x509 -req -in " + dir + "v1.csr -key " + key +
                         " -days 10 -set_serial 255 -out " + dir + "v1.pem")
                  .status,
              0);
    (*ders_)["v1"] = DerOfPem(dir + "v1.pem");
    ASSERT_EQ(RunOpenssl("crl2pkcs7 -nocrl -certfile " + dir + "usage.pem -outform DER -out " +
                         dir + "usage.p7b")
                  .status,
              0);
    (*ders_)["pkcs7"] = ReadFileBytes(dir + "usage.p7b");
    TvqToolResult text = RunOpenssl("x509 -noout -text -in " + dir + "usage.pem");
    usageKeyId_ = new std::string(ToolHex(text.output, "X509v3 Subject Key Identifier"));
  }
  static void TearDownTestSuite() {
    delete usageKeyId_;
    delete ders_;
    delete temp_;
  }

  static std::unique_ptr<TvqCertificate> Load(const std::string& name) {
    const std::string& der = ders_->at(name);
    return std::make_unique<TvqCertificate>(reinterpret_cast<const uint8_t*>(der.data()),
                                            static_cast<int32_t>(der.size()));
  }

  static TvqTempDir* temp_;
  static std::map<std::string, std::string>* ders_;
  static std::string* usageKeyId_;
};

TvqTempDir* CertificateFields::temp_ = nullptr;
std::map<std::string, std::string>* CertificateFields::ders_ = nullptr;
std::string* CertificateFields::usageKeyId_ = nullptr;

struct FieldCase {
  const char* certificate;
  const char* subject;
  const char* mail;
  const char* serial;
  const char* usage;
  int version;
};

TEST_F(CertificateFields, TableOfCertificatesMadeByTheTool) {
  const FieldCase cases[] = {
      {"altmail", "alt holder", "only@alt.example", nullptr, "", 2},
      {"subjectmail", "Org", "subject@x.example", nullptr, "", 2},
      {"usage", "usage", "", "030201", "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2", 2},
      {"pkcs7", "usage", "", "030201", "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2", 2},
      {"v1", "version one", "", "FF", "", 0},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.certificate);
    std::unique_ptr<TvqCertificate> certificate = Load(c.certificate);
    EXPECT_EQ(certificate->SubjectDisplayName(), c.subject);
    EXPECT_EQ(certificate->IssuerDisplayName(), c.subject);
    EXPECT_EQ(certificate->MailAddress(), c.mail);
    if (c.serial != nullptr) {
      EXPECT_EQ(certificate->SerialText(), c.serial);
    }
    EXPECT_EQ(certificate->UsageOids(), c.usage);
    EXPECT_EQ(certificate->FormatVersion(), c.version);
    EXPECT_EQ(certificate->SignatureOid(), "1.2.840.10045.4.3.2");
    EXPECT_EQ(certificate->SignatureAlgName(), "sha256ECDSA");
    EXPECT_EQ(certificate->KeyAlgorithmOid(), "1.2.840.10045.2.1");
    EXPECT_EQ(certificate->KeyAlgName(), "ECC");
    EXPECT_EQ(certificate->KeyBits(), 256);
    EXPECT_NEAR(certificate->NotAfterTime() - certificate->NotBeforeTime(), 10, 1e-6);
    EXPECT_EQ(certificate->KeyContainer(), "");
    EXPECT_EQ(certificate->FriendlyText(), "");
    EXPECT_EQ(certificate->Sha1Hash().size(), 40u);
    // The tool's own key identifier where it is known; 20 bytes on every v3 one it made.
    std::string name = c.certificate;
    if (name == "usage" || name == "pkcs7") {
      EXPECT_EQ(certificate->SubjectKeyIdText(), *usageKeyId_);
    } else {
      EXPECT_EQ(certificate->SubjectKeyIdText().size(), c.version == 0 ? 0u : 40u);
    }
  }
  EXPECT_EQ(Load("usage")->Sha1Hash(), Load("pkcs7")->Sha1Hash());
  EXPECT_EQ(usageKeyId_->size(), 40u);
}

// A signature algorithm nobody knows keeps its identifier as its name; a v3 certificate
// without extensions has no usages and no key identifier.
TEST_F(CertificateFields, UnknownSignatureAlgorithmAndNoExtensions) {
  certkit::TvqPkey key = certkit::NewEcKey();
  certkit::TvqX509 made = certkit::SelfSigned(key.get(), "odd");
  certkit::TvqBytes der = certkit::Der(made.get());
  // ecdsa-with-SHA256 (1.2.840.10045.4.3.2) becomes 1.2.840.10045.4.3.99, in both places.
  const certkit::TvqBytes known = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  int replaced = 0;
  for (auto at = std::search(der.begin(), der.end(), known.begin(), known.end()); at != der.end();
       at = std::search(at + 1, der.end(), known.begin(), known.end())) {
    *(at + 7) = 99;
    ++replaced;
  }
  ASSERT_EQ(replaced, 2);
  TvqCertificate certificate(der.data(), static_cast<int32_t>(der.size()));
  EXPECT_EQ(certificate.SignatureOid(), "1.2.840.10045.4.3.99");
  EXPECT_EQ(certificate.SignatureAlgName(), "1.2.840.10045.4.3.99");
  EXPECT_EQ(certificate.FormatVersion(), 2);
  EXPECT_EQ(certificate.UsageOids(), "");
  EXPECT_EQ(certificate.SubjectKeyIdText(), "");
  EXPECT_EQ(certificate.MailAddress(), "");
  EXPECT_EQ(certificate.SerialText(), "030201");
}

TEST_F(CertificateFields, KeyProviderInfoFriendlyNameAndBadInput) {
  std::unique_ptr<TvqCertificate> certificate = Load("usage");
  certificate->SetKeyProviderInfo("{container}", "", PROV_RSA_FULL, AT_KEYEXCHANGE);
  EXPECT_EQ(certificate->KeyContainer(), "{container}");
  std::u16string name = u"Caf\u00E9";
  CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * 2),
                       reinterpret_cast<BYTE*>(name.data())};
  ASSERT_NE(CertSetCertificateContextProperty(certificate->ContextHandle(),
                                              CERT_FRIENDLY_NAME_PROP_ID, 0, &blob),
            0);
  certificate->LoadFields();
  EXPECT_EQ(certificate->FriendlyText(), "Caf\xE9");  // the system's single-byte text

  // A second object over the same context shares its properties.
  TvqCertificate same(certificate->ContextHandle());
  EXPECT_EQ(same.KeyContainer(), "{container}");

  const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  try {
    TvqCertificate bad(garbage, sizeof garbage);
    FAIL() << "garbage became a certificate";
  } catch (const EvqCryptError& e) {
    EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), CRYPT_E_ASN1_BADTAG);
  }
  EXPECT_THROW(TvqCertificate(garbage, 0), EvqCryptError);
}

TEST_F(CertificateFields, OwningListFreesItsCertificatesAndOtherListsDoNot) {
  auto alive = [](PCCERT_CONTEXT context) {
    PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context);
    CertFreeCertificateContext(duplicate);
    return duplicate != nullptr;
  };
  TvqCertificate* kept = Load("v1").release();
  TvqCertificate* owned = Load("v1").release();
  PCCERT_CONTEXT ownedContext = owned->ContextHandle();
  {
    TvqCertificateList borrowing(false);
    borrowing.Add(kept);
    borrowing.Clear();
    EXPECT_EQ(borrowing.Count(), 0);
    borrowing.Add(kept);
  }
  EXPECT_TRUE(alive(kept->ContextHandle()));
  TvqCertificateList owning(true);
  owning.Add(owned);
  owning.Add(kept);
  EXPECT_EQ(owning.Items(0), owned);
  EXPECT_THROW(owning.Items(2), std::out_of_range);
  owning.Clear();
  EXPECT_FALSE(alive(ownedContext));
}

TEST(CertificateExtensions, EncodeKeyUsageCriticalAndEnhancedKeyUsageInOrder) {
  TvqStringList usages{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"};
  TvqCertificateExtensions extensions;
  EXPECT_EQ(extensions.BuildArray(), nullptr);
  extensions.Add(std::make_unique<TvqKeyUsageExtension>(0x1A0));  // only the low byte counts
  extensions.Add(std::make_unique<TvqEnhancedKeyUsageExtension>(&usages));
  CERT_EXTENSION* array = extensions.BuildArray();
  ASSERT_NE(array, nullptr);
  EXPECT_STREQ(array[0].pszObjId, "2.5.29.15");
  EXPECT_NE(array[0].fCritical, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array[0].Value.pbData), array[0].Value.cbData),
            std::string("\x03\x02\x05\xA0", 4));
  EXPECT_STREQ(array[1].pszObjId, "2.5.29.37");
  EXPECT_EQ(array[1].fCritical, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array[1].Value.pbData), array[1].Value.cbData),
            std::string("\x30\x14\x06\x08\x2B\x06\x01\x05\x05\x07\x03\x01\x06\x08\x2B\x06\x01\x05"
                        "\x05\x07\x03\x02",
                        22));
  TvqStringList bad{"server auth"};
  extensions.Add(std::make_unique<TvqEnhancedKeyUsageExtension>(&bad));
  EXPECT_THROW(extensions.BuildArray(), EvqCryptError);
}

}  // namespace
