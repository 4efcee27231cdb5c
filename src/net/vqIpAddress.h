#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/vqWinSock2.h"
#include "platform/vqObject.h"

// A numeric socket address with its port, in the record the socket calls take. Host names
// are never looked up. Not thread safe: each object is used by the call that made it.
class TvqIPAddress : public TvqObject {
 public:
  TvqIPAddress() = default;
  TvqIPAddress(const TvqIPAddress&) = delete;
  TvqIPAddress& operator=(const TvqIPAddress&) = delete;

  virtual bool IsIpV6() const = 0;
  // The record, or nullptr when there is none.
  virtual TSockAddr* GetSockAddr() = 0;
  virtual int32_t GetAddressFamily() const = 0;
  virtual int32_t GetSockAddrSize() const = 0;
  virtual int32_t GetPort() const = 0;
  virtual void Clear() = 0;
  // Takes numeric address text; false when it is not one.
  virtual bool Parse(const std::string& host) = 0;
  virtual void InitFamily(int32_t family) = 0;
  // The wildcard address of the family.
  virtual void InitAny(int32_t family) = 0;
  // Raises EvqSocketError -3 for a negative port; ports above 65535 keep their low 16 bits.
  virtual void SetPort(int32_t port);
  virtual std::string GetAddressString() const = 0;

 protected:
  static void CheckPort(int32_t port);
  // Stores the port in network order after the record's family field.
  static void StorePort(TSockAddr* record, int32_t port);
  static int32_t LoadPort(const TSockAddr* record);
};

// IPv4 with its own record and the classic text functions.
class TvqIPAddress4 : public TvqIPAddress {
 public:
  TvqIPAddress4();

  bool IsIpV6() const override { return false; }
  TSockAddr* GetSockAddr() override;
  int32_t GetAddressFamily() const override { return sockAddr_.sin_family; }
  int32_t GetSockAddrSize() const override { return sizeof(TSockAddrIn); }
  int32_t GetPort() const override;
  void Clear() override;
  bool Parse(const std::string& host) override;
  void InitFamily(int32_t family) override;
  void InitAny(int32_t family) override;
  std::string GetAddressString() const override;

  const TSockAddrIn& SockAddr() const { return sockAddr_; }

 private:
  TSockAddrIn sockAddr_;
};

// IPv4 and IPv6 through the address resolver.
class TvqIPAddress6 : public TvqIPAddress {
 public:
  TvqIPAddress6() = default;
  ~TvqIPAddress6() override;

  bool IsIpV6() const override { return GetAddressFamily() == kAfInet6; }
  TSockAddr* GetSockAddr() override;
  int32_t GetAddressFamily() const override;
  int32_t GetSockAddrSize() const override;
  int32_t GetPort() const override;
  void Clear() override;
  bool Parse(const std::string& host) override;
  void InitFamily(int32_t family) override;
  void InitAny(int32_t family) override;
  // Also raises EvqSocketError -2 when there is no IPv4 or IPv6 record.
  void SetPort(int32_t port) override;
  std::string GetAddressString() const override;

  // The first record of the resolver's result, owned; nullptr when there is none.
  const TAddrInfo* AddrInfo() const { return addrInfo_; }

 private:
  TAddrInfo* addrInfo_ = nullptr;
};

// The text of an IPv6 address (16 bytes, network order): upper-case groups, only the first
// run of zero groups compressed.
std::string FormatIpV6Address(const uint8_t (&bytes)[16]);

// A TvqIPAddress6 when the resolver is present, else a TvqIPAddress4, set to the family.
std::unique_ptr<TvqIPAddress> CreateAddress(int32_t family);
// The same class choice, set to the family's wildcard address.
std::unique_ptr<TvqIPAddress> CreateAnyAddress(int32_t family);
// Numeric IPv6 or IPv4 text; anything else raises EvqSocketError -2.
std::unique_ptr<TvqIPAddress> ParseAddress(const std::string& host);
// The numeric host when one is given, else the wildcard of the family.
std::unique_ptr<TvqIPAddress> CreateBindAddress(const std::string& host, int32_t family);
std::unique_ptr<TvqIPAddress> CreateBindAddress(const std::string& host, bool useIpV6);
