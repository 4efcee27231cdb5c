/*
 * Tests a keyed digest that holds its key across messages: Init takes the key, Update adds bytes
 * or an integer, and Done returns the MAC and starts the next message under the same key. The
 * tests vary how the key is given and how the message is split, then compare hexadecimal results.
 * Without a usable key, Update has to raise.
 */
#include "util/vqCryptMac.h"

#include <gtest/gtest.h>

#include <string>

#include "util/vqCryptAPI.h"

namespace {

TvqByteArray Bytes(const std::string& text) {
  return TvqByteArray(text.begin(), text.end());
}

std::string Hex(const TvqByteArray& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string Mac(TvqMac& mac) {
  TvqByteArray value;
  mac.Done(value);
  return Hex(value);
}

void Add(TvqMac& mac, const std::string& text) {
  TvqByteArray bytes = Bytes(text);
  mac.Update(bytes, 0, static_cast<int32_t>(bytes.size()));
}

// Reference values from Python's hmac module.
constexpr const char* kJefe = "750c783e6ab0b503eaa86e310a5db738";
// The MAC of the empty message under the key "Jefe".
constexpr const char* kJefeEmpty = "60b57da4237ed7c91b475eddf0e798d3";
constexpr const char* kJefeQuestion = "what do ya want for nothing?";

TEST(TvqHmacMd5, MessagesAfterDoneReuseTheKey) {
  TvqHmacMd5 hmac;
  hmac.Init(Bytes("Jefe"));
  Add(hmac, kJefeQuestion);
  EXPECT_EQ(Mac(hmac), kJefe);
  // Split over two updates, the message has to give the same MAC as in one piece.
  Add(hmac, "what do ya want ");
  Add(hmac, "for nothing?");
  EXPECT_EQ(Mac(hmac), kJefe);
  EXPECT_EQ(Mac(hmac), kJefeEmpty);  // Done before any Update: the empty message
  EXPECT_EQ(hmac.GetHashSize(), 16);
}

TEST(TvqHmacMd5, KeysUpToTheBlockAreUsedAsTheyAreLongerOnesAreDigested) {
  struct Case {
    int keyLength;
    const char* mac;
  };
  // The MD5 block is 64 bytes. A key of 64 fills it exactly, while one of 65 is first reduced to
  // its 16-byte digest.
  const Case cases[] = {
      {64, "ad275fa4e209f795ccafc7acb0912cb3"},
      {65, "2876a08eed1027207f457b94e3eef89f"},
  };
  for (const Case& c : cases) {
    TvqByteArray key;
    for (int i = 1; i <= c.keyLength; ++i) {
      key.push_back(static_cast<uint8_t>(i));
    }
    TvqHmacMd5 hmac;
    hmac.Init(key);
    Add(hmac, kJefeQuestion);
    EXPECT_EQ(Mac(hmac), c.mac) << c.keyLength;
  }
}

TEST(TvqHmacMd5, KeyRangeIsCutToTheKeyAndANewInitReplacesIt) {
  TvqHmacMd5 hmac;
  // Only three bytes follow index 1, so the count of 100 is cut to 3 instead of being refused.
  hmac.Init(Bytes("Jefe"), 1, 100);
  Add(hmac, "what");
  EXPECT_EQ(Mac(hmac), "a816e891fc5b58b75b32e675eda1d5b4");  // key "efe"
  hmac.Init(Bytes("xJefe"), 1, 4);
  Add(hmac, kJefeQuestion);
  EXPECT_EQ(Mac(hmac), kJefe);
  // An overlong count is cut, but a negative index or count, or an index past the end (5 for four
  // bytes), raises even when nothing would be read.
  for (auto [index, count] : {std::pair{-1, 2}, std::pair{5, 0}, std::pair{0, -1}}) {
    try {
      hmac.Init(Bytes("Jefe"), index, count);
      ADD_FAILURE() << index << ", " << count;
    } catch (const EvqCryptError& error) {
      EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(ERROR_INVALID_PARAMETER));
    }
  }
  // A failed Init leaves no key behind to compute with.
  try {
    // The hmac object held a good key before the failed calls, so a MAC computed here would use an
    // outdated one.
    Add(hmac, "a");
    ADD_FAILURE() << "a MAC without a key";
  } catch (const EvqCryptError& error) {
    EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(NTE_BAD_UID));
  }
}

TEST(TvqHmacMd5, IntegerUpdateAddsItsBytesMostSignificantFirst) {
  TvqHmacMd5 hmac;
  hmac.Init(Bytes("Jefe"));
  // Adds the bytes 12 34 56 78; the -2 after it adds FF FF FF FE, its two's complement form.
  hmac.Update(0x12345678);
  hmac.Update(-2);
  EXPECT_EQ(Mac(hmac), "64f11b0c18bd4e89bf942cc15b2e149a");
}

TEST(TvqHmacMd5, UpdateBeforeInitRaisesTheProvidersError) {
  TvqHmacMd5 hmac;
  try {
    Add(hmac, "a");
    ADD_FAILURE() << "no error raised";
  } catch (const EvqCryptError& error) {
    // The code names a missing key and so differs from the NTE_BAD_HASH of a plain digest without
    // Init.
    EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(NTE_BAD_UID));
  }
}

}  // namespace
