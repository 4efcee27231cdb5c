#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/vqIpAddress.h"
#include "net/vqSocketUtils.h"

// Any 16 bytes give text that reads back as the same address, and any text the parser takes
// gives an address whose text parses back to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 16) {
    uint8_t bytes[16];
    std::memcpy(bytes, data, sizeof bytes);
    std::string text = FormatIpV6Address(bytes);
    in6_addr back{};
    if (inet_pton(AF_INET6, text.c_str(), &back) != 1 || std::memcmp(&back, bytes, 16) != 0) {
      std::abort();
    }
  }
  std::string host(reinterpret_cast<const char*>(data), size);
  try {
    std::unique_ptr<TvqIPAddress> address = ParseAddress(host);
    std::unique_ptr<TvqIPAddress> again = ParseAddress(address->GetAddressString());
    if (again->GetAddressString() != address->GetAddressString() ||
        again->GetAddressFamily() != address->GetAddressFamily()) {
      std::abort();
    }
  } catch (const EvqSocketError&) {
  }
  return 0;
}
