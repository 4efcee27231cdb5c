/*
 * Runs the AUTH command of a POP3 session, from the list of mechanisms to a finished login.
 * StartAuth checks the request, then either handles an initial response at once or uses
 * ExpectAuthLine to send the client's next line to a step instead of the command parser. A step
 * decodes its line, stores the user name in the session, checks the secret and gives the verdict
 * to CheckLogin; CompleteAuthLogin then opens the maildrop. Failures leave as exceptions, which
 * also end the exchange. The challenge and the NTLM context live in the connection, the SCRAM
 * state in the line handlers.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "command/vqTcpCommandServerLines.h"
#include "pop3/vqPop3SaslPlain.h"
#include "pop3/vqPop3SaslScram.h"
#include "pop3/vqPop3Server.h"
#include "util/vqCryptUtils.h"
#include "util/vqEncoder.h"
#include "util/vqUtils.h"

namespace {

// One text for three refusals in StartAuth: AUTH switched off, a mechanism not offered, and an
// initial response where none is taken.
const char* const kInvalidCommand = "Invalid command";
// StartAuth upper-cases the client's word and compares it exactly with these names, so they must
// stay in upper case.
const char* const kCramMD5 = "CRAM-MD5";
const char* const kNtlm = "NTLM";
const char* const kPlain = "PLAIN";
const char* const kScramSha256 = "SCRAM-SHA-256";

const TvqDelimiterSet kWordDelimiters{' '};

// Random bits of a CRAM-MD5 challenge: enough that no two challenges of any server repeat.
constexpr size_t kChallengeRandomBytes = 16;
// ScramSalt cuts the salt from a 32-byte SHA-256 digest, so this must not exceed 32.
constexpr size_t kScramSaltBytes = 16;

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // Only a result of 1 means the buffer was filled. Anything else raises, as the string would
  // otherwise go out as a key or challenge without being random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw Exception("no random bytes");
  }
  return bytes;
}

// A string that is wiped when it goes: decoded answers carry passwords and proofs.
class TvqSecretText {
 public:
  // Takes the text by value, so a caller can hand over a temporary; copying is disabled, so the
  // wrapper does not multiply the secret.
  explicit TvqSecretText(std::string text) : text_(std::move(text)) {}
  ~TvqSecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  TvqSecretText(const TvqSecretText&) = delete;
  TvqSecretText& operator=(const TvqSecretText&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The line's texts are not const themselves, only the accessors that give them out.
void WipeParams(TvqTcpCommandParams* params) {
  // Overwrites the bytes but keeps both lengths, so a later test for an empty RawData still gives
  // the same result.
  for (const std::string* text : {&params->Params(), &params->RawData()}) {
    std::string& bytes = const_cast<std::string&>(*text);
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

// Wipes an AUTH line once its handler is done: an initial response carries a password.
class TvqWipeParamsOnExit {
 public:
  explicit TvqWipeParamsOnExit(TvqTcpCommandParams* params) : params_(params) {}
  // Being a destructor, it also runs when the handler leaves by an exception, which is how a
  // refused login ends.
  ~TvqWipeParamsOnExit() { WipeParams(params_); }
  TvqWipeParamsOnExit(const TvqWipeParamsOnExit&) = delete;
  TvqWipeParamsOnExit& operator=(const TvqWipeParamsOnExit&) = delete;

 private:
  // Not owned; the params must outlive this object.
  TvqTcpCommandParams* params_;
};

}  // namespace

// Every server object draws its own key, so a user's salt differs between servers and changes when
// the server object is created anew.
std::string TvqPop3Server::NewScramSaltKey() {
  return RandomBytes(32);
}

std::vector<std::string> TvqPop3Server::SaslMechanisms(TvqPop3CommandConnection* connection) {
  // NTLM, then CRAM-MD5: the listing's first two entries; the newer mechanisms follow.
  std::vector<std::string> mechanisms;
  // Read once, so that a change of the setting from another thread cannot mix two sets in one
  // list.
  const TvqServerSaslFlags flags = SaslFlags();
  if (flags.Contains(ssUseNTLM)) {
    mechanisms.push_back(kNtlm);
  }
  if (flags.Contains(ssUseCramMD5)) {
    mechanisms.push_back(kCramMD5);
  }
  // PLAIN depends on the connection, so the list can grow after STLS. With all four flags set, no
  // TLS and PlainWithoutTls off, the result is NTLM, CRAM-MD5, SCRAM-SHA-256.
  if (flags.Contains(ssUsePlain) && (PlainWithoutTls() || connection->IsTls())) {
    mechanisms.push_back(kPlain);
  }
  if (flags.Contains(ssUseScramSha256)) {
    mechanisms.push_back(kScramSha256);
  }
  return mechanisms;
}

std::string TvqPop3Server::GenerateChallenge() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char hex[16];
  std::string timeHex;
  // Minute, second and millisecond become three hex digits each: 14:07:09.250 gives 007, 009 and
  // 0FA, so the text starts with 0070090FA. The random bytes add 32 more digits.
  for (const int value : {local.tm_min, local.tm_sec, milliseconds}) {
    std::snprintf(hex, sizeof hex, "%03X", value);
    timeHex += hex;
  }
  const std::string random = RandomBytes(kChallengeRandomBytes);
  timeHex += BytesToHexText(reinterpret_cast<const uint8_t*>(random.data()),
                            static_cast<int32_t>(random.size()));
  char head[64];
  // The numbers are not padded, so different times can give the same head; it is the random part
  // that keeps challenges apart.
  std::snprintf(head, sizeof head, "<QUORELKIT-F%d%d%d%d%d.", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return head + AsciiUpperCase(timeHex) + "@" + GetHostName() + ">";
}

void TvqPop3Server::CheckAuthAbort(TvqPop3CommandConnection* connection, const std::string& text) {
  // Callers also pass a literal "*" to end an exchange for reasons of their own. That call never
  // returns, since RaiseError always throws, so the code after it can rely on the condition that
  // was checked.
  if (TrimControl(text) == "*") {
    connection->ResetSession();
    RaiseError("AUTH", "authentication aborted");
  }
}

std::string TvqPop3Server::DecodeAuthLine(TvqPop3CommandConnection* connection,
                                          const std::string& text) {
  // Must come before decoding: "*" is not Base64 but the client's way to cancel.
  CheckAuthAbort(connection, text);
  try {
    return TvqEncoder::DecodeString(TrimControl(text), cmBase64);
  } catch (const EvqEncoderError&) {
    CheckAuthAbort(connection, "*");
    // Not reached, because the call above raises; the client sees "authentication aborted" and not
    // the decoder's error.
    throw;
  }
}

bool TvqPop3Server::AuthenticateByCramMD5(TvqPop3CommandConnection* connection,
                                          const std::string& userName, const std::string& digest,
                                          const std::string& challenge) {
  return Authenticate(connection, userName, [&](TvqMailUserAccountItem& account) {
    // The expected digest is the HMAC-MD5 of the challenge, keyed with the account's password. An
    // empty one never matches, and the lengths are compared first because CRYPTO_memcmp reads the
    // same number of bytes from both sides. Its running time does not depend on where the digests
    // differ.
    const TvqSecretText expected(HmacMd5HexDigest(challenge, account.Password()));
    return !expected.Text().empty() && expected.Text().size() == digest.size() &&
           CRYPTO_memcmp(expected.Text().data(), digest.data(), digest.size()) == 0;
  });
}

std::string TvqPop3Server::ScramSalt(const std::string& userName) {
  // Lower case gives a user the same salt however the client spells the name.
  const std::string name = AsciiLowerCase(userName);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), scramSaltKey_.data(), static_cast<int>(scramSaltKey_.size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &size)) {
    throw Exception("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), kScramSaltBytes);
}

void TvqPop3Server::ExpectAuthLine(TvqPop3CommandConnection* connection, const std::string& command,
                                   TvqPop3CommandInfo::Handler step) {
  InstallLineHandler(connection,
                     std::make_unique<TvqPop3CommandInfo>(
                         command, [this, step = std::move(step)](TvqPop3CommandConnection* c,
                                                                 const std::string& word,
                                                                 TvqTcpCommandParams* params) {
                           // Declared before the step runs, so the answer is wiped after a login,
                           // a refusal or an abort alike.
                           const TvqWipeParamsOnExit wipe(params);
                           try {
                             step(c, word, params);
                           } catch (...) {
                             // Without this the next line would go to the failed step again
                             // instead of being parsed as a command. A step that returns normally
                             // leaves the handler as it is, which NTLM uses to receive several
                             // tokens.
                             InstallCommandHandler(c);
                             throw;
                           }
                         }));
}

void TvqPop3Server::CompleteAuthLogin(TvqPop3CommandConnection* connection,
                                      const std::string& command, TvqTcpCommandParams* params) {
  // Comes first because it can refuse: when another session holds the maildrop, the exception
  // leaves before any "+OK" is sent.
  SetState(connection, command, psTransaction);
  // An initial response on the AUTH line itself leaves the command handler in place, with
  // whatever the client sent after it.
  if (params->RawData().empty()) {
    InstallCommandHandler(connection);
  }
  // The listing is filled while the reply text is built, so a maildrop that cannot be read ends in
  // an error reply and never follows a "+OK".
  SendResponse(connection, command, "+OK " + FormatMailBoxInfo(connection, command));
}

void TvqPop3Server::DoReceiveCommand(TvqCommandConnection* connection,
                                     TvqTcpCommandParams* params) {
  auto* session = dynamic_cast<TvqPop3CommandConnection*>(connection);
  const bool mayBeAnswer = session != nullptr &&
                           std::exchange(session->authAnswerMayFollow_, false) &&
                           Commands().Find(params->Command()) == nullptr;
  if (!mayBeAnswer) {
    TvqTcpCommandServer::DoReceiveCommand(connection, params);
    return;
  }
  // A separate object, so that wiping it leaves params whole for the command that still has to
  // run.
  TvqTcpCommandParams answer;
  answer.SetCommand("AUTH");
  answer.SetParams(params->RawData());
  const TvqWipeParamsOnExit wipe(&answer);
  TvqTcpCommandServer::DoReceiveCommand(connection, &answer);
}

void TvqPop3Server::HandleAuth(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  try {
    StartAuth(connection, command, params);
  } catch (...) {
    // Covers whatever fails inside StartAuth, including a login refused on an initial response.
    // Steps that run later from a line handler do not pass through here.
    connection->authAnswerMayFollow_ = true;
    throw;
  }
}

void TvqPop3Server::StartAuth(TvqPop3CommandConnection* connection, const std::string& command,
                              TvqTcpCommandParams* params) {
  // Stands before the checks, so that a password sent with a refused AUTH is wiped too.
  const TvqWipeParamsOnExit wipe(params);
  CheckTlsRequired(connection, command);
  CheckState(connection, command, psAuthorization);
  if (UseAuth() != pmUseSASL && UseAuth() != pmUseBoth) {
    RaiseError(command, kInvalidCommand);
  }
  const TvqSecretText trimmed(TrimControl(params->Params()));
  const std::string& argument = trimmed.Text();
  const size_t space = argument.find(' ');
  // Without a space, space is npos and substr takes the whole argument. "plain abc" gives the
  // mechanism PLAIN and the initial response "abc"; a bare AUTH gives an empty mechanism, which
  // asks for the list.
  const std::string mechanism = AsciiUpperCase(argument.substr(0, space));
  const bool hasInitial = space != std::string::npos;
  const std::vector<std::string> offered = SaslMechanisms(connection);

  if (mechanism.empty()) {
    auto lines = std::make_unique<TvqStringList>();
    for (const std::string& name : offered) {
      lines->Add(name);
    }
    SendResponse(connection, command, "+OK");
    SendMultipleLines(connection, std::move(lines), 0, ".");
    return;
  }
  // Tested against the list for this connection, so PLAIN is refused without TLS even when the
  // client names it unasked, unless PlainWithoutTls is on.
  if (std::find(offered.begin(), offered.end(), mechanism) == offered.end()) {
    RaiseError(command, kInvalidCommand);
  }

  if (mechanism == kCramMD5) {
    // The mechanism has no initial response.
    if (hasInitial) {
      RaiseError(command, kInvalidCommand);
    }
    // Kept in the session because the digest in the answer is checked against it on the next line.
    connection->SetChallenge(GenerateChallenge());
    // Installed before the challenge goes out, so the answer cannot arrive ahead of its handler.
    ExpectAuthLine(connection, command,
                   [this](TvqPop3CommandConnection* c, const std::string& word,
                          TvqTcpCommandParams* p) { HandleCramMD5Response(c, word, p); });
    SendResponse(connection, command,
                 "+ " + TvqEncoder::EncodeString(connection->Challenge(), cmBase64));
    return;
  }

  if (mechanism == kNtlm) {
    // The client's first token comes on the next line.
    if (hasInitial) {
      RaiseError(command, kInvalidCommand);
    }
    connection->SetNtAuth(std::make_unique<TvqNtAuthServerSspi>());
    ExpectAuthLine(connection, command,
                   [this](TvqPop3CommandConnection* c, const std::string& word,
                          TvqTcpCommandParams* p) { HandleNtlmResponse(c, word, p); });
    SendResponse(connection, command, "+ OK");
    return;
  }

  using Step = void (TvqPop3Server::*)(TvqPop3CommandConnection*, const std::string&,
                                       TvqTcpCommandParams*, const std::string&);
  // PLAIN and SCRAM start with the same kind of client message, so one pointer serves both ways
  // in: the rest of the AUTH line, or the line after an empty "+ " prompt.
  const Step first =
      mechanism == kPlain ? &TvqPop3Server::HandlePlainResponse : &TvqPop3Server::HandleScramFirst;
  if (hasInitial) {
    // "=" stands for an empty initial response; the decoder reads it as no data.
    const TvqSecretText initial(argument.substr(space + 1));
    (this->*first)(connection, command, params, initial.Text());
    return;
  }
  ExpectAuthLine(
      connection, command,
      [this, first](TvqPop3CommandConnection* c, const std::string& word, TvqTcpCommandParams* p) {
        (this->*first)(c, word, p, p->Params());
      });
  SendResponse(connection, command, "+ ");
}

void TvqPop3Server::HandleCramMD5Response(TvqPop3CommandConnection* connection,
                                          const std::string& command, TvqTcpCommandParams* params) {
  const std::string text = DecodeAuthLine(connection, params->Params());
  // The answer is the user name, a space and the digest. A name that itself contains a space makes
  // three words and aborts.
  if (CountWords(text, kWordDelimiters) != 2) {
    CheckAuthAbort(connection, "*");
  }
  connection->SetUserName(WordAt(1, text, kWordDelimiters));
  const bool authorized =
      AuthenticateByCramMD5(connection, connection->UserName(), WordAt(2, text, kWordDelimiters),
                            connection->Challenge());
  CheckLogin(connection, command, authorized);
  CompleteAuthLogin(connection, command, params);
}

bool TvqPop3Server::AuthenticateByNtlm(TvqPop3CommandConnection* connection,
                                       const std::string& userName) {
  // Starts as true because the password was checked before this call; an event handler can still
  // turn it to false. The account may be null, and the wrapper keeps the account list unchanged
  // until this method returns.
  bool isAuthorized = true;
  bool handled = false;
  std::unique_ptr<TvqMailUserAccountWrapper> wrapper = GetUserAccount(connection, userName);
  TvqMailUserAccountItem* account = wrapper->Account();
  DoAuthenticate(connection, account, userName, isAuthorized, handled);
  AdoptAccountName(connection, account, isAuthorized);
  return isAuthorized;
}

void TvqPop3Server::HandleNtlmResponse(TvqPop3CommandConnection* connection,
                                       const std::string& command, TvqTcpCommandParams* params) {
  // The exchange ends here unless a reply token goes out: its context goes with it.
  std::unique_ptr<TvqNtAuthServerSspi> ntAuth = std::move(connection->ntAuth_);
  CheckAuthAbort(connection, params->Params());
  if (!ntAuth) {
    CheckAuthAbort(connection, "*");
  }
  TvqMemoryStream buffer;
  try {
    TvqEncoder::DecodeToStream(params->Params(), buffer, cmBase64);
    // Decoding leaves the position at the end; GenerateReply has to read the token from its start.
    buffer.SetPosition(0);
    // False means the exchange needs another round. The context goes back to the session and the
    // line handler stays installed, so the client's next token comes to this method again.
    if (!ntAuth->GenerateReply(kNtlm, buffer)) {
      const std::string reply = "+ " + TvqEncoder::EncodeToString(buffer, cmBase64);
      connection->SetNtAuth(std::move(ntAuth));
      SendResponse(connection, command, reply);
      return;
    }
    // The thread now acts as the client, which is how CurrentLogonUserName below learns the name.
    // The account and login events called from AuthenticateByNtlm run under that identity too.
    ntAuth->Impersonate();
  } catch (const EvqEncoderError&) {
    CheckAuthAbort(connection, "*");
  } catch (const EvqSSPIError& e) {
    // A wrong password is a refused login like any other, so that the guard and
    // MaxFailedLogins see it; the provider does not say whose it was.
    if (e.ErrorCode() == SEC_E_LOGON_DENIED) {
      // No name is known at this point, so the refusal is passed on with an empty one.
      connection->SetUserName(std::string());
      CheckLogin(connection, command, false);
    }
    CheckAuthAbort(connection, "*");
  }
  // Reverted before the worker goes on, also when the login is refused.
  try {
    connection->SetUserName(CurrentLogonUserName());
    CheckLogin(connection, command, AuthenticateByNtlm(connection, connection->UserName()));
  } catch (...) {
    ntAuth->RevertImpersonation();
    throw;
  }
  ntAuth->RevertImpersonation();
  // Runs after the revert, so the maildrop is locked and listed under the server's own identity,
  // not the client's.
  CompleteAuthLogin(connection, command, params);
}

void TvqPop3Server::HandlePlainResponse(TvqPop3CommandConnection* connection,
                                        const std::string& command, TvqTcpCommandParams* params,
                                        const std::string& text) {
  const TvqSecretText message(DecodeAuthLine(connection, text));
  TvqSaslPlainCredentials credentials;
  if (!ParseSaslPlain(message.Text(), credentials)) {
    CheckAuthAbort(connection, "*");
  }
  // Set before the check, so that CheckLogin has the name for a refused login as well.
  connection->SetUserName(credentials.UserName);
  // Logging in as another user than the one whose password was given is not offered; the
  // same user is named in any letter case, as at every login.
  const bool authorized =
      (credentials.AuthorizationId.empty() ||
       SameText(credentials.AuthorizationId, credentials.UserName)) &&
      AuthenticateByPassword(connection, credentials.UserName, credentials.Password);
  CheckLogin(connection, command, authorized);
  CompleteAuthLogin(connection, command, params);
}

void TvqPop3Server::HandleScramFirst(TvqPop3CommandConnection* connection,
                                     const std::string& command, TvqTcpCommandParams*,
                                     const std::string& text) {
  // Shared by the steps that follow; it goes with the line handler that waits for the client.
  auto scram = std::make_shared<TvqScramSha256Server>(&scramKeys_);
  try {
    scram->ReadClientFirst(DecodeAuthLine(connection, text));
  } catch (const EvqSaslScramError&) {
    CheckAuthAbort(connection, "*");
  }
  connection->SetUserName(scram->UserName());
  // Sent for an unknown name as well; whether the account exists is only looked at when the proof
  // arrives.
  const std::string serverFirst = scram->ServerFirst(ScramSalt(scram->UserName()));
  ExpectAuthLine(
      connection, command,
      [this, scram](TvqPop3CommandConnection* c, const std::string& word, TvqTcpCommandParams* p) {
        const TvqSecretText message(DecodeAuthLine(c, p->Params()));
        std::string serverFinal;
        bool authorized = false;
        try {
          // The proof is checked inside Authenticate, where the account is at hand, and
          // serverFinal is filled by that check. If an event settles the login first, the check
          // does not run and serverFinal stays empty.
          authorized = Authenticate(c, c->UserName(), [&](TvqMailUserAccountItem& account) {
            return scram->CheckClientFinal(message.Text(), account.Password(), serverFinal);
          });
        } catch (const EvqSaslScramError&) {
          CheckAuthAbort(c, "*");
        }
        // Comes before the signature is sent, so a refused client never receives one.
        CheckLogin(c, word, authorized);
        if (serverFinal.empty()) {
          // The application decided the login: there is no signature to show.
          CompleteAuthLogin(c, word, p);
          return;
        }
        // The client checks our signature and answers with an empty line.
        ExpectAuthLine(c, word,
                       [this](TvqPop3CommandConnection* c2, const std::string& word2,
                              TvqTcpCommandParams* p2) {
                         // Until this empty answer arrives the session stays in AUTHORIZATION and
                         // holds no maildrop. "*" or any other content aborts, although the proof
                         // was right.
                         if (!DecodeAuthLine(c2, p2->Params()).empty()) {
                           CheckAuthAbort(c2, "*");
                         }
                         CompleteAuthLogin(c2, word2, p2);
                       });
        SendResponse(c, word, "+ " + TvqEncoder::EncodeString(serverFinal, cmBase64));
      });
  SendResponse(connection, command, "+ " + TvqEncoder::EncodeString(serverFirst, cmBase64));
}
