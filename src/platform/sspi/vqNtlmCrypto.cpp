/*
 * Computes the digests and the stream cipher with which the NTLM server verifies a logon. NtlmMd4
 * feeds whole 64-byte blocks and then a padded tail to Md4Block, which updates a running state of
 * four words, while NtlmHmacMd5 joins its two parts and hands them to OpenSSL. No state is kept
 * between calls, and the working buffers are wiped before a function ends.
 */
#include "platform/sspi/vqNtlmCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the tables below use 3 to 19.
uint32_t RotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

void Md4Block(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Assembled byte by byte, so block needs no alignment and the host's byte order does not
    // matter.
    x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); };
  auto g = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (u & w) | (v & w); };
  auto h = [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; };
  static constexpr int kShift1[4] = {3, 7, 11, 19};
  static constexpr int kShift2[4] = {3, 5, 9, 13};
  static constexpr int kShift3[4] = {3, 9, 11, 15};
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // Each round turns the four words in place: a, d, c, b take the new value in turn.
  uint32_t* words[4] = {&a, &d, &c, &b};
  for (int i = 0; i < 16; ++i) {
    // At i = 0 this computes a from f(b, c, d), x[0] and shift 3; at i = 1 it computes d from f(a,
    // b, c), x[1] and shift 7.
    uint32_t& w = *words[i % 4];
    const uint32_t& p = *words[(i + 3) % 4];
    const uint32_t& q = *words[(i + 2) % 4];
    const uint32_t& r = *words[(i + 1) % 4];
    w = RotateLeft(w + f(p, q, r) + x[i], kShift1[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& w = *words[i % 4];
    const uint32_t& p = *words[(i + 3) % 4];
    const uint32_t& q = *words[(i + 2) % 4];
    const uint32_t& r = *words[(i + 1) % 4];
    w = RotateLeft(w + g(p, q, r) + x[kOrder2[i]] + 0x5A827999u, kShift2[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& w = *words[i % 4];
    const uint32_t& p = *words[(i + 3) % 4];
    const uint32_t& q = *words[(i + 2) % 4];
    const uint32_t& r = *words[(i + 1) % 4];
    w = RotateLeft(w + h(p, q, r) + x[kOrder3[i]] + 0x6ED9EBA1u, kShift3[i % 4]);
  }
  // Added to the old state, not stored over it: this chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

}  // namespace

TvqNtlmDigest NtlmMd4(const uint8_t* data, size_t size) {
  uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  size_t done = 0;
  for (; size - done >= 64; done += 64) {
    Md4Block(state, data + done);
  }
  // The tail, a 1 bit, zeros and the length in bits: one or two final blocks.
  uint8_t tail[128] = {};
  const size_t rest = size - done;
  if (rest > 0) {
    std::memcpy(tail, data + done, rest);
  }
  tail[rest] = 0x80;
  // The marker and the 8-byte length need 9 bytes. A rest of 55 just fits one block, with the
  // length at 56 to 63; a rest of 56 takes two, with the length at 120.
  const size_t tailSize = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tailSize - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  Md4Block(state, tail);
  if (tailSize == 128) {
    Md4Block(state, tail + 64);
  }
  OPENSSL_cleanse(tail, sizeof tail);
  TvqNtlmDigest digest;
  for (int i = 0; i < 16; ++i) {
    // Low byte first: a word 0x67452301 comes out as 01 23 45 67.
    digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
  }
  OPENSSL_cleanse(state, sizeof state);
  return digest;
}

TvqNtlmDigest NtlmHmacMd5(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size,
                          const uint8_t* more, size_t moreSize) {
  std::vector<uint8_t> text(size + moreSize);
  // The guards keep a null pointer, such as the default more, away from memcpy.
  if (size > 0) {
    std::memcpy(text.data(), data, size);
  }
  if (moreSize > 0) {
    std::memcpy(text.data() + size, more, moreSize);
  }
  TvqNtlmDigest digest{};
  unsigned int length = 0;
  const bool ok = HMAC(EVP_md5(), key, static_cast<int>(keySize), text.data(), text.size(),
                       digest.data(), &length) != nullptr &&
                  length == digest.size();
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) {
    // Thrown after the wipe, so that an unfinished digest is not returned as a result.
    throw std::runtime_error("HMAC-MD5 failed");
  }
  return digest;
}

void NtlmRc4(const TvqNtlmDigest& key, uint8_t* data, size_t size) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) {
    s[i] = static_cast<uint8_t>(i);
  }
  for (int i = 0, j = 0; i < 256; ++i) {
    // The 16-byte key is repeated 16 times over the 256 entries.
    j = (j + s[i] + key[static_cast<size_t>(i) % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t n = 0, i = 0, j = 0; n < size; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    // XOR with the key stream undoes itself, so one function both encrypts and decrypts.
    data[n] ^= s[(s[i] + s[j]) & 0xFF];
  }
  OPENSSL_cleanse(s, sizeof s);
}
