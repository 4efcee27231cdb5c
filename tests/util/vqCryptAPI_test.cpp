/*
 * Exercises wrappers that look up the crypto functions by name in two modules loaded on first use,
 * and the way a failure becomes an exception. Errors travel through the thread's last-error code:
 * a function sets it and returns zero, then RaiseCryptError turns it into text. The binding tests
 * install a loader of their own before the first call, and TearDown takes it out again. Those
 * loaders work on globals, which lets a test count loads, make one fail or change what a module
 * exports.
 */
#include "util/vqCryptAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoHash.h"
#include "platform/cryptoapi/vqCryptoProvider.h"

namespace {

TEST(CryptErrorText, ProviderTextLosesItsFullStopElseNameAndCode) {
  struct Case {
    int32_t code;
    const char* name;
    const char* text;
  };
  // The function name is used only when the code has no text of its own, so "X" does not appear.
  // The code is printed as a signed number: 0x80091234 is 2148078132, and less 4294967296 that
  // gives -2146889164.
  const Case cases[] = {
      {static_cast<int32_t>(NTE_BAD_HASH), "CryptHashData", "The hash handle is not valid"},
      {static_cast<int32_t>(ERROR_INVALID_PARAMETER), "X", "The parameter is not valid"},
      {0, "CryptAcquireContext", "CryptAcquireContext error - 0"},
      {static_cast<int32_t>(0x80091234u), "CertStrToName", "CertStrToName error - -2146889164"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CryptErrorText(c.code, c.name), c.text);
  }
}

TEST(RaiseCryptError, CarriesTheThreadsLastErrorAndItsText) {
  // RaiseCryptError gets only a function name; the code comes from the thread's last error, so no
  // other call may come between the two.
  SetLastError(NTE_BAD_ALGID);
  try {
    RaiseCryptError("CryptCreateHash");
    FAIL() << "no error raised";
  } catch (const EvqCryptError& error) {
    EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(NTE_BAD_ALGID));
    EXPECT_STREQ(error.what(), "The algorithm is not supported by the provider");
  }
}

TEST(RaiseCryptError, AddsWhatTheProviderSaidOfThisFailureOnly) {
  cryptoapi::FailWithDetail(NTE_PERM, "key file /k/exchange.pem has mode 0644");
  try {
    RaiseCryptError("CryptGetUserKey");
    FAIL() << "no error raised";
  } catch (const EvqCryptError& error) {
    EXPECT_STREQ(error.what(),
                 "Access to the key container is denied: key file /k/exchange.pem has mode 0644");
  }
  // The code is the same as before but comes without detail. If the earlier detail were kept, it
  // would turn up in this message.
  cryptoapi::Fail(NTE_PERM);
  try {
    RaiseCryptError("CryptGetUserKey");
    FAIL() << "no error raised";
  } catch (const EvqCryptError& error) {
    EXPECT_STREQ(error.what(), "Access to the key container is denied");
  }
}

// Every certificate, key and chain function is reached by its name: each refuses a null
// argument with its own failure, not with a missing function.
TEST(CryptBindingNames, CertificateKeyAndChainFunctionsAreBound) {
  DWORD size = 0;
  HCRYPTKEY key = 0;
  EXPECT_EQ(CryptGenKey(0, AT_KEYEXCHANGE, 0, &key), 0);
  EXPECT_EQ(CryptGetUserKey(0, AT_KEYEXCHANGE, &key), 0);
  EXPECT_EQ(CryptDestroyKey(0), 0);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0), nullptr);
  EXPECT_EQ(CertDuplicateCertificateContext(nullptr), nullptr);
  // Freeing a null certificate counts as success, unlike the calls around it, and so does closing
  // store 0 below.
  EXPECT_NE(CertFreeCertificateContext(nullptr), 0);
  EXPECT_EQ(CertSetCertificateContextProperty(nullptr, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr), 0);
  EXPECT_EQ(CertGetCertificateContextProperty(nullptr, CERT_SHA1_HASH_PROP_ID, nullptr, &size), 0);
  EXPECT_NE(CertCloseStore(0, 0), 0);
  EXPECT_EQ(CryptEncodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, nullptr, nullptr, &size), 0);
  EXPECT_EQ(CryptDecodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(CertStrToNameW(X509_ASN_ENCODING, nullptr, CERT_X500_NAME_STR, nullptr, nullptr, &size,
                           nullptr),
            0);
  // The result counts the terminating zero, so 1 stands for an empty name. An unbound function
  // would give 0, as a later test shows.
  EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
  EXPECT_EQ(CertFindExtension(szOID_KEY_USAGE, 0, nullptr), nullptr);
  EXPECT_EQ(CertGetEnhancedKeyUsage(nullptr, 0, nullptr, &size), 0);
  EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, nullptr), 0u);
  // This call is the exception to the null arguments: a known identifier has to be found.
  EXPECT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.840.113549.1.1.11", 0), nullptr);
  EXPECT_EQ(CryptExportPublicKeyInfo(0, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size), 0);
  EXPECT_EQ(
      CryptSignAndEncodeCertificate(0, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED,
                                    nullptr, nullptr, nullptr, nullptr, &size),
      0);
  // Adding needs a real store, so that the null certificate is what gets refused.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  EXPECT_NE(store, 0u);
  EXPECT_EQ(CertAddCertificateContextToStore(store, nullptr, CERT_STORE_ADD_NEW, nullptr), 0);
  EXPECT_NE(CertCloseStore(store, 0), 0);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_EQ(CertGetCertificateChain(0, nullptr, nullptr, 0, nullptr, 0, nullptr, &chain), 0);
  // With no result to check, the call passes by not raising.
  CertFreeCertificateChain(nullptr);
  CERT_CHAIN_POLICY_STATUS status{};
  EXPECT_EQ(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, nullptr, nullptr, &status), 0);
}

// Test modules: the provider's own, with loads counted, a failure switch and an advapi32
// whose exports the test can change.
std::atomic<int> crypt32Loads{0};
// Atomic because the loader can run on any of the eight threads of the concurrency test.
std::atomic<int> advapi32Loads{0};
std::atomic<bool> failAdvapi32{false};
std::vector<cryptoapi::TvqExport> partialExports;
// The loader returns the address of this object and the binding goes on using it after the call,
// so it has to outlive the test body.
cryptoapi::TvqModule partialAdvapi32{"advapi32.dll", {}};

const cryptoapi::TvqModule* CountingLoader(std::string_view name) {
  if (name == "advapi32.dll") {
    if (failAdvapi32) {
      // The binding takes the text of its exception from this code, so it is set before the null
      // result is returned.
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // A failed attempt has returned by now, so the counter holds successful loads only.
    ++advapi32Loads;
  } else {
    ++crypt32Loads;
  }
  return cryptoapi::LoadModule(name);
}

const cryptoapi::TvqModule* PartialLoader(std::string_view name) {
  if (name == "advapi32.dll") {
    // The list is copied at load time; later changes to partialExports do not reach the module
    // until a test copies them again.
    partialAdvapi32.exports = partialExports;
    return &partialAdvapi32;
  }
  return cryptoapi::LoadModule(name);
}

class CryptBinding : public testing::Test {
 protected:
  void SetUp() override {
    crypt32Loads = 0;
    advapi32Loads = 0;
    failAdvapi32 = false;
  }
  // Otherwise later tests in the process would keep loading through this test's loader.
  void TearDown() override { SetCryptModuleLoader(nullptr); }

  // Static, so the threads' lambda can call it without capturing the fixture.
  static void AcquireAndRelease() {
    HCRYPTPROV provider = 0;
    ASSERT_NE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
              0);
    ASSERT_NE(CryptReleaseContext(provider, 0), 0);
  }
};

TEST_F(CryptBinding, ConcurrentFirstCallsLoadEachModuleOnce) {
  SetCryptModuleLoader(&CountingLoader);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      // Eight threads at 50 rounds make 400 acquisitions, and many of the first ones meet while
      // nothing is loaded yet.
      for (int round = 0; round < 50; ++round) {
        AcquireAndRelease();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The threads call advapi32 functions only, so this count shows that the first call loads both
  // modules. It also relies on SetCryptModuleLoader dropping whatever earlier tests had loaded.
  EXPECT_EQ(crypt32Loads.load(), 1);
  EXPECT_EQ(advapi32Loads.load(), 1);
}

TEST_F(CryptBinding, FailedLoadRaisesTheSystemTextAndIsRetried) {
  SetCryptModuleLoader(&CountingLoader);
  failAdvapi32 = true;
  HCRYPTPROV provider = 0;
  try {
    CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    FAIL() << "no error raised";
  } catch (const EvqCryptError&) {
    FAIL() << "a load failure is not a provider error";
  } catch (const Exception& error) {
    // This is the system's own text with its full stop, not the trimmed form that provider errors
    // get.
    EXPECT_STREQ(error.what(), "The module was not found.");
  }
  failAdvapi32 = false;
  // The failure is not remembered: the next call tries the load again and succeeds.
  AcquireAndRelease();
  EXPECT_EQ(crypt32Loads.load(), 1);  // the module that loaded was kept
  EXPECT_EQ(advapi32Loads.load(), 1);
}

// A crypt32 without the optional name function: no name and no error.
cryptoapi::TvqModule namelessCrypt32{"crypt32.dll", {}};

const cryptoapi::TvqModule* NamelessLoader(std::string_view name) {
  return name == "crypt32.dll" ? &namelessCrypt32 : cryptoapi::LoadModule(name);
}

TEST_F(CryptBinding, MissingNameFunctionGivesNoNameAndNoError) {
  SetCryptModuleLoader(&NamelessLoader);
  WCHAR text[4] = {u'x', 0, 0, 0};
  EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, 4), 0u);
  // The name function alone is optional; for another one missing from the module the call raises.
  EXPECT_THROW(CertFreeCertificateContext(nullptr), Exception);
}

TEST_F(CryptBinding, MissingFunctionRaisesAndIsLookedUpAgainNextTime) {
  partialExports = {
      {"CryptAcquireContextA",
       reinterpret_cast<cryptoapi::TvqProc>(&cryptoapi::CryptAcquireContextA)},
      {"CryptReleaseContext",
       reinterpret_cast<cryptoapi::TvqProc>(&cryptoapi::CryptReleaseContext)},
  };
  SetCryptModuleLoader(&PartialLoader);
  // Functions missing from the module do not stop the load or the ones that are present.
  AcquireAndRelease();
  BYTE byte = 0;
  try {
    CryptHashData(0, &byte, 1, 0);
    FAIL() << "no error raised";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "The procedure was not found in the module.");
  }
  partialExports.push_back(
      {"CryptHashData", reinterpret_cast<cryptoapi::TvqProc>(&cryptoapi::CryptHashData)});
  // The module is loaded already and PartialLoader will not run again, so the new export goes
  // straight into the object in use.
  partialAdvapi32.exports = partialExports;
  EXPECT_EQ(CryptHashData(0, &byte, 1, 0), 0);  // bound now: the provider's own failure
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
}

}  // namespace
