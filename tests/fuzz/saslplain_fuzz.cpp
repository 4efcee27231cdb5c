// The PLAIN message parser on any bytes: a message it takes is exactly its three fields
// joined by NULs, within the mechanism's limits; one it refuses breaks one of them.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "pop3/vqPop3SaslPlain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TvqSaslPlainCredentials credentials;
  size_t nuls = 0;
  for (const char c : input) {
    nuls += c == '\0' ? 1 : 0;
  }
  if (ParseSaslPlain(input, credentials)) {
    FUZZ_CHECK(credentials.AuthorizationId + '\0' + credentials.UserName + '\0' +
                   credentials.Password ==
               input);
    FUZZ_CHECK(nuls == 2);
    FUZZ_CHECK(!credentials.UserName.empty() && !credentials.Password.empty());
    FUZZ_CHECK(credentials.AuthorizationId.size() <= 255 && credentials.UserName.size() <= 255 &&
               credentials.Password.size() <= 255);
  } else {
    const size_t first = input.find('\0');
    const size_t second = input.find('\0', first + 1);
    FUZZ_CHECK(nuls != 2 || second == first + 1 || second + 1 == input.size() || first > 255 ||
               second - first - 1 > 255 || input.size() - second - 1 > 255);
  }
  return 0;
}
