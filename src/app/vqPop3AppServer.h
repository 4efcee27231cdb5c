#pragma once

#include <vector>

#include "app/vqPop3AppSettings.h"

class TvqPop3FileHandler;
class TvqPop3Server;

// Readies a stopped server and its file handler for a run, as the window's Start does: the
// port, TLS mode, binding, worker threads and root folder of the settings; the accounts of the
// accounts file, then the demo account (so that the file's own entry of that name wins); the root
// and the demo user's folder, with sample messages when the settings ask for them. A root
// that others may change is refused (EvqAppSettingsError, PrepareMailBoxFolders) before any
// setting is applied.
void PreparePop3Server(TvqPop3Server& server, TvqPop3FileHandler& handler,
                       const TvqPop3AppSettings& settings,
                       const std::vector<TvqAppAccount>& accounts);

// Makes the server's accounts those of the accounts file, then the demo account when the
// settings ask for it; the server's letter-case rule is kept. Any thread, also while the server
// runs: logins under way finish against the accounts they found.
void SetPop3Accounts(TvqPop3Server& server, const TvqPop3AppSettings& settings,
                     const std::vector<TvqAppAccount>& accounts);

// Makes the server's accounts those that NTLM logons are checked against, for as long as it
// lives; the provider has one account source for the whole process. Made after the server's
// accounts are filled and gone before the server.
class TvqPop3NtlmAccounts {
 public:
  explicit TvqPop3NtlmAccounts(TvqPop3Server& server);
  ~TvqPop3NtlmAccounts();
  TvqPop3NtlmAccounts(const TvqPop3NtlmAccounts&) = delete;
  TvqPop3NtlmAccounts& operator=(const TvqPop3NtlmAccounts&) = delete;
};
