#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The digests and the cipher of NTLM that OpenSSL 3 keeps only in its legacy provider (MD4,
// RC4), written here so that the default provider suffices; and HMAC-MD5, which it has.

using TvqNtlmDigest = std::array<uint8_t, 16>;

// MD4 (RFC 1320) of size bytes at data.
TvqNtlmDigest NtlmMd4(const uint8_t* data, size_t size);

// HMAC-MD5 (RFC 2104) of the two parts, one after the other, under key.
TvqNtlmDigest NtlmHmacMd5(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size,
                          const uint8_t* more = nullptr, size_t moreSize = 0);

// RC4 of size bytes of data in place under a 16-byte key: decrypts the session key of a
// key exchange.
void NtlmRc4(const TvqNtlmDigest& key, uint8_t* data, size_t size);
