#include "platform/sspi/vqTlsKeyShare.h"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <optional>

namespace sspi {

namespace {

constexpr TvqTlsGroup kGroups[] = {
    {0x001d, NID_X25519, true},     {0x0017, NID_X9_62_prime256v1, true},
    {0x0018, NID_secp384r1, false}, {0x001e, NID_X448, false},
    {0x0019, NID_secp521r1, false},
};

const TvqTlsGroup* FindGroup(uint16_t id) {
  for (const TvqTlsGroup& group : kGroups) {
    if (group.id == id) {
      return &group;
    }
  }
  return nullptr;
}

uint16_t ReadUint16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The body of a vector with a two-byte length that fills bytes exactly; none when it does not.
std::optional<std::span<const uint8_t>> WholeVector(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || ReadUint16(bytes, 0) != bytes.size() - 2) {
    return std::nullopt;
  }
  return bytes.subspan(2);
}

int AskForCheapKeyShare(SSL* ssl, int* /*alert*/, void* /*argument*/) {
  const unsigned char* groups = nullptr;
  size_t groupsLength = 0;
  const unsigned char* shares = nullptr;
  size_t sharesLength = 0;
  if (SSL_client_hello_isv2(ssl) == 0 &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &groups, &groupsLength) == 1 &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &shares, &sharesLength) == 1) {
    if (uint16_t retry = KeyShareRetryGroup({groups, groupsLength}, {shares, sharesLength})) {
      // With the connection's groups cut to that one, the library finds no usable share
      // and sends the client a HelloRetryRequest for it. A failure leaves the shares as
      // they came, which the handshake can still use.
      int nid = FindGroup(retry)->nid;
      SSL_set1_groups(ssl, &nid, 1);
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

const std::span<const TvqTlsGroup> kTlsGroups(kGroups);

uint16_t KeyShareRetryGroup(std::span<const uint8_t> supportedGroups,
                            std::span<const uint8_t> keyShares) {
  std::optional<std::span<const uint8_t>> supported = WholeVector(supportedGroups);
  std::optional<std::span<const uint8_t>> shares = WholeVector(keyShares);
  if (!supported || !shares || supported->size() % 2 != 0) {
    return 0;
  }
  size_t at = 0;
  while (at < shares->size()) {
    if (shares->size() - at < 4) {
      return 0;
    }
    uint16_t id = ReadUint16(*shares, at);
    size_t length = ReadUint16(*shares, at + 2);
    if (shares->size() - at - 4 < length) {
      return 0;
    }
    const TvqTlsGroup* group = FindGroup(id);
    if (group != nullptr && group->cheap) {
      return 0;
    }
    at += 4 + length;
  }
  for (const TvqTlsGroup& group : kGroups) {
    if (!group.cheap) {
      continue;
    }
    for (size_t offered = 0; offered < supported->size(); offered += 2) {
      if (ReadUint16(*supported, offered) == group.id) {
        return group.id;
      }
    }
  }
  return 0;
}

void PreferCheapKeyShares(SSL_CTX* library) {
  SSL_CTX_set_client_hello_cb(library, &AskForCheapKeyShare, nullptr);
}

}  // namespace sspi
