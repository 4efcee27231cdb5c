#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "net/vqSocketUtils.h"
#include "server/vqProxyProtocol.h"

namespace {

bool Refused(const TvqProxyHeader& header) {
  return header.Status == phMalformed || header.Status == phTooLong;
}

bool Same(const TvqProxyHeader& a, const TvqProxyHeader& b) {
  return a.Status == b.Status && a.Length == b.Length && a.Version == b.Version &&
         a.HasSource == b.HasSource && a.SourceIP == b.SourceIP && a.SourcePort == b.SourcePort;
}

}  // namespace

// The parser is judged as the engine uses it, on what has arrived so far: one more byte
// never turns a refusal into a header nor changes a complete header, a header is judged
// on its own bytes alone, nothing waits for more past the bound, and a source is always an
// address the trust list can read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TvqProxyHeader header = ParseProxyHeader(data, size);
  if (header.Status == phNeedMore) {
    FUZZ_CHECK(size < kMaxProxyHeaderLength);
  }
  if (size > 0) {
    const TvqProxyHeader shorter = ParseProxyHeader(data, size - 1);
    if (Refused(shorter)) {
      FUZZ_CHECK(Refused(header));
    }
    if (shorter.Status == phHeader) {
      FUZZ_CHECK(Same(shorter, header));
    }
    if (header.Status == phNeedMore) {
      FUZZ_CHECK(shorter.Status == phNeedMore);
    }
  }
  if (header.Status == phHeader) {
    FUZZ_CHECK(header.Length > 0 && header.Length <= size);
    FUZZ_CHECK(header.Length <= (header.Version == 1 ? kMaxProxyV1Length : kMaxProxyV2Length));
    FUZZ_CHECK(Same(ParseProxyHeader(data, header.Length), header));
    if (header.HasSource) {
      FUZZ_CHECK(header.SourcePort >= 0 && header.SourcePort <= 65535);
      const TvqProxyAddressList exact(TvqStringList{header.SourceIP});
      FUZZ_CHECK(exact.Contains(header.SourceIP));
    }
  }
  // The same bytes as a trust list entry: one it takes matches its own address.
  if (size <= 64) {
    const std::string entry(reinterpret_cast<const char*>(data), size);
    try {
      const TvqProxyAddressList list(TvqStringList{entry});
      FUZZ_CHECK(list.Contains(entry.substr(0, entry.find('/'))));
    } catch (const EvqSocketError&) {
    }
  }
  return 0;
}
