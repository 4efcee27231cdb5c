/*
 * Checks the reading of PROXY protocol headers, text version 1 and binary version 2, and the
 * matching of addresses against a list of single addresses and prefixes. Header tests build a byte
 * string, by hand or with V2, and pass it through Parse to get a status and, for a complete
 * header, its length and source. Partial input is tested as a shorter string, so the expected
 * status says whether more bytes could still complete the header. The address tests cover both
 * lookups and the entries that the list's constructor refuses.
 */
#include "server/vqProxyProtocol.h"

#include <gtest/gtest.h>

#include <string>

#include "net/vqSocketUtils.h"

namespace {

// The explicit length is needed because the fifth byte is NUL; built from a plain C string, the
// signature would end after four bytes.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version and command, family and transport, then the block after the
// length field, whose length is written from it unless length says otherwise.
std::string V2(uint8_t versionCommand, uint8_t family, const std::string& block, int length = -1) {
  // An explicit length lets the header disagree with its block, such as 40 announced with 12 bytes
  // present.
  const size_t size = length < 0 ? block.size() : static_cast<size_t>(length);
  std::string header = kV2Signature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(family);
  // The length field is big-endian: 2049 is written as 08 01.
  header += static_cast<char>(size >> 8);
  header += static_cast<char>(size & 0xFF);
  return header + block;
}

// 192.0.2.10:50000 to 198.51.100.1:110.
const std::string kInet4Block("\xC0\x00\x02\x0A\xC6\x33\x64\x01\xC3\x50\x00\x6E", 12);
// 2001:db8::1:443 to ::1:995.
const std::string kInet6Block(
    "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x01\xBB\x03\xE3",
    36);

// Passing the size along keeps embedded NUL bytes, which both the v2 signature and some malformed
// v1 rows contain.
TvqProxyHeader Parse(const std::string& bytes) {
  return ParseProxyHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The defaults serve rows that yield no header, and also headers accepted without a source, such
// as "v1 unknown" or "v2 local", where only the length is given.
struct Case {
  const char* name;
  std::string bytes;
  TvqProxyHeaderStatus status;
  size_t length = 0;          // for phHeader
  std::string sourceIP = "";  // empty: the header names no source
  int32_t sourcePort = 0;
};

TEST(ProxyProtocolTest, HeadersGoodAndBad) {
  const std::string v1 = "PROXY TCP4 192.0.2.10 198.51.100.1 50000 110\r\n";
  // Exactly 107 bytes with its CR LF, the longest v1 line accepted: 14 for "PROXY UNKNOWN ", 39
  // for each address, 13 for the two ports and the spaces before them, 2 for the line end.
  const std::string longestV1 =
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  // Two entries, each a type byte, a two-byte length and its value: 6 + 5 = 11 bytes. Behind the
  // 12-byte address block they make a header of 16 + 12 + 11 = 39 bytes.
  const std::string tlvs("\x04\x00\x03xyz\x05\x00\x02id", 11);
  // Length counts the header alone, so bytes after it, such as "USER a", are left out. For v2 it
  // is 16 fixed bytes plus the block: 16 + 12 = 28, and at most 16 + 2048 = 2064. A block length
  // of 2049 is refused from the length field, without waiting for the block. Likewise, a wrong
  // version is malformed at byte 13, before the fixed part is complete. In v1, 107 bytes without a
  // line end are too long rather than incomplete. Source addresses come back in upper case and
  // shortened.
  const Case cases[] = {
      {"v1 tcp4", v1 + "USER a\r\n", phHeader, v1.size(), "192.0.2.10", 50000},
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 443 995\r\n", phHeader, 36, "2001:DB8::1", 443},
      {"v1 tcp6 full", "PROXY TCP6 fe80:0:0:0:0:0:0:a ::1 0 1\r\n", phHeader, 39, "FE80::A", 0},
      {"v1 unknown", "PROXY UNKNOWN\r\n", phHeader, 15},
      {"v1 unknown with fields", longestV1, phHeader, 107},
      {"v1 port 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65535 1\r\n", phHeader, 36, "1.2.3.4", 65535},
      {"v1 prefix", "PROXY TCP4 192.0.2.10 198.5", phNeedMore},
      {"v1 first byte", "P", phNeedMore},
      {"v1 before LF", v1.substr(0, v1.size() - 1), phNeedMore},
      {"v1 no CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'a'), phTooLong},
      {"v1 CRLF at byte 108", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n", phTooLong},
      {"v1 lone LF", "PROXY UNKNOWN\n", phMalformed},
      {"v1 lone CR", "PROXY UNKNOWN\rX", phMalformed},
      {"v1 control byte", std::string("PROXY TCP4 1.2\0", 15), phMalformed},
      {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", phMalformed},
      {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", phMalformed},
      {"v1 trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", phMalformed},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", phMalformed},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", phMalformed},
      {"v1 leading zero", "PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n", phMalformed},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", phMalformed},
      {"v1 port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", phMalformed},
      {"v1 octet too large", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", phMalformed},
      {"v1 ipv6 as tcp4", "PROXY TCP4 ::1 ::1 1 2\r\n", phMalformed},
      {"v1 ipv4 as tcp6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", phMalformed},
      {"v1 ipv6 with ipv4 tail", "PROXY TCP6 ::ffff:1.2.3.4 ::1 1 2\r\n", phHeader, 35,
       "::FFFF:102:304", 1},
      {"v1 longest ipv4 tail",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 ::1 1 2\r\n", phHeader, 66,
       "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", 1},
      {"v1 ipv4 tail leading zero", "PROXY TCP6 ::ffff:1.2.3.04 ::1 1 2\r\n", phMalformed},
      {"v1 ipv6 scope", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", phMalformed},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", phMalformed},
      {"v1 empty", "PROXY \r\n", phMalformed},
      {"v1 host name", "PROXY TCP4 example.org 5.6.7.8 1 2\r\n", phMalformed},
      {"v2 proxy inet", V2(0x21, 0x11, kInet4Block) + "\x16\x03", phHeader, 28, "192.0.2.10",
       50000},
      {"v2 proxy inet6", V2(0x21, 0x21, kInet6Block), phHeader, 52, "2001:DB8::1", 443},
      {"v2 TLVs skipped", V2(0x21, 0x11, kInet4Block + tlvs), phHeader, 39, "192.0.2.10", 50000},
      {"v2 local", V2(0x20, 0x00, ""), phHeader, 16},
      {"v2 local ignores its block", V2(0x20, 0xFF, kInet4Block), phHeader, 28},
      {"v2 no family", V2(0x21, 0x00, ""), phHeader, 16},
      {"v2 unix", V2(0x21, 0x31, std::string(216, 'u')), phHeader, 232},
      {"v2 udp keeps the real peer", V2(0x21, 0x12, kInet4Block), phHeader, 28},
      {"v2 largest", V2(0x21, 0x11, kInet4Block + std::string(2036, '\0')), phHeader, 2064,
       "192.0.2.10", 50000},
      {"v2 signature prefix", kV2Signature.substr(0, 7), phNeedMore},
      {"v2 fixed part prefix", V2(0x21, 0x11, "").substr(0, 15), phNeedMore},
      {"v2 block prefix", V2(0x21, 0x11, kInet4Block).substr(0, 27), phNeedMore},
      {"v2 length lies", V2(0x21, 0x11, kInet4Block, 40), phNeedMore},
      {"v2 length over the bound", V2(0x21, 0x11, kInet4Block, 2049), phTooLong},
      {"v2 length 65535", V2(0x21, 0x11, "", 65535), phTooLong},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIT!", 12), phMalformed},
      {"v2 version 1", V2(0x11, 0x11, kInet4Block), phMalformed},
      {"v2 version seen early", V2(0x31, 0x11, "").substr(0, 13), phMalformed},
      {"v2 command 2", V2(0x22, 0x11, kInet4Block), phMalformed},
      {"v2 family 4", V2(0x21, 0x41, kInet4Block), phMalformed},
      {"v2 transport 3", V2(0x21, 0x13, kInet4Block), phMalformed},
      {"v2 inet block short", V2(0x21, 0x11, kInet4Block.substr(0, 11)), phMalformed},
      {"v2 inet6 block short", V2(0x21, 0x21, kInet4Block), phMalformed},
      {"no header", "USER alice\r\n", phMalformed},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00", 5), phMalformed},
      {"nothing yet", "", phNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TvqProxyHeader header = Parse(c.bytes);
    EXPECT_EQ(header.Status, c.status);
    // The remaining fields are compared only for a complete header; other rows leave their
    // expected values at the defaults.
    if (c.status != phHeader) {
      continue;
    }
    EXPECT_EQ(header.Length, c.length);
    // The first byte tells the versions apart: v1 starts with the letter P, the v2 signature with
    // CR.
    EXPECT_EQ(header.Version, c.bytes[0] == 'P' ? 1 : 2);
    EXPECT_EQ(header.HasSource, !c.sourceIP.empty());
    EXPECT_EQ(header.SourceIP, c.sourceIP);
    EXPECT_EQ(header.SourcePort, c.sourcePort);
  }
}

// A header may arrive a byte at a time, so no cut, not even the empty one, may be refused or
// accepted early. Only the full string yields phHeader.
TEST(ProxyProtocolTest, EveryPrefixOfAHeaderNeedsMore) {
  for (const std::string& header :
       {std::string("PROXY TCP6 2001:db8::1 ::1 443 995\r\n"), V2(0x21, 0x21, kInet6Block)}) {
    for (size_t size = 0; size < header.size(); ++size) {
      SCOPED_TRACE(size);
      EXPECT_EQ(Parse(header.substr(0, size)).Status, phNeedMore);
    }
    EXPECT_EQ(Parse(header).Status, phHeader);
  }
}

TEST(ProxyProtocolTest, TrustedAddressesAndPrefixes) {
  const TvqProxyAddressList list(
      TvqStringList{"127.0.0.1", "10.0.0.0/8", "192.168.4.0/22", "fd00::/8", "2001:db8::7"});
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false},
      {"10.255.1.2", true},      {"11.0.0.1", false},
      {"192.168.7.255", true},   {"192.168.8.0", false},
      {"FD12::1", true},         {"fe00::1", false},
      {"2001:DB8::7", true},     {"2001:db8::8", false},
      {"::FFFF:10.1.1.1", true}, {"::FFFF:9.1.1.1", false},
      {"not an address", false}, {"", false},
  };
  for (const auto& [ip, trusted] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(list.Contains(ip), trusted);
  }
  EXPECT_TRUE(TvqProxyAddressList(TvqStringList{"0.0.0.0/0"}).Contains("203.0.113.9"));
  EXPECT_FALSE(TvqProxyAddressList(TvqStringList{"::/0"}).Contains("203.0.113.9"));
  EXPECT_TRUE(TvqProxyAddressList().Empty());
}

TEST(ProxyProtocolTest, BadEntriesAreRefusedByName) {
  for (const char* entry : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "fd00::/129",
                            "lb.example.org", "10.0.0.*", "", "/8"}) {
    SCOPED_TRACE(entry);
    try {
      // The valid entry in front makes sure that one bad entry fails the whole list and that the
      // message names the bad one, not simply the first.
      TvqProxyAddressList list(TvqStringList{"127.0.0.1", entry});
      ADD_FAILURE() << "accepted";
    } catch (const EvqSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), kErrInvalidHostAddress);
      // The quotes are part of the search. For the empty entry the message must contain '',
      // whereas searching for the bare entry would succeed in any message.
      EXPECT_NE(e.Message().find(std::string("'") + entry + "'"), std::string::npos);
    }
  }
}

}  // namespace
