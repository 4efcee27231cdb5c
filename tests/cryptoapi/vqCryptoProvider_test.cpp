/*
 * Acquires and releases provider handles and checks the result, the handle and the thread's last
 * error together. A table covers the choice of provider by name, type, container and flags, and
 * each success releases its handle again. The remaining tests cover a null result pointer, handles
 * that are not open, and errors raised on another thread.
 */
#include "platform/cryptoapi/vqCryptoProvider.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr const char* kBaseProvider = "Microsoft Base Cryptographic Provider v1.0";

struct AcquireCase {
  const char* label;
  const char* container;
  const char* provider;
  DWORD type;
  DWORD flags;
  DWORD error;  // 0: the call succeeds
};

class AcquireContext : public testing::TestWithParam<AcquireCase> {};

TEST_P(AcquireContext, SucceedsOrFailsWithItsCode) {
  const AcquireCase& c = GetParam();
  HCRYPTPROV provider = 0;
  // Cleared so that a code left by an earlier row cannot pass for this one's.
  SetLastError(0);
  BOOL result =
      cryptoapi::CryptAcquireContextA(&provider, c.container, c.provider, c.type, c.flags);
  if (c.error == 0) {
    ASSERT_NE(result, 0);
    EXPECT_NE(provider, 0u);
    EXPECT_NE(cryptoapi::CryptReleaseContext(provider, 0), 0);
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GetLastError(), c.error);
    // A refused call must not leave a handle behind that a caller might release.
    EXPECT_EQ(provider, 0u);
  }
}

// Names match in any case but otherwise exactly, so one leading space makes a name unknown. Type
// 999 does not exist, while 24 does but is not the type of the named provider, which gives a
// different code. CRYPT_VERIFYCONTEXT is 0xF0000000, several bits at once, and its top bit alone
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcquireContext,
    testing::Values(
        AcquireCase{"DefaultOfType", nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        AcquireCase{"EmptyNameIsDefault", "", "", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        AcquireCase{"NamedAnyCase", nullptr, "microsoft BASE cryptographic provider v1.0",
                    PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        AcquireCase{"UnknownName", nullptr, " Microsoft Base Cryptographic Provider v1.0",
                    PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        AcquireCase{"UnknownType", nullptr, nullptr, 999, CRYPT_VERIFYCONTEXT,
                    NTE_PROV_TYPE_NOT_DEF},
        AcquireCase{"NameOfOtherType", nullptr, kBaseProvider, 24, CRYPT_VERIFYCONTEXT,
                    NTE_PROV_TYPE_NO_MATCH},
        AcquireCase{"MissingContainer", "{no such container}", kBaseProvider, PROV_RSA_FULL, 0,
                    NTE_BAD_KEYSET},
        AcquireCase{"ContainerWithVerifyContext", "name", nullptr, PROV_RSA_FULL,
                    CRYPT_VERIFYCONTEXT, ERROR_INVALID_PARAMETER},
        AcquireCase{"PartOfVerifyFlag", nullptr, nullptr, PROV_RSA_FULL, 0x80000000,
                    NTE_BAD_FLAGS}),
    [](const testing::TestParamInfo<AcquireCase>& param) { return param.param.label; });

TEST(CryptAcquireContextA, NullResultPointerIsInvalidParameter) {
  EXPECT_EQ(cryptoapi::CryptAcquireContextA(nullptr, nullptr, nullptr, PROV_RSA_FULL,
                                            CRYPT_VERIFYCONTEXT),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CryptReleaseContext, ReleasedAbsentAndForeignHandlesFail) {
  HCRYPTPROV provider = 0;
  ASSERT_NE(cryptoapi::CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                            CRYPT_VERIFYCONTEXT),
            0);
  EXPECT_EQ(cryptoapi::CryptReleaseContext(provider, 1), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_NE(cryptoapi::CryptReleaseContext(provider, 0), 0);  // bad flags released nothing
  // In turn: a handle already released, zero, and a value this test was never given.
  for (HCRYPTPROV handle : {provider, HCRYPTPROV{0}, provider + 1000}) {
    // Reset on each pass, or the code from the previous handle would satisfy the check.
    SetLastError(0);
    EXPECT_EQ(cryptoapi::CryptReleaseContext(handle, 0), 0);
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  }
}

TEST(CryptAcquireContextA, LastErrorBelongsToTheFailingThread) {
  SetLastError(0);
  std::thread other([] {
    HCRYPTPROV provider = 0;
    EXPECT_EQ(
        cryptoapi::CryptAcquireContextA(&provider, nullptr, nullptr, 999, CRYPT_VERIFYCONTEXT), 0);
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
  });
  // Joining first guarantees that the other thread's failure has happened before this thread's
  // code is read, so the 0 shows that it did not leak across.
  other.join();
  EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
