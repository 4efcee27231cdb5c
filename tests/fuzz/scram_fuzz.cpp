// The SCRAM-SHA-256 server on any pair of messages (split at the first newline): only
// EvqSaslScramError may come out, a forged proof never passes, and a user name escaped as
// the mechanism escapes it comes back unchanged.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "pop3/vqPop3SaslScram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string first = input.substr(0, split);
  const std::string final = split == std::string::npos ? std::string() : input.substr(split + 1);

  TvqScramSha256Server scram;
  try {
    scram.ReadClientFirst(first);
    FUZZ_CHECK(!scram.UserName().empty());
    const std::string serverFirst = scram.ServerFirst("salt");
    FUZZ_CHECK(serverFirst.rfind("r=", 0) == 0);
    std::string serverFinal;
    FUZZ_CHECK(!scram.CheckClientFinal(final, "pencil", serverFinal));
    FUZZ_CHECK(serverFinal.empty());
  } catch (const EvqSaslScramError&) {
  }

  std::string escaped;
  for (const char c : first) {
    escaped += c == ',' ? std::string("=2C") : c == '=' ? std::string("=3D") : std::string(1, c);
  }
  std::string name;
  FUZZ_CHECK(UnescapeScramName(escaped, name) == !first.empty());
  FUZZ_CHECK(name == first);
  return 0;
}
