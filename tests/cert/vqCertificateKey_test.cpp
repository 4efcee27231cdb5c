#include "cert/vqCertificateKey.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <string>

#include "cert/vqOpensslTool.h"
#include "cryptoapi/vqCertTestKit.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "support/vqTestSupport.h"

namespace {

// Keys and certificates made once by the tool: an RSA key as PKCS #1, EC keys as SEC 1
// (P-256) and PKCS #8 (P-384), a CA and a leaf it signed.
class OperatorCertificate : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TvqTempDir();
    const std::string& d = temp_->Path();
    const std::string steps[] = {
        "genrsa -traditional -out " + d + "rsa.key 2048",
        "ecparam -name prime256v1 -genkey -noout -out " + d + "p256.key",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + d + "p384.key",
        "ecparam -name secp521r1 -genkey -noout -out " + d + "p521.key",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes128 -pass pass:secret -out " +
            d + "encrypted.key",
        "req -x509 -key " + d + "rsa.key -subj /CN=rsa.example -days 30 -out " + d + "rsa.pem",
        "req -x509 -key " + d + "p256.key -subj /CN=p256.example -days 30 -out " + d + "p256.pem",
        "req -x509 -key " + d + "p384.key -subj /CN=p384.example -days 30 -out " + d + "p384.pem",
        "req -x509 -key " + d + "p521.key -subj /CN=p521.example -days 30 -out " + d + "p521.pem",
        "req -x509 -key " + d + "p384.key -subj /CN=Test-CA -days 30 -out " + d + "ca.pem",
        "req -new -key " + d + "p256.key -subj /CN=leaf.example -out " + d + "leaf.csr",
        "x509 -req -in " + d + "leaf.csr -CA " + d + "ca.pem -CAkey " + d +
            "p384.key -set_serial 7 -days 30 -out " + d + "leaf.pem",
    };
    for (const std::string& step : steps) {
      TvqToolResult result = RunOpenssl(step);
      ASSERT_EQ(result.status, 0) << step << "\n" << result.output;
    }
    WriteFileBytes(d + "bundle.pem", ReadFileBytes(d + "leaf.pem") + ReadFileBytes(d + "ca.pem"));
    // The same key as a group such as ssl-cert shares it, and as every user may read it.
    for (const auto& [name, mode] : {std::pair{"group.key", 0640}, std::pair{"open.key", 0644}}) {
      WriteFileBytes(d + name, ReadFileBytes(d + "p256.key"));
      ASSERT_EQ(::chmod((d + name).c_str(), static_cast<mode_t>(mode)), 0);
    }

    // An expired certificate over the P-256 key.
    std::string keyPem = ReadFileBytes(d + "p256.key");
    BIO* bio = BIO_new_mem_buf(keyPem.c_str(), -1);
    certkit::TvqPkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    certkit::TvqX509 expired = certkit::SelfSigned(key.get(), "expired.example");
    X509_gmtime_adj(X509_getm_notBefore(expired.get()), -10L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(expired.get()), -24L * 3600);
    X509_sign(expired.get(), key.get(), EVP_sha256());
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, expired.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    WriteFileBytes(d + "expired.pem", std::string(data, static_cast<size_t>(size)));
    BIO_free(bio);
  }
  static void TearDownTestSuite() { delete temp_; }

  static std::string File(const std::string& name) { return temp_->Path() + name; }

  static TvqTempDir* temp_;
};

TvqTempDir* OperatorCertificate::temp_ = nullptr;

TEST_F(OperatorCertificate, EveryKeyFormatLoadsAndItsKeyIsFoundThroughTheCertificate) {
  struct Case {
    const char* certificate;
    const char* key;
    const char* subject;
    int bits;
  };
  const Case cases[] = {
      {"rsa.pem", "rsa.key", "rsa.example", 2048},
      {"p256.pem", "p256.key", "p256.example", 256},
      {"p384.pem", "p384.key", "p384.example", 384},
      {"p256.pem", "group.key", "p256.example", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    TvqOperatorCertificate loaded = LoadOperatorCertificate(File(c.certificate), File(c.key));
    ASSERT_NE(loaded.certificate, nullptr);
    EXPECT_EQ(loaded.certificate->SubjectDisplayName(), c.subject);
    EXPECT_EQ(loaded.certificate->KeyBits(), c.bits);
    EXPECT_FALSE(loaded.certificate->KeyContainer().empty());
    EXPECT_TRUE(loaded.chain.empty());
    cryptoapi::TvqPkey key(cryptoapi::CertificatePrivateKey(loaded.certificate->ContextHandle()));
    EXPECT_NE(key, nullptr) << std::hex << GetLastError();
    // Loading the same files again finds the key in the container of the first load.
    TvqOperatorCertificate again = LoadOperatorCertificate(File(c.certificate), File(c.key));
    EXPECT_EQ(again.certificate->KeyContainer(), loaded.certificate->KeyContainer());
  }
}

TEST_F(OperatorCertificate, ChainComesFromTheCertificateFileAndTheChainFile) {
  TvqOperatorCertificate bundled = LoadOperatorCertificate(File("bundle.pem"), File("p256.key"));
  EXPECT_EQ(bundled.certificate->SubjectDisplayName(), "leaf.example");
  EXPECT_EQ(bundled.certificate->IssuerDisplayName(), "Test-CA");
  ASSERT_EQ(bundled.chain.size(), 1u);
  EXPECT_EQ(bundled.chain[0]->SubjectDisplayName(), "Test-CA");
  TvqOperatorCertificate separate =
      LoadOperatorCertificate(File("leaf.pem"), File("p256.key"), File("ca.pem"));
  ASSERT_EQ(separate.chain.size(), 1u);
  EXPECT_EQ(separate.chain[0]->Sha1Hash(), bundled.chain[0]->Sha1Hash());
}

TEST_F(OperatorCertificate, FaultsNameTheFileAndTheReason) {
  struct Case {
    const char* certificate;
    const char* key;
    const char* chain;
    const char* named;   // the file the message names
    const char* reason;  // part of the message
  };
  const Case cases[] = {
      {"rsa.pem", "p256.key", "", "p256.key", "does not match"},
      {"expired.pem", "p256.key", "", "expired.pem", "expired"},
      {"absent.pem", "p256.key", "", "absent.pem", "no such file"},
      {"rsa.pem", "absent.key", "", "absent.key", "no such file"},
      {"p256.pem", "", "", "", "not a regular file"},  // the folder itself
      {"p256.key", "p256.key", "", "p256.key", "no PEM certificate"},
      {"p256.pem", "p256.pem", "", "p256.pem", "no PEM private key"},
      {"p256.pem", "encrypted.key", "", "encrypted.key", "encrypted"},
      {"p521.pem", "p521.key", "", "p521.key", "P-256 or P-384"},
      {"leaf.pem", "p256.key", "p256.key", "p256.key", "no PEM certificate"},
      {"p256.pem", "open.key", "", "open.key", "every user may read or write this private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " " + c.key);
    try {
      LoadOperatorCertificate(File(c.certificate), File(c.key),
                              *c.chain == '\0' ? std::string() : File(c.chain));
      ADD_FAILURE() << "loaded";
    } catch (const EvqCryptError& e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind(File(c.named) + ":", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
}

}  // namespace
