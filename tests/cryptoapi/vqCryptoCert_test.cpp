/*
 * Exercises certificate contexts: creation from raw certificate bytes or a PKCS #7 message,
 * reference counting, properties, and use from several threads. A fixture makes one EC key, one
 * self-signed certificate and its DER form for the whole suite. Tests create their own contexts
 * from that material and compare the results with it, so properties set in one test do not reach
 * another. Failures are checked in two steps, the return value first and then GetLastError before
 * another call can replace the code.
 */
#include "platform/cryptoapi/vqCryptoCert.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cryptoapi/vqCertTestKit.h"
#include "platform/cryptoapi/vqCryptoErrors.h"

namespace {

using namespace cryptoapi;

class CertContext : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() takes the objects out of their smart pointers, so the raw statics own them until
    // TearDownTestSuite frees them.
    key_ = certkit::NewEcKey().release();
    certificate_ = certkit::SelfSigned(key_, "context test").release();
    der_ = certkit::Der(certificate_);
  }
  static void TearDownTestSuite() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
  }

  // Returns a context holding one reference, which the calling test must free. Both encoding flags
  // are passed, though the bytes are a bare certificate.
  static PCCERT_CONTEXT Create() {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der_.data(),
                                        static_cast<DWORD>(der_.size()));
  }

  static EVP_PKEY* key_;
  static X509* certificate_;
  // The expected bytes for every comparison; tests that need damaged input alter a copy.
  static TvqBytes der_;
};

EVP_PKEY* CertContext::key_ = nullptr;
X509* CertContext::certificate_ = nullptr;
TvqBytes CertContext::der_;

TEST_F(CertContext, HoldsTheCertificateAndItsDecodedRecord) {
  PCCERT_CONTEXT context = Create();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->cbCertEncoded, der_.size());
  EXPECT_EQ(std::memcmp(context->pbCertEncoded, der_.data(), der_.size()), 0);
  const CERT_INFO& info = *context->pCertInfo;
  EXPECT_EQ(info.dwVersion, CERT_V3);
  // Serial 0x030201, least significant byte first.
  ASSERT_EQ(info.SerialNumber.cbData, 3u);
  EXPECT_EQ(info.SerialNumber.pbData[0], 0x01);
  EXPECT_EQ(info.SerialNumber.pbData[2], 0x03);
  // ECDSA with SHA-256, matching the digest SelfSigned signs with. This algorithm identifier
  // carries no parameters, hence the zero length below.
  EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, "1.2.840.10045.4.3.2");
  EXPECT_EQ(info.SignatureAlgorithm.Parameters.cbData, 0u);
  EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.10045.2.1");
  EXPECT_GT(info.SubjectPublicKeyInfo.Algorithm.Parameters.cbData, 0u);  // the curve
  // For P-256 that is one format byte plus two 32-byte coordinates: 1 + 32 + 32 = 65.
  EXPECT_EQ(info.SubjectPublicKeyInfo.PublicKey.cbData, 65u);            // uncompressed point
  ASSERT_EQ(info.Subject.cbData, info.Issuer.cbData);
  EXPECT_EQ(std::memcmp(info.Subject.pbData, info.Issuer.pbData, info.Subject.cbData), 0);
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  uint64_t notBefore =
      (uint64_t{info.NotBefore.dwHighDateTime} << 32) | info.NotBefore.dwLowDateTime;
  uint64_t notAfter = (uint64_t{info.NotAfter.dwHighDateTime} << 32) | info.NotAfter.dwLowDateTime;
  // File times count 100 ns units, so 30 days are 2,592,000 seconds times 10,000,000.
  EXPECT_EQ(notAfter - notBefore, 30ull * 24 * 3600 * 10000000);
  // Moves Unix time to the 1601 epoch of file times by adding the seconds between 1601 and 1970,
  // then scales to 100 ns units.
  uint64_t now = (static_cast<uint64_t>(time(nullptr)) + 11644473600ull) * 10000000;
  EXPECT_LE(notBefore, now);
  EXPECT_GT(notBefore + 3600ull * 10000000, now);
  EXPECT_EQ(info.cExtension, 0u);
  EXPECT_EQ(context->hCertStore, 0u);

  // The caller gets a reference of its own: it is freed here while the context is still alive, and
  // the context is freed separately afterwards.
  X509* x509 = CertContextX509(context);
  ASSERT_NE(x509, nullptr);
  EXPECT_EQ(X509_cmp(x509, certificate_), 0);
  X509_free(x509);
  EXPECT_NE(CertFreeCertificateContext(context), 0);
}

TEST_F(CertContext, TakesTheFirstCertificateOfAPkcs7Message) {
  certkit::TvqPkey otherKey = certkit::NewEcKey();
  certkit::TvqX509 other = certkit::SelfSigned(otherKey.get(), "other");
  // The order matters: certificate_ goes in first, so a context built from the second entry would
  // not match der_.
  TvqBytes message = certkit::Pkcs7Der({certificate_, other.get()});
  PCCERT_CONTEXT context = CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, message.data(), static_cast<DWORD>(message.size()));
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->cbCertEncoded, der_.size());
  EXPECT_EQ(std::memcmp(context->pbCertEncoded, der_.data(), der_.size()), 0);
  CertFreeCertificateContext(context);
}

TEST_F(CertContext, RefusesWhatIsNotOneWholeCertificate) {
  TvqBytes trailing = der_;
  trailing.push_back(0);
  TvqBytes cut(der_.begin(), der_.end() - 1);
  TvqBytes empty = certkit::Pkcs7Der({});
  TvqBytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  // The inputs are one byte too long, one byte too short, a message without certificates, and
  // bytes that are neither a certificate nor a message.
  for (const TvqBytes* bytes : {&trailing, &cut, &empty, &garbage}) {
    // Every round expects the same code, so one left by the previous round would hide a call that
    // sets none.
    SetLastError(0);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bytes->data(),
                                           static_cast<DWORD>(bytes->size())),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  }
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), 0), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  // The bytes are valid here; the call is refused for its encoding argument, which lacks
  // X509_ASN_ENCODING, and so reports a different error.
  EXPECT_EQ(CertCreateCertificateContext(PKCS_7_ASN_ENCODING, der_.data(),
                                         static_cast<DWORD>(der_.size())),
            nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

TEST_F(CertContext, LivesUntilItsLastReferenceIsFreed) {
  PCCERT_CONTEXT context = Create();
  ASSERT_NE(context, nullptr);
  // Duplicating returns the same pointer and raises the count from 1 to 2, so two frees are needed
  // to end the context.
  EXPECT_EQ(CertDuplicateCertificateContext(context), context);
  EXPECT_NE(CertFreeCertificateContext(context), 0);
  // Still alive: the duplicate's reference holds it.
  EXPECT_EQ(context->cbCertEncoded, der_.size());
  EXPECT_NE(CertFreeCertificateContext(context), 0);
  SetLastError(0);
  // From here the context is gone and must not be dereferenced. The pointer is only handed to
  // calls that are expected to refuse it.
  EXPECT_EQ(CertDuplicateCertificateContext(context), nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_EQ(CertFreeCertificateContext(context), 0);
  EXPECT_EQ(CertContextX509(context), nullptr);
  // Freeing null counts as success, unlike freeing a context that has already ended.
  EXPECT_NE(CertFreeCertificateContext(nullptr), 0);
}

TEST_F(CertContext, KeyProviderInfoIsCopiedAndSharedByEveryReference) {
  PCCERT_CONTEXT context = Create();
  std::u16string container = u"{1234-container}";
  std::u16string provider = u"Microsoft Base Cryptographic Provider v1.0";
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_KEYEXCHANGE;
  ASSERT_NE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 0);
  // The stored property must be a copy, so changing the source must not show. The assignment may
  // also move the buffer, so info is not used again.
  container.assign(u"changed afterwards");

  PCCERT_CONTEXT other = CertDuplicateCertificateContext(context);
  DWORD size = 0;
  // A null buffer asks only for the size needed, which is written to size.
  ASSERT_NE(CertGetCertificateContextProperty(other, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size),
            0);
  // Elements of max_align_t align the block for the record at its start. The division rounds up:
  // with 16-byte elements, a size of 100 gives 7 elements, or 112 bytes.
  std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
  // One byte too few must fail and write the full size back.
  DWORD shortSize = size - 1;
  EXPECT_EQ(CertGetCertificateContextProperty(other, CERT_KEY_PROV_INFO_PROP_ID, block.data(),
                                              &shortSize),
            0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(shortSize, size);
  ASSERT_NE(
      CertGetCertificateContextProperty(other, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size), 0);
  const auto* got = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  EXPECT_EQ(std::u16string(got->pwszContainerName), u"{1234-container}");
  EXPECT_EQ(std::u16string(got->pwszProvName), provider);
  EXPECT_EQ(got->dwProvType, PROV_RSA_FULL);
  EXPECT_EQ(got->dwKeySpec, AT_KEYEXCHANGE);
  EXPECT_EQ(got->cProvParam, 0u);
  // Everything the record points to lies inside the block.
  auto* begin = reinterpret_cast<const BYTE*>(block.data());
  auto* name = reinterpret_cast<const BYTE*>(got->pwszContainerName);
  EXPECT_TRUE(name > begin && name < begin + size);

  // Null data removes the property. It is removed through one reference and looked up through the
  // other, as both share it.
  ASSERT_NE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr), 0);
  EXPECT_EQ(CertGetCertificateContextProperty(other, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size),
            0);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertFreeCertificateContext(other);
  CertFreeCertificateContext(context);
}

TEST_F(CertContext, FriendlyNameAndHashProperties) {
  PCCERT_CONTEXT context = Create();
  DWORD size = 0;
  EXPECT_EQ(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size),
            0);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  std::u16string name = u"My server";
  // The length is in bytes and includes the terminator: (9 + 1) * 2 = 20.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * 2),
                       reinterpret_cast<BYTE*>(name.data())};
  ASSERT_NE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob), 0);
  // Filled with question marks so that the terminator has to come from the call; without it the
  // comparison below would fail.
  std::u16string read(name.size() + 1, u'?');
  size = static_cast<DWORD>(read.size() * 2);
  ASSERT_NE(
      CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, read.data(), &size),
      0);
  EXPECT_EQ(size, blob.cbData);
  EXPECT_EQ(std::u16string(read.c_str()), name);

  BYTE expected[SHA_DIGEST_LENGTH];
  SHA1(der_.data(), der_.size(), expected);
  // Four bytes larger than the hash, so size must come back reduced from 24 to 20.
  BYTE hash[SHA_DIGEST_LENGTH + 4];
  size = sizeof hash;
  ASSERT_NE(CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size), 0);
  EXPECT_EQ(size, sizeof expected);
  EXPECT_EQ(std::memcmp(hash, expected, sizeof expected), 0);
  EXPECT_EQ(CertSetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, 0, &blob), 0);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  CertFreeCertificateContext(context);
}

// Connections of the TLS layer take and drop references and read properties at once.
TEST_F(CertContext, ReferencesAndPropertiesFromManyThreads) {
  PCCERT_CONTEXT context = Create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([context, t] {
      // Each thread writes its own name, from "container 0" to "container 3", all of equal length,
      // so a replacement between the size query and the read needs no larger block.
      std::u16string container = u"container " + std::u16string(1, static_cast<char16_t>('0' + t));
      for (int i = 0; i < 200; ++i) {
        PCCERT_CONTEXT mine = CertDuplicateCertificateContext(context);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        CertSetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        DWORD size = 0;
        CertGetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
        std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
        if (CertGetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, block.data(),
                                              &size) != 0) {
          const auto* got = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
          // Another thread may have set the property last, so only the ten characters common to
          // all names are compared.
          EXPECT_EQ(std::u16string(got->pwszContainerName).substr(0, 10), u"container ");
        }
        CertFreeCertificateContext(mine);
      }
    });
  }
  // The main thread keeps its reference until all threads have finished, so context stays valid
  // for each duplicate they take.
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The threads' duplicates and frees must balance, leaving one reference. This free then ends the
  // context, and a lost or extra count would show here or in the next check.
  EXPECT_NE(CertFreeCertificateContext(context), 0);
  EXPECT_EQ(CertDuplicateCertificateContext(context), nullptr);
}

}  // namespace
