/*
 * Runs the server side of an NTLM logon against a client in another process and checks which user
 * the calling thread acts as. One memory stream carries every token: the client's base64 line is
 * decoded into it, GenerateReply swaps it for the reply, and the reply is encoded back to the
 * client. An exchange takes two GenerateReply calls, the first leaving a challenge and returning
 * false, the second returning true or throwing. Impersonate is refused until the second one has
 * succeeded. The accounts come from a source registered outside the fixture object, so the fixture
 * clears it again.
 */
#include "tls/vqSspiAuth.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sspi/vqNtlmPackage.h"
#include "support/vqNtlmTestClient.h"
#include "util/vqEncoder.h"
#include "util/vqUtils.h"

namespace {

// Registers alice for the test and takes her away at its end.
class NtAuthTest : public ::testing::Test {
 protected:
  NtAuthTest() {
    sspi::RegisterNtlmAccountSource(
        [](const std::string& user, const std::string&) -> std::optional<TvqNtlmAccount> {
          // The name is folded to lower case first, so ALICE finds the account too, whatever the
          // second argument holds.
          if (AsciiLowerCase(user) == "alice") {
            return TvqNtlmAccount{"alice", "Secret1"};
          }
          return std::nullopt;
        });
  }
  ~NtAuthTest() override { sspi::RegisterNtlmAccountSource(nullptr); }

  static void Put(TvqMemoryStream& buffer, const std::string& base64) {
    // Without the reset, a token shorter than the one before it would keep the old tail.
    buffer.SetSize(0);
    buffer.SetPosition(0);
    TvqEncoder::DecodeToStream(base64, buffer, cmBase64);
    buffer.SetPosition(0);
  }
  static std::string Take(TvqMemoryStream& buffer) {
    return TvqEncoder::EncodeToString(buffer, cmBase64);
  }

  // Runs a whole exchange of the package's client with password; the last reply's result,
  // or the status it was refused with. Skips when the client is not installed.
  static void Exchange(TvqNtAuthServerSspi& server, const std::string& password, bool& complete,
                       int32_t& refused) {
    vqtest::NtlmClientProcess client({"alice", password, "", "3"});
    const std::string negotiate = client.ReadLine();
    if (client.Missing(negotiate)) {
      // The skip returns from this helper alone and leaves both outputs untouched, so the calling
      // test has to look at IsSkipped() and return itself.
      GTEST_SKIP() << "python3-ntlm-auth is not installed";
    }
    TvqMemoryStream buffer;
    Put(buffer, negotiate);
    ASSERT_FALSE(server.GenerateReply("NTLM", buffer));
    EXPECT_EQ(buffer.Position(), 0);
    client.WriteLine(Take(buffer));
    Put(buffer, client.ReadLine());
    // Both outputs are set just before the last call: a throw leaves complete false with the
    // status in refused, a success leaves refused at 0.
    refused = 0;
    complete = false;
    try {
      complete = server.GenerateReply("NTLM", buffer);
    } catch (const EvqSSPIError& e) {
      refused = e.ErrorCode();
    }
  }
};

TEST_F(NtAuthTest, AnAuthenticatedClientIsImpersonatedOnTheCallingThreadOnly) {
  const std::string processUser = CurrentLogonUserName();
  TvqNtAuthServerSspi server;
  EXPECT_TRUE(server.NewConversation());
  bool complete = false;
  int32_t refused = 0;
  Exchange(server, "Secret1", complete, refused);
  if (IsSkipped()) {
    return;
  }
  ASSERT_TRUE(complete);
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(server.NewConversation());
  server.Impersonate();
  EXPECT_EQ(CurrentLogonUserName(), "alice");
  std::string elsewhere;
  // The thread starts while alice is impersonated here, so this also shows that a new thread does
  // not inherit her. The join comes before elsewhere is read, which keeps the two threads from
  // racing on it.
  std::thread([&elsewhere] { elsewhere = CurrentLogonUserName(); }).join();
  EXPECT_EQ(elsewhere, processUser);
  server.RevertImpersonation();
  EXPECT_EQ(CurrentLogonUserName(), processUser);
}

TEST_F(NtAuthTest, ARefusedOrUnfinishedExchangeIsNeverImpersonated) {
  {
    TvqNtAuthServerSspi server;
    // Starts as true, so the false expected below can only come from an exchange that reached its
    // last step.
    bool complete = true;
    int32_t refused = 0;
    Exchange(server, "Secret2", complete, refused);
    if (IsSkipped()) {
      return;
    }
    EXPECT_FALSE(complete);
    EXPECT_EQ(refused, SEC_E_LOGON_DENIED);
    EXPECT_THROW(server.Impersonate(), EvqSSPIError);
  }
  {
    // No accounts at all: every logon fails.
    sspi::RegisterNtlmAccountSource(nullptr);
    TvqNtAuthServerSspi server;
    bool complete = true;
    int32_t refused = 0;
    Exchange(server, "Secret1", complete, refused);
    EXPECT_EQ(refused, SEC_E_LOGON_DENIED);
  }
  {
    // Halfway through the exchange there is nobody to impersonate.
    vqtest::NtlmClientProcess client({"alice", "Secret1", "", "3"});
    TvqNtAuthServerSspi server;
    TvqMemoryStream buffer;
    Put(buffer, client.ReadLine());
    ASSERT_FALSE(server.GenerateReply("NTLM", buffer));
    try {
      server.Impersonate();
      ADD_FAILURE() << "impersonated";
    } catch (const EvqSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), SEC_E_NO_IMPERSONATION);
    }
    EXPECT_EQ(CurrentLogonUserName().find("alice"), std::string::npos);
  }
}

TEST_F(NtAuthTest, BadTokensAreRefusedWithTheProvidersStatus) {
  {
    // An empty token still reaches the provider, which has nothing to read.
    TvqNtAuthServerSspi server;
    TvqMemoryStream buffer;
    try {
      server.GenerateReply("NTLM", buffer);
      ADD_FAILURE() << "an empty token was taken";
    } catch (const EvqSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), SEC_E_INVALID_TOKEN);
      EXPECT_STREQ(e.what(), "The token supplied to the function is invalid");
    }
    // The credentials are acquired before the token is read and outlive its refusal; a context is
    // not kept.
    EXPECT_TRUE(server.HasCredentials());
    EXPECT_FALSE(server.HasContext());
  }
  {
    TvqNtAuthServerSspi server;
    TvqMemoryStream buffer;
    buffer.WriteString("not an NTLM message");
    buffer.SetPosition(0);
    EXPECT_THROW(server.GenerateReply("NTLM", buffer), EvqSSPIError);
    EXPECT_THROW(server.GenerateReply("No such package", buffer), EvqSSPIError);
  }
  TvqNtAuthSspi client;
  try {
    // No token is involved here, so the status comes from looking up the package.
    client.AcquireInboundCredentials("No such package");
    ADD_FAILURE() << "credentials of a missing package";
  } catch (const EvqSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_SECPKG_NOT_FOUND);
  }
  EXPECT_FALSE(client.HasCredentials());
}

TEST_F(NtAuthTest, ExchangesRunSideBySideWithHandlesOfTheirOwn) {
  vqtest::NtlmClientProcess first({"alice", "Secret1", "", "3"});
  vqtest::NtlmClientProcess second({"alice", "Secret2", "", "3"});
  // Both opening tokens are taken before either server runs, which makes the two exchanges
  // overlap.
  const std::string negotiates[2] = {first.ReadLine(), second.ReadLine()};
  if (first.Missing(negotiates[0])) {
    GTEST_SKIP() << "python3-ntlm-auth is not installed";
  }
  TvqNtAuthServerSspi servers[2];
  TvqMemoryStream buffer;
  vqtest::NtlmClientProcess* both[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    Put(buffer, negotiates[i]);
    ASSERT_FALSE(servers[i].GenerateReply("NTLM", buffer));
    both[i]->WriteLine(Take(buffer));
  }
  // The second client answers the second challenge; the first one's answer comes after.
  Put(buffer, second.ReadLine());
  // This client has the wrong password. Its refusal must leave the pending exchange of servers[0]
  // intact, which is finished next.
  EXPECT_THROW(servers[1].GenerateReply("NTLM", buffer), EvqSSPIError);
  Put(buffer, first.ReadLine());
  EXPECT_TRUE(servers[0].GenerateReply("NTLM", buffer));
  servers[0].Impersonate();
  EXPECT_EQ(CurrentLogonUserName(), "alice");
  servers[0].RevertImpersonation();
  EXPECT_THROW(servers[1].Impersonate(), EvqSSPIError);
  // A refused exchange still owns its context, hence 2 and not 1; it goes away with FreeHandles,
  // while servers[0] keeps its own.
  EXPECT_EQ(sspi::LiveNtlmContexts(), 2u);
  servers[1].FreeHandles();
  EXPECT_EQ(sspi::LiveNtlmContexts(), 1u);
  EXPECT_FALSE(servers[1].HasContext() || servers[1].HasCredentials());
}

TEST(SspiNtlmPackageTest, IsListedAfterTheTlsPackageAndServesInboundLogonsOnly) {
  TvqSspi sspi;
  SecurityFunctionTableA* table = sspi.FunctionTable();
  ULONG count = 0;
  SecPkgInfoA* packages = nullptr;
  ASSERT_EQ(table->EnumerateSecurityPackagesA(&count, &packages), SEC_E_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(packages[1].Name, "NTLM");
  // The package list is one block allocated by the provider, so a single FreeContextBuffer call
  // releases it with both entries.
  table->FreeContextBuffer(packages);
  SecPkgInfoA* info = nullptr;
  // The lower-case name shows that the lookup ignores case, while the entry reports the name as
  // registered.
  ASSERT_EQ(table->QuerySecurityPackageInfoA("ntlm", &info), SEC_E_OK);
  EXPECT_STREQ(info->Name, "NTLM");
  table->FreeContextBuffer(info);
  CredHandle credential{};
  EXPECT_EQ(table->AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr,
                                             nullptr, nullptr, nullptr, &credential, nullptr),
            SEC_E_UNSUPPORTED_FUNCTION);
}

}  // namespace
