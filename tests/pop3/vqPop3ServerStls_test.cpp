/*
 * Runs a POP3 server on a loopback port and checks how its replies change with the TLS mode: none,
 * explicit and optional, explicit and required, or implicit. The fixture prepares one account, one
 * message and a test certificate, and Connect starts the server in the mode of the first call
 * before it opens a client and reads the greeting. SwitchToTls then upgrades an explicit session,
 * and CAPA replies taken before and after show what the server offers. The certificates are made
 * once and shared by the tests, while each test has its own server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pop3/vqPop3Server.h"
#include "pop3/vqPop3TestClient.h"
#include "support/vqTlsTestKit.h"
#include "util/vqCryptUtils.h"

namespace {

using tlstest::MakeCertificate;
using tlstest::TestCertificate;
using vqtest::Pop3Client;

// The server certificate is issued by the authority, and members are initialised in declaration
// order, so authority must stay first.
struct Certificates {
  TestCertificate authority = MakeCertificate("Test CA", nullptr, true);
  TestCertificate server = MakeCertificate("localhost", &authority);
};

// Built on the first call and kept until the process ends; no destructor runs for it at exit.
Certificates& Certs() {
  static Certificates* certificates = new Certificates;
  return *certificates;
}

// Returns the lines that follow the status line of CAPA, so callers look for capabilities without
// having to skip "+OK".
std::vector<std::string> Capabilities(Pop3Client& client) {
  std::string first;
  std::vector<std::string> lines = client.MultiLine("CAPA", &first);
  EXPECT_EQ(first, "+OK Capability list follows");
  return lines;
}

// rfind with position 0 can match at the start of the line only, so "SASL" finds "SASL NTLM
// CRAM-MD5" but not a line that mentions it further on.
bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Looks for PLAIN as a whole word. The space added to the line lets it match as the last mechanism
// too: "SASL PLAIN" becomes "SASL PLAIN ", which contains " PLAIN ".
bool OffersPlain(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.rfind("SASL ", 0) == 0 && (line + " ").find(" PLAIN ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A POP3 server with one account and one message, serving the test certificate.
class Pop3StlsTest : public ::testing::Test {
 protected:
  Pop3StlsTest() {
    certificate_ = std::make_unique<TvqCertificate>(Certs().server.Context());
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    TvqMailUserAccountItem* alice = server_.UserAccounts().Add();
    alice->SetUserName("alice");
    alice->SetPassword("secret");
    // The 20 is the size given to the item, not one measured from the text below, and it is what
    // the "(20 octets)" and "STAT" replies in these tests repeat.
    server_.OnMailBoxInfo = [](TvqObject*, TvqPop3CommandConnection*, TvqPop3MessageList* box) {
      box->Add(std::make_unique<TvqPop3MessageItem>("UID1", 20));
    };
    server_.OnRetrieve = [](TvqObject*, TvqPop3CommandConnection*, int32_t, TvqStringList* lines,
                            bool&) {
      lines->Assign(TvqStringList{"Subject: one", "", "Hello"});
    };
    // Hands out a plain pointer; the fixture keeps the ownership.
    server_.OnGetCertificate = [this](TvqObject*, TvqCertificate*& certificate, TvqCertificateList&,
                                      bool&) { certificate = certificate_.get(); };
  }
  // certificate_ is declared after server_ and so is destroyed before it. Stopping here ends the
  // sessions while the certificate and the handlers' captures still exist.
  ~Pop3StlsTest() override { server_.Stop(); }

  // The mode takes effect only when this call starts the server. Later calls in a test must pass
  // the same mode, since it also decides whether the client begins the handshake before it reads
  // the greeting.
  std::unique_ptr<Pop3Client> Connect(TvqServerTlsMode mode, std::string* greeting = nullptr) {
    if (!server_.Active()) {
      server_.SetUseTLS(mode);
      EXPECT_NE(vqtest::StartOnFreePort(server_), 0);
    }
    auto client = std::make_unique<Pop3Client>();
    EXPECT_TRUE(client->Connect(server_.Port()));
    if (mode == stImplicit) {
      EXPECT_TRUE(client->StartTls(Certs().authority.certificate.get()));
    }
    std::string line = client->ReadLine();
    EXPECT_EQ(line.rfind("+OK Quorelkit POP3 service ready", 0), 0u) << line;
    // Keeps the stamp with its angle brackets, as APOP digests it. The greeting must have one:
    // without a '<', substr throws.
    if (greeting != nullptr) {
      *greeting = line.substr(line.find('<'));
    }
    return client;
  }

  // The handshake begins only after the "+OK" has been read in the clear; any other reply leaves
  // the connection as it was.
  bool SwitchToTls(Pop3Client& client) {
    return client.Command("STLS") == "+OK start TLS negotiation" &&
           client.StartTls(Certs().authority.certificate.get());
  }

  // Declared before server_, so it outlives the server whose close handler counts in it.
  std::atomic<int> closed_{0};
  TvqPop3Server server_{nullptr};
  std::unique_ptr<TvqCertificate> certificate_;
};

TEST_F(Pop3StlsTest, StlsIsOfferedUntilTlsRunsThenRefusedAndApopKeepsTheGreetingsStamp) {
  std::string stamp;
  auto client = Connect(stExplicitAllow, &stamp);
  std::vector<std::string> before = Capabilities(*client);
  EXPECT_TRUE(Has(before, "STLS"));
  EXPECT_TRUE(Has(before, "USER"));
  EXPECT_FALSE(OffersPlain(before)) << "PLAIN offered in the clear";
  ASSERT_TRUE(SwitchToTls(*client)) << client->Tls()->Error();
  std::vector<std::string> after = Capabilities(*client);
  EXPECT_FALSE(Has(after, "STLS"));
  EXPECT_TRUE(OffersPlain(after));
  EXPECT_EQ(client->Command("STLS"), "-ERR Invalid command");
  // The digest uses the stamp of the greeting sent before TLS; the handshake brings no new
  // greeting.
  EXPECT_EQ(client->Command("APOP alice " + Md5HexDigest(stamp + "secret")),
            "+OK 1 messages (20 octets)");
  std::string first;
  EXPECT_EQ(client->MultiLine("RETR 1", &first),
            (std::vector<std::string>{"Subject: one", "", "Hello"}));
  EXPECT_EQ(first.rfind("+OK", 0), 0u);
  EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
}

TEST_F(Pop3StlsTest, StlsAfterLoginIsRefusedAndTheSessionGoesOn) {
  auto client = Connect(stExplicitAllow);
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS secret"), "+OK 1 messages (20 octets)");
  EXPECT_EQ(client->Command("STLS"), "-ERR that command is valid only in the AUTHORIZATION state!");
  EXPECT_EQ(client->Command("STAT"), "+OK 1 20");
}

TEST_F(Pop3StlsTest, RequiredTlsRefusesLoginsUntilStlsAndOffersOnlyStls) {
  auto client = Connect(stExplicitRequire);
  std::vector<std::string> before = Capabilities(*client);
  EXPECT_TRUE(Has(before, "STLS"));
  EXPECT_FALSE(Has(before, "USER"));
  EXPECT_FALSE(Has(before, "SASL"));
  // Without the TLS requirement STAT would get the state error here; the demand for STLS comes
  // before that check.
  for (const char* command : {"USER alice", "PASS secret", "APOP alice 0", "AUTH", "STAT"}) {
    EXPECT_EQ(client->Command(command), "-ERR Must issue a STLS command first") << command;
  }
  EXPECT_EQ(client->Command("NOOP"), "-ERR Must issue a STLS command first");
  ASSERT_TRUE(SwitchToTls(*client)) << client->Tls()->Error();
  std::vector<std::string> after = Capabilities(*client);
  EXPECT_FALSE(Has(after, "STLS"));
  EXPECT_TRUE(Has(after, "USER"));
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS secret"), "+OK 1 messages (20 octets)");
}

TEST_F(Pop3StlsTest, PlainTextPipelinedBehindStlsIsDiscarded) {
  auto client = Connect(stExplicitAllow);
  ASSERT_TRUE(client->Send("STLS\r\nUSER alice\r\nPASS secret\r\nSTLS\r\n"));
  EXPECT_EQ(client->ReadLine(), "+OK start TLS negotiation");
  // Nothing more came in the clear: the commands behind STLS never ran.
  EXPECT_EQ(client->Buffered(), "");
  ASSERT_TRUE(client->StartTls(Certs().authority.certificate.get())) << client->Tls()->Error();
  EXPECT_EQ(client->Command("STAT"), "-ERR that command is valid only in the TRANSACTION state!");
  // Had the USER sent in the clear been kept, this password would log alice in.
  EXPECT_EQ(client->Command("PASS secret"), "-ERR incorrect password or account name");
}

TEST_F(Pop3StlsTest, ImplicitTlsGreetsOverTlsAndHasNoStlsAndQuitEndsWithACloseNotification) {
  auto client = Connect(stImplicit);
  EXPECT_FALSE(Has(Capabilities(*client), "STLS"));
  EXPECT_EQ(client->Command("STLS"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS secret"), "+OK 1 messages (20 octets)");
  EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
  // The read has to come first: OpenSSL sets the flag checked next when it processes the peer's
  // shutdown alert, which a bare TCP close does not send.
  EXPECT_EQ(client->Tls()->ReceiveSome(), "");
  EXPECT_NE(SSL_get_shutdown(client->Tls()->Ssl()) & SSL_RECEIVED_SHUTDOWN, 0);
}

TEST_F(Pop3StlsTest, AResetMidRetrieveFreesTheMaildropForTheNextSession) {
  // A message far larger than the socket buffers: the reset comes while it is being sent.
  server_.OnRetrieve = [](TvqObject*, TvqPop3CommandConnection*, int32_t, TvqStringList* lines,
                          bool&) {
    // Roughly 50 characters a line, so about 2 MB in all.
    for (int i = 0; i < 40000; ++i) {
      lines->Add("line " + std::to_string(i) + " of a message that takes a while to send");
    }
  };
  // The fixture's own count: the server closes the last session after this body has ended.
  server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection*) { closed_.fetch_add(1); };
  auto client = Connect(stImplicit);
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(client->Command("PASS secret"), "+OK 1 messages (20 octets)");
  ASSERT_TRUE(client->Send("RETR 1\r\n"));
  // Reading just the status line proves that the reply has begun and leaves the rest unread.
  EXPECT_EQ(client->ReadLine().rfind("+OK", 0), 0u);
  client->Socket().Reset();
  // A login before the server has noticed the reset could still find the maildrop locked.
  ASSERT_TRUE(vqtest::WaitUntil([&] { return closed_.load() == 1; }));
  auto next = Connect(stImplicit);
  EXPECT_EQ(next->Command("USER alice"), "+OK please send the PASS");
  EXPECT_EQ(next->Command("PASS secret"), "+OK 1 messages (20 octets)");
}

TEST_F(Pop3StlsTest, WithoutTlsStlsIsNeitherOfferedNorAccepted) {
  auto client = Connect(stNone);
  EXPECT_FALSE(Has(Capabilities(*client), "STLS"));
  // The same reply as for an unknown command, not a state error.
  EXPECT_EQ(client->Command("STLS"), "-ERR Invalid command");
  EXPECT_EQ(client->Command("USER alice"), "+OK please send the PASS");
}

}  // namespace
