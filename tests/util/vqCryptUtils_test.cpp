/*
 * Checks the one-call helpers that turn a text, and for the MAC also a key, into lower-case
 * hexadecimal. Known vectors cover the normal results, and separate tests fix the rule that empty
 * input gives an empty string.
 */
#include "util/vqCryptUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Md5HexDigest, MatchesTheReferenceSuiteInLowerCase) {
  struct Case {
    // A std::string and not a pointer, because the last row contains a zero byte that would end a
    // C string.
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
      {std::string("A\0\xFF\xE9", 4), "2aa500f10247e7a0cdef6d7e9a2536d6"},  // bytes unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5HexDigest(c.text), c.digest) << c.text;
  }
}

TEST(Md5HexDigest, EmptyTextGivesEmptyResult) {
  // This differs from TvqMd5, which returns the digest of the empty message; a caller must not
  // take the empty result for a digest.
  EXPECT_EQ(Md5HexDigest(""), "");
}

TEST(HmacMd5HexDigest, MatchesTheReferenceVectorsInLowerCase) {
  struct Case {
    std::string text;
    std::string key;
    const char* mac;
  };
  // The key of 80 bytes exceeds the 64-byte block and is digested first; the others are used as
  // they are.
  const Case cases[] = {
      {"Hi There", std::string(16, '\x0B'), "9294727a3638bb1c13f48ef8158bfc9d"},
      {"what do ya want for nothing?", "Jefe", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(50, '\xDD'), std::string(16, '\xAA'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xAA'),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf",
       "b913a602c7eda7a495b4e6e7334d3890"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HmacMd5HexDigest(c.text, c.key), c.mac) << c.text;
  }
}

TEST(HmacMd5HexDigest, EmptyTextOrKeyGivesEmptyResult) {
  EXPECT_EQ(HmacMd5HexDigest("", "key"), "");
  // An empty key is a valid HMAC key, yet here it gives no result, just as an empty text does.
  EXPECT_EQ(HmacMd5HexDigest("text", ""), "");
}

}  // namespace
