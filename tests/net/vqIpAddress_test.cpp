/*
 * Checks how numeric address text becomes an address object and how that object gives back its
 * text, family, port and socket record. The factory functions are called first and the result is
 * read through the base class; the two concrete classes are also built directly, where their
 * behaviour differs from the factories'. Failures are compared by error code, through one helper
 * that turns a thrown socket error into a number. The last test runs with the address resolver
 * switched off, a setting shared beyond the test and so restored afterwards.
 */
#include "net/vqIpAddress.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "net/vqSocketUtils.h"

namespace {

// Returns 0 when the action throws nothing, so an expected error that never comes shows up as a
// mismatch with 0. Exceptions other than EvqSocketError pass through and fail the test.
int32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EvqSocketError& e) {
    return e.ErrorCode();
  }
  return 0;
}

struct TextCase {
  const char* input;
  const char* text;
};

class IpV6Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(IpV6Text, IsUpperCaseWithOnlyTheFirstZeroRunCompressed) {
  std::unique_ptr<TvqIPAddress> address = ParseAddress(GetParam().input);
  EXPECT_EQ(address->GetAddressFamily(), kAfInet6);
  EXPECT_TRUE(address->IsIpV6());
  EXPECT_EQ(address->GetAddressString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rules, IpV6Text,
                         ::testing::Values(TextCase{"2001:db8::", "2001:DB8::"},
                                           TextCase{"::1", "::1"}, TextCase{"::", "::"},
                                           TextCase{"fe80::1", "FE80::1"},
                                           TextCase{"fe80::", "FE80::"},
                                           TextCase{"2001:db8:0:1:0:0:0:1", "2001:DB8:0:1:0:0:0:1"},
                                           TextCase{"2001:db8:0:1::1", "2001:DB8:0:1:0:0:0:1"},
                                           TextCase{"0:1::", "0:1:0:0:0:0:0:0"},
                                           TextCase{"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
                                           TextCase{"0:0:1::", "::1:0:0:0:0:0"},
                                           TextCase{"1:0:0:2::3", "1::2:0:0:0:3"},
                                           TextCase{"abcd:ef01:2345:6789:abcd:ef01:2345:6789",
                                                    "ABCD:EF01:2345:6789:ABCD:EF01:2345:6789"},
                                           TextCase{"::ffff:127.0.0.1", "::FFFF:7F00:1"}));

TEST(IpAddress, FormatsRawBytes) {
  // The twelve bytes not listed are zero, which gives the run of six groups that is compressed.
  uint8_t bytes[16] = {0x20, 0x01, 0x0D, 0xB8};
  EXPECT_EQ(FormatIpV6Address(bytes), "2001:DB8::");
}

TEST(IpAddress, ParseAcceptsNumericTextOnly) {
  std::unique_ptr<TvqIPAddress> v4 = ParseAddress("127.0.0.1");
  EXPECT_EQ(v4->GetAddressFamily(), kAfInet);
  EXPECT_FALSE(v4->IsIpV6());
  EXPECT_EQ(v4->GetAddressString(), "127.0.0.1");
  EXPECT_EQ(v4->GetSockAddrSize(), static_cast<int32_t>(sizeof(TSockAddrIn)));
  std::unique_ptr<TvqIPAddress> v6 = ParseAddress("::1");
  EXPECT_EQ(v6->GetSockAddrSize(), static_cast<int32_t>(sizeof(TSockAddrIn6)));
  EXPECT_EQ(v6->GetSockAddr()->sa_family, kAfInet6);
  // A host name is refused like malformed text, so parsing never stands in for a name lookup.
  for (const char* bad : {"localhost", "", "256.1.1.1", "1.2.3.4.5", "::g", "1::2::3"}) {
    EXPECT_EQ(CodeOf([&] { ParseAddress(bad); }), kErrInvalidHostAddress) << bad;
  }
}

TEST(IpAddress, BindAddressIsTheHostOrTheFamilysWildcard) {
  std::unique_ptr<TvqIPAddress> any6 = CreateBindAddress("", true);
  EXPECT_EQ(any6->GetAddressFamily(), kAfInet6);
  EXPECT_EQ(any6->GetAddressString(), "::");
  std::unique_ptr<TvqIPAddress> any4 = CreateBindAddress("", false);
  EXPECT_EQ(any4->GetAddressFamily(), kAfInet);
  EXPECT_EQ(any4->GetAddressString(), "0.0.0.0");
  // The family of a given host wins over the IPv6 preference, which matters only for an empty
  // host.
  EXPECT_EQ(CreateBindAddress("127.0.0.1", true)->GetAddressFamily(), kAfInet);
  EXPECT_EQ(CreateBindAddress("", kAfInet6)->GetAddressFamily(), kAfInet6);
  EXPECT_EQ(CodeOf([] { CreateAddress(5); }), kErrInvalidAddressFamily);
  EXPECT_EQ(CreateAddress(kAfInet)->GetPort(), 0);
}

TEST(IpAddress, PortIsStoredInNetworkOrderAfterTheFamily) {
  for (int32_t family : {kAfInet, kAfInet6}) {
    std::unique_ptr<TvqIPAddress> address = CreateAnyAddress(family);
    EXPECT_EQ(CodeOf([&] { address->SetPort(-1); }), kErrInvalidPort);
    address->SetPort(0);
    EXPECT_EQ(address->GetPort(), 0);
    // 8080 is 0x1F90, so the high byte 0x1F comes first, at offset 2 in both families' records.
    address->SetPort(8080);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(address->GetSockAddr());
    EXPECT_EQ(record[2], 0x1F);
    EXPECT_EQ(record[3], 0x90);
    EXPECT_EQ(address->GetPort(), 8080);
    // Only the low 16 bits are kept: 65561 becomes 25, whereas a negative port is refused.
    address->SetPort(65536 + 25);
    EXPECT_EQ(address->GetPort(), 25);
  }
  // A default-constructed object has no family and no record. The port's range is checked before
  // that, so -1 reports the port and 80 the missing address.
  TvqIPAddress6 empty;
  EXPECT_EQ(empty.GetAddressFamily(), 0);
  EXPECT_EQ(empty.GetSockAddr(), nullptr);
  EXPECT_EQ(empty.GetAddressString(), "");
  EXPECT_EQ(CodeOf([&] { empty.SetPort(80); }), kErrInvalidHostAddress);
  EXPECT_EQ(CodeOf([&] { empty.SetPort(-1); }), kErrInvalidPort);
}

TEST(IpAddress, Ipv4ClassKeepsItsOwnRules) {
  TvqIPAddress4 address;
  // This address has the same bits as INADDR_NONE, and this class refuses it.
  EXPECT_FALSE(address.Parse("255.255.255.255"));
  EXPECT_FALSE(address.Parse("::1"));
  EXPECT_TRUE(address.Parse("10.1.2.3"));
  EXPECT_EQ(address.GetAddressString(), "10.1.2.3");
  EXPECT_EQ(CodeOf([&] { address.InitFamily(kAfInet6); }), kErrInvalidAddressFamily);
  address.InitAny(kAfInet);
  EXPECT_EQ(address.GetAddressString(), "0.0.0.0");
  EXPECT_EQ(address.GetAddressFamily(), kAfInet);
}

class WithoutResolver : public ::testing::Test {
 protected:
  void SetUp() override { SetAddressResolverAbsent(true); }
  // Runs even after a failed expectation, so later tests get the resolver back.
  void TearDown() override { SetAddressResolverAbsent(false); }
};

TEST_F(WithoutResolver, OnlyIpv4TextWorks) {
  EXPECT_FALSE(IsIpV6Available());
  EXPECT_EQ(CodeOf([] { CreateAddress(kAfInet6); }), kErrInvalidAddressFamily);
  EXPECT_EQ(CodeOf([] { CreateBindAddress("", true); }), kErrInvalidAddressFamily);
  EXPECT_EQ(CodeOf([] { ParseAddress("::1"); }), kErrInvalidHostAddress);
  std::unique_ptr<TvqIPAddress> address = ParseAddress("127.0.0.1");
  // The cast tells which class the factory chose, since the text and family alone would not.
  EXPECT_NE(dynamic_cast<TvqIPAddress4*>(address.get()), nullptr);
  EXPECT_EQ(address->GetAddressString(), "127.0.0.1");
  std::unique_ptr<TvqIPAddress> any = CreateAnyAddress(kAfInet);
  EXPECT_NE(dynamic_cast<TvqIPAddress4*>(any.get()), nullptr);
  TvqIPAddress6 v6;
  // Without the resolver this class refuses even IPv4 text: Parse returns false, while InitFamily
  // throws.
  EXPECT_FALSE(v6.Parse("127.0.0.1"));
  EXPECT_EQ(CodeOf([&] { v6.InitFamily(kAfInet); }), kErrInvalidHostAddress);
}

}  // namespace
