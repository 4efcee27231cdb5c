#include "platform/cryptoapi/vqCryptoKeys.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cryptoapi/vqCertTestKit.h"
#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "platform/cryptoapi/vqCryptoProvider.h"
#include "support/vqTestSupport.h"

namespace {

using namespace cryptoapi;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

HCRYPTPROV Acquire(const char* name, DWORD flags) {
  HCRYPTPROV provider = 0;
  if (CryptAcquireContextA(&provider, name, nullptr, PROV_RSA_FULL, flags) == 0) {
    return 0;
  }
  return provider;
}

TvqBytes PublicKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  TvqBytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// Each test gets its own key folder below a temporary one ("keys", made by the provider).
class KeyContainers : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path() + "keys";
    SetKeyContainerFolder(folder_);
  }
  void TearDown() override { SetKeyContainerFolder(std::string()); }

  // A container holding an EC key, written as the provider writes keys.
  void MakeContainerWithFile(const char* name, const std::string& pem, mode_t mode) {
    HCRYPTPROV provider = Acquire(name, CRYPT_NEWKEYSET);
    ASSERT_NE(provider, 0u);
    CryptReleaseContext(provider, 0);
    std::string file = folder_ + "/" + name + "/exchange.pem";
    WriteFileBytes(file, pem);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    SetKeyContainerFolder(folder_);  // a restart: nothing loaded yet
  }

  TvqTempDir temp_;
  std::string folder_;
};

TEST_F(KeyContainers, GeneratedKeyPersistsAcrossARestartOfTheProvider) {
  HCRYPTPROV provider = Acquire("{restart}", CRYPT_NEWKEYSET);
  ASSERT_NE(provider, 0u);
  EXPECT_EQ(ModeOf(folder_), 0700u);
  EXPECT_EQ(ModeOf(folder_ + "/{restart}"), 0700u);
  HCRYPTKEY key = 0;
  SetLastError(0);
  EXPECT_EQ(CryptGenKey(provider, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_NE(LastErrorDetail().find("2048"), std::string::npos);
  ASSERT_NE(CryptGenKey(provider, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key), 0);
  EXPECT_NE(CryptDestroyKey(key), 0);
  EXPECT_EQ(CryptDestroyKey(key), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);

  std::string file = folder_ + "/{restart}/exchange.pem";
  EXPECT_EQ(ModeOf(file), 0600u);
  std::string pem = ReadFileBytes(file);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  // A second key of the same kind never replaces the first.
  EXPECT_EQ(CryptGenKey(provider, AT_KEYEXCHANGE, 2048u << 16, &key), 0);
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  EXPECT_EQ(ReadFileBytes(file), pem);

  DWORD size = 0;
  ASSERT_NE(CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size),
            0);
  std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  ASSERT_NE(CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &size), 0);
  EXPECT_STREQ(info->Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  TvqPkey exported = PublicKeyFromInfo(*info);
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(exported.get()), 2048);
  EXPECT_NE(CryptReleaseContext(provider, 0), 0);

  SetKeyContainerFolder(folder_);
  provider = Acquire("{restart}", 0);
  ASSERT_NE(provider, 0u);
  EXPECT_EQ(CryptGetUserKey(provider, AT_SIGNATURE, &key), 0);
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  ASSERT_NE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key), 0);
  CryptDestroyKey(key);
  TvqPkey reloaded(ContainerPrivateKey("{restart}", AT_KEYEXCHANGE));
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(PublicKeyDer(reloaded.get()), PublicKeyDer(exported.get()));
  CryptReleaseContext(provider, 0);
}

TEST_F(KeyContainers, CreateOpenAndDeleteFollowTheFlags) {
  SetLastError(0);
  EXPECT_EQ(Acquire("absent", 0), 0u);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_EQ(Acquire(nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_EQ(Acquire("x", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET), 0u);
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);

  HCRYPTPROV provider = Acquire("../escape/..", CRYPT_NEWKEYSET | CRYPT_SILENT);
  ASSERT_NE(provider, 0u);
  EXPECT_EQ(ModeOf(folder_ + "/%2E%2E%2Fescape%2F%2E%2E"), 0700u);  // stays inside the folder
  EXPECT_EQ(Acquire("../escape/..", CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  HCRYPTKEY key = 0;
  EXPECT_EQ(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key), 0);
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  CryptReleaseContext(provider, 0);

  HCRYPTPROV deleted = 1;
  HCRYPTPROV* result = &deleted;
  EXPECT_NE(
      CryptAcquireContextA(result, "../escape/..", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET), 0);
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(Acquire("../escape/..", 0), 0u);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_EQ(
      CryptAcquireContextA(result, "../escape/..", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);

  HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(CryptGetUserKey(verify, AT_KEYEXCHANGE, &key), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  CryptReleaseContext(verify, 0);
}

TEST_F(KeyContainers, UnusableKeyFilesFailWithTheirNameAndAreNeverReplaced) {
  certkit::TvqPkey ecKey = certkit::NewEcKey();
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
    DWORD error;
    const char* reason;
  };
  std::string pem = certkit::Pkcs8Pem(ecKey.get());
  const Case cases[] = {
      {"corrupt", pem.substr(0, pem.size() / 2), 0600, NTE_KEYSET_ENTRY_BAD, "corrupt"},
      {"empty", "", 0600, NTE_KEYSET_ENTRY_BAD, "corrupt"},
      {"readable", pem, 0644, NTE_PERM, "mode 0644"},
      {"writable", pem, 0620, NTE_PERM, "mode 0620"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeContainerWithFile(c.name, c.contents, c.mode);
    std::string file = folder_ + "/" + c.name + "/exchange.pem";
    HCRYPTPROV provider = Acquire(c.name, 0);
    ASSERT_NE(provider, 0u);
    HCRYPTKEY key = 0;
    SetLastError(0);
    EXPECT_EQ(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key), 0);
    EXPECT_EQ(GetLastError(), c.error);
    std::string detail = LastErrorDetail();
    EXPECT_NE(detail.find(file), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    EXPECT_EQ(CryptGenKey(provider, AT_KEYEXCHANGE, 2048u << 16, &key), 0);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(ReadFileBytes(file), c.contents);
    EXPECT_EQ(ContainerPrivateKey(c.name, AT_KEYEXCHANGE), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    CryptReleaseContext(provider, 0);
  }

  MakeContainerWithFile("linked", pem, 0600);
  std::string file = folder_ + "/linked/exchange.pem";
  std::string target = folder_ + "/linked/target.pem";
  ASSERT_EQ(rename(file.c_str(), target.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  EXPECT_EQ(ContainerPrivateKey("linked", AT_KEYEXCHANGE), nullptr);
  EXPECT_EQ(GetLastError(), NTE_KEYSET_ENTRY_BAD);
  EXPECT_NE(LastErrorDetail().find("symbolic link"), std::string::npos);

  // A key folder that others can reach is refused as a whole.
  MakeContainerWithFile("good", pem, 0600);
  TvqPkey good(ContainerPrivateKey("good", AT_KEYEXCHANGE));
  EXPECT_NE(good, nullptr);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  SetKeyContainerFolder(folder_);
  EXPECT_EQ(ContainerPrivateKey("good", AT_KEYEXCHANGE), nullptr);
  EXPECT_EQ(GetLastError(), NTE_PERM);
  EXPECT_NE(LastErrorDetail().find(folder_ + " has mode 0755"), std::string::npos);
}

TEST_F(KeyContainers, CertificateKeyIsFoundThroughItsKeyProviderInfo) {
  certkit::TvqPkey ecKey = certkit::NewEcKey();
  certkit::TvqPkey otherKey = certkit::NewEcKey();
  certkit::TvqX509 certificate = certkit::SelfSigned(ecKey.get(), "key lookup");
  TvqBytes der = certkit::Der(certificate.get());
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  SetLastError(0);
  EXPECT_EQ(CertificatePrivateKey(context), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);

  MakeContainerWithFile("{on-disk}", certkit::Pkcs8Pem(ecKey.get()), 0600);
  ASSERT_NE(ImportVolatileKey("{in-memory}", AT_SIGNATURE, ecKey.get()), 0);
  EXPECT_EQ(ImportVolatileKey("{in-memory}", AT_SIGNATURE, otherKey.get()), 0);
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  EXPECT_EQ(ImportVolatileKey("{on-disk}", AT_SIGNATURE, otherKey.get()), 0);
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  ASSERT_NE(ImportVolatileKey("{other}", AT_KEYEXCHANGE, otherKey.get()), 0);

  struct Case {
    std::u16string container;
    DWORD keySpec;
    DWORD error;
  };
  const Case cases[] = {{u"{on-disk}", AT_KEYEXCHANGE, 0},
                        {u"{in-memory}", AT_SIGNATURE, 0},
                        {u"{in-memory}", AT_KEYEXCHANGE, NTE_NO_KEY},
                        {u"{other}", AT_KEYEXCHANGE, NTE_BAD_PUBLIC_KEY},
                        {u"{absent}", AT_KEYEXCHANGE, NTE_BAD_KEYSET}};
  for (const Case& c : cases) {
    std::u16string name = c.container;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = name.data();
    info.dwKeySpec = c.keySpec;
    ASSERT_NE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 0);
    SetLastError(0);
    TvqPkey key(CertificatePrivateKey(context));
    if (c.error == 0) {
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(EVP_PKEY_eq(key.get(), ecKey.get()), 1);
    } else {
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  CertFreeCertificateContext(context);
}

// Every TLS connection looks its key up; the first lookups race to load the file.
TEST_F(KeyContainers, ConcurrentLookupsShareOneLoadedKey) {
  certkit::TvqPkey ecKey = certkit::NewEcKey();
  MakeContainerWithFile("{shared}", certkit::Pkcs8Pem(ecKey.get()), 0600);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ecKey] {
      for (int i = 0; i < 50; ++i) {
        TvqPkey key(ContainerPrivateKey("{shared}", AT_KEYEXCHANGE));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), ecKey.get()), 1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

}  // namespace
