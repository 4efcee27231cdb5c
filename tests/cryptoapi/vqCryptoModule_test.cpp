#include "platform/cryptoapi/vqCryptoModule.h"

#include <gtest/gtest.h>

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoHash.h"
#include "platform/vqLastError.h"

namespace {

using namespace cryptoapi;

TEST(LoadModule, FindsBothModulesInAnyCaseAndNothingElse) {
  const TvqModule* advapi = LoadModule("ADVAPI32.DLL");
  ASSERT_NE(advapi, nullptr);
  EXPECT_EQ(advapi->name, "advapi32.dll");
  EXPECT_NE(LoadModule("crypt32.dll"), nullptr);
  SetLastError(0);
  EXPECT_EQ(LoadModule("kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ModuleProc, ResolvesExactNamesToTheProviderFunctions) {
  const TvqModule& advapi = *LoadModule("advapi32.dll");
  EXPECT_EQ(ModuleProc(advapi, "CryptHashData"), reinterpret_cast<TvqProc>(&CryptHashData));
  EXPECT_EQ(ModuleProc(*LoadModule("crypt32.dll"), "CertCreateCertificateContext"),
            reinterpret_cast<TvqProc>(&CertCreateCertificateContext));
  for (const char* name : {"crypthashdata", "CryptHashDat", "CertCloseStore"}) {
    SetLastError(0);
    EXPECT_EQ(ModuleProc(advapi, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
}

}  // namespace
