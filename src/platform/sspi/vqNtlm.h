#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/sspi/vqNtlmCrypto.h"
#include "platform/vqException.h"
#include "util/vqUtils.h"

// The server side of NTLMSSP: the three messages, parsed and built, and the check of an
// NTLMv2 response against an account's password. The provider's NTLM package runs one
// TvqNtlmServer per security context.

// Negotiate flags that the server reads or grants.
inline constexpr uint32_t kNtlmNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kNtlmNegotiateOem = 0x00000002;
inline constexpr uint32_t kNtlmRequestTarget = 0x00000004;
inline constexpr uint32_t kNtlmNegotiateSign = 0x00000010;
inline constexpr uint32_t kNtlmNegotiateSeal = 0x00000020;
inline constexpr uint32_t kNtlmNegotiateNtlm = 0x00000200;
inline constexpr uint32_t kNtlmNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kNtlmTargetTypeServer = 0x00020000;
inline constexpr uint32_t kNtlmNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNtlmNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNtlmNegotiateVersion = 0x02000000;
inline constexpr uint32_t kNtlmNegotiate128 = 0x20000000;
inline constexpr uint32_t kNtlmNegotiateKeyExchange = 0x40000000;
inline constexpr uint32_t kNtlmNegotiate56 = 0x80000000;

// The provider statuses of a failed step, as the security interface numbers them.
inline constexpr int32_t kNtlmInternalError = static_cast<int32_t>(0x80090304u);
inline constexpr int32_t kNtlmInvalidToken = static_cast<int32_t>(0x80090308u);
inline constexpr int32_t kNtlmLogonDenied = static_cast<int32_t>(0x8009030Cu);
inline constexpr int32_t kNtlmOutOfSequence = static_cast<int32_t>(0x80090310u);

// A step of the exchange failed: a malformed or unexpected message (kNtlmInvalidToken,
// kNtlmOutOfSequence), a refused logon (kNtlmLogonDenied), or no random bytes to be had
// (kNtlmInternalError).
class EvqNtlmError : public Exception {
 public:
  EvqNtlmError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// The largest message the server reads: far above what a client sends, a bound on what a
// peer makes it copy.
inline constexpr size_t kNtlmMaxMessageSize = 16 * 1024;

// NEGOTIATE_MESSAGE: the flags a client asks for (its domain and workstation are not used).
struct TvqNtlmNegotiate {
  uint32_t Flags = 0;
};

// CHALLENGE_MESSAGE as the server sends it.
struct TvqNtlmChallenge {
  uint32_t Flags = 0;
  std::array<uint8_t, 8> ServerChallenge{};
  TvqByteArray TargetName;  // in the message's encoding
  TvqByteArray TargetInfo;  // AV pairs, ending in MsvAvEOL
};

// AUTHENTICATE_MESSAGE. The texts are the message's bytes: UTF-16LE when the Unicode flag
// is set, else the client's 8-bit code page.
struct TvqNtlmAuthenticate {
  uint32_t Flags = 0;
  TvqByteArray LmResponse;
  TvqByteArray NtResponse;
  TvqByteArray DomainName;
  TvqByteArray UserName;
  TvqByteArray Workstation;
  TvqByteArray EncryptedSessionKey;
  // Where the MIC would lie (after the version), when the fields leave room for one.
  bool HasMicRoom = false;
  std::array<uint8_t, 16> Mic{};
};

// Raise EvqNtlmError(kNtlmInvalidToken) for a message that is not of the type, is cut
// short or larger than kNtlmMaxMessageSize, or has a field outside the message.
TvqNtlmNegotiate ParseNtlmNegotiate(const TvqByteArray& message);
TvqNtlmAuthenticate ParseNtlmAuthenticate(const TvqByteArray& message);
TvqByteArray BuildNtlmChallenge(const TvqNtlmChallenge& challenge);
// The message type of a message with the NTLMSSP signature; 0 for anything else.
uint32_t NtlmMessageType(const TvqByteArray& message);

// The value of AV pair id in a list of AV pairs; nullopt when it is missing or the list is
// malformed.
std::optional<TvqByteArray> FindNtlmAvPair(const TvqByteArray& pairs, uint16_t id);

// MD4 of the password as UTF-16LE (the password is ANSI text).
TvqNtlmDigest NtlmNtHash(const std::string& password);
// NTOWFv2: HMAC-MD5 under the NT hash of the upper-cased user name and the domain, both
// UTF-16LE.
TvqNtlmDigest NtlmNtowfV2(const TvqNtlmDigest& ntHash, const TvqByteArray& userNameUtf16,
                          const TvqByteArray& domainUtf16);

// ANSI text to UTF-16LE and back; characters that ANSI lacks come back as "?".
TvqByteArray AnsiToUtf16(const std::string& text);
std::string Utf16ToAnsi(const TvqByteArray& text);

// An account as the account source gives it: its own name and its password.
struct TvqNtlmAccount {
  std::string UserName;
  std::string Password;
};

// Looks up a user for a logon: the user name and domain of the client (ANSI). nullopt: no
// such account. Called on the thread that runs the step; may run concurrently.
using TvqNtlmAccountSource = std::function<std::optional<TvqNtlmAccount>(
    const std::string& userName, const std::string& domain)>;

// One server exchange: NEGOTIATE in, CHALLENGE out, AUTHENTICATE in. Used by one thread at a
// time. NTLMv1 and LM responses are refused: they can be cracked from a captured exchange.
class TvqNtlmServer {
 public:
  // targetName: the NetBIOS name the challenge names; dnsName: the host's DNS name. With no
  // account source every logon is refused.
  TvqNtlmServer(TvqNtlmAccountSource accounts, std::string targetName, std::string dnsName);
  TvqNtlmServer(const TvqNtlmServer&) = delete;
  TvqNtlmServer& operator=(const TvqNtlmServer&) = delete;
  ~TvqNtlmServer();

  // Takes the client's next message. False: output is the challenge to send; true: the
  // client is authenticated (output empty). Raises EvqNtlmError; after an error, or after
  // success, every further message is out of sequence.
  bool Accept(const TvqByteArray& input, TvqByteArray& output);

  bool Authenticated() const { return state_ == nsDone; }
  // The account's name as the account source gave it, once authenticated.
  const std::string& UserName() const { return userName_; }

 private:
  enum TvqState : uint8_t { nsNegotiate, nsAuthenticate, nsDone, nsFailed };

  TvqByteArray Challenge(const TvqByteArray& negotiate);
  void Authenticate(const TvqByteArray& authenticate);
  [[noreturn]] void Fail(const std::string& message, int32_t code);

  TvqNtlmAccountSource accounts_;
  std::string targetName_;
  std::string dnsName_;
  TvqState state_ = nsNegotiate;
  std::array<uint8_t, 8> serverChallenge_{};
  uint32_t flags_ = 0;
  // The first two messages, for the MIC of the third.
  TvqByteArray negotiate_;
  TvqByteArray challenge_;
  std::string userName_;
};
