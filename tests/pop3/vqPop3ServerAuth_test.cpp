/*
 * Drives a running POP3 server over loopback TCP through its AUTH mechanisms and compares every
 * reply line with the one expected. The fixture holds the server with its single account, alice
 * with password Secret, and starts it on the first connection; the tests then change its settings
 * or handlers and talk to it as a client would. The SCRAM client computes its own proof and
 * expected server signature, while NTLM tokens come from a separate client process. After an
 * exchange, many tests send a command such as STAT or NOOP to see whether the session is logged
 * in.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/sspi/vqNtlmPackage.h"
#include "pop3/vqPop3Server.h"
#include "pop3/vqPop3TestClient.h"
#include "support/vqNtlmTestClient.h"
#include "util/vqCryptUtils.h"
#include "util/vqEncoder.h"

namespace {

using vqtest::Pop3Client;

// The count and size here come from the fixture's mailbox handler, one message of 9 octets, so the
// two must change together. STAT reports the same maildrop as "+OK 1 9".
const std::string kLoggedIn = "+OK 1 messages (9 octets)";
// The three failures are kept apart: aborted means the exchange was cancelled or an answer was
// malformed, refused means a well-formed answer did not earn a login, and invalid means the AUTH
// command itself was not accepted.
const std::string kAborted = "-ERR authentication aborted";
const std::string kRefused = "-ERR incorrect password or account name";
const std::string kInvalid = "-ERR Invalid command";

std::string B64(const std::string& text) {
  return TvqEncoder::EncodeString(text, cmBase64);
}
std::string UnB64(const std::string& text) {
  return TvqEncoder::DecodeString(text, cmBase64);
}

// A server whose every maildrop holds one message.
class Pop3AuthTest : public ::testing::Test {
 protected:
  Pop3AuthTest() {
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    // This name ends each CRAM-MD5 challenge, where the test's pattern looks for "@test.host>".
    server_.SetHostName("test.host");
    TvqMailUserAccountItem* alice = server_.UserAccounts().Add();
    alice->SetUserName("alice");
    alice->SetPassword("Secret");
    server_.OnMailBoxInfo = [](TvqObject*, TvqPop3CommandConnection*, TvqPop3MessageList* mailBox) {
      mailBox->Add(std::make_unique<TvqPop3MessageItem>("UID1", 9));
    };
  }
  ~Pop3AuthTest() override {
    server_.Stop();
    // The account source captures the fixture, so leaving it registered would leave later tests
    // with a pointer to a destroyed object. The server is stopped first because its logins may ask
    // that source.
    sspi::RegisterNtlmAccountSource(nullptr);
  }

  // NTLM logons are checked against the server's accounts, as the programs set it up.
  void UseAccountsForNtlm() {
    sspi::RegisterNtlmAccountSource(
        [this](const std::string& user, const std::string&) -> std::optional<TvqNtlmAccount> {
          const TvqMailUserAccountItem* account = server_.UserAccounts().FindAccount(user);
          if (account == nullptr) {
            return std::nullopt;
          }
          // The account's own spelling of the name is returned, not the client's: a logon as ALICE
          // yields alice.
          return TvqNtlmAccount{account->UserName(), account->Password()};
        });
  }

  // AUTH NTLM driven by the package's client as user with password, up to the server's
  // answer to the client's last token. Skips when the client is not installed.
  std::string NtlmLogin(Pop3Client& client, const std::string& user, const std::string& password) {
    // Skipping with GTEST_SKIP works only in a function returning void, so this helper sets
    // skipped_ and returns an empty string. Callers must look at skipped_ before they judge the
    // reply.
    vqtest::NtlmClientProcess ntlm({user, password, "", "3"});
    const std::string negotiate = ntlm.ReadLine();
    if (ntlm.Missing(negotiate)) {
      skipped_ = true;
      return {};
    }
    // NTLM opens with "+ OK", where the other mechanisms that wait for the client send a bare "+
    // ".
    EXPECT_EQ(client.Command("AUTH NTLM"), "+ OK");
    const std::string challenge = client.Command(negotiate);
    EXPECT_EQ(challenge.substr(0, 2), "+ ");
    // Only the two-character "+ " prefix is removed; the tokens themselves pass between server and
    // client process as the Base64 text they arrive in.
    ntlm.WriteLine(challenge.substr(2));
    return client.Command(ntlm.ReadLine());
  }

  std::unique_ptr<Pop3Client> Connect() {
    // Port 0 means not started yet. The first call starts the server, so a test can still
    // configure it beforehand, and later calls reuse the same port.
    if (port_ == 0) {
      port_ = vqtest::StartOnFreePort(server_);
    }
    auto client = std::make_unique<Pop3Client>();
    EXPECT_TRUE(client->Connect(port_));
    // The greeting is consumed here, so the next line read answers the test's first command.
    client->ReadLine();
    return client;
  }

  // The challenge of AUTH CRAM-MD5, decoded.
  static std::string CramChallenge(Pop3Client& client) {
    // The exchange is still open on return: the next line the client sends is taken as its answer,
    // not as a command.
    const std::string reply = client.Command("AUTH CRAM-MD5");
    EXPECT_EQ(reply.substr(0, 2), "+ ");
    return UnB64(reply.substr(2));
  }

  TvqPop3Server server_{nullptr};
  int32_t port_ = 0;
  bool skipped_ = false;
};

TEST_F(Pop3AuthTest, ListingAndCapaOfferWhatAuthAcceptsOnThisConnection) {
  auto client = Connect();
  std::string first;
  EXPECT_EQ(client->MultiLine("AUTH", &first),
            (std::vector<std::string>{"NTLM", "CRAM-MD5", "SCRAM-SHA-256"}));
  EXPECT_EQ(first, "+OK");
  std::vector<std::string> capa = client->MultiLine("CAPA", &first);
  EXPECT_NE(std::find(capa.begin(), capa.end(), "SASL NTLM CRAM-MD5 SCRAM-SHA-256"), capa.end());
  EXPECT_EQ(client->Command("AUTH PLAIN"), kInvalid);

  // The connection has no TLS, so PLAIN is neither listed nor accepted until this is set. The
  // change shows on the connection already open, since both listings are built anew for each
  // request.
  server_.SetPlainWithoutTls(true);
  EXPECT_EQ(client->MultiLine("AUTH", &first),
            (std::vector<std::string>{"NTLM", "CRAM-MD5", "PLAIN", "SCRAM-SHA-256"}));
  capa = client->MultiLine("CAPA", &first);
  EXPECT_NE(std::find(capa.begin(), capa.end(), "SASL NTLM CRAM-MD5 PLAIN SCRAM-SHA-256"),
            capa.end());

  server_.SetSaslFlags({ssUseCramMD5, ssUseScramSha256});
  EXPECT_EQ(client->MultiLine("AUTH", &first),
            (std::vector<std::string>{"CRAM-MD5", "SCRAM-SHA-256"}));
  EXPECT_EQ(client->Command("AUTH NTLM"), kInvalid);

  // LOGIN alone leaves nothing to offer: the AUTH listing is empty and CAPA must leave out the
  // SASL line altogether, not send one without mechanisms.
  server_.SetSaslFlags({ssUseLogin});
  EXPECT_TRUE(client->MultiLine("AUTH", &first).empty());
  EXPECT_EQ(client->Command("AUTH LOGIN"), kInvalid);
  capa = client->MultiLine("CAPA", &first);
  for (const std::string& line : capa) {
    // Searching backwards from position 0 can match only at the start of the line, so npos means
    // the line does not begin with SASL.
    EXPECT_EQ(line.rfind("SASL", 0), std::string::npos) << line;
  }
  server_.SetUseAuth(pmUsePOPAuth);
  EXPECT_EQ(client->Command("AUTH"), kInvalid);
}

TEST_F(Pop3AuthTest, CramMD5LogsInWithTheDigestOfItsChallenge) {
  auto client = Connect();
  const std::string challenge = CramChallenge(*client);
  EXPECT_TRUE(std::regex_match(
      challenge, std::regex("<QUORELKIT-F[0-9]+\\.[0-9A-F]{9}[0-9A-F]{32}@test\\.host>")))
      << challenge;
  // The digest covers the whole decoded challenge, angle brackets included, with the password as
  // the key.
  EXPECT_EQ(client->Command(B64("alice " + HmacMd5HexDigest(challenge, "Secret"))), kLoggedIn);
  // Back to commands, in TRANSACTION.
  EXPECT_EQ(client->Command("NOOP"), "+OK");
}

TEST_F(Pop3AuthTest, CramMD5RefusesWrongDigestsAndMalformedAnswers) {
  auto client = Connect();
  std::string challenge = CramChallenge(*client);
  // A second connection must get another challenge, or a recorded answer could be replayed. The
  // first client's exchange stays open meanwhile and is answered below.
  EXPECT_NE(challenge, CramChallenge(*Connect()));
  std::string upper = HmacMd5HexDigest(challenge, "Secret");
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // This is the correct digest in capitals, refused because the hex text is compared with regard
  // to case.
  EXPECT_EQ(client->Command(B64("alice " + upper)), kRefused);

  struct Case {
    std::string answer;
    std::string reply;
  };
  // All cases run on the one connection, so each also shows that a failed exchange leaves the
  // session usable. The answer must be exactly a name and a digest: one word or three abort, while
  // an unknown user with a well-formed digest gets the same refusal as a wrong password.
  for (const Case& c : std::vector<Case>{
           {"*", kAborted},
           {" * ", kAborted},
           {"not base64!", kAborted},
           {B64("alice"), kAborted},
           {B64("alice a b"), kAborted},
           {B64("bob " + std::string(32, '0')), kRefused},
       }) {
    EXPECT_EQ(client->Command("auth cram-md5").substr(0, 2), "+ ");
    EXPECT_EQ(client->Command(c.answer), c.reply) << c.answer;
    // The exchange is over: the next line is a command again.
    EXPECT_EQ(client->Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
  }
  // In CRAM-MD5 the server speaks first, so there is nothing a client could answer yet and a
  // response on the AUTH line makes the command invalid.
  EXPECT_EQ(client->Command("AUTH CRAM-MD5 " + B64("alice x")), kInvalid);
}

TEST_F(Pop3AuthTest, PlainWithAndWithoutInitialResponse) {
  server_.SetPlainWithoutTls(true);
  // The length is given because the text holds NUL characters and would otherwise end at the
  // first, giving an empty string. Here it is 1 + 5 + 1 + 6 = 13: an empty authorization identity,
  // NUL, alice, NUL, Secret.
  const std::string good = B64(std::string("\0alice\0Secret", 13));
  struct Case {
    std::vector<std::string> lines;
    std::string reply;
  };
  // An answer needs exactly two NULs: "alice", NUL, "Secret" has one and the split password makes
  // three, so both abort. Acting for another user, bob with alice's credentials, is well formed
  // and therefore refused instead. A lone "=" stands for an empty initial response, which aborts
  // like an empty answer line.
  for (const Case& c : std::vector<Case>{
           {{"AUTH PLAIN " + good}, kLoggedIn},
           {{"AUTH PLAIN", good}, kLoggedIn},
           {{"AUTH plain " + B64(std::string("alice\0alice\0Secret", 18))}, kLoggedIn},
           // The same user in another letter case, as at every login.
           {{"AUTH PLAIN " + B64(std::string("ALICE\0alice\0Secret", 18))}, kLoggedIn},
           {{"AUTH PLAIN " + B64(std::string("\0alice\0Wrong", 12))}, kRefused},
           {{"AUTH PLAIN " + B64(std::string("bob\0alice\0Secret", 16))}, kRefused},
           {{"AUTH PLAIN ="}, kAborted},
           {{"AUTH PLAIN", ""}, kAborted},
           {{"AUTH PLAIN", "*"}, kAborted},
           {{"AUTH PLAIN " + B64(std::string("alice\0Secret", 12))}, kAborted},
           {{"AUTH PLAIN " + B64(std::string("\0alice\0Sec\0ret", 14))}, kAborted},
       }) {
    auto client = Connect();
    std::string reply;
    for (const std::string& line : c.lines) {
      // Only the reply to the last line is kept; in the two-line cases the "+ " before it is
      // overwritten.
      reply = client->Command(line);
    }
    EXPECT_EQ(reply, c.reply) << c.lines.back();
    const bool in = c.reply == kLoggedIn;
    EXPECT_EQ(client->Command("STAT"), in ? "+OK 1 9"
                                          : "-ERR that command is valid only in "
                                            "the TRANSACTION state!");
    // The maildrop is free for the next case once QUIT is answered.
    client->Command("QUIT");
  }
}

// The client side of SCRAM-SHA-256, written from the mechanism's definition.
struct ScramClient {
  std::string nonce = "rOprNGfwEbeRWgbNEkqO";
  // Built from nonce, so nonce must stay declared above it. Assigning a new nonce later does not
  // change this message.
  std::string first = "n,,n=alice,r=" + nonce;
  // Filled in by Final(); until then it is empty and cannot be compared with the server's "v="
  // value.
  std::string serverSignature;

  // Returns the 32 raw bytes, not hex, so the result may contain NULs and must be handled by its
  // size.
  static std::string Hmac(const std::string& key, const std::string& text) {
    unsigned char out[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &size);
    return std::string(reinterpret_cast<char*>(out), size);
  }

  // The client-final-message for the server-first-message.
  std::string Final(const std::string& serverFirst, const std::string& password) {
    const std::smatch m = Match(serverFirst, "r=([^,]+),s=([^,]+),i=([0-9]+)");
    std::string salt = UnB64(m[2]);
    unsigned char salted[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), std::stoi(m[3]), EVP_sha256(), 32, salted);
    const std::string saltedText(reinterpret_cast<char*>(salted), 32);
    // The channel binding repeats the header before the bare message: "n,," or "n,a=NAME,".
    const size_t bare = first.find(',', first.find(',') + 1) + 1;
    // For "n,,n=alice,r=..." the commas are at 1 and 2, so bare is 3 and the header "n,," becomes
    // "c=biws". For "n,a=ALICE,n=alice,..." the second comma is at 9, bare is 10 and the header
    // includes the identity.
    const std::string withoutProof = "c=" + B64(first.substr(0, bare)) + ",r=" + std::string(m[1]);
    // Both sides sign this same text, so a change to any of the three messages on the way breaks
    // the proof and the server signature alike.
    const std::string authMessage = first.substr(bare) + "," + serverFirst + "," + withoutProof;
    const std::string clientKey = Hmac(saltedText, "Client Key");
    unsigned char stored[32];
    SHA256(reinterpret_cast<const unsigned char*>(clientKey.data()), 32, stored);
    std::string proof = Hmac(std::string(reinterpret_cast<char*>(stored), 32), authMessage);
    // The proof is the client key XORed with a signature made from the key's hash. A server that
    // holds only the hash can undo the XOR, hash the result and compare, without ever storing the
    // client key.
    for (size_t i = 0; i < proof.size(); ++i) {
      proof[i] = static_cast<char>(proof[i] ^ clientKey[i]);
    }
    serverSignature = Hmac(Hmac(saltedText, "Server Key"), authMessage);
    return withoutProof + ",p=" + B64(proof);
  }

  static std::smatch Match(const std::string& text, const char* pattern) {
    // The match results point into the searched string, so it has to outlive this call. Each call
    // overwrites it, which ends the validity of any earlier result; Final() reads all its groups
    // before matching again.
    static std::string kept;
    kept = text;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(kept, m, std::regex(pattern))) << text;
    return m;
  }
};

TEST_F(Pop3AuthTest, LinesSentWithTheAuthLineGoToTheExchange) {
  server_.SetPlainWithoutTls(true);
  const std::string good = B64(std::string("\0alice\0Secret", 13));
  {
    auto client = Connect();
    client->Send("AUTH PLAIN\r\n" + good + "\r\n");
    // The "+ " is still sent although the answer had already arrived with the AUTH line.
    EXPECT_EQ(client->ReadLine(), "+ ");
    EXPECT_EQ(client->ReadLine(), kLoggedIn);
    EXPECT_EQ(client->Command("STAT"), "+OK 1 9");
    client->Command("QUIT");
  }
  {
    // An answer whose line is unfinished when AUTH runs.
    auto client = Connect();
    client->Send("AUTH PLAIN\r\n" + good.substr(0, 5));
    client->Send(good.substr(5) + "\r\n");
    EXPECT_EQ(client->ReadLine(), "+ ");
    EXPECT_EQ(client->ReadLine(), kLoggedIn);
    client->Command("QUIT");
  }
  {
    // A command is no answer; once the exchange is over, commands are commands again.
    auto client = Connect();
    // QUIT happens to be four valid Base64 characters, decoding to three bytes without a space, so
    // it fails as a name and digest rather than as an encoding.
    client->Send("AUTH CRAM-MD5\r\nQUIT\r\n");
    EXPECT_EQ(client->ReadLine().substr(0, 2), "+ ");
    EXPECT_EQ(client->ReadLine(), kAborted);
    EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
  }
}

// An answer and the commands a pipelining client sends behind it in the same write: the
// answer is the exchange's, and the commands are answered after it, in order.
TEST_F(Pop3AuthTest, CommandsSentWithAnAnswerAreAnsweredAfterTheExchange) {
  server_.SetPlainWithoutTls(true);
  const std::string good = B64(std::string("\0alice\0Secret", 13));
  const std::string wrong = B64(std::string("\0alice\0Wrong", 12));
  const std::string notYet = "-ERR that command is valid only in the TRANSACTION state!";
  // Each lead takes the exchange up to the challenge the write answers.
  using Lead = std::function<void(Pop3Client&)>;
  const Lead none = [](Pop3Client&) {};
  const Lead plain = [](Pop3Client& client) { EXPECT_EQ(client.Command("AUTH PLAIN"), "+ "); };
  const Lead cram = [](Pop3Client& client) { CramChallenge(client); };
  // Stops one step before the login: the server has sent its signature and waits for the client's
  // empty line, which is then the first thing the case writes.
  const Lead scramFinal = [](Pop3Client& client) {
    ScramClient scram;
    const std::string first = client.Command("AUTH SCRAM-SHA-256 " + B64(scram.first));
    const std::string final = client.Command(B64(scram.Final(UnB64(first.substr(2)), "Secret")));
    // Base64 is applied twice, once to the signature inside "v=" and once to the whole message.
    EXPECT_EQ(final, "+ " + B64("v=" + B64(scram.serverSignature)));
  };
  // The replies are those still unread after the lead has run, in order. The last case has no
  // lead, so its list starts with the "+ " that the other leads have already consumed.
  const struct {
    const char* name;
    Lead lead;
    std::string write;
    std::vector<std::string> replies;
  } cases[] = {
      {"PLAIN answer", plain, good + "\r\nSTAT\r\n", {kLoggedIn, "+OK 1 9"}},
      {"wrong PLAIN answer", plain, wrong + "\r\nSTAT\r\n", {kRefused, notYet}},
      {"CRAM-MD5 abort", cram, "*\r\nNOOP\r\n", {kAborted, notYet}},
      {"SCRAM's closing empty line", scramFinal, "\r\nSTAT\r\n", {kLoggedIn, "+OK 1 9"}},
      {"AUTH, answer and commands at once",
       none,
       "AUTH PLAIN\r\n" + good + "\r\nSTAT\r\nNOOP\r\n",
       {"+ ", kLoggedIn, "+OK 1 9", "+OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    c.lead(*client);
    client->Send(c.write);
    for (const std::string& reply : c.replies) {
      EXPECT_EQ(client->ReadLine(), reply);
    }
    // The maildrop is free for the next case once QUIT is answered.
    client->Command("QUIT");
  }
}

TEST_F(Pop3AuthTest, ScramSha256ProvesBothSides) {
  for (const bool initial : {false, true}) {
    auto client = Connect();
    ScramClient scram;
    if (initial) {
      // The user as the authorization identity too, in any letter case.
      scram.first = "n,a=ALICE,n=alice,r=" + scram.nonce;
    }
    std::string reply;
    if (initial) {
      reply = client->Command("AUTH SCRAM-SHA-256 " + B64(scram.first));
    } else {
      // Without an initial response the server first sends an empty challenge, and the client's
      // first message follows as the answer.
      EXPECT_EQ(client->Command("AUTH SCRAM-SHA-256"), "+ ");
      reply = client->Command(B64(scram.first));
    }
    ASSERT_EQ(reply.substr(0, 2), "+ ");
    const std::string serverFirst = UnB64(reply.substr(2));
    // The server extends the client's nonce with its own part, so the combined value must begin
    // with the one sent.
    EXPECT_EQ(serverFirst.rfind("r=" + scram.nonce, 0), 0u) << serverFirst;
    reply = client->Command(B64(scram.Final(serverFirst, "Secret")));
    ASSERT_EQ(reply.substr(0, 2), "+ ");
    EXPECT_EQ(UnB64(reply.substr(2)), "v=" + B64(scram.serverSignature));
    // The client has checked the server's signature by now, and only its empty answer completes
    // the login.
    EXPECT_EQ(client->Command(""), kLoggedIn);
    client->Command("QUIT");
  }
}

TEST_F(Pop3AuthTest, ScramSha256RefusesAndAbortsAtEveryStep) {
  auto firstReply = [](Pop3Client& client, const std::string& first) {
    return client.Command("AUTH SCRAM-SHA-256 " + B64(first));
  };
  ScramClient scram;
  {
    // Wrong password; and a user without an account is refused the same way, salt and all.
    auto client = Connect();
    std::string reply = firstReply(*client, scram.first);
    const std::string serverFirst = UnB64(reply.substr(2));
    // The password differs only in case. The refusal comes straight after the final message, with
    // no server signature before it.
    EXPECT_EQ(client->Command(B64(scram.Final(serverFirst, "secret"))), kRefused);
    auto other = Connect();
    const std::string again = UnB64(firstReply(*other, scram.first).substr(2));
    // The part from ",s=" on holds the salt and the iteration count, which stay the same for one
    // name across connections. The whole messages differ, so the nonce must.
    EXPECT_EQ(again.substr(again.find(",s=")), serverFirst.substr(serverFirst.find(",s=")));
    EXPECT_NE(again, serverFirst);
  }
  // In order: a channel binding asked for without TLS, an extension the mechanism does not allow,
  // a bare "=" in the name, another user's authorization identity, no nonce and an empty one.
  // Unlike PLAIN, the foreign identity aborts here instead of being refused.
  for (const std::string& bad :
       {std::string("p=tls-unique,,n=alice,r=abc"), std::string("n,,m=x,n=alice,r=abc"),
        std::string("n,,n=al=ice,r=abc"), std::string("n,a=bob,n=alice,r=abc"),
        std::string("n,,n=alice"), std::string("n,,n=alice,r=")}) {
    auto client = Connect();
    EXPECT_EQ(firstReply(*client, bad), kAborted) << bad;
    EXPECT_EQ(client->Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
  }
  {
    // A nonce or channel binding of its own in the final message aborts.
    auto client = Connect();
    const std::string serverFirst = UnB64(firstReply(*client, scram.first).substr(2));
    std::string final = scram.Final(serverFirst, "Secret");
    // Replaces "c=biws", the encoding of "n,,", with that of "y,,", which has the same length. It
    // no longer matches the header sent first, and the reply is an abort, not the refusal a wrong
    // proof gets.
    final.replace(0, 6, "c=eSws");
    EXPECT_EQ(client->Command(B64(final)), kAborted);
  }
  // Step 1 cancels before the client's first message, step 2 before its final one, and step 3
  // after the proof was accepted but before the closing empty line. Even then the session must not
  // be logged in.
  for (int step = 1; step <= 3; ++step) {
    auto client = Connect();
    std::string reply = client->Command("AUTH SCRAM-SHA-256");
    if (step > 1) {
      reply = client->Command(B64(scram.first));
    }
    if (step > 2) {
      reply = client->Command(B64(scram.Final(UnB64(reply.substr(2)), "Secret")));
    }
    ASSERT_EQ(reply.substr(0, 2), "+ ") << step;
    EXPECT_EQ(client->Command("*"), kAborted) << step;
    EXPECT_EQ(client->Command("STAT"), "-ERR that command is valid only in the TRANSACTION state!");
  }
}

TEST(ScramKeyCacheTest, KeepsTheDerivedKeysOfEachPasswordAndSaltWithinItsBound) {
  auto same = [](const TvqScramKeys& a, const TvqScramKeys& b) {
    return a.StoredKey == b.StoredKey && a.ServerKey == b.ServerKey;
  };
  TvqScramKeyCache cache(2);
  const TvqScramKeys derived = TvqScramKeys::Derive("pencil", "salt", 4096);
  EXPECT_TRUE(same(cache.Find("pencil", "salt", 4096), derived));
  EXPECT_TRUE(same(cache.Find("pencil", "salt", 4096), derived));
  // The repeated lookup found the existing entry instead of adding a second one.
  EXPECT_EQ(cache.Count(), 1u);
  // Salt and password are kept apart: "salt" + "pencil" is not "saltp" + "encil".
  EXPECT_FALSE(same(cache.Find("encil", "saltp", 4096), derived));
  EXPECT_FALSE(same(cache.Find("Pencil", "salt", 4096), derived));
  // Three different keys have been asked for by now, but the bound of 2 holds, so one entry was
  // dropped. The next lookup must give the right keys whether its entry survived or has to be
  // derived again.
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_TRUE(same(cache.Find("pencil", "salt", 4096), derived));
  EXPECT_EQ(cache.Count(), 2u);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(Pop3AuthTest, ScramLogsInWithTheAccountsPasswordOfTheMomentOnly) {
  auto login = [this](const std::string& password) {
    auto client = Connect();
    ScramClient scram;
    const std::string reply = client->Command("AUTH SCRAM-SHA-256 " + B64(scram.first));
    std::string answer = client->Command(B64(scram.Final(UnB64(reply.substr(2)), password)));
    // A right proof is answered with a continuation that needs the empty line; a wrong one is
    // already the final refusal and must not be followed by one.
    if (answer.substr(0, 2) == "+ ") {
      answer = client->Command("");
    }
    client->Command("QUIT");
    return answer;
  };
  EXPECT_EQ(login("Secret"), kLoggedIn);
  EXPECT_EQ(login("Secret"), kLoggedIn);
  EXPECT_EQ(login("secret"), kRefused);
  TvqMailUserAccountList changed;
  TvqMailUserAccountItem* alice = changed.Add();
  alice->SetUserName("alice");
  alice->SetPassword("Changed");
  // The password changes while the server runs. Keys derived from the old one must not admit
  // anyone afterwards, and the new one must work at once.
  server_.SetUserAccounts(changed);
  EXPECT_EQ(login("Secret"), kRefused);
  EXPECT_EQ(login("Changed"), kLoggedIn);
}

TEST_F(Pop3AuthTest, NtlmLogsInWithTheRightPasswordOnlyAsTheAccountsUser) {
  UseAccountsForNtlm();
  // The handler runs on the server's threads while the vectors belong to the test, so both sides
  // take this lock.
  std::mutex namesLock;
  std::vector<std::string> maildrops;
  std::vector<std::string> logonNames;
  server_.OnMailBoxInfo = [&](TvqObject*, TvqPop3CommandConnection* c, TvqPop3MessageList* box) {
    std::lock_guard<std::mutex> guard(namesLock);
    maildrops.push_back(c->UserName());
    // The worker is itself again once the login is decided.
    logonNames.push_back(CurrentLogonUserName());
    box->Add(std::make_unique<TvqPop3MessageItem>("UID1", 9));
  };
  struct Case {
    std::string user;
    std::string password;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"alice", "Secret", kLoggedIn},
           {"ALICE", "Secret", kLoggedIn},
           {"alice", "secret", kRefused},
           {"bob", "Secret", kRefused},
       }) {
    auto client = Connect();
    const std::string reply = NtlmLogin(*client, c.user, c.password);
    if (skipped_) {
      GTEST_SKIP() << "python3-ntlm-auth is not installed";
    }
    EXPECT_EQ(reply, c.reply) << c.user << "/" << c.password;
    EXPECT_EQ(client->Command("STAT"), c.reply == kLoggedIn
                                           ? "+OK 1 9"
                                           : "-ERR that command is valid only in the "
                                             "TRANSACTION state!");
    client->Command("QUIT");
  }
  std::lock_guard<std::mutex> guard(namesLock);
  // Only the two accepted logins reach the mailbox handler, and the one made as ALICE is reported
  // under the account's name. The logon names equal the test's own, so no impersonation was left
  // on the worker.
  EXPECT_EQ(maildrops, (std::vector<std::string>{"alice", "alice"}));
  EXPECT_EQ(logonNames, (std::vector<std::string>(2, CurrentLogonUserName())));
}

TEST_F(Pop3AuthTest, NtlmLoginsAreTheApplicationsToRefuseAndNeedAnAccountSource) {
  std::string impersonated;
  server_.OnAuthenticate = [&](TvqObject*, TvqPop3CommandConnection*, TvqMailUserAccountItem*&,
                               const std::string& userName, bool& isAuthorized, bool& handled) {
    // During this event the worker runs as the client, which is why the expected text is
    // "alice/alice". Setting handled with isAuthorized false turns down a logon whose password was
    // right.
    impersonated = userName + "/" + CurrentLogonUserName();
    isAuthorized = false;
    handled = true;
  };
  UseAccountsForNtlm();
  auto client = Connect();
  const std::string reply = NtlmLogin(*client, "alice", "Secret");
  if (skipped_) {
    GTEST_SKIP() << "python3-ntlm-auth is not installed";
  }
  EXPECT_EQ(reply, kRefused);
  EXPECT_EQ(impersonated, "alice/alice");
  // Without an account source the provider refuses every logon before the application hears
  // of it.
  server_.OnAuthenticate = nullptr;
  sspi::RegisterNtlmAccountSource(nullptr);
  EXPECT_EQ(NtlmLogin(*client, "alice", "Secret"), kRefused);
}

TEST_F(Pop3AuthTest, NtlmAbortsAtEveryStep) {
  UseAccountsForNtlm();
  vqtest::NtlmClientProcess ntlm({"alice", "Secret", "", "3"});
  const std::string negotiate = ntlm.ReadLine();
  if (ntlm.Missing(negotiate)) {
    GTEST_SKIP() << "python3-ntlm-auth is not installed";
  }
  struct Case {
    std::vector<std::string> lines;  // after AUTH NTLM; the last one aborts
  };
  // The first five fail on the first token, the others after the server's challenge. Sending
  // negotiate twice gives a readable message of the wrong kind for that step. The one token serves
  // every connection, since no case goes on to a valid final answer.
  for (const Case& c : std::vector<Case>{
           {{"*"}},
           {{" * "}},
           {{"not base64!"}},
           {{""}},
           {{B64("NTLMSSP but not a message")}},
           {{negotiate, "*"}},
           {{negotiate, "!!"}},
           {{negotiate, negotiate}},
           {{negotiate, ""}},
       }) {
    auto client = Connect();
    ASSERT_EQ(client->Command("AUTH NTLM"), "+ OK");
    std::string reply;
    for (const std::string& line : c.lines) {
      reply = client->Command(line);
    }
    EXPECT_EQ(reply, kAborted) << c.lines.size() << ": " << c.lines.back();
    // The aborted exchange's context is gone with it.
    EXPECT_EQ(sspi::LiveNtlmContexts(), 0u);
    EXPECT_EQ(client->Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
  }
  auto client = Connect();
  EXPECT_EQ(client->Command("AUTH NTLM " + negotiate), kInvalid);
}

TEST_F(Pop3AuthTest, AnExchangeLeftByADisconnectIsFreed) {
  auto client = Connect();
  EXPECT_EQ(client->Command("AUTH SCRAM-SHA-256 " + B64(ScramClient().first)).substr(0, 2), "+ ");
  client.reset();
  // A leak of the pending step would show under the leak checker when the server goes.
  client = Connect();
  EXPECT_EQ(client->Command("AUTH CRAM-MD5").substr(0, 2), "+ ");
  client.reset();
  // An NTLM context waiting for the client's answer is deleted with the session.
  vqtest::NtlmClientProcess ntlm({"alice", "Secret", "", "3"});
  const std::string negotiate = ntlm.ReadLine();
  // Taken as a baseline, so the checks below count only the context this test opens.
  const size_t contexts = sspi::LiveNtlmContexts();
  // When the client program is missing only the NTLM part is left out; the other checks still run.
  if (!ntlm.Missing(negotiate)) {
    client = Connect();
    EXPECT_EQ(client->Command("AUTH NTLM"), "+ OK");
    EXPECT_EQ(client->Command(negotiate).substr(0, 2), "+ ");
    EXPECT_EQ(sspi::LiveNtlmContexts(), contexts + 1);
    client.reset();
  }
  // The server learns of a closed socket in its own time, so the counts are polled rather than
  // read once.
  EXPECT_TRUE(vqtest::WaitUntil([this] { return server_.ConnectionCount() == 0; }));
  EXPECT_TRUE(vqtest::WaitUntil([contexts] { return sspi::LiveNtlmContexts() == contexts; }));
}

TEST_F(Pop3AuthTest, AuthNeedsTheAuthorizationStateAndTlsWhenRequired) {
  auto client = Connect();
  const std::string challenge = CramChallenge(*client);
  EXPECT_EQ(client->Command(B64("alice " + HmacMd5HexDigest(challenge, "Secret"))), kLoggedIn);
  EXPECT_EQ(client->Command("AUTH CRAM-MD5"),
            "-ERR that command is valid only in the AUTHORIZATION state!");
  // Applies to the connection opened next. AUTH is held back until STLS for CRAM-MD5 as well,
  // although it never sends the password itself.
  server_.SetUseTLS(stExplicitRequire);
  auto plain = Connect();
  EXPECT_EQ(plain->Command("AUTH CRAM-MD5"), "-ERR Must issue a STLS command first");
}

}  // namespace
