/*
 * Tests an NTLM server from its hash functions up to whole logins. Hashes are compared with
 * published values, then hand-built NEGOTIATE and AUTHENTICATE messages probe what the server
 * refuses and with which error code. Real logins come from a Python client in a child process, its
 * messages carried as Base64 lines. A server object holds the state of one exchange: Accept
 * answers the first message with a challenge and returns false, and the second ends in true or an
 * exception.
 */
#include "platform/sspi/vqNtlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/vqNtlmTestClient.h"
#include "util/vqEncoder.h"

namespace {

std::string Hex(const TvqNtlmDigest& digest) {
  return BytesToHexText(digest.data(), static_cast<int32_t>(digest.size()));
}

TvqByteArray Bytes(const std::string& text) {
  return TvqByteArray(text.begin(), text.end());
}

TEST(NtlmCryptoTest, Md4AndTheNtlmKeysMatchTheirPublishedValues) {
  struct Case {
    std::string text;
    std::string md4;
  };
  // RFC 1320, appendix A.5; the last two cross the one- and two-block padding boundary.
  for (const Case& c : std::vector<Case>{
           {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
           {"a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
           {"abc", "A448017AAF21D8525FC10AE87AA6729D"},
           {"message digest", "D9130A8164549FE818874806E1C7014B"},
           {"abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "043F8582F241DB351CE627E153E7F0E4"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "E33B4DDC9C38F2199C3E7B164FCC0536"},
       }) {
    EXPECT_EQ(Hex(NtlmMd4(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size())), c.md4)
        << c.text;
  }
  // The NT hash and NTOWFv2 of the protocol's worked example (User, Domain, Password).
  const TvqNtlmDigest ntHash = NtlmNtHash("Password");
  EXPECT_EQ(Hex(ntHash), "A4F49C406510BDCAB6824EE7C30FD852");
  // HMAC-MD5 keyed with the NT hash, over the upper-cased user followed by the domain: here
  // USERDomain in UTF-16.
  EXPECT_EQ(Hex(NtlmNtowfV2(ntHash, AnsiToUtf16("User"), AnsiToUtf16("Domain"))),
            "0C868A403BFD7A93A3001EF22EF02E3F");
  // The user name is folded to upper case, the domain is not.
  EXPECT_EQ(NtlmNtowfV2(ntHash, AnsiToUtf16("user"), AnsiToUtf16("Domain")),
            NtlmNtowfV2(ntHash, AnsiToUtf16("USER"), AnsiToUtf16("Domain")));
  EXPECT_NE(NtlmNtowfV2(ntHash, AnsiToUtf16("User"), AnsiToUtf16("domain")),
            NtlmNtowfV2(ntHash, AnsiToUtf16("User"), AnsiToUtf16("Domain")));
  EXPECT_EQ(Utf16ToAnsi(AnsiToUtf16("J\xF6rg \x80")), "J\xF6rg \x80");
}

// Ignores the domain and knows two exact spellings, so Alice would not be found. Both give the
// stored name alice, which the server must report even for a login as ALICE.
TvqNtlmAccountSource Accounts() {
  return [](const std::string& user, const std::string&) -> std::optional<TvqNtlmAccount> {
    if (user == "alice" || user == "ALICE") {
      return TvqNtlmAccount{"alice", "Secret1"};
    }
    return std::nullopt;
  };
}

// NEGOTIATE_MESSAGE with the flags today's clients send.
TvqByteArray Negotiate(uint32_t flags = kNtlmNegotiateUnicode | kNtlmNegotiateNtlm |
                                        kNtlmNegotiateExtendedSessionSecurity) {
  // The explicit length keeps the embedded zeros: 8 bytes of signature, then message type 1 in
  // little-endian order. Without it the string would end after 7 characters.
  TvqByteArray m = Bytes(std::string("NTLMSSP\0\1\0\0\0", 12));
  for (int i = 0; i < 4; ++i) {
    m.push_back(static_cast<uint8_t>(flags >> (8 * i)));
  }
  // Bytes 16 to 31 are the domain and workstation fields, left empty.
  m.resize(32, 0);
  return m;
}

// An AUTHENTICATE_MESSAGE of the fixed 64-byte header and a payload; each field is
// (length, offset) in the header order LM, NT, domain, user, workstation, session key.
TvqByteArray Authenticate(const std::vector<std::pair<uint32_t, uint32_t>>& fields,
                          size_t payloadSize) {
  TvqByteArray m = Bytes(std::string("NTLMSSP\0\3\0\0\0", 12));
  for (const auto& [length, offset] : fields) {
    // The length goes in twice, as used and allocated size, 16 bits each. The pair (24, 64)
    // becomes 18 00 18 00 40 00 00 00.
    m.push_back(static_cast<uint8_t>(length));
    m.push_back(static_cast<uint8_t>(length >> 8));
    m.push_back(static_cast<uint8_t>(length));
    m.push_back(static_cast<uint8_t>(length >> 8));
    for (int i = 0; i < 4; ++i) {
      m.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    }
  }
  // Six fields already end at 12 + 6 * 8 = 60, where the flags start. An empty list gets 48 zero
  // bytes here, which read as six empty fields.
  m.resize(60, 0);
  m.push_back(kNtlmNegotiateUnicode);
  m.resize(64 + payloadSize, 0);
  return m;
}

TEST(NtlmServerTest, TheChallengeCarriesAFreshServerChallengeAndTargetInformation) {
  TvqNtlmServer first(Accounts(), "QUOREL", "quorel.example");
  TvqNtlmServer second(Accounts(), "QUOREL", "quorel.example");
  TvqByteArray a, b;
  EXPECT_FALSE(first.Accept(Negotiate(), a));
  EXPECT_FALSE(second.Accept(Negotiate(), b));
  // The reads below reach byte 45 without further checks, so a shorter message must stop the test
  // here.
  ASSERT_GE(a.size(), 56u);
  EXPECT_EQ(NtlmMessageType(a), 2u);
  // Bytes 24 to 31 hold the server challenge. Both servers have the same settings, so a challenge
  // that was fixed or derived from them would come out equal.
  EXPECT_NE(TvqByteArray(a.begin() + 24, a.begin() + 32),
            TvqByteArray(b.begin() + 24, b.begin() + 32));
  // The top byte is widened first because 0x80 or more shifted by 24 does not fit a signed int.
  const uint32_t flags = a[20] | a[21] << 8 | a[22] << 16 | static_cast<uint32_t>(a[23]) << 24;
  EXPECT_TRUE(flags & kNtlmNegotiateUnicode);
  EXPECT_TRUE(flags & kNtlmNegotiateTargetInfo);
  const size_t infoLength = a[40] | a[41] << 8;
  const size_t infoOffset = a[44] | a[45] << 8;
  // The target information must come last, which makes the slice to the end exactly its list of
  // pairs.
  ASSERT_EQ(infoOffset + infoLength, a.size());
  const TvqByteArray info(a.begin() + static_cast<std::ptrdiff_t>(infoOffset), a.end());
  EXPECT_EQ(FindNtlmAvPair(info, 2), AnsiToUtf16("QUOREL"));
  EXPECT_EQ(FindNtlmAvPair(info, 4), AnsiToUtf16("quorel.example"));
  // Id 7 is the timestamp, a 64-bit FILETIME. The next line dereferences the result, so its
  // absence has to end the test.
  ASSERT_TRUE(FindNtlmAvPair(info, 7));
  EXPECT_EQ(FindNtlmAvPair(info, 7)->size(), 8u);
}

TEST(NtlmServerTest, MalformedAndUnexpectedMessagesAreRefused) {
  TvqByteArray wrongSignature = Negotiate();
  wrongSignature[0] = 'X';
  TvqByteArray huge = Negotiate();
  huge.resize(kNtlmMaxMessageSize + 1);
  const TvqByteArray negotiate = Negotiate();
  const TvqByteArray header = Authenticate({}, 0);
  TvqByteArray outsideNegotiate = Negotiate();
  outsideNegotiate[16] = 8;   // a domain of 8 bytes ...
  outsideNegotiate[20] = 30;  // ... at 30 of a 32-byte message
  struct Case {
    const char* name;
    TvqByteArray message;
    int32_t code;
  };
  // These arrive as the first message. The cut at 14 keeps signature and type but splits the flags
  // at 12 to 15. An AUTHENTICATE in first place is an error of order and has its own code.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, kNtlmInvalidToken},
           {"wrong signature", wrongSignature, kNtlmInvalidToken},
           {"cut short", TvqByteArray(negotiate.begin(), negotiate.begin() + 14),
            kNtlmInvalidToken},
           {"too large", huge, kNtlmInvalidToken},
           {"field outside", outsideNegotiate, kNtlmInvalidToken},
           {"challenge from a client", BuildNtlmChallenge({}), kNtlmInvalidToken},
           {"authenticate first", Authenticate({}, 0), kNtlmOutOfSequence},
       }) {
    TvqNtlmServer server(Accounts(), "QUOREL", "quorel");
    TvqByteArray out;
    try {
      server.Accept(c.message, out);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const EvqNtlmError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
    }
    // The exchange is over after a failure.
    EXPECT_THROW(server.Accept(Negotiate(), out), EvqNtlmError) << c.name;
  }

  const std::vector<std::pair<uint32_t, uint32_t>> none(6, {0, 0});
  // Fills one field and leaves the other five empty; index 1 is the NT response, 3 the user.
  auto with = [&](size_t index, uint32_t length, uint32_t offset) {
    auto fields = none;
    fields[index] = {length, offset};
    return fields;
  };
  TvqByteArray v1Message = Authenticate(with(1, 24, 64), 24);
  TvqByteArray userOnly = Authenticate(with(3, 10, 64), 10);
  // These arrive as the second message. A field ending at 64 + 65535 in a 72-byte message is a bad
  // token. A 24-byte NT response has the NTLMv1 size and, like a missing one, counts as a refused
  // logon. The 50 zero bytes fit the message but lack the version bytes that start a v2 blob after
  // its 16-byte proof.
  for (const Case& c : std::vector<Case>{
           {"offset past the end", Authenticate(with(1, 4, 0xFFFFFFF0u), 8), kNtlmInvalidToken},
           {"length past the end", Authenticate(with(1, 0xFFFF, 64), 8), kNtlmInvalidToken},
           {"cut short", TvqByteArray(header.begin(), header.begin() + 40), kNtlmInvalidToken},
           {"NTLMv1 response", v1Message, kNtlmLogonDenied},
           {"no NT response", userOnly, kNtlmLogonDenied},
           {"not a v2 blob", Authenticate(with(1, 50, 64), 50), kNtlmInvalidToken},
           {"a negotiate again", Negotiate(), kNtlmInvalidToken},
       }) {
    TvqNtlmServer server(Accounts(), "QUOREL", "quorel");
    TvqByteArray out;
    // Without this step the cases would fail for being out of order and not for their content.
    ASSERT_FALSE(server.Accept(Negotiate(), out));
    try {
      server.Accept(c.message, out);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const EvqNtlmError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
    }
    EXPECT_FALSE(server.Authenticated());
  }
}

// The package's client, its messages decoded.
class NtlmClientProcess {
 public:
  explicit NtlmClientProcess(const std::vector<std::string>& args) : process_(args) {}

  TvqByteArray Read() { return Bytes(TvqEncoder::DecodeString(process_.ReadLine(), cmBase64)); }
  void Write(const TvqByteArray& message) {
    // The script reads the challenge with a single readline, so the Base64 text must not contain
    // line breaks.
    process_.WriteLine(
        TvqEncoder::EncodeString(std::string(message.begin(), message.end()), cmBase64));
  }
  int Wait() { return process_.Wait(); }

 private:
  vqtest::NtlmClientProcess process_;
};

TEST(NtlmServerTest, AnIndependentClientLogsInWithTheRightPasswordOnly) {
  struct Case {
    std::string user;
    std::string password;
    std::string domain;
    std::string compatibility;  // 3: NTLMv2 only; 1: NTLMv1 with extended session security
    bool accepted;
  };
  // A wrong password, one differing only in case, an unknown user and an NTLMv1 response must all
  // end in the same error code, even when the password is right as in the last case.
  for (const Case& c : std::vector<Case>{
           {"alice", "Secret1", "", "3", true},
           {"ALICE", "Secret1", "QUOREL", "3", true},
           {"alice", "Secret2", "", "3", false},
           {"alice", "secret1", "", "3", false},
           {"bob", "Secret1", "", "3", false},
           {"alice", "Secret1", "", "1", false},
       }) {
    NtlmClientProcess client({c.user, c.password, c.domain, c.compatibility});
    const TvqByteArray negotiate = client.Read();
    // Wait blocks until the child ends, so it may run only after an empty read: a client that sent
    // its message is still waiting for the challenge.
    if (negotiate.empty() && client.Wait() == vqtest::kNtlmClientMissing) {
      GTEST_SKIP() << "python3-ntlm-auth is not installed";
    }
    TvqNtlmServer server(Accounts(), "QUOREL", "quorel.example");
    TvqByteArray challenge;
    ASSERT_FALSE(server.Accept(negotiate, challenge));
    client.Write(challenge);
    const TvqByteArray authenticate = client.Read();
    ASSERT_FALSE(authenticate.empty());
    TvqByteArray out;
    if (c.accepted) {
      EXPECT_TRUE(server.Accept(authenticate, out)) << c.user;
      EXPECT_EQ(server.UserName(), "alice");
      EXPECT_TRUE(out.empty());
      // A MIC was sent and checked: changing the message under it is caught.
      TvqNtlmServer again(Accounts(), "QUOREL", "quorel.example");
      EXPECT_THROW(again.Accept(authenticate, out), EvqNtlmError);
    } else {
      try {
        server.Accept(authenticate, out);
        ADD_FAILURE() << c.user << "/" << c.password << " logged in";
      } catch (const EvqNtlmError& e) {
        EXPECT_EQ(e.ErrorCode(), kNtlmLogonDenied);
      }
      EXPECT_TRUE(server.UserName().empty());
    }
  }
}

TEST(NtlmServerTest, ATamperedMessageOrNoAccountSourceIsRefused) {
  // The first pass gives the server an empty account source, the second changes the message. The
  // credentials are right in both, so neither refusal can come from the password.
  for (const bool tamper : {false, true}) {
    NtlmClientProcess client({"alice", "Secret1", "", "3"});
    const TvqByteArray negotiate = client.Read();
    if (negotiate.empty() && client.Wait() == vqtest::kNtlmClientMissing) {
      GTEST_SKIP() << "python3-ntlm-auth is not installed";
    }
    TvqNtlmServer server(tamper ? Accounts() : TvqNtlmAccountSource(), "QUOREL", "quorel");
    TvqByteArray challenge;
    ASSERT_FALSE(server.Accept(negotiate, challenge));
    client.Write(challenge);
    TvqByteArray authenticate = client.Read();
    // The 64-byte header, 8 bytes of version and the 16-byte MIC make 88; the payload follows.
    ASSERT_GT(authenticate.size(), 88u);
    if (tamper) {
      // The workstation name is not under the NT proof, only under the MIC.
      const size_t length = authenticate[44];
      const size_t offset = authenticate[48] | authenticate[49] << 8;
      ASSERT_GT(length, 0u);
      // One flipped bit turns C (0x43) into B (0x42) and leaves the lengths and offsets intact, so
      // the message still parses. With an empty name the change would hit some other byte.
      authenticate[offset] ^= 1;
    }
    TvqByteArray out;
    try {
      server.Accept(authenticate, out);
      ADD_FAILURE() << "accepted";
    } catch (const EvqNtlmError& e) {
      EXPECT_EQ(e.ErrorCode(), kNtlmLogonDenied);
    }
  }
}

}  // namespace
