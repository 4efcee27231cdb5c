#include "cert/vqCertificateStore.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>

#include "cert/vqOpensslTool.h"
#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "support/vqTestSupport.h"
#include "util/vqUtils.h"

namespace {

// Date-time of a local calendar date at 00:00.
TvqDateTime Date(int year, int month, int day) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  return static_cast<double>(timegm(&parts)) / 86400.0 + 25569;
}

std::string PemOf(const TvqCertificate& certificate) {
  PCCERT_CONTEXT context = certificate.ContextHandle();
  const unsigned char* p = context->pbCertEncoded;
  cryptoapi::TvqX509 x509(d2i_X509(nullptr, &p, context->cbCertEncoded));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x509.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string PublicKeyOf(const TvqCertificate& certificate) {
  const CERT_PUBLIC_KEY_INFO& key = certificate.ContextHandle()->pCertInfo->SubjectPublicKeyInfo;
  return std::string(reinterpret_cast<const char*>(key.PublicKey.pbData), key.PublicKey.cbData);
}

// One store for the file, whose first certificate makes its key: RSA keys are slow to make.
// Times are in a zone of UTC+1 without summer time, so that local-to-UTC shows.
class CertificateStore : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "XYZ-1", 1);
    tzset();
    temp_ = new TvqTempDir();
    cryptoapi::SetKeyContainerFolder(temp_->Path() + "keys");
    store_ = new TvqCertificateStore(nullptr);
    store_->SetKeyUsage(CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE);
    store_->SetEnhancedKeyUsage(TvqStringList{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"});
    store_->SetValidFrom(Date(2030, 1, 1));
    store_->SetValidTo(Date(2031, 6, 30) + 0.5);
    first_ = store_
                 ->CreateSelfSigned(
                     "CN=mail.example.test, O=\"Quorel, Inc\", OU=Mail, L=Town, "
                     "S=State, C=DE, E=admin@example.test",
                     1234)
                 .release();
  }
  static void TearDownTestSuite() {
    delete first_;
    delete store_;
    cryptoapi::SetKeyContainerFolder(std::string());
    delete temp_;
  }

  static TvqTempDir* temp_;
  static TvqCertificateStore* store_;
  static TvqCertificate* first_;
};

TvqTempDir* CertificateStore::temp_ = nullptr;
TvqCertificateStore* CertificateStore::store_ = nullptr;
TvqCertificate* CertificateStore::first_ = nullptr;

TEST_F(CertificateStore, SelfSignedCertificateReadsBackInTheLibrarysTool) {
  std::string file = temp_->Path() + "first.pem";
  WriteFileBytes(file, PemOf(*first_));
  TvqToolResult text = RunOpenssl("x509 -noout -text -nameopt oneline -in " + file);
  ASSERT_EQ(text.status, 0) << text.output;
  const char* expected[] = {
      "Version: 3 (0x2)",
      "Serial Number: 4660 (0x1234)",
      "Signature Algorithm: sha256WithRSAEncryption",
      "Issuer: CN = mail.example.test, O = \"Quorel, Inc\", OU = Mail, L = Town, ST = State, C = "
      "DE, emailAddress = admin@example.test",
      "Subject: CN = mail.example.test, O = \"Quorel, Inc\"",
      "Not Before: Dec 31 23:00:00 2029 GMT",
      "Not After : Jun 30 11:00:00 2031 GMT",
      "Public-Key: (2048 bit)",
      "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
      "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web "
      "Client Authentication\n",
  };
  for (const char* line : expected) {
    EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
  }
  TvqToolResult verify = RunOpenssl("verify -attime 1900000000 -check_ss_sig -CAfile " + file +
                                    " -partial_chain " + file);
  EXPECT_EQ(verify.status, 0) << verify.output;
  TvqToolResult fingerprint = RunOpenssl("x509 -noout -fingerprint -sha1 -in " + file);
  std::string hex;
  for (char c : fingerprint.output.substr(fingerprint.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex.push_back(c);
    }
  }
  EXPECT_EQ(first_->Sha1Hash(), hex);
}

TEST_F(CertificateStore, FieldsOfTheNewCertificateAndItsKey) {
  EXPECT_EQ(first_->SerialText(), "1234");
  EXPECT_EQ(first_->SubjectDisplayName(), "mail.example.test");
  EXPECT_EQ(first_->IssuerDisplayName(), "mail.example.test");
  EXPECT_EQ(first_->MailAddress(), "admin@example.test");
  EXPECT_EQ(first_->FormatVersion(), 2);
  EXPECT_EQ(first_->SignatureOid(), "1.2.840.113549.1.1.11");
  EXPECT_EQ(first_->SignatureAlgName(), "sha256RSA");
  EXPECT_EQ(first_->KeyAlgName(), "RSA");
  EXPECT_EQ(first_->KeyBits(), 2048);
  EXPECT_EQ(first_->UsageOids(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2");
  EXPECT_NEAR(first_->NotBeforeTime(), Date(2030, 1, 1), 1e-9);
  EXPECT_NEAR(first_->NotAfterTime(), Date(2031, 6, 30) + 0.5, 1e-9);
  // The key stays in a container whose name the store keeps, where the TLS provider finds it.
  ASSERT_EQ(store_->KeyName().size(), 38u);
  EXPECT_EQ(store_->KeyName().front(), '{');
  EXPECT_EQ(first_->KeyContainer(), store_->KeyName());
  cryptoapi::TvqPkey key(cryptoapi::CertificatePrivateKey(first_->ContextHandle()));
  EXPECT_NE(key, nullptr);
}

TEST_F(CertificateStore, LaterCertificatesShareTheKeyAndKeepTheirSerialDigits) {
  std::string keyName = store_->KeyName();
  store_->SetKeyUsage(0);
  store_->SetEnhancedKeyUsage(TvqStringList{});
  store_->SetCSP("   ");  // blank: the default provider
  std::unique_ptr<TvqCertificate> plain = store_->CreateSelfSigned("CN=plain", 0);
  std::unique_ptr<TvqCertificate> high = store_->CreateSelfSigned("CN=high", 9000);
  store_->SetCSP("Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(store_->KeyName(), keyName);
  EXPECT_EQ(PublicKeyOf(*plain), PublicKeyOf(*first_));
  EXPECT_EQ(plain->ContextHandle()->pCertInfo->cExtension, 0u);
  EXPECT_EQ(plain->UsageOids(), "");
  // The tick count, in at most 8 digits (DER drops leading zero bytes).
  EXPECT_GE(plain->SerialText().size(), 2u);
  EXPECT_LE(plain->SerialText().size(), 8u);
  EXPECT_EQ(plain->SerialText().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // 0x9000 would be a negative integer; it is encoded positive and shows the same digits.
  EXPECT_EQ(high->SerialText(), "9000");
  std::string file = temp_->Path() + "high.pem";
  WriteFileBytes(file, PemOf(*high));
  TvqToolResult serial = RunOpenssl("x509 -noout -serial -in " + file);
  EXPECT_EQ(serial.output, "serial=9000\n");

  // A restarted provider signs with the same key for the same KeyName.
  cryptoapi::SetKeyContainerFolder(temp_->Path() + "keys");
  TvqCertificateStore restarted(nullptr);
  restarted.SetKeyName(keyName);
  std::unique_ptr<TvqCertificate> again = restarted.CreateSelfSigned("CN=again", 7);
  EXPECT_EQ(PublicKeyOf(*again), PublicKeyOf(*first_));
}

TEST_F(CertificateStore, FailuresRaiseWithTheStepAndLeaveNoCertificate) {
  TvqCertificateStore store(nullptr);
  store.SetKeyLength(1024);
  try {
    store.CreateSelfSigned("CN=short", 1);
    FAIL() << "a 1024-bit key was made";
  } catch (const EvqCryptError& e) {
    EXPECT_NE(std::string(e.what()).find("2048"), std::string::npos) << e.what();
  }
  EXPECT_EQ(store.KeyName(), "");

  store.SetKeyName(store_->KeyName());
  try {
    store.CreateSelfSigned("CN=a, XX=b", 1);
    FAIL() << "a malformed name was taken";
  } catch (const EvqCryptError& e) {
    EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), CRYPT_E_INVALID_X500_STRING);
    EXPECT_STREQ(e.what(), "The X.500 name string is not valid: at character 7 of \"CN=a, XX=b\"");
  }

  // A container whose key file is damaged fails naming it; no new key replaces it.
  std::string folder = temp_->Path() + "keys/{damaged}";
  HCRYPTPROV provider = 0;
  ASSERT_NE(CryptAcquireContextA(&provider, "{damaged}", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET),
            0);
  CryptReleaseContext(provider, 0);
  WriteFileBytes(folder + "/exchange.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  chmod((folder + "/exchange.pem").c_str(), 0600);
  store.SetKeyName("{damaged}");
  try {
    store.CreateSelfSigned("CN=damaged", 1);
    FAIL() << "a damaged key was used";
  } catch (const EvqCryptError& e) {
    EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), NTE_KEYSET_ENTRY_BAD);
    EXPECT_NE(std::string(e.what()).find(folder + "/exchange.pem"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFileBytes(folder + "/exchange.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  store.SetKeyName("{no such container}");
  EXPECT_THROW(store.CreateSelfSigned("CN=x", 1), EvqCryptError);
  EXPECT_EQ(store.Items().Count(), 0);
}

TEST(CertificateStoreSettings, DefaultsAndChainFlags) {
  TvqCertificateStore store(nullptr);
  EXPECT_EQ(store.StoreName(), "MY");
  EXPECT_EQ(store.StoreLocation(), slCurrentUser);
  EXPECT_EQ(store.CSP(), "Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(store.ProviderType(), 1);
  EXPECT_EQ(store.KeyLength(), 2048);
  EXPECT_EQ(store.KeyType(), ktKeyExchange);
  EXPECT_DOUBLE_EQ(store.ValidTo() - store.ValidFrom(), 365);
  EXPECT_DOUBLE_EQ(store.ValidFrom(), static_cast<long>(store.ValidFrom()));

  struct Case {
    TvqCertificateChainVerifyFlags flags;
    uint32_t native;
  };
  const Case cases[] = {
      {{}, 0},
      {{rfCheckEndOnly, rfCheckAll, rfExcludeRoot}, 0x10000000},
      {{rfCheckAll, rfExcludeRoot}, 0x20000000},
      {{rfExcludeRoot}, 0x40000000},
      {{rfCacheEndCert, rfCheckCacheOnly, rfUseCacheOnlyUrlRetrieval, rfDisableRootAutoUpdate,
        rfAccumulativeTimeout},
       0x1 | 0x80000000 | 0x4 | 0x100 | 0x8000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TvqCertificateStore::ChainFlagsToNative(c.flags), c.native) << int{c.flags.Bits()};
  }
}

}  // namespace
