/*
 * Tests incremental digests: Init chooses a provider and algorithm, Update adds a range of a byte
 * buffer, and Done returns the digest and starts the next message. Misuse and refused settings
 * surface as EvqCryptError with the provider's code, which ExpectCryptError compares along with
 * the text. TvqTestHash overrides the choices that a concrete digest makes, so one class covers
 * other names, types and algorithms.
 */
#include "util/vqCryptHash.h"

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

std::string Digest(TvqHash& hash) {
  TvqByteArray digest;
  hash.Done(digest);
  return Hex(digest);
}

constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A digest whose provider name, type and algorithm a test chooses.
class TvqTestHash : public TvqCryptApiHash {
 public:
  // The values are stored because the base class asks for them through the overrides below, and
  // the tests see refusals at Init, not here.
  TvqTestHash(std::string csp, ALG_ID algorithm, DWORD type = PROV_RSA_FULL)
      : csp_(std::move(csp)), algorithm_(algorithm), type_(type) {}

 protected:
  ALG_ID GetHashAlgorithm() const override { return algorithm_; }
  std::string GetCSP() const override { return csp_; }
  DWORD GetProviderType() const override { return type_; }

 private:
  std::string csp_;
  ALG_ID algorithm_;
  DWORD type_;
};

void ExpectCryptError(const std::function<void()>& call, DWORD code) {
  try {
    call();
    ADD_FAILURE() << "no error raised";
  } catch (const EvqCryptError& error) {
    EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(code));
    EXPECT_EQ(error.what(), CryptErrorText(static_cast<int32_t>(code), ""));
  }
}

TEST(TvqMd5, DoneStartsTheNextMessage) {
  TvqMd5 md5;
  // The size is unknown until Init has created the digest.
  EXPECT_EQ(md5.GetHashSize(), 0);
  md5.Init();
  EXPECT_EQ(md5.GetHashSize(), 16);
  // Index 1 and count 3 pick "abc" out of the five bytes, so an ignored index would change the
  // digest.
  TvqByteArray abc = Bytes("xabcx");
  md5.Update(abc, 1, 3);
  EXPECT_EQ(Digest(md5), "900150983cd24fb0d6963f7d28e17f72");
  // No second Init is needed: Done left a fresh, empty message.
  EXPECT_EQ(Digest(md5), kEmptyMd5);
  md5.Update(abc, 1, 1);
  md5.Update(abc, 2, 0);
  // Index 5 is just past the last byte, which is allowed for a count of 0. The two empty updates
  // add nothing, so the result is the digest of "a".
  md5.Update(abc, 5, 0);
  EXPECT_EQ(Digest(md5), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(TvqMd5, UseBeforeInitRaisesTheProvidersError) {
  TvqMd5 md5;
  TvqByteArray bytes = Bytes("a");
  ExpectCryptError([&] { md5.Update(bytes, 0, 1); }, NTE_BAD_HASH);
  ExpectCryptError([&] { Digest(md5); }, NTE_BAD_HASH);
}

TEST(TvqMd5, RangeOutsideTheBufferIsRefused) {
  TvqMd5 md5;
  md5.Init();
  TvqByteArray bytes = Bytes("abc");
  // With three bytes, {2, 2} would end at 4, and {4, 0} starts beyond the end even though it reads
  // nothing.
  const std::pair<int32_t, int32_t> ranges[] = {{-1, 1}, {0, 4}, {2, 2}, {4, 0}, {0, -1}};
  for (const auto& range : ranges) {
    ExpectCryptError([&] { md5.Update(bytes, range.first, range.second); },
                     ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(Digest(md5), kEmptyMd5);  // nothing was added
}

TEST(TvqCryptApiHash, BlankProviderNameSelectsTheDefaultProvider) {
  // A name made of blanks counts as no name, a tab included.
  for (const char* blank : {"", "   ", "\t"}) {
    TvqTestHash hash(blank, CALG_MD5);
    hash.Init();
    EXPECT_EQ(Digest(hash), kEmptyMd5) << '"' << blank << '"';
  }
}

TEST(TvqCryptApiHash, ProviderRefusalsRaiseWithTheirCodes) {
  // A name with other characters is passed on as it stands, so the leading space makes it an
  // unknown provider.
  TvqTestHash padded(" Microsoft Base Cryptographic Provider v1.0", CALG_MD5);  // not trimmed
  ExpectCryptError([&] { padded.Init(); }, NTE_KEYSET_NOT_DEF);
  TvqTestHash wrongType("", CALG_MD5, 999);
  ExpectCryptError([&] { wrongType.Init(); }, NTE_PROV_TYPE_NOT_DEF);
  TvqTestHash unknownAlgorithm("", 0x800C);
  ExpectCryptError([&] { unknownAlgorithm.Init(); }, NTE_BAD_ALGID);
}

TEST(TvqCryptApiHash, TakesTheSizeOfItsAlgorithm) {
  TvqTestHash sha1("", CALG_SHA1);
  sha1.Init();
  // The size follows the algorithm: 20 bytes for SHA-1 against 16 for MD5.
  EXPECT_EQ(sha1.GetHashSize(), 20);
  TvqByteArray abc = Bytes("abc");
  sha1.Update(abc, 0, 3);
  EXPECT_EQ(Digest(sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
