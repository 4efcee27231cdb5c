// The NTLM server on any bytes: as the first message, and as the third after a real first
// one. Only EvqNtlmError may come out, an invented answer never logs in, and a challenge
// is a well-formed CHALLENGE_MESSAGE.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/sspi/vqNtlm.h"

namespace {

TvqNtlmAccountSource Accounts() {
  return [](const std::string&, const std::string&) -> std::optional<TvqNtlmAccount> {
    return TvqNtlmAccount{"alice", "Secret1"};
  };
}

const TvqByteArray kNegotiate = {'N', 'T',  'L',  'M',  'S',  'S', 'P', 0, 1, 0, 0,
                                 0,   0x01, 0x02, 0x08, 0xA0, 0,   0,   0, 0, 0, 0,
                                 0,   0,    0,    0,    0,    0,   0,   0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TvqByteArray input(data, data + size);
  {
    TvqNtlmServer server(Accounts(), "QUOREL", "quorel");
    TvqByteArray out;
    try {
      FUZZ_CHECK(!server.Accept(input, out));
      FUZZ_CHECK(NtlmMessageType(out) == 2 && out.size() >= 56);
    } catch (const EvqNtlmError& e) {
      FUZZ_CHECK(e.ErrorCode() == kNtlmInvalidToken || e.ErrorCode() == kNtlmOutOfSequence);
    }
  }
  {
    TvqNtlmServer server(Accounts(), "QUOREL", "quorel");
    TvqByteArray out;
    FUZZ_CHECK(!server.Accept(kNegotiate, out));
    try {
      server.Accept(input, out);
      FUZZ_CHECK(false);
    } catch (const EvqNtlmError& e) {
      FUZZ_CHECK(!server.Authenticated() && server.UserName().empty());
    }
  }
  FindNtlmAvPair(input, static_cast<uint16_t>(size > 0 ? data[0] % 11 : 0));
  return 0;
}
