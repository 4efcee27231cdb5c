/*
 * Builds a small certificate hierarchy in memory, has CertGetCertificateChain link it and checks
 * what CertVerifyCertificateChainPolicy makes of the result. The fixture issues a root, an
 * intermediate and a leaf with fresh EC keys, writes the root as PEM to a temporary file set as
 * the trusted roots, and puts the intermediate in a memory store. A test thus decides through its
 * store argument whether the leaf can reach the root. Chain builds a chain and SslPolicy turns it
 * into one error code, so each fault can be tried with and without the flag that relaxes it.
 */
#include "platform/cryptoapi/vqCryptoChain.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

#include "cryptoapi/vqCertTestKit.h"
#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "support/vqTestSupport.h"

namespace {

using namespace cryptoapi;

constexpr long kDay = 24 * 3600;

// A certificate for subject signed by issuer (itself when null), valid from now on for days.
TvqX509 Issue(EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuerKey,
              const char* extensions, long days = 30) {
  TvqX509 certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  static long serial = 1;
  // Rises with each call, so two certificates with the same issuer name still differ by serial;
  // the first one issued gets 2.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // With no issuer the certificate is its own signer. Its subject must be set by now, because the
  // next line copies the signer's subject into the issuer field.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  // Starts a day in the past, so a check at the current time falls well inside the validity
  // period.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * kDay);
  X509_set_pubkey(certificate.get(), key);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, certificate.get(), nullptr, nullptr, 0);
  std::string list = extensions;
  // Splits on '|' because the values contain commas. In
  // "basicConstraints=critical,CA:TRUE|keyUsage=critical,keyCertSign" the first pass finds the bar
  // at 33, takes characters 0 to 32 and resumes at 34. An empty list skips the loop and adds no
  // extension.
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('|', start);
    std::string one =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = one.find('=');
    X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &context, one.substr(0, equals).c_str(),
                                                one.substr(equals + 1).c_str());
    // X509_add_ext stores a copy, so the extension built here still has to be freed.
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
    start = end == std::string::npos ? list.size() : end + 1;
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. Without an issuer key the certificate's own key signs.
  X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return certificate;
}

// Takes the certificate through its DER form. The caller owns the returned context and releases it
// with CertFreeCertificateContext.
PCCERT_CONTEXT ContextOf(X509* certificate) {
  TvqBytes der = certkit::Der(certificate);
  return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                      static_cast<DWORD>(der.size()));
}

FILETIME FileTimeIn(long seconds) {
  // FILETIME counts 100-nanosecond ticks from 1601, so the Unix time is shifted by the seconds
  // between 1601 and 1970 and then multiplied by 10,000,000. The casts below split the result into
  // its low and high 32 bits.
  uint64_t ticks = (static_cast<uint64_t>(time(nullptr) + seconds) + 11644473600ull) * 10000000;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// A root (trusted through a roots file), an intermediate and a server's certificate.
class CertificateChain : public testing::Test {
 protected:
  void SetUp() override {
    rootKey_ = certkit::NewEcKey();
    middleKey_ = certkit::NewEcKey();
    leafKey_ = certkit::NewEcKey();
    const char* ca = "basicConstraints=critical,CA:TRUE|keyUsage=critical,keyCertSign";
    // Issued from the top down, since each certificate needs the name and key of the one above it.
    // The 365 days of both CAs outlast the leaf's default 30, which the expiry test relies on.
    root_ = Issue(rootKey_.get(), "Test Root", nullptr, nullptr, ca, 365);
    middle_ = Issue(middleKey_.get(), "Test Intermediate", root_.get(), rootKey_.get(), ca, 365);
    X509* leaf = Issue(leafKey_.get(), "mail.example.test", middle_.get(), middleKey_.get(),
                       "subjectAltName=DNS:mail.example.test,DNS:pop.example.test|"
                       "extendedKeyUsage=serverAuth")
                     .release();
    leaf_ = ContextOf(leaf);
    X509_free(leaf);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, root_.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before BIO_free.
    long size = BIO_get_mem_data(bio, &data);
    WriteFileBytes(temp_.Path() + "roots.pem", std::string(data, static_cast<size_t>(size)));
    BIO_free(bio);
    SetTrustedRootsFile(temp_.Path() + "roots.pem");
    store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT middle = ContextOf(middle_.get());
    EXPECT_NE(CertAddCertificateContextToStore(store_, middle, CERT_STORE_ADD_NEW, nullptr), 0);
    // Adding the same certificate again under CERT_STORE_ADD_NEW must be refused and leave the
    // first copy in place.
    EXPECT_EQ(CertAddCertificateContextToStore(store_, middle, CERT_STORE_ADD_NEW, nullptr), 0);
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    CertFreeCertificateContext(middle);
  }
  void TearDown() override {
    CertCloseStore(store_, 0);
    CertFreeCertificateContext(leaf_);
    SetTrustedRootsFile(std::string());
  }

  // dwError of the SSL policy for the chain of certificate, with server name and relaxations.
  static DWORD SslPolicy(PCCERT_CHAIN_CONTEXT chain, const char16_t* server, DWORD checks = 0,
                         DWORD flags = 0, int32_t* element = nullptr) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof extra, AUTHTYPE_SERVER, checks, server};
    CERT_CHAIN_POLICY_PARA para{sizeof para, flags, &extra};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    // A nonzero return only means that the policy could be evaluated; the verdict is in dwError. A
    // chain that breaks the policy therefore still passes this expectation.
    EXPECT_NE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status), 0);
    if (element != nullptr) {
      *element = status.lElementIndex;
    }
    return status.dwError;
  }

  PCCERT_CHAIN_CONTEXT Chain(PCCERT_CONTEXT certificate, HCERTSTORE store,
                             const FILETIME* at = nullptr, DWORD flags = 0,
                             const char* usage = nullptr) {
    // Both usages and para only need to live until the call below returns. With a null usage, para
    // stays zeroed and requests no particular usage.
    char* usages[] = {const_cast<char*>(usage)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    if (usage != nullptr) {
      para.RequestedUsage.Usage = CERT_ENHKEY_USAGE{1, usages};
    }
    // Stays null if the call fails. Otherwise the caller releases the chain with
    // CertFreeCertificateChain.
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_NE(CertGetCertificateChain(0, certificate, at, store, &para, flags, nullptr, &chain), 0);
    return chain;
  }

  TvqTempDir temp_;
  TvqPkey rootKey_, middleKey_, leafKey_;
  TvqX509 root_, middle_;
  PCCERT_CONTEXT leaf_ = nullptr;
  HCERTSTORE store_ = 0;
};

TEST_F(CertificateChain, TrustedChainThroughTheExtraStoreMeetsTheSslPolicy) {
  PCCERT_CHAIN_CONTEXT chain = Chain(leaf_, store_, nullptr, 0, "1.3.6.1.5.5.7.3.1");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_NO_ERROR);
  ASSERT_EQ(chain->cChain, 1u);
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  // Elements run from the leaf at 0 through the intermediate at 1 to the root at 2.
  ASSERT_EQ(simple.cElement, 3u);
  // Compares pointers: the first element must be the very context passed in, not another one for
  // the same certificate.
  EXPECT_EQ(simple.rgpElement[0]->pCertContext, leaf_);
  EXPECT_NE(simple.rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
  // Matches the second subjectAltName entry, which differs from the common name.
  EXPECT_EQ(SslPolicy(chain, u"pop.example.test"), 0u);
  int32_t element = -1;
  EXPECT_EQ(SslPolicy(chain, u"other.example.test", 0, 0, &element), CERT_E_CN_NO_MATCH);
  EXPECT_EQ(element, 0);
  EXPECT_EQ(SslPolicy(chain, u"other.example.test", SECURITY_FLAG_IGNORE_CERT_CN_INVALID), 0u);
  // dwError starts at 1, so the 0 expected below shows that the call wrote it.
  CERT_CHAIN_POLICY_STATUS status{sizeof status, 1, 0, 0, nullptr};
  EXPECT_NE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &status), 0);
  EXPECT_EQ(status.dwError, 0u);
  CertFreeCertificateChain(chain);
  EXPECT_EQ(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &status), 0);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

TEST_F(CertificateChain, EachFaultGivesItsErrorUnlessRelaxed) {
  // No intermediate: the chain stops short of any root.
  PCCERT_CHAIN_CONTEXT partial = Chain(leaf_, 0);
  EXPECT_NE(partial->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN, 0u);
  EXPECT_EQ(SslPolicy(partial, u"mail.example.test"), CERT_E_CHAINING);
  EXPECT_EQ(SslPolicy(partial, u"mail.example.test", SECURITY_FLAG_IGNORE_UNKNOWN_CA), 0u);
  CertFreeCertificateChain(partial);

  // A self-signed certificate of no trusted root.
  TvqPkey key = certkit::NewEcKey();
  // Has no subjectAltName, so the 0 expected below also depends on the server name matching the
  // common name.
  TvqX509 alone = Issue(key.get(), "mail.example.test", nullptr, nullptr, "");
  PCCERT_CONTEXT aloneContext = ContextOf(alone.get());
  PCCERT_CHAIN_CONTEXT untrusted = Chain(aloneContext, 0);
  EXPECT_NE(untrusted->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);
  EXPECT_EQ(SslPolicy(untrusted, u"mail.example.test"), CERT_E_UNTRUSTEDROOT);
  // Relaxes through the policy's own flags, where the partial chain above used the SSL-specific
  // checks.
  EXPECT_EQ(SslPolicy(untrusted, u"mail.example.test", 0, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG),
            0u);
  CertFreeCertificateChain(untrusted);
  CertFreeCertificateContext(aloneContext);

  // Checked at a time after the server's certificate ends.
  FILETIME later = FileTimeIn(60 * kDay);
  PCCERT_CHAIN_CONTEXT expired = Chain(leaf_, store_, &later);
  int32_t element = -1;
  EXPECT_EQ(SslPolicy(expired, u"mail.example.test", 0, 0, &element), CERT_E_EXPIRED);
  EXPECT_EQ(element, 0);
  EXPECT_EQ(SslPolicy(expired, u"mail.example.test", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID), 0u);
  CertFreeCertificateChain(expired);

  // A usage the certificate does not have.
  PCCERT_CHAIN_CONTEXT client = Chain(leaf_, store_, nullptr, 0, "1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(SslPolicy(client, u"mail.example.test"), CERT_E_WRONG_USAGE);
  EXPECT_EQ(SslPolicy(client, u"mail.example.test", SECURITY_FLAG_IGNORE_WRONG_USAGE), 0u);
  CertFreeCertificateChain(client);

  // Revocation asked for: nothing can be fetched, so its status stays unknown.
  PCCERT_CHAIN_CONTEXT revocation =
      Chain(leaf_, store_, nullptr, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
  const CERT_SIMPLE_CHAIN& simple = *revocation->rgpChain[0];
  EXPECT_NE(simple.rgpElement[1]->TrustStatus.dwErrorStatus & CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
            0u);
  // The flag excludes the root from the revocation check, so its status stays clear while the
  // intermediate's is unknown.
  EXPECT_EQ(simple.rgpElement[2]->TrustStatus.dwErrorStatus, 0u);
  EXPECT_EQ(SslPolicy(revocation, u"mail.example.test"), CRYPT_E_REVOCATION_OFFLINE);
  EXPECT_EQ(SslPolicy(revocation, u"mail.example.test", SECURITY_FLAG_IGNORE_REVOCATION), 0u);
  CertFreeCertificateChain(revocation);
}

TEST_F(CertificateChain, BadArgumentsFail) {
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_EQ(CertGetCertificateChain(1, leaf_, nullptr, 0, nullptr, 0, nullptr, &chain), 0);
  // The offset makes a handle that this test never opened.
  EXPECT_EQ(CertGetCertificateChain(0, leaf_, nullptr, store_ + 1000, nullptr, 0, nullptr, &chain),
            0);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(9), 0, 0, 0, nullptr), 0u);
  // Closing a null store counts as success, and freeing a null chain below must simply return.
  EXPECT_NE(CertCloseStore(0, 0), 0);
  CertFreeCertificateChain(nullptr);
}

}  // namespace
