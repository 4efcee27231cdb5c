/*
 * Applies parsed settings to a POP3 server and its file handler, and fills the server's accounts.
 * PreparePop3Server makes the folders, copies the options over, sets the accounts through
 * SetPop3Accounts and adds sample messages last. SetPop3Accounts builds a whole new list and hands
 * it over in one call, so a reload can use it alone. TvqPop3NtlmAccounts registers a lookup that
 * asks the server at each call instead of keeping a copy of the list.
 */
#include "app/vqPop3AppServer.h"

#include "app/vqPop3AppMailBox.h"
#include "platform/sspi/vqNtlmPackage.h"
#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"
#include "util/vqUtils.h"

namespace {

void AddAccount(TvqMailUserAccountList& list, const TvqAppAccount& account) {
  TvqMailUserAccountItem* item = list.Add();
  item->SetUserName(account.UserName);
  item->SetPassword(account.Password);
  item->SetDisplayName(account.DisplayName);
  item->SetEmail(account.Email);
}

}  // namespace

void PreparePop3Server(TvqPop3Server& server, TvqPop3FileHandler& handler,
                       const TvqPop3AppSettings& settings,
                       const std::vector<TvqAppAccount>& accounts) {
  // First, so that a root refused leaves the server as it was.
  PrepareMailBoxFolders(settings.RootDir, settings.DemoUserName);
  server.SetPort(settings.Port);
  // The cast checks nothing: TlsMode is the name's index in kTlsModeNames, 0 for "none" to 3 for
  // "require", so the enum's values must keep that order.
  server.SetUseTLS(static_cast<TvqServerTlsMode>(settings.TlsMode));
  server.SetLocalBinding(settings.Bind);
  server.SetUseIpV6(settings.UseIpV6);
  server.SetProxyProtocol(settings.ProxyProtocol);
  TvqStringList proxyFrom;
  for (const std::string& entry : settings.ProxyFrom) {
    proxyFrom.Add(entry);
  }
  server.SetProxyTrustedAddresses(proxyFrom);
  // A 0 leaves the server's own figure in place, here and for the batch size and backlog below.
  if (settings.Threads > 0) {
    // A fixed pool: no thread is started or ended while clients come and go.
    server.SetMaxThreadCount(settings.Threads);
    server.SetMinThreadCount(settings.Threads);
  }
  if (settings.BatchSize > 0) {
    server.SetBatchSize(settings.BatchSize);
  }
  if (settings.Backlog > 0) {
    server.SetMaxConnectionQueue(settings.Backlog);
  }
  handler.SetMailBoxDir(settings.RootDir);
  // Names must be in upper case, as ParseSaslMechanisms leaves them; another spelling matches no
  // branch and is left out without an error. An empty list, which "none" gives, includes no
  // mechanism.
  TvqServerSaslFlags sasl;
  for (const std::string& name : settings.SaslMechanisms) {
    if (name == "NTLM") {
      sasl.Include(ssUseNTLM);
    } else if (name == "CRAM-MD5") {
      sasl.Include(ssUseCramMD5);
    } else if (name == "PLAIN") {
      sasl.Include(ssUsePlain);
    } else if (name == "SCRAM-SHA-256") {
      sasl.Include(ssUseScramSha256);
    }
  }
  server.SetSaslFlags(sasl);
  server.SetPlainWithoutTls(settings.PlainWithoutTls);

  SetPop3Accounts(server, settings, accounts);

  // The returned count is ignored: a demo maildrop that already holds mail gives 0 and the start
  // goes on.
  if (settings.DemoMessages) {
    CreateDemoMessages(
        EnsureTrailingBackslash(settings.RootDir) + EnsureTrailingBackslash(settings.DemoUserName),
        settings.DemoUserName);
  }
}

void SetPop3Accounts(TvqPop3Server& server, const TvqPop3AppSettings& settings,
                     const std::vector<TvqAppAccount>& accounts) {
  TvqMailUserAccountList list;
  // Set before the first account is added, so that the whole list is built under the server's own
  // letter-case rule.
  list.SetCaseInsensitive(server.CaseInsensitive());
  for (const TvqAppAccount& account : accounts) {
    AddAccount(list, account);
  }
  if (settings.DemoAccount) {
    AddAccount(list, {settings.DemoUserName, settings.DemoPassword, settings.DemoUserName, ""});
  }
  server.SetUserAccounts(list);
}

TvqPop3NtlmAccounts::TvqPop3NtlmAccounts(TvqPop3Server& server) {
  // Through the server, which keeps its list unchanged while the account is copied: a
  // reload may replace the accounts at any time.
  sspi::RegisterNtlmAccountSource(
      [&server](const std::string& userName,
                const std::string& /*domain*/) -> std::optional<TvqNtlmAccount> {
        // Must stay in scope until the name and password are copied below, since account is
        // reached through it.
        const auto held = server.FindUserAccount(userName);
        const TvqMailUserAccountItem* account = held->Account();
        if (account == nullptr) {
          return std::nullopt;
        }
        return TvqNtlmAccount{account->UserName(), account->Password()};
      });
}

// Clears the process's one source whoever set it, so a second object alive at that time would lose
// its lookup too.
TvqPop3NtlmAccounts::~TvqPop3NtlmAccounts() {
  sspi::RegisterNtlmAccountSource(nullptr);
}
