#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "command/vqTcpCommandServer.h"
#include "platform/vqStringList.h"
#include "platform/vqSync.h"
#include "pop3/vqMailUserMgr.h"
#include "pop3/vqPop3SaslScram.h"
#include "pop3/vqPop3ServerMessageList.h"
#include "tls/vqSspiAuth.h"

class TvqPop3Server;

// Which logins a POP3 server allows.
enum TvqPop3AuthMode : uint8_t {
  pmUsePOPAuth = 0,  // USER/PASS and APOP
  pmUseSASL = 1,     // AUTH
  pmUseBoth = 2,     // all of them
};

// The states of a POP3 session.
enum TvqPop3State : uint8_t { psAuthorization = 0, psTransaction = 1, psUpdate = 2 };

// The name of a state as error replies give it ("AUTHORIZATION", ...).
const char* Pop3StateName(TvqPop3State state);

// A POP3 command's error reply: the message is "-ERR " and the text. Error code -1.
class EvqPop3ServerError : public EvqTcpCommandServerError {
 public:
  EvqPop3ServerError(std::string command, const std::string& text, bool closeAfterResponse,
                     int32_t delay = 0)
      : EvqTcpCommandServerError(std::move(command), "-ERR " + text, -1, closeAfterResponse,
                                 delay) {}
};

// One POP3 session. Its fields belong to the command that runs on it (commands of one
// connection run one at a time), except State, which the thread that closes the connection
// also changes.
class TvqPop3CommandConnection : public TvqCommandConnection {
 public:
  TvqPop3CommandConnection() { ResetSession(); }

  TvqPop3State State() const { return state_.load(); }
  // The APOP time stamp of this connection's greeting; empty after a reset.
  const std::string& TimeStamp() const { return timeStamp_; }
  void SetTimeStamp(std::string value) { timeStamp_ = std::move(value); }
  // The user name given by USER, APOP or AUTH.
  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string value) { userName_ = std::move(value); }
  // The CRAM-MD5 challenge in the clear.
  const std::string& Challenge() const { return challenge_; }
  void SetChallenge(std::string value) { challenge_ = std::move(value); }
  // The NTLM exchange in progress, owned by the session; null outside one.
  TvqNtAuthServerSspi* NtAuth() const { return ntAuth_.get(); }
  void SetNtAuth(std::unique_ptr<TvqNtAuthServerSspi> value) { ntAuth_ = std::move(value); }
  // The maildrop listing, filled at login.
  TvqPop3MessageList& MailBox() { return mailBox_; }

  // Set by the maildrop's update handler when a message marked deleted stayed in place;
  // QUIT then reports the failure. Cleared when QUIT starts the update.
  bool UpdateFailed() const { return updateFailed_; }
  void SetUpdateFailed(bool value) { updateFailed_ = value; }

  // Back to AUTHORIZATION (without an event), time stamp, user name, challenge and listing
  // emptied. The maildrop lock goes with the state.
  void ResetSession();

 private:
  friend class TvqPop3Server;

  std::atomic<TvqPop3State> state_{psAuthorization};
  std::string timeStamp_;
  std::string userName_;
  std::string challenge_;
  std::unique_ptr<TvqNtAuthServerSspi> ntAuth_;
  TvqPop3MessageList mailBox_;
  bool updateFailed_ = false;
  // The maildrop this session holds in the server's lock table; guarded by the server's
  // ConnectionLock.
  std::string lockedMailDrop_;
  // Logins refused since the last one that succeeded; kept across session resets.
  int32_t failedLogins_ = 0;
  // Set when AUTH was refused; the next line takes it away (both on the command's runner). A
  // client that sent its answer with the AUTH line, before it saw the refusal, has that
  // answer taken for a command.
  bool authAnswerMayFollow_ = false;
};

// A command table entry bound to a POP3 handler.
class TvqPop3CommandInfo : public TvqTcpCommandInfo {
 public:
  using Handler = std::function<void(TvqPop3CommandConnection* connection,
                                     const std::string& command, TvqTcpCommandParams* params)>;

  TvqPop3CommandInfo(std::string name, Handler handler)
      : TvqTcpCommandInfo(std::move(name)), handler_(std::move(handler)) {}

  // Raises EInvalidCast unless connection is a POP3 session.
  void Execute(TvqCommandConnection* connection, TvqTcpCommandParams* params) override;

 private:
  Handler handler_;
};

// An account supplied for one login check; the server frees it after the check.
using TvqPop3CreateUserAccountEvent =
    std::function<void(TvqObject* sender, TvqPop3CommandConnection* aConnection,
                       const std::string& aUserName, TvqMailUserAccountItem*& account)>;
using TvqPop3AuthenticateEvent = std::function<void(
    TvqObject* sender, TvqPop3CommandConnection* aConnection, TvqMailUserAccountItem*& account,
    const std::string& aUserName, bool& isAuthorized, bool& handled)>;
using TvqPop3MailBoxEvent = std::function<void(
    TvqObject* sender, TvqPop3CommandConnection* aConnection, TvqPop3MessageList* aMailBox)>;
using TvqPop3RetrieveEvent =
    std::function<void(TvqObject* sender, TvqPop3CommandConnection* aConnection, int32_t aMessageNo,
                       TvqStringList* aMessage, bool& success)>;
// The text of a message as a stream, read from its position (see OnRetrieveStream).
using TvqPop3RetrieveStreamEvent =
    std::function<void(TvqObject* sender, TvqPop3CommandConnection* aConnection, int32_t aMessageNo,
                       std::unique_ptr<TvqStream>& aMessage, bool& success)>;
using TvqPop3DeleteEvent =
    std::function<void(TvqObject* sender, TvqPop3CommandConnection* aConnection, int32_t aMessageNo,
                       bool& aCanDelete)>;
using TvqPop3ConnectionEvent =
    std::function<void(TvqObject* sender, TvqPop3CommandConnection* aConnection)>;

// The POP3 server: greeting, logins against UserAccounts or the application's events, one
// session per maildrop, and the maildrop commands, whose listing, text and update come from
// the events (a mailbox provider such as TvqPop3FileHandler serves them). Settings and
// events are set before Start; the events run on workers (and OnStateChanged also on the
// listener thread when it closes a connection), concurrently for different sessions.
class TvqPop3Server : public TvqTcpCommandServer {
 public:
  explicit TvqPop3Server(TvqComponent* owner);
  ~TvqPop3Server() override;

  TvqPop3AuthMode UseAuth() const { return useAuth_.load(); }
  void SetUseAuth(TvqPop3AuthMode value) { useAuth_.store(value); }
  // Mechanisms offered by AUTH.
  TvqServerSaslFlags SaslFlags() const { return saslFlags_.load(); }
  void SetSaslFlags(TvqServerSaslFlags value) { saslFlags_.store(value); }
  // PLAIN is offered without TLS too (off: over TLS only, as it sends the password).
  bool PlainWithoutTls() const { return plainWithoutTls_.load(); }
  void SetPlainWithoutTls(bool value) { plainWithoutTls_.store(value); }
  // The mechanisms AUTH accepts on the connection now, in the order it lists them.
  std::vector<std::string> SaslMechanisms(TvqPop3CommandConnection* connection);
  // The accounts, filled while the server is stopped; a running server's are replaced with
  // SetUserAccounts.
  TvqMailUserAccountList& UserAccounts() VQ_NO_THREAD_SAFETY_ANALYSIS { return userAccounts_; }
  // Servers given the same owner (one listener each) share its maildrop locks: a maildrop
  // is open in one session at a time across all of them. The owner outlives them; set while
  // stopped; null: this server's own.
  void SetMailDropLockOwner(TvqPop3Server* owner);
  // Replaces the accounts by copies of value's items (and its CaseInsensitive). Any thread, also
  // while logins are checked: it waits for the checks under way, and every check sees the old
  // list or the new one whole; a session logged in before goes on. Never from a login event.
  void SetUserAccounts(const TvqMailUserAccountList& value);
  // The list's account of userName (none when there is none); the list stays as it is until
  // the wrapper is gone, so keep it for one check only. Any thread.
  std::unique_ptr<TvqMailUserAccountWrapper> FindUserAccount(const std::string& userName)
      VQ_NO_THREAD_SAFETY_ANALYSIS;
  // User names and passwords compare without regard to letter case (kept in the list).
  bool CaseInsensitive() const;
  void SetCaseInsensitive(bool value);
  // The lines of the HELP reply; assigning copies them.
  const TvqStringList& HelpText() const { return helpText_; }
  void SetHelpText(const TvqStringList& value) { helpText_.Assign(value); }
  // Host name of the APOP time stamp; empty: the local host's name. Any thread.
  std::string HostName() const;
  void SetHostName(const std::string& value);
  // A connection whose logins are refused this many times in a row is closed after the last
  // refusal; 0 or less: never.
  int32_t MaxFailedLogins() const { return maxFailedLogins_.load(); }
  void SetMaxFailedLogins(int32_t value) { maxFailedLogins_.store(value); }

  // The error reply "-ERR " + text for command; the session goes on, or, for
  // RaiseErrorAndClose, is closed after the reply.
  [[noreturn]] void RaiseError(const std::string& command, const std::string& text);
  [[noreturn]] void RaiseErrorAndClose(const std::string& command, const std::string& text);
  // Refuses a command of the wrong state, naming the state it needs.
  void CheckState(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqPop3State required);
  // Refuses a command while TLS is required and not yet running.
  void CheckTlsRequired(TvqPop3CommandConnection* connection, const std::string& command);
  // Moves the session to newState and fires OnStateChanged, under ConnectionLock. Entering
  // TRANSACTION takes the maildrop of the session's user name (any letter case); when
  // another session holds it, "maildrop already locked" closes this one. Going back from
  // TRANSACTION to AUTHORIZATION lets the listing's hold go first, outside that lock.
  void SetState(TvqPop3CommandConnection* connection, const std::string& command,
                TvqPop3State newState);
  // HostName, else the local host's name (empty when it cannot be had).
  std::string GetHostName();
  // Fills the listing (OnMailBoxInfo) and describes it: "%d messages (%d octets)". A
  // maildrop that cannot be read (EvqPop3MailBoxError) is reported through OnServerError
  // and refused with "-ERR maildrop cannot be read" for command; the session goes back to
  // AUTHORIZATION. One held by another process (EvqPop3MailDropLocked) is refused with
  // "-ERR maildrop already locked" and the connection closed, as in SetState.
  std::string FormatMailBoxInfo(TvqPop3CommandConnection* connection,
                                const std::string& command = std::string());
  // Tells the operator through OnServerError what a handler left out of a listing it
  // serves (files it cannot offer), without failing the login. Any worker.
  void ReportMailBoxNotice(TvqPop3CommandConnection* connection, const EvqPop3MailBoxError& e) {
    DoServerError(connection, e);
  }

  TvqPop3CreateUserAccountEvent OnCreateUserAccount;
  TvqPop3AuthenticateEvent OnAuthenticate;
  TvqPop3MailBoxEvent OnMailBoxInfo;
  TvqPop3RetrieveEvent OnRetrieve;
  // When set, RETR and TOP take a message from it in place of OnRetrieve: the stream's text is
  // split into lines as LoadStrings splits it and sent a batch at a time as the client takes
  // it, so a large message is never held in memory. The server frees the stream.
  TvqPop3RetrieveStreamEvent OnRetrieveStream;
  TvqPop3DeleteEvent OnDelete;
  // In UPDATE it may mark the update failed (SetUpdateFailed) or raise EvqPop3MailBoxError,
  // which is reported through OnServerError and fails the update too: QUIT answers "-ERR
  // some deleted messages not removed".
  TvqPop3ConnectionEvent OnStateChanged;
  TvqPop3ConnectionEvent OnReset;

 protected:
  // The APOP time stamp of a new connection: "<" tick count, date and time, a counter "@"
  // host ">".
  virtual std::string GenerateTimeStamp();
  // The CRAM-MD5 challenge: "<QUORELKIT-F" date and time "." time and random hex "@" host ">".
  virtual std::string GenerateChallenge();
  virtual void DoCreateUserAccount(TvqPop3CommandConnection* connection,
                                   const std::string& userName, TvqMailUserAccountItem*& account);
  virtual void DoAuthenticate(TvqPop3CommandConnection* connection,
                              TvqMailUserAccountItem*& account, const std::string& userName,
                              bool& isAuthorized, bool& handled);
  virtual void DoMailBoxInfo(TvqPop3CommandConnection* connection, TvqPop3MessageList* mailBox);
  virtual void DoRetrieve(TvqPop3CommandConnection* connection, int32_t messageNo,
                          TvqStringList* lines, bool& success);
  virtual void DoRetrieveStream(TvqPop3CommandConnection* connection, int32_t messageNo,
                                std::unique_ptr<TvqStream>& message, bool& success);
  virtual void DoDelete(TvqPop3CommandConnection* connection, int32_t messageNo, bool& canDelete);
  virtual void DoStateChanged(TvqPop3CommandConnection* connection);
  virtual void DoReset(TvqPop3CommandConnection* connection);
  // The lines of the CAPA reply: what this server offers the connection now.
  virtual void GetCapabilities(TvqPop3CommandConnection* connection, TvqStringList& lines);

  // The line after a refused AUTH that is no command of the table goes to OnReceiveCommand
  // as the continuation line of an exchange it may be the answer of (command AUTH, the line
  // as its text, no RawData), so that a log shows no credentials; it still runs as the
  // command it is.
  void DoReceiveCommand(TvqCommandConnection* connection, TvqTcpCommandParams* params) override;
  void DoAcceptConnection(TvqUserConnection* connection, bool& handled) override;
  void DoCloseConnection(TvqUserConnection* connection) override;
  TvqUserConnectionRef CreateDefaultConnection() override;
  void RegisterCommands() override;
  std::unique_ptr<TvqTcpCommandInfo> CreateCustomCommand(TvqTcpCommandParams* params) override;
  void HandleCommandException(TvqCommandConnection* connection, TvqTcpCommandParams* params,
                              const std::exception& e) override;

  // The account for a login check, freed with the wrapper when the application supplied it.
  std::unique_ptr<TvqMailUserAccountWrapper> GetUserAccount(TvqPop3CommandConnection* connection,
                                                            const std::string& userName);
  bool AuthenticateByPassword(TvqPop3CommandConnection* connection, const std::string& userName,
                              const std::string& password);
  // Refused when the session has no time stamp, so that a digest of the password alone
  // never logs in.
  bool AuthenticateByApop(TvqPop3CommandConnection* connection, const std::string& userName,
                          const std::string& digest);
  // The attached guard has the last word. A refused login resets the session and answers
  // "incorrect password or account name" once the guard's delay has passed (no worker
  // waits for it), and closes the connection after MaxFailedLogins refusals in a row.
  void CheckLogin(TvqPop3CommandConnection* connection, const std::string& command,
                  bool authorized);
  // An answer of "*" resets the session and ends the exchange with "authentication aborted".
  void CheckAuthAbort(TvqPop3CommandConnection* connection, const std::string& text);
  // The Base64 answer of an exchange decoded; "*" or text that is not Base64 aborts.
  std::string DecodeAuthLine(TvqPop3CommandConnection* connection, const std::string& text);
  bool AuthenticateByCramMD5(TvqPop3CommandConnection* connection, const std::string& userName,
                             const std::string& digest, const std::string& challenge);
  // The provider has checked the client's password: without an OnAuthenticate handler that
  // says otherwise the login is accepted, account or not.
  bool AuthenticateByNtlm(TvqPop3CommandConnection* connection, const std::string& userName);

 private:
  using Pop3Handler = void (TvqPop3Server::*)(TvqPop3CommandConnection*, const std::string&,
                                              TvqTcpCommandParams*);

  void AddCommand(const std::string& name, Pop3Handler handler);
  // Checks of every USER, PASS and APOP.
  void CheckPopAuth(TvqPop3CommandConnection* connection, const std::string& command);
  // Checks of every maildrop command.
  void CheckTransaction(TvqPop3CommandConnection* connection, const std::string& command);
  // The account check shared by the login kinds; check compares the secret.
  bool Authenticate(TvqPop3CommandConnection* connection, const std::string& userName,
                    const std::function<bool(TvqMailUserAccountItem&)>& check);
  // After a granted login with an account, the connection's user name becomes the account's.
  static void AdoptAccountName(TvqPop3CommandConnection* connection,
                               const TvqMailUserAccountItem* account, bool authorized);
  TvqPop3Server& MailDropLockOwner() { return *mailDropLockOwner_; }
  // Ends the session's hold on its maildrop. Under the lock owner's ConnectionLock.
  void ReleaseMailDrop(TvqPop3CommandConnection* connection);
  // The message's lines from OnRetrieve, or "no such message".
  std::unique_ptr<TvqStringList> RetrieveLines(TvqPop3CommandConnection* connection,
                                               const std::string& command, int32_t number);
  // The message's text from OnRetrieveStream (nullptr when that event is not set), or "no
  // such message".
  std::unique_ptr<TvqStream> RetrieveStream(TvqPop3CommandConnection* connection,
                                            const std::string& command, int32_t number);
  // What scan finds reading text ahead, the text then rewound for sending; a text that
  // cannot be read is "no such message", as with OnRetrieve.
  int64_t ReadAhead(const std::string& command, TvqStream& text,
                    const std::function<int64_t(TvqStream&)>& scan);

  void HandleUser(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandlePass(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleApop(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleNoop(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleQuit(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleHelp(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleCapa(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleStls(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  // AUTH and the steps of its exchanges (vqPop3ServerAuth.cpp); a refused AUTH marks the
  // connection (authAnswerMayFollow_).
  void HandleAuth(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void StartAuth(TvqPop3CommandConnection* connection, const std::string& command,
                 TvqTcpCommandParams* params);
  void HandleCramMD5Response(TvqPop3CommandConnection* connection, const std::string& command,
                             TvqTcpCommandParams* params);
  // Each client token of NTLM: the provider's reply token, or the login once it is done.
  void HandleNtlmResponse(TvqPop3CommandConnection* connection, const std::string& command,
                          TvqTcpCommandParams* params);
  // The first answer of PLAIN and SCRAM-SHA-256: text, from the AUTH line or the next one.
  void HandlePlainResponse(TvqPop3CommandConnection* connection, const std::string& command,
                           TvqTcpCommandParams* params, const std::string& text);
  void HandleScramFirst(TvqPop3CommandConnection* connection, const std::string& command,
                        TvqTcpCommandParams* params, const std::string& text);
  // Waits for the next line of an exchange; step runs it.
  void ExpectAuthLine(TvqPop3CommandConnection* connection, const std::string& command,
                      TvqPop3CommandInfo::Handler step);
  // Ends an exchange with a login: maildrop lock, command parsing again, the "+OK" reply.
  void CompleteAuthLogin(TvqPop3CommandConnection* connection, const std::string& command,
                         TvqTcpCommandParams* params);
  // The salt SCRAM gives a user: the same in every exchange of this server, also for a name
  // without an account, so that the salt does not tell which names exist.
  std::string ScramSalt(const std::string& userName);
  void HandleStat(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleList(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleUidl(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  // LIST and UIDL: one message's line when a number is given, else headline and a line for
  // every message not marked deleted; itemText is what follows a message's number.
  void SendMessageListing(TvqPop3CommandConnection* connection, const std::string& command,
                          TvqTcpCommandParams* params, const std::string& headline,
                          const std::function<std::string(const TvqPop3MessageItem&)>& itemText);
  void HandleRetr(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleTop(TvqPop3CommandConnection* connection, const std::string& command,
                 TvqTcpCommandParams* params);
  void HandleDele(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);
  void HandleRset(TvqPop3CommandConnection* connection, const std::string& command,
                  TvqTcpCommandParams* params);

  std::atomic<TvqPop3AuthMode> useAuth_{pmUseBoth};
  std::atomic<TvqServerSaslFlags> saslFlags_{
      TvqServerSaslFlags{ssUseCramMD5, ssUseNTLM, ssUsePlain, ssUseScramSha256}};
  std::atomic<bool> plainWithoutTls_{false};
  // Key of the SCRAM salts, drawn at construction.
  static std::string NewScramSaltKey();
  const std::string scramSaltKey_{NewScramSaltKey()};
  TvqScramKeyCache scramKeys_;
  // Logins read the accounts under it held shared, for as long as their wrapper lives.
  mutable TvqReadWriteLock userAccountsLock_;
  TvqMailUserAccountList userAccounts_ VQ_GUARDED_BY(userAccountsLock_);
  TvqStringList helpText_;
  mutable TvqMutex hostNameLock_;
  std::string hostName_ VQ_GUARDED_BY(hostNameLock_);
  std::atomic<int32_t> maxFailedLogins_{0};
  // Held maildrops by user name in lower case, with the session holding each (of this server
  // or of those it owns the locks for). Guarded by ConnectionLock, so that a check and the
  // take that follows it are one step.
  std::unordered_map<std::string, TvqPop3CommandConnection*> lockedMailDrops_;
  TvqPop3Server* mailDropLockOwner_ = this;
};
