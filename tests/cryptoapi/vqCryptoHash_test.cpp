/*
 * Exercises the provider's hash calls through their C interface: digests, the length protocol,
 * error codes, handle lifetime and use from several threads. The fixture acquires a context for
 * each test, and its helpers create a hash, feed it text and read the value as hex. A hash accepts
 * data until its value is read; after that it can be read again but not extended. Failures show as
 * a zero return with the reason in GetLastError, so the tests check both.
 */
#include "platform/cryptoapi/vqCryptoHash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/cryptoapi/vqCryptoProvider.h"

namespace {

using namespace cryptoapi;

std::string Hex(const std::vector<BYTE>& bytes) {
  std::string text;
  for (BYTE b : bytes) {
    // Two digits and the terminator. The padding keeps leading zeros, so 0x0c gives "0c" and a
    // 16-byte digest gives 32 characters.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

class ProviderHash : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(
        CryptAcquireContextA(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT), 0);
  }
  void TearDown() override { CryptReleaseContext(provider_, 0); }

  HCRYPTHASH NewHash(ALG_ID algorithm) {
    HCRYPTHASH hash = 0;
    EXPECT_NE(CryptCreateHash(provider_, algorithm, 0, 0, &hash), 0);
    return hash;
  }

  static void Add(HCRYPTHASH hash, const std::string& text) {
    // ASSERT_NE needs a void function and returns only from Add, so the calling test carries on
    // after a failure here.
    ASSERT_NE(CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()),
                            static_cast<DWORD>(text.size()), 0),
              0);
  }

  static std::string Value(HCRYPTHASH hash) {
    DWORD length = 0;
    // A null buffer asks only for the size and leaves the hash open; the second call fetches the
    // digest and finishes it.
    EXPECT_NE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0), 0);
    std::vector<BYTE> value(length);
    EXPECT_NE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0), 0);
    value.resize(length);
    return Hex(value);
  }

  HCRYPTPROV provider_ = 0;
};

TEST_F(ProviderHash, DigestsMatchKnownValuesWhetherFedAtOnceOrInPieces) {
  struct Case {
    ALG_ID algorithm;
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {CALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {CALG_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : cases) {
    HCRYPTHASH whole = NewHash(c.algorithm);
    Add(whole, c.text);
    EXPECT_EQ(Value(whole), c.digest) << c.text;
    HCRYPTHASH pieces = NewHash(c.algorithm);
    // Feeds one byte per call, so "message digest" takes 14 calls. The empty text makes none and
    // relies on the zero-length add below, which must not change any digest.
    for (char ch : c.text) {
      Add(pieces, std::string(1, ch));
    }
    Add(pieces, "");
    EXPECT_EQ(Value(pieces), c.digest) << c.text;
    EXPECT_NE(CryptDestroyHash(whole), 0);
    EXPECT_NE(CryptDestroyHash(pieces), 0);
  }
}

TEST_F(ProviderHash, HashSizeFollowsTheLengthProtocol) {
  HCRYPTHASH hash = NewHash(CALG_MD5);
  DWORD length = 0;
  ASSERT_NE(CryptGetHashParam(hash, HP_HASHSIZE, nullptr, &length, 0), 0);
  EXPECT_EQ(length, 4u);
  DWORD size = 0;
  // One byte short of a DWORD. The failing call must write the needed 4 back into length, which is
  // why the retry below passes it on without setting it again.
  length = 3;
  EXPECT_EQ(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(length, 4u);
  ASSERT_NE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0), 0);
  EXPECT_EQ(size, 16u);

  // An MD5 digest has 16 bytes, so this buffer is one too small.
  std::vector<BYTE> value(15);
  length = 15;
  EXPECT_EQ(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(length, 16u);
  Add(hash, "a");  // the short read did not finish the hash
  EXPECT_EQ(Value(hash), "0cc175b9c0f1b6a831c399e269772661");
  CryptDestroyHash(hash);
}

TEST_F(ProviderHash, ReadingTheValueFinishesTheHash) {
  HCRYPTHASH hash = NewHash(CALG_MD5);
  Add(hash, "abc");
  std::string first = Value(hash);
  EXPECT_EQ(Value(hash), first);
  BYTE byte = 0;
  EXPECT_EQ(CryptHashData(hash, &byte, 1, 0), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  CryptDestroyHash(hash);
}

TEST_F(ProviderHash, CallsOnDestroyedAbsentOrForeignHandlesFail) {
  HCRYPTHASH destroyed = NewHash(CALG_MD5);
  ASSERT_NE(CryptDestroyHash(destroyed), 0);
  BYTE byte = 0;
  DWORD length = 1;
  // The third handle is live but belongs to a provider context, so a hash call must also tell
  // kinds of handle apart.
  for (HCRYPTHASH handle : {destroyed, HCRYPTHASH{0}, HCRYPTHASH{provider_}}) {
    // All three calls expect the same code, so it is cleared each time; otherwise an earlier
    // failure could satisfy the check.
    SetLastError(0);
    EXPECT_EQ(CryptHashData(handle, &byte, 1, 0), 0);
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    SetLastError(0);
    // One byte is too little for a digest, yet the expected error concerns the handle, which must
    // therefore be checked before the length.
    EXPECT_EQ(CryptGetHashParam(handle, HP_HASHVAL, &byte, &length, 0), 0);
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    SetLastError(0);
    EXPECT_EQ(CryptDestroyHash(handle), 0);
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  }
}

TEST_F(ProviderHash, InvalidArgumentsFailWithTheirCodes) {
  HCRYPTHASH hash = 0;
  struct Case {
    HCRYPTPROV provider;
    ALG_ID algorithm;
    HCRYPTKEY key;
    DWORD flags;
    HCRYPTHASH* result;
    DWORD error;
  };
  // Each row spoils one argument of an otherwise valid call, so the expected code can only come
  // from that argument.
  const Case creates[] = {
      {0, CALG_MD5, 0, 0, &hash, NTE_BAD_UID},
      {provider_, 0x800C, 0, 0, &hash, NTE_BAD_ALGID},
      {provider_, CALG_MD5, 7, 0, &hash, NTE_BAD_KEY},
      {provider_, CALG_MD5, 0, 1, &hash, NTE_BAD_FLAGS},
      {provider_, CALG_MD5, 0, 0, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : creates) {
    SetLastError(0);
    EXPECT_EQ(CryptCreateHash(c.provider, c.algorithm, c.key, c.flags, c.result), 0);
    EXPECT_EQ(GetLastError(), c.error);
    // A failed create must leave the caller's handle untouched at 0.
    EXPECT_EQ(hash, 0u);
  }

  hash = NewHash(CALG_MD5);
  BYTE byte = 0;
  DWORD length = 1;
  EXPECT_EQ(CryptHashData(hash, nullptr, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CryptHashData(hash, &byte, 1, 1), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_EQ(CryptGetHashParam(hash, HP_HASHVAL, &byte, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CryptGetHashParam(hash, 3, &byte, &length, 0), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  // The length of 1 is too short as well, so the expected code shows that flags are judged before
  // the size.
  EXPECT_EQ(CryptGetHashParam(hash, HP_HASHVAL, &byte, &length, 1), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_NE(CryptHashData(hash, nullptr, 0, 0), 0);  // nothing to add needs no buffer
  // This is the digest of empty input: none of the rejected calls above added a byte or finished
  // the hash.
  EXPECT_EQ(Value(hash), "d41d8cd98f00b204e9800998ecf8427e");
  CryptDestroyHash(hash);
}

TEST_F(ProviderHash, HashOutlivesTheReleaseOfItsContext) {
  HCRYPTHASH hash = NewHash(CALG_MD5);
  ASSERT_NE(CryptReleaseContext(provider_, 0), 0);
  Add(hash, "a");
  EXPECT_EQ(Value(hash), "0cc175b9c0f1b6a831c399e269772661");
  CryptDestroyHash(hash);
  // Puts a live context back in provider_, so TearDown does not release the same one twice.
  ASSERT_NE(CryptAcquireContextA(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
            0);
}

TEST_F(ProviderHash, ThreadsSharingOneHashLoseNoBytes) {
  constexpr int kThreads = 4;
  constexpr int kBytesEach = 2000;
  HCRYPTHASH shared = NewHash(CALG_MD5);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread adds the same byte, so the order of calls cannot affect the digest; only the
    // total of 4 * 2000 = 8000 bytes counts. Return values are ignored because a failed call would
    // show up as a different digest.
    threads.emplace_back([shared] {
      BYTE byte = 'a';
      for (int i = 0; i < kBytesEach; ++i) {
        CryptHashData(shared, &byte, 1, 0);
      }
    });
  }
  // Reading the value finishes the hash, so all threads must be done first.
  for (std::thread& thread : threads) {
    thread.join();
  }
  HCRYPTHASH reference = NewHash(CALG_MD5);
  Add(reference, std::string(kThreads * kBytesEach, 'a'));
  EXPECT_EQ(Value(shared), Value(reference));
  CryptDestroyHash(shared);
  CryptDestroyHash(reference);
}

TEST_F(ProviderHash, DestroyWhileAnotherThreadHashesEndsItsCallsCleanly) {
  HCRYPTHASH hash = NewHash(CALG_MD5);
  std::atomic<bool> started{false};
  std::atomic<DWORD> error{0};
  std::thread user([&] {
    BYTE byte = 0;
    // Bounded: the destroy below comes long before this many calls.
    for (int i = 0; i < 10'000'000; ++i) {
      if (CryptHashData(hash, &byte, 1, 0) == 0) {
        // The last error belongs to the calling thread, so it is read here and handed over through
        // the atomic.
        error = GetLastError();
        return;
      }
      // Set after a successful call, so the destroy below meets a hash that is already in use.
      started = true;
    }
  });
  while (!started) {
    std::this_thread::yield();
  }
  EXPECT_NE(CryptDestroyHash(hash), 0);
  user.join();
  // If the loop ran to its end without a failure, error would still be 0 and this check would
  // fail.
  EXPECT_EQ(error.load(), NTE_BAD_HASH);
}

}  // namespace
