#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vqStringList.h"

// What the bytes at the start of a connection behind a load balancer tell so far: the
// PROXY protocol header that a balancer sends ahead of its client's bytes, version 1 (one
// text line) or version 2 (binary).
enum TvqProxyHeaderStatus : uint8_t {
  phNeedMore = 0,   // a prefix of a header: wait for more bytes
  phHeader = 1,     // a complete header of Length bytes
  phMalformed = 2,  // no valid header, or a prefix no header starts with
  phTooLong = 3,    // a header longer than its version's bound
};

struct TvqProxyHeader {
  TvqProxyHeaderStatus Status = phNeedMore;
  // The header's bytes, for phHeader; what follows them belongs to the relayed protocol.
  size_t Length = 0;
  uint8_t Version = 0;
  // The relayed client, in the text the connections use for addresses (IPv6 in upper case
  // with the first run of zero groups compressed). None for a v2 LOCAL header (the
  // balancer's own health check), v1 UNKNOWN and v2 headers of no IP family: the
  // connection then keeps its own peer.
  bool HasSource = false;
  std::string SourceIP;
  int32_t SourcePort = 0;
};

// A v1 line with its CR LF is at most this long ("PROXY UNKNOWN" with two full IPv6
// addresses and ports).
inline constexpr size_t kMaxProxyV1Length = 107;
// The fixed part of a v2 header: signature, version and command, family, length.
inline constexpr size_t kProxyV2FixedLength = 16;
// Room for the addresses and the TLVs a balancer adds (a unique id, TLS details); a length
// field above it is refused at once, before its bytes arrive.
inline constexpr size_t kMaxProxyV2Length = kProxyV2FixedLength + 2048;
inline constexpr size_t kMaxProxyHeaderLength = kMaxProxyV2Length;

// Reads the header at the start of data, the size bytes received so far; a pure function
// of them, so it can be asked again as more arrive. phNeedMore only while every byte may
// still belong to a header: a v1 line must end in CR LF within kMaxProxyV1Length bytes,
// a v2 header is as long as its length field says. TLVs are skipped unread.
TvqProxyHeader ParseProxyHeader(const uint8_t* data, size_t size);

// The addresses a PROXY header is taken from: exact IPv4 or IPv6 addresses and prefixes in
// CIDR form (10.0.0.0/8, fd00::/8). Built before a server starts, then read only.
class TvqProxyAddressList {
 public:
  TvqProxyAddressList() = default;
  // Raises EvqSocketError -2 naming the first entry that is no address or prefix, or a
  // prefix with bits set past its length.
  explicit TvqProxyAddressList(const TvqStringList& entries);

  bool Empty() const { return prefixes_.empty(); }
  // ip is numeric text as the connections give it; an IPv4 address mapped into IPv6 also
  // matches the IPv4 entries.
  bool Contains(const std::string& ip) const;

 private:
  struct Prefix {
    bool ipV6 = false;
    uint8_t bytes[16] = {};
    int bits = 0;
  };
  static bool Matches(const Prefix& prefix, bool ipV6, const uint8_t* bytes);

  std::vector<Prefix> prefixes_;
};
