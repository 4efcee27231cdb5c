/*
 * Turns numeric host text or an address family into the record that socket calls take, and turns
 * such records back into text. One class fills a record of its own with inet_addr; the other owns
 * a getaddrinfo result and reads family, size and address from it. The factory functions at the
 * end choose the class by whether IPv6 support is available and raise an error when no record can
 * be made. Parse and the Init methods replace the record, so a port has to be set after them.
 */
#include "net/vqIpAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "net/vqSocketUtils.h"

namespace {

// Where the port lies in every record: after the 16-bit family.
constexpr size_t kPortOffset = sizeof(uint16_t);

std::string FormatIpV4Address(uint32_t networkOrder) {
  in_addr address{};
  address.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace

void TvqIPAddress::SetPort(int32_t port) {
  CheckPort(port);
  StorePort(GetSockAddr(), port);
}

void TvqIPAddress::CheckPort(int32_t port) {
  if (port < 0) {
    RaiseSocketError(kErrInvalidPort);
  }
}

// Ports are masked before the byte swap: 65537 is stored as 1, and 80 is stored as the bytes 0x00
// 0x50. The copy goes through memcpy because the record is reached as raw bytes at an offset.
void TvqIPAddress::StorePort(TSockAddr* record, int32_t port) {
  if (record == nullptr) {
    return;
  }
  uint16_t value = htons(static_cast<uint16_t>(port & 0xFFFF));
  std::memcpy(reinterpret_cast<uint8_t*>(record) + kPortOffset, &value, sizeof value);
}

int32_t TvqIPAddress::LoadPort(const TSockAddr* record) {
  uint16_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(record) + kPortOffset, sizeof value);
  return ntohs(value);
}

TvqIPAddress4::TvqIPAddress4() {
  TvqIPAddress4::Clear();
}

TSockAddr* TvqIPAddress4::GetSockAddr() {
  return reinterpret_cast<TSockAddr*>(&sockAddr_);
}

int32_t TvqIPAddress4::GetPort() const {
  return ntohs(sockAddr_.sin_port);
}

void TvqIPAddress4::Clear() {
  std::memset(&sockAddr_, 0, sizeof sockAddr_);
}

// The record is cleared first, so after a failed parse the family, port and address are all zero,
// and after a good one the port is zero.
bool TvqIPAddress4::Parse(const std::string& host) {
  Clear();
  in_addr_t address = inet_addr(host.c_str());
  if (address == INADDR_NONE) {
    return false;
  }
  sockAddr_.sin_addr = address;
  sockAddr_.sin_family = kAfInet;
  return true;
}

// A wrong family raises before Clear, which leaves the earlier record as it was.
void TvqIPAddress4::InitFamily(int32_t family) {
  if (family != kAfInet) {
    RaiseSocketError(kErrInvalidAddressFamily);
  }
  Clear();
  sockAddr_.sin_family = kAfInet;
}

void TvqIPAddress4::InitAny(int32_t family) {
  InitFamily(family);
  sockAddr_.sin_addr = htonl(INADDR_ANY);
}

std::string TvqIPAddress4::GetAddressString() const {
  return FormatIpV4Address(sockAddr_.sin_addr);
}

TvqIPAddress6::~TvqIPAddress6() {
  TvqIPAddress6::Clear();
}

TSockAddr* TvqIPAddress6::GetSockAddr() {
  return addrInfo_ ? addrInfo_->ai_addr : nullptr;
}

int32_t TvqIPAddress6::GetAddressFamily() const {
  return addrInfo_ ? addrInfo_->ai_family : 0;
}

int32_t TvqIPAddress6::GetSockAddrSize() const {
  return addrInfo_ ? static_cast<int32_t>(addrInfo_->ai_addrlen) : 0;
}

// Without a record the family is 0, so addrInfo_ is not read and the port is 0.
int32_t TvqIPAddress6::GetPort() const {
  int32_t family = GetAddressFamily();
  return family == kAfInet || family == kAfInet6 ? LoadPort(addrInfo_->ai_addr) : 0;
}

void TvqIPAddress6::Clear() {
  vqws::freeaddrinfo(addrInfo_);
  // Reset so that a later Clear or the destructor does not free the same list twice.
  addrInfo_ = nullptr;
}

bool TvqIPAddress6::Parse(const std::string& host) {
  Clear();
  if (!IsIpV6Available()) {
    return false;
  }
  TAddrInfo hints{};
  hints.ai_flags = kAiNumericHost;
  hints.ai_family = kAfUnspec;
  return vqws::getaddrinfo(host.c_str(), nullptr, &hints, &addrInfo_) == 0;
}

void TvqIPAddress6::InitFamily(int32_t family) {
  if (family != kAfInet && family != kAfInet6) {
    RaiseSocketError(kErrInvalidAddressFamily);
  }
  // The record belongs to the resolver's result, so a family is set by parsing its wildcard text
  // rather than by writing a field.
  if (!Parse(family == kAfInet6 ? "::" : "0.0.0.0")) {
    RaiseSocketError(kErrInvalidHostAddress);
  }
}

void TvqIPAddress6::InitAny(int32_t family) {
  // Both wildcard texts already give the all-zero address.
  InitFamily(family);
}

void TvqIPAddress6::SetPort(int32_t port) {
  CheckPort(port);
  int32_t family = GetAddressFamily();
  // This test also covers a missing record, whose family is 0, before addrInfo_ is read below.
  if (family != kAfInet && family != kAfInet6) {
    RaiseSocketError(kErrInvalidHostAddress);
  }
  StorePort(addrInfo_->ai_addr, port);
}

std::string TvqIPAddress6::GetAddressString() const {
  switch (GetAddressFamily()) {
    case kAfInet: {
      TSockAddrIn record;
      std::memcpy(&record, addrInfo_->ai_addr, sizeof record);
      return FormatIpV4Address(record.sin_addr);
    }
    case kAfInet6: {
      TSockAddrIn6 record;
      std::memcpy(&record, addrInfo_->ai_addr, sizeof record);
      return FormatIpV6Address(record.sin6_addr);
    }
    default:
      return std::string();
  }
}

// Walks the eight groups and puts off zeros in run until the next non-zero group shows how long
// the run was. 2001:DB8 followed by five zero groups and a 1 gives "2001:DB8::1". In
// 1:0:2:0:0:0:0:3 the lone zero ends compression, so the later run is written out in full.
std::string FormatIpV6Address(const uint8_t (&bytes)[16]) {
  auto hex = [](unsigned group) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", group);
    return std::string(text);
  };
  std::string text;
  // Zero groups seen in the current run; -1 once compression is no longer possible.
  int run = 0;
  for (int i = 0; i < 8; ++i) {
    // The high byte comes first: 0x20 and 0x01 give 0x2001.
    unsigned group = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    if (run >= 0 && group == 0) {
      ++run;
      continue;
    }
    if (run == 1) {
      // A lone zero group is written out and ends compression.
      text += text.empty() ? "0:" : ":0:";
      text += hex(group);
      run = -1;
    } else if (run >= 2) {
      text += "::" + hex(group);
      run = -1;
    } else {
      if (!text.empty()) {
        text += ":";
      }
      text += hex(group);
    }
  }
  // Zeros that reach the end have no later group to flush them: a single one becomes ":0", and
  // eight of them become "::".
  if (run == 1) {
    text += text.empty() ? "0" : ":0";
  } else if (run >= 2) {
    text += "::";
  }
  return text;
}

namespace {

std::unique_ptr<TvqIPAddress> NewAddress() {
  if (IsIpV6Available()) {
    return std::make_unique<TvqIPAddress6>();
  }
  return std::make_unique<TvqIPAddress4>();
}

}  // namespace

// When the IPv4 class was chosen, asking for the IPv6 family raises kErrInvalidAddressFamily.
std::unique_ptr<TvqIPAddress> CreateAddress(int32_t family) {
  std::unique_ptr<TvqIPAddress> address = NewAddress();
  address->InitFamily(family);
  return address;
}

std::unique_ptr<TvqIPAddress> CreateAnyAddress(int32_t family) {
  std::unique_ptr<TvqIPAddress> address = NewAddress();
  address->InitAny(family);
  return address;
}

// The first attempt takes both IPv6 and IPv4 text; the second matters when IPv6 support is not
// available or the resolver refuses the text.
std::unique_ptr<TvqIPAddress> ParseAddress(const std::string& host) {
  auto address6 = std::make_unique<TvqIPAddress6>();
  if (address6->Parse(host)) {
    return address6;
  }
  auto address4 = std::make_unique<TvqIPAddress4>();
  if (address4->Parse(host)) {
    return address4;
  }
  RaiseSocketError(kErrInvalidHostAddress);
}

std::unique_ptr<TvqIPAddress> CreateBindAddress(const std::string& host, int32_t family) {
  return host.empty() ? CreateAnyAddress(family) : ParseAddress(host);
}

std::unique_ptr<TvqIPAddress> CreateBindAddress(const std::string& host, bool useIpV6) {
  return CreateBindAddress(host, useIpV6 ? kAfInet6 : kAfInet);
}
