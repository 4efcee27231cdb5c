/*
 * Answers a client's NEGOTIATE with a CHALLENGE, then checks from the AUTHENTICATE message that
 * the client knows the account's password. Accept drives this as a one-way state machine:
 * Challenge stores the granted flags, the random server challenge and the first two raw messages,
 * and Authenticate reads them back, so both must run in that order on the same object. The parsers
 * check sizes before the little-endian readers index into a message, since those readers check
 * nothing themselves. A malformed or refused message raises EvqNtlmError, which Accept catches to
 * mark the exchange failed before raising it again.
 */
#include "platform/sspi/vqNtlm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "util/vqTranslator.h"

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Signature, type and flags: 8 + 4 + 4 bytes.
constexpr size_t kNegotiateMinSize = 16;
// Signature 8, type 4, name field 8, flags 4, server challenge 8, reserved 8, info field 8 and
// version 8 make 56, the offset of the first payload byte.
constexpr size_t kChallengeHeaderSize = 56;
// Signature and type, six 8-byte fields and the flags: 12 + 48 + 4.
constexpr size_t kAuthenticateMinSize = 64;
// Version (8 bytes at 64) and MIC (16 bytes at 72) come before the payload when present.
constexpr size_t kMicOffset = 72;
constexpr size_t kAuthenticateWithMicSize = 88;
// NTProofStr and the fixed part of the client's blob before its AV pairs.
constexpr size_t kNtProofSize = 16;
constexpr size_t kBlobHeaderSize = 28;
// An NTLMv2 response has at least 16 + 28 = 44 bytes, so a length of exactly 24 tells the older
// kind apart.
constexpr size_t kNtlmV1ResponseSize = 24;

constexpr uint16_t kAvEol = 0;
constexpr uint16_t kAvNbComputerName = 1;
constexpr uint16_t kAvNbDomainName = 2;
constexpr uint16_t kAvDnsComputerName = 3;
constexpr uint16_t kAvDnsDomainName = 4;
constexpr uint16_t kAvFlags = 6;
constexpr uint16_t kAvTimestamp = 7;
constexpr uint32_t kAvFlagMicPresent = 0x00000002;

// Our own product version in the challenge, with the NTLM revision of today's clients.
constexpr uint8_t kVersion[8] = {0, 1, 0, 0, 0, 0, 0, 0x0F};

// Flags the server grants when the client asks for them.
constexpr uint32_t kGrantable = kNtlmNegotiateSign | kNtlmNegotiateSeal | kNtlmNegotiateAlwaysSign |
                                kNtlmNegotiateVersion | kNtlmNegotiate128 |
                                kNtlmNegotiateKeyExchange | kNtlmNegotiate56;

// at + 1 must lie inside m. The bytes 0x34 0x12 give 0x1234.
uint16_t Get16(const TvqByteArray& m, size_t at) {
  return static_cast<uint16_t>(m[at] | m[at + 1] << 8);
}

// Each byte is widened before the shift, because a promoted int shifted left by 24 could reach its
// sign bit.
uint32_t Get32(const TvqByteArray& m, size_t at) {
  return uint32_t{m[at]} | uint32_t{m[at + 1]} << 8 | uint32_t{m[at + 2]} << 16 |
         uint32_t{m[at + 3]} << 24;
}

void Put16(TvqByteArray& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v));
  m.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(TvqByteArray& m, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

[[noreturn]] void Invalid(const std::string& what) {
  throw EvqNtlmError("invalid NTLM message: " + what, kNtlmInvalidToken);
}

// Must run before any read at a fixed offset: minSize covers the fixed part of the type, so those
// reads then stay inside the message.
void CheckHeader(const TvqByteArray& message, uint32_t type, size_t minSize) {
  if (message.size() > kNtlmMaxMessageSize) {
    Invalid("too large");
  }
  if (message.size() < minSize) {
    Invalid("cut short");
  }
  if (NtlmMessageType(message) != type) {
    Invalid("not of the expected type");
  }
}

// The bytes of the field whose length and offset are at at; empty fields may point anywhere.
TvqByteArray ReadField(const TvqByteArray& message, size_t at) {
  // A field is a 2-byte length, a 2-byte maximum length that is ignored here, and a 4-byte offset
  // from the start of the message.
  const size_t length = Get16(message, at);
  const size_t offset = Get32(message, at + 4);
  if (length == 0) {
    return {};
  }
  // Subtracting avoids a sum of two values from the peer. In a 100-byte message with offset 90,
  // length 10 passes and 11 fails. The offset is tested first, or the subtraction could wrap.
  if (offset > message.size() || length > message.size() - offset) {
    Invalid("a field lies outside the message");
  }
  return TvqByteArray(message.begin() + static_cast<std::ptrdiff_t>(offset),
                      message.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// The lowest offset of a non-empty field among count fields from at: where the payload starts.
size_t PayloadStart(const TvqByteArray& message, size_t at, int count) {
  // When all the fields are empty the result stays at the message size, as no payload begins
  // earlier.
  size_t start = message.size();
  for (int i = 0; i < count; ++i) {
    if (Get16(message, at + 8 * static_cast<size_t>(i)) != 0) {
      start = std::min<size_t>(start, Get32(message, at + 8 * static_cast<size_t>(i) + 4));
    }
  }
  return start;
}

// The value must be shorter than 65536 bytes, as its length is stored in 16 bits.
void PutAvPair(TvqByteArray& pairs, uint16_t id, const TvqByteArray& value) {
  Put16(pairs, id);
  Put16(pairs, static_cast<uint16_t>(value.size()));
  pairs.insert(pairs.end(), value.begin(), value.end());
}

// The UTF-16 code units of text, as UTF-8 decodes them; a malformed sequence is "?".
TvqByteArray Utf8ToUtf16(const TvqByteArray& utf8) {
  TvqByteArray out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t c = utf8[i];
    // The lead byte gives the number of bytes that follow: 0x41 has 0, 0xC3 has 1, 0xE2 has 2,
    // 0xF0 has 3. The value 4 marks a byte from 0x80 to 0xBF, which cannot start a character.
    size_t extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 4;
    // The second test catches a sequence cut off by the end of the text. Only the lead byte is
    // then replaced, and decoding resumes at the byte after it.
    if (extra == 4 || i + extra >= utf8.size() + (extra == 0 ? 1 : 0)) {
      if (extra != 0) {
        c = '?';
        extra = 0;
      }
    }
    if (extra > 0) {
      // Keeps the 5, 4 or 3 value bits of the lead byte. For 0xC3 0xA9 that is 3, then 3 << 6 |
      // 0x29 = 0xE9.
      c &= 0x3F >> extra;
      for (size_t k = 1; k <= extra; ++k) {
        c = c << 6 | (utf8[i + k] & 0x3F);
      }
    }
    i += extra + 1;
    if (c >= 0x10000) {
      // Needs a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      c -= 0x10000;
      Put16(out, static_cast<uint16_t>(0xD800 + (c >> 10)));
      Put16(out, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      Put16(out, static_cast<uint16_t>(c));
    }
  }
  return out;
}

TvqByteArray Utf16ToUtf8(const TvqByteArray& utf16) {
  TvqByteArray out;
  // A single byte left over at the end is ignored.
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    uint32_t c = Get16(utf16, i);
    // A high surrogate counts only with a low one right after it; the pair then takes two steps of
    // i, one here and one in the loop header.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < utf16.size() && Get16(utf16, i + 2) >= 0xDC00 &&
        Get16(utf16, i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Get16(utf16, i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner has no UTF-8 form.
      c = '?';
    }
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<uint8_t>(0xC0 | c >> 6));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | c >> 12));
      out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | c >> 18));
      out.push_back(static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Upper case of UTF-16LE text for NTOWFv2: ASCII and the Latin-1 letters, as clients fold the
// names people use.
TvqByteArray UpperUtf16(TvqByteArray text) {
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const uint16_t c = Get16(text, i);
    // Both ranges have their capitals 0x20 lower, and 0xF7 is the division sign, not a letter. The
    // high byte is 0 here, so only the low one changes.
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      text[i] = static_cast<uint8_t>(c - 0x20);
    } else if (c == 0xFF) {
      // The capital of U+00FF is U+0178, outside Latin-1, so both bytes are set.
      text[i] = 0x78;
      text[i + 1] = 0x01;
    }
  }
  return text;
}

// A text of an AUTHENTICATE_MESSAGE as UTF-16LE.
TvqByteArray AsUtf16(const TvqByteArray& text, bool unicode) {
  if (unicode) {
    // The code units are later read in pairs of bytes, so half a unit is refused here.
    if (text.size() % 2 != 0) {
      Invalid("a Unicode text of odd length");
    }
    return text;
  }
  return AnsiToUtf16(std::string(text.begin(), text.end()));
}

uint64_t FileTimeNow() {
  // 100-nanosecond units since 1601-01-01.
  constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Ten units make a microsecond: one second after the Unix epoch adds 10,000,000 to the constant.
  return kUnixEpochInFileTime +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) *
             10;
}

// Wipes a digest when it goes.
struct TvqSecretDigest {
  TvqNtlmDigest bytes{};
  TvqSecretDigest() = default;
  explicit TvqSecretDigest(const TvqNtlmDigest& value) : bytes(value) {}
  // Not copyable, so that a secret is not duplicated by passing the struct around.
  TvqSecretDigest(const TvqSecretDigest&) = delete;
  TvqSecretDigest& operator=(const TvqSecretDigest&) = delete;
  ~TvqSecretDigest() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// The type is the 32-bit number after the 8-byte signature, hence the 12 bytes needed. The
// signature's closing NUL is compared too.
uint32_t NtlmMessageType(const TvqByteArray& message) {
  if (message.size() < 12 || std::memcmp(message.data(), kSignature, sizeof kSignature) != 0) {
    return 0;
  }
  return Get32(message, 8);
}

TvqNtlmNegotiate ParseNtlmNegotiate(const TvqByteArray& message) {
  CheckHeader(message, 1, kNegotiateMinSize);
  TvqNtlmNegotiate negotiate;
  negotiate.Flags = Get32(message, 12);
  // Domain and workstation fields, when the message is long enough to carry them.
  if (message.size() >= 32) {
    // The results are dropped: these calls only reject fields that point outside the message.
    ReadField(message, 16);
    ReadField(message, 24);
  }
  return negotiate;
}

TvqNtlmAuthenticate ParseNtlmAuthenticate(const TvqByteArray& message) {
  CheckHeader(message, 3, kAuthenticateMinSize);
  TvqNtlmAuthenticate auth;
  // The six fields follow each other in steps of 8 from 12 to 52, with the flags at 60.
  auth.LmResponse = ReadField(message, 12);
  auth.NtResponse = ReadField(message, 20);
  auth.DomainName = ReadField(message, 28);
  auth.UserName = ReadField(message, 36);
  auth.Workstation = ReadField(message, 44);
  auth.EncryptedSessionKey = ReadField(message, 52);
  auth.Flags = Get32(message, 60);
  // Both tests are needed: the message must reach byte 88, and no payload may begin before it, or
  // payload bytes at 72 to 87 would be taken for a MIC.
  if (message.size() >= kAuthenticateWithMicSize &&
      PayloadStart(message, 12, 6) >= kAuthenticateWithMicSize) {
    auth.HasMicRoom = true;
    std::memcpy(auth.Mic.data(), message.data() + kMicOffset, auth.Mic.size());
  }
  return auth;
}

TvqByteArray BuildNtlmChallenge(const TvqNtlmChallenge& challenge) {
  TvqByteArray m(kSignature, kSignature + sizeof kSignature);
  Put32(m, 2);
  // With an 8-byte TargetName the name lies at 56 and the target info at 64. This holds only while
  // the header written below is exactly 56 bytes long.
  const size_t nameOffset = kChallengeHeaderSize;
  const size_t infoOffset = nameOffset + challenge.TargetName.size();
  // Length and maximum length, which are the same here.
  Put16(m, static_cast<uint16_t>(challenge.TargetName.size()));
  Put16(m, static_cast<uint16_t>(challenge.TargetName.size()));
  Put32(m, static_cast<uint32_t>(nameOffset));
  Put32(m, challenge.Flags);
  m.insert(m.end(), challenge.ServerChallenge.begin(), challenge.ServerChallenge.end());
  m.insert(m.end(), 8, 0);
  Put16(m, static_cast<uint16_t>(challenge.TargetInfo.size()));
  Put16(m, static_cast<uint16_t>(challenge.TargetInfo.size()));
  Put32(m, static_cast<uint32_t>(infoOffset));
  m.insert(m.end(), kVersion, kVersion + sizeof kVersion);
  m.insert(m.end(), challenge.TargetName.begin(), challenge.TargetName.end());
  m.insert(m.end(), challenge.TargetInfo.begin(), challenge.TargetInfo.end());
  return m;
}

std::optional<TvqByteArray> FindNtlmAvPair(const TvqByteArray& pairs, uint16_t id) {
  for (size_t at = 0; at + 4 <= pairs.size();) {
    const uint16_t pairId = Get16(pairs, at);
    const size_t length = Get16(pairs, at + 2);
    // The terminator ends the list even when bytes follow it, so asking for id 0 finds nothing.
    if (pairId == kAvEol) {
      return std::nullopt;
    }
    // The loop condition guarantees the 4 header bytes, so this subtraction cannot wrap.
    if (length > pairs.size() - at - 4) {
      return std::nullopt;
    }
    if (pairId == id) {
      return TvqByteArray(pairs.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          pairs.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    }
    // An 8-byte value moves at by 12. Of two pairs with the same id the first is returned.
    at += 4 + length;
  }
  return std::nullopt;
}

TvqByteArray AnsiToUtf16(const std::string& text) {
  return Utf8ToUtf16(TvqTranslator::GetBytes(text, "utf-8"));
}

std::string Utf16ToAnsi(const TvqByteArray& text) {
  const TvqByteArray utf8 = Utf16ToUtf8(text);
  return TvqTranslator::GetString(utf8.data(), static_cast<int32_t>(utf8.size()), "utf-8");
}

TvqNtlmDigest NtlmNtHash(const std::string& password) {
  // Held in a named buffer so that this form of the password can be wiped after hashing.
  TvqByteArray utf16 = AnsiToUtf16(password);
  const TvqNtlmDigest hash = NtlmMd4(utf16.data(), utf16.size());
  OPENSSL_cleanse(utf16.data(), utf16.size());
  return hash;
}

TvqNtlmDigest NtlmNtowfV2(const TvqNtlmDigest& ntHash, const TvqByteArray& userNameUtf16,
                          const TvqByteArray& domainUtf16) {
  // Only the user name is folded. The domain goes in as the client sent it; folding it as well
  // would give a key different from the client's.
  const TvqByteArray upper = UpperUtf16(userNameUtf16);
  return NtlmHmacMd5(ntHash.data(), ntHash.size(), upper.data(), upper.size(), domainUtf16.data(),
                     domainUtf16.size());
}

TvqNtlmServer::TvqNtlmServer(TvqNtlmAccountSource accounts, std::string targetName,
                             std::string dnsName)
    : accounts_(std::move(accounts)),
      targetName_(std::move(targetName)),
      dnsName_(std::move(dnsName)) {}

TvqNtlmServer::~TvqNtlmServer() {
  OPENSSL_cleanse(serverChallenge_.data(), serverChallenge_.size());
}

void TvqNtlmServer::Fail(const std::string& message, int32_t code) {
  // Set before the throw, so that a caller who keeps the object cannot carry on with the exchange.
  state_ = nsFailed;
  throw EvqNtlmError(message, code);
}

bool TvqNtlmServer::Accept(const TvqByteArray& input, TvqByteArray& output) {
  output.clear();
  const uint32_t type = NtlmMessageType(input);
  switch (state_) {
    case nsNegotiate:
      // This case gets its own status; other wrong types reach ParseNtlmNegotiate, which reports
      // kNtlmInvalidToken.
      if (type == 3) {
        Fail("an AUTHENTICATE message before the NEGOTIATE message", kNtlmOutOfSequence);
      }
      try {
        output = Challenge(input);
      } catch (const EvqNtlmError& e) {
        Fail(e.Message(), e.ErrorCode());
      }
      // Reached only when a challenge was built; output then holds it.
      state_ = nsAuthenticate;
      return false;
    case nsAuthenticate:
      try {
        Authenticate(input);
      } catch (const EvqNtlmError& e) {
        Fail(e.Message(), e.ErrorCode());
      }
      state_ = nsDone;
      return true;
    default:
      // Serves nsDone and nsFailed alike. Fail turns nsDone into nsFailed, so Authenticated()
      // becomes false after a surplus message.
      Fail("a message after the end of the exchange", kNtlmOutOfSequence);
  }
}

TvqByteArray TvqNtlmServer::Challenge(const TvqByteArray& negotiateMessage) {
  const TvqNtlmNegotiate negotiate = ParseNtlmNegotiate(negotiateMessage);
  if (!(negotiate.Flags & kNtlmNegotiateUnicode) && !(negotiate.Flags & kNtlmNegotiateOem)) {
    Invalid("neither Unicode nor OEM text");
  }
  // Unicode wins when the client offers both. The choice stays in flags_, and Authenticate decodes
  // the names by it.
  const bool unicode = (negotiate.Flags & kNtlmNegotiateUnicode) != 0;
  flags_ = (negotiate.Flags & kGrantable) | (unicode ? kNtlmNegotiateUnicode : kNtlmNegotiateOem) |
           kNtlmRequestTarget | kNtlmNegotiateNtlm | kNtlmTargetTypeServer |
           kNtlmNegotiateExtendedSessionSecurity | kNtlmNegotiateTargetInfo;

  TvqNtlmChallenge challenge;
  challenge.Flags = flags_;
  // A fresh value for each exchange keeps a response to an earlier challenge from matching.
  if (RAND_bytes(serverChallenge_.data(), static_cast<int>(serverChallenge_.size())) != 1) {
    throw EvqNtlmError("no random bytes for the challenge", kNtlmInternalError);
  }
  challenge.ServerChallenge = serverChallenge_;
  // The AV pairs are UTF-16 whatever encoding was chosen; only TargetName follows the choice.
  const TvqByteArray name = AnsiToUtf16(targetName_);
  const TvqByteArray dns = AnsiToUtf16(dnsName_);
  challenge.TargetName = unicode ? name : TvqByteArray(targetName_.begin(), targetName_.end());
  PutAvPair(challenge.TargetInfo, kAvNbDomainName, name);
  PutAvPair(challenge.TargetInfo, kAvNbComputerName, name);
  PutAvPair(challenge.TargetInfo, kAvDnsDomainName, dns);
  PutAvPair(challenge.TargetInfo, kAvDnsComputerName, dns);
  // A time stamp makes today's clients send a MIC over the three messages.
  TvqByteArray time;
  const uint64_t now = FileTimeNow();
  // Low half first, so that the eight bytes form one little-endian 64-bit number.
  Put32(time, static_cast<uint32_t>(now));
  Put32(time, static_cast<uint32_t>(now >> 32));
  PutAvPair(challenge.TargetInfo, kAvTimestamp, time);
  PutAvPair(challenge.TargetInfo, kAvEol, {});

  // Kept byte for byte, because the MIC covers the messages exactly as they were exchanged.
  negotiate_ = negotiateMessage;
  challenge_ = BuildNtlmChallenge(challenge);
  return challenge_;
}

void TvqNtlmServer::Authenticate(const TvqByteArray& message) {
  const TvqNtlmAuthenticate auth = ParseNtlmAuthenticate(message);
  if (auth.NtResponse.empty()) {
    throw EvqNtlmError("anonymous and LM-only logons are refused", kNtlmLogonDenied);
  }
  // Tested before the minimum size, so that such a response counts as a refused logon and not as a
  // malformed message.
  if (auth.NtResponse.size() == kNtlmV1ResponseSize) {
    throw EvqNtlmError("NTLMv1 responses are refused", kNtlmLogonDenied);
  }
  // Bytes 16 and 17 are the blob's response version and highest supported version, both 1. The
  // minimum of 44 bytes also keeps the start of clientPairs inside the response.
  if (auth.NtResponse.size() < kNtProofSize + kBlobHeaderSize || auth.NtResponse[16] != 1 ||
      auth.NtResponse[17] != 1) {
    Invalid("not an NTLMv2 response");
  }
  const bool unicode = (flags_ & kNtlmNegotiateUnicode) != 0;
  const TvqByteArray user = AsUtf16(auth.UserName, unicode);
  const TvqByteArray domain = AsUtf16(auth.DomainName, unicode);
  if (user.empty()) {
    throw EvqNtlmError("anonymous logons are refused", kNtlmLogonDenied);
  }

  std::optional<TvqNtlmAccount> account;
  // Without a source, account stays empty and the proof check refuses the logon.
  if (accounts_) {
    account = accounts_(Utf16ToAnsi(user), Utf16ToAnsi(domain));
  }
  // Without an account the same work is done with a hash that matches nothing, so that the
  // time of a refusal does not tell which names exist.
  TvqSecretDigest ntHash;
  if (account) {
    ntHash.bytes = NtlmNtHash(account->Password);
    // Once hashed, the password is not needed again; only account->UserName is read below.
    OPENSSL_cleanse(account->Password.data(), account->Password.size());
  } else if (RAND_bytes(ntHash.bytes.data(), static_cast<int>(ntHash.bytes.size())) != 1) {
    // The value has no effect on the outcome: with account empty, the check below refuses whatever
    // the proof is.
    ntHash.bytes.fill(0);
  }
  const TvqSecretDigest responseKey(NtlmNtowfV2(ntHash.bytes, user, domain));
  const uint8_t* blob = auth.NtResponse.data() + kNtProofSize;
  const size_t blobSize = auth.NtResponse.size() - kNtProofSize;
  // The client computed the same HMAC over the server challenge and its blob, and sent it as the
  // first 16 bytes of NtResponse.
  const TvqSecretDigest proof(NtlmHmacMd5(responseKey.bytes.data(), responseKey.bytes.size(),
                                          serverChallenge_.data(), serverChallenge_.size(), blob,
                                          blobSize));
  // An unknown name and a wrong password give the same text and status. CRYPTO_memcmp takes the
  // same time wherever the bytes differ.
  if (!account || CRYPTO_memcmp(proof.bytes.data(), auth.NtResponse.data(), kNtProofSize) != 0) {
    throw EvqNtlmError("the logon was refused", kNtlmLogonDenied);
  }

  const TvqByteArray clientPairs(auth.NtResponse.begin() + kNtProofSize + kBlobHeaderSize,
                                 auth.NtResponse.end());
  const std::optional<TvqByteArray> avFlags = FindNtlmAvPair(clientPairs, kAvFlags);
  // The flag lies in the blob that the proof covers, so a change to it would have failed the check
  // above. Without the flag no MIC is checked.
  if (avFlags && avFlags->size() == 4 && (Get32(*avFlags, 0) & kAvFlagMicPresent)) {
    if (!auth.HasMicRoom) {
      Invalid("a MIC is announced but missing");
    }
    const TvqSecretDigest sessionBaseKey(NtlmHmacMd5(responseKey.bytes.data(),
                                                     responseKey.bytes.size(), proof.bytes.data(),
                                                     proof.bytes.size()));
    TvqSecretDigest exportedKey(sessionBaseKey.bytes);
    // With a key exchange the client sends a key of its own, encrypted with RC4 under the session
    // base key, and the MIC is made with that key. Otherwise the base key serves directly.
    if (auth.Flags & kNtlmNegotiateKeyExchange) {
      if (auth.EncryptedSessionKey.size() != exportedKey.bytes.size()) {
        Invalid("an exchanged session key of the wrong size");
      }
      std::memcpy(exportedKey.bytes.data(), auth.EncryptedSessionKey.data(),
                  exportedKey.bytes.size());
      NtlmRc4(sessionBaseKey.bytes, exportedKey.bytes.data(), exportedKey.bytes.size());
    }
    TvqByteArray messages = negotiate_;
    messages.insert(messages.end(), challenge_.begin(), challenge_.end());
    const size_t thirdAt = messages.size();
    messages.insert(messages.end(), message.begin(), message.end());
    // The client computed the MIC with these 16 bytes as zeros. HasMicRoom guarantees that the
    // message reaches past them.
    std::memset(messages.data() + thirdAt + kMicOffset, 0, auth.Mic.size());
    const TvqSecretDigest mic(NtlmHmacMd5(exportedKey.bytes.data(), exportedKey.bytes.size(),
                                          messages.data(), messages.size()));
    if (CRYPTO_memcmp(mic.bytes.data(), auth.Mic.data(), auth.Mic.size()) != 0) {
      throw EvqNtlmError("the message integrity code does not match", kNtlmLogonDenied);
    }
  }
  // Set last, so that UserName() stays empty after a refusal. account has a value here, since the
  // proof check throws without one.
  userName_ = account->UserName;
}
