/*
 * Decides from the bytes received so far whether a connection starts with a PROXY header and which
 * client it names. The first byte picks the text or the binary parser, which refuses what cannot
 * become a header, asks for more while it sees only a prefix, and otherwise reports the header's
 * length, where the relayed bytes begin. Nothing is kept between calls, so a growing buffer is
 * parsed from its start each time. Separately, an address list parses its text entries once into
 * bytes and bit counts, then compares addresses with them.
 */
#include "server/vqProxyProtocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "net/vqIpAddress.h"
#include "net/vqSocketUtils.h"

namespace {

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr uint8_t kV2CommandLocal = 0x0;
constexpr uint8_t kV2CommandProxy = 0x1;
constexpr uint8_t kV2FamilyInet = 0x1;
constexpr uint8_t kV2FamilyInet6 = 0x2;
constexpr uint8_t kV2FamilyUnix = 0x3;
constexpr uint8_t kV2TransportStream = 0x1;
constexpr uint8_t kV2TransportDgram = 0x2;
// Source and destination address, then source and destination port.
constexpr size_t kV2Inet4AddressLength = 2 * 4 + 2 * 2;
constexpr size_t kV2Inet6AddressLength = 2 * 16 + 2 * 2;

TvqProxyHeader WithStatus(TvqProxyHeaderStatus status) {
  TvqProxyHeader header;
  header.Status = status;
  return header;
}

TvqProxyHeader Complete(uint8_t version, size_t length) {
  TvqProxyHeader header = WithStatus(phHeader);
  header.Version = version;
  header.Length = length;
  return header;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number from 0 to max without leading zeros, as v1 writes its numbers.
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t& value) {
  // Five digits are enough for 65535 and keep the sum far below the uint32_t limit. "0" passes,
  // while "00" and "080" do not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= max;
}

bool ParseV1IpV4(std::string_view text, uint8_t (&bytes)[4]) {
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all that is left, so "1.2.3.4.5" fails when "4.5" is read as a number,
    // and "1.2.3" fails for want of a third dot.
    const size_t dot = part < 3 ? text.find('.') : text.size();
    uint32_t value = 0;
    if (dot == std::string_view::npos || !ParseDecimal(text.substr(0, dot), 255, value)) {
      return false;
    }
    bytes[part] = static_cast<uint8_t>(value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

// Any text form of an IPv6 address, with a dotted IPv4 tail too: a dual-stack balancer
// writes its IPv4 clients as "::ffff:a.b.c.d". Nothing else (no scope, no spaces).
bool ParseV1IpV6(std::string_view text, uint8_t (&bytes)[16]) {
  if (text.empty() || text.size() > 45 ||
      text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return false;
  }
  // inet_pton reads up to a NUL, which a view into the received bytes does not have.
  const std::string terminated(text);
  return ::inet_pton(AF_INET6, terminated.c_str(), bytes) == 1;
}

std::string FormatIpV4(const uint8_t* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::string FormatIpV6(const uint8_t* bytes) {
  uint8_t copy[16];
  std::memcpy(copy, bytes, sizeof copy);
  return FormatIpV6Address(copy);
}

// "PROXY TCP4|TCP6 source destination sourceport destinationport", or "PROXY UNKNOWN"
// followed by anything; line is what lies between "PROXY " and CR LF.
TvqProxyHeader ParseV1Line(std::string_view line, size_t length) {
  TvqProxyHeader header = Complete(1, length);
  // The header counts as complete but has no source; its length still lets the caller skip the
  // line.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    return header;
  }
  // Five fields with exactly one space between them and none around them.
  std::string_view fields[5];
  size_t count = 0;
  for (size_t start = 0;; ++count) {
    const size_t space = line.find(' ', start);
    const std::string_view field = line.substr(start, space - start);
    // An empty field means a leading, trailing or doubled space: after a trailing one, start
    // equals the line's length and substr gives an empty view. The count test stops a sixth field
    // before it is written past the array.
    if (field.empty() || count == std::size(fields)) {
      return WithStatus(phMalformed);
    }
    fields[count] = field;
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  // The break skips the loop's increment, so five fields leave count at 4.
  if (count + 1 != std::size(fields)) {
    return WithStatus(phMalformed);
  }
  uint32_t sourcePort = 0;
  uint32_t destinationPort = 0;
  if (!ParseDecimal(fields[3], 65535, sourcePort) ||
      !ParseDecimal(fields[4], 65535, destinationPort)) {
    return WithStatus(phMalformed);
  }
  if (fields[0] == "TCP4") {
    uint8_t source[4];
    uint8_t destination[4];
    // The destination is checked for form only; a bad one spoils the header although its value is
    // not passed on.
    if (!ParseV1IpV4(fields[1], source) || !ParseV1IpV4(fields[2], destination)) {
      return WithStatus(phMalformed);
    }
    header.SourceIP = FormatIpV4(source);
  } else if (fields[0] == "TCP6") {
    uint8_t source[16];
    uint8_t destination[16];
    if (!ParseV1IpV6(fields[1], source) || !ParseV1IpV6(fields[2], destination)) {
      return WithStatus(phMalformed);
    }
    header.SourceIP = FormatIpV6(source);
  } else {
    return WithStatus(phMalformed);
  }
  header.HasSource = true;
  header.SourcePort = static_cast<int32_t>(sourcePort);
  return header;
}

TvqProxyHeader ParseV1(const uint8_t* data, size_t size) {
  // Compares only what has arrived: "PRO" goes on to phNeedMore, "PRX" is refused at once.
  if (std::memcmp(data, kV1Prefix.data(), std::min(size, kV1Prefix.size())) != 0) {
    return WithStatus(phMalformed);
  }
  const size_t scan = std::min(size, kMaxProxyV1Length);
  // Starts at index 6, so data[i - 1] is always within the buffer. A CR passes when it is met and
  // is judged in the next round by the byte after it.
  for (size_t i = kV1Prefix.size(); i < scan; ++i) {
    const uint8_t byte = data[i];
    if (data[i - 1] == '\r' && byte != '\n') {
      return WithStatus(phMalformed);  // a lone CR does not end the line
    }
    if (byte == '\n') {
      if (data[i - 1] != '\r') {
        return WithStatus(phMalformed);  // nor does a lone LF
      }
      // In "PROXY UNKNOWN" with CR LF the LF is at index 14: the line is 14 - 1 - 6 = 7 characters
      // long and the header 15 bytes.
      const std::string_view line(reinterpret_cast<const char*>(data) + kV1Prefix.size(),
                                  i - 1 - kV1Prefix.size());
      return ParseV1Line(line, i + 1);
    }
    // US-ASCII text: anything else shows at once that this is no header.
    if ((byte < 0x20 || byte > 0x7E) && byte != '\r') {
      return WithStatus(phMalformed);
    }
  }
  // No line end was found. An LF at index 106 is the last that counts; with 107 bytes or more and
  // none among them, waiting cannot help.
  return WithStatus(size >= kMaxProxyV1Length ? phTooLong : phNeedMore);
}

TvqProxyHeader ParseV2(const uint8_t* data, size_t size) {
  if (std::memcmp(data, kV2Signature, std::min(size, sizeof kV2Signature)) != 0) {
    return WithStatus(phMalformed);
  }
  // Version and command are judged as soon as they arrive.
  if (size > 12 && ((data[12] >> 4) != 2 || (data[12] & 0x0F) > kV2CommandProxy)) {
    return WithStatus(phMalformed);
  }
  if (size < kProxyV2FixedLength) {
    return WithStatus(phNeedMore);
  }
  // The length field is big-endian and counts only what follows the fixed part: bytes 0x01 0x0C
  // give 268, so 284 bytes in all.
  const size_t length = kProxyV2FixedLength + ((static_cast<size_t>(data[14]) << 8) | data[15]);
  // Judged before the wait below, so a caller is not asked to gather a block that would be refused
  // anyway.
  if (length > kMaxProxyV2Length) {
    return WithStatus(phTooLong);
  }
  const uint8_t command = data[12] & 0x0F;
  const uint8_t family = data[13] >> 4;
  const uint8_t transport = data[13] & 0x0F;
  // A LOCAL header's family is ignored, as its addresses are.
  if (command == kV2CommandProxy && (family > kV2FamilyUnix || transport > kV2TransportDgram)) {
    return WithStatus(phMalformed);
  }
  if (size < length) {
    return WithStatus(phNeedMore);
  }
  TvqProxyHeader header = Complete(2, length);
  // A datagram or unspecified transport yields a complete header without a source, as do stream
  // headers whose family is neither IPv4 nor IPv6.
  if (command == kV2CommandLocal || transport != kV2TransportStream) {
    return header;
  }
  const uint8_t* block = data + kProxyV2FixedLength;
  const size_t blockLength = length - kProxyV2FixedLength;
  if (family == kV2FamilyInet) {
    // Only a shorter block is an error; bytes beyond the addresses are TLVs, already counted in
    // Length.
    if (blockLength < kV2Inet4AddressLength) {
      return WithStatus(phMalformed);
    }
    header.SourceIP = FormatIpV4(block);
    // The source port follows both addresses, so it is at 2 * 4 = 8 here and at 2 * 16 = 32 for
    // IPv6. Bytes 0xC3 0x50 give 50000.
    header.SourcePort = (block[8] << 8) | block[9];
    header.HasSource = true;
  } else if (family == kV2FamilyInet6) {
    if (blockLength < kV2Inet6AddressLength) {
      return WithStatus(phMalformed);
    }
    header.SourceIP = FormatIpV6(block);
    header.SourcePort = (block[32] << 8) | block[33];
    header.HasSource = true;
  }
  return header;
}

// The address of numeric text in network order; false when it is none.
bool ParseNumeric(const std::string& text, bool& ipV6, uint8_t (&bytes)[16]) {
  // IPv4 is tried first and fills only the first four bytes; the callers pass zeroed arrays, so
  // the rest stays zero.
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    ipV6 = false;
    return true;
  }
  ipV6 = true;
  return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

[[noreturn]] void RaiseInvalidEntry(const std::string& entry) {
  RaiseSocketError("Invalid proxy address '" + entry +
                       "': expected an IPv4 or IPv6 address or prefix (address/length)",
                   kErrInvalidHostAddress);
}

}  // namespace

TvqProxyHeader ParseProxyHeader(const uint8_t* data, size_t size) {
  if (size == 0) {
    return WithStatus(phNeedMore);
  }
  // The two versions start with different bytes, so one byte is enough to choose the parser, and
  // any other is refused without waiting.
  if (data[0] == kV2Signature[0]) {
    return ParseV2(data, size);
  }
  if (data[0] == static_cast<uint8_t>(kV1Prefix[0])) {
    return ParseV1(data, size);
  }
  return WithStatus(phMalformed);
}

TvqProxyAddressList::TvqProxyAddressList(const TvqStringList& entries) {
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    Prefix prefix;
    // Without a slash, substr(0, npos) takes the whole entry, which then keeps the full length as
    // an exact address.
    if (!ParseNumeric(entry.substr(0, slash), prefix.ipV6, prefix.bytes)) {
      RaiseInvalidEntry(entry);
    }
    const int maxBits = prefix.ipV6 ? 128 : 32;
    prefix.bits = maxBits;
    if (slash != std::string::npos) {
      uint32_t bits = 0;
      if (!ParseDecimal(std::string_view(entry).substr(slash + 1), static_cast<uint32_t>(maxBits),
                        bits)) {
        RaiseInvalidEntry(entry);
      }
      prefix.bits = static_cast<int>(bits);
    }
    // Bits past the length would make the entry mean less, or other, than it says.
    for (int bit = prefix.bits; bit < maxBits; ++bit) {
      if ((prefix.bytes[bit / 8] & (0x80 >> (bit % 8))) != 0) {
        RaiseInvalidEntry(entry);
      }
    }
    prefixes_.push_back(prefix);
  }
}

bool TvqProxyAddressList::Matches(const Prefix& prefix, bool ipV6, const uint8_t* bytes) {
  if (prefix.ipV6 != ipV6) {
    return false;
  }
  const int whole = prefix.bits / 8;
  if (std::memcmp(prefix.bytes, bytes, static_cast<size_t>(whole)) != 0) {
    return false;
  }
  const int rest = prefix.bits % 8;
  // Besides saving work, this keeps a full-length prefix from reading one byte past the address:
  // /128 has whole at 16. A /0 also ends here and matches all addresses of its family.
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (prefix.bytes[whole] & mask) == (bytes[whole] & mask);
}

bool TvqProxyAddressList::Contains(const std::string& ip) const {
  bool ipV6 = false;
  uint8_t bytes[16] = {};
  // Text that is not a numeric address, an empty one included, matches no entry.
  if (!ParseNumeric(ip, ipV6, bytes)) {
    return false;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const bool mapped = ipV6 && std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const Prefix& prefix) {
    return Matches(prefix, ipV6, bytes) || (mapped && Matches(prefix, false, bytes + 12));
  });
}
