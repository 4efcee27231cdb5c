#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>

namespace sspi {

// The key exchange groups a credential offers, in the server's order. X25519 and P-256 cost
// a fraction of the others (P-384 about ten times X25519 per key exchange with the library
// of Debian 12), so the server asks for one of them where the client can do it.
struct TvqTlsGroup {
  uint16_t id;  // TLS NamedGroup
  int nid;      // the library's
  bool cheap;
};
extern const std::span<const TvqTlsGroup> kTlsGroups;

// The group a TLS 1.3 client should send its key share again for: the server's first cheap
// group among the client's supported groups, when none of its key shares is for a cheap
// group; 0 when its shares should stand (also for a malformed extension, which the library
// then refuses itself). The arguments are the bodies of the client's supported_groups and
// key_share extensions.
uint16_t KeyShareRetryGroup(std::span<const uint8_t> supportedGroups,
                            std::span<const uint8_t> keyShares);

// Has the server contexts' handshakes ask a TLS 1.3 client for its key share again where
// KeyShareRetryGroup says so: one more round trip for that client, a tenth of the key
// exchange for the server.
void PreferCheapKeyShares(SSL_CTX* library);

}  // namespace sspi
