#include "pop3/vqPop3Server.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <string_view>

#include "command/vqTcpCommandServerLines.h"
#include "net/vqSocketUtils.h"
#include "platform/vqException.h"
#include "platform/vqStream.h"
#include "platform/vqTick.h"
#include "util/vqCryptUtils.h"
#include "util/vqLineReader.h"
#include "util/vqUtils.h"

namespace {

// Far above any POP3 or SASL line, and a bound on what a peer that never ends its line
// makes the server hold.
constexpr int64_t kDefaultMaxDataSize = 64 * 1024;

const TvqDelimiterSet kWordDelimiters{' '};

const char* const kNoSuchMessage = "no such message";
const char* const kMailDropUnreadable = "maildrop cannot be read";
const char* const kMailDropLocked = "maildrop already locked";
const char* const kInvalidCommand = "Invalid command";

// Counts every time stamp of the process, so that two in the same millisecond differ.
std::atomic<uint32_t> timeStampCounter{0};

// The session, or EInvalidCast for a connection of another class.
TvqPop3CommandConnection* AsPop3(TvqUserConnection* connection) {
  auto* session = dynamic_cast<TvqPop3CommandConnection*>(connection);
  if (!session) {
    throw EInvalidCast();
  }
  return session;
}

// A decimal number, optionally signed, held at a bound far beyond 32 bits; false for
// anything else.
bool ParseDecimal(const std::string& text, int64_t& value) {
  // The bound keeps value * 10 + 9 far inside 64 bits however many digits come, and is still too
  // large for 32 bits. So 4294967297 (2^32 + 1) is seen as out of range by ParseNumber and does
  // not wrap to 1.
  constexpr int64_t kBound = int64_t{1} << 40;
  const std::string trimmed = TrimControl(text);
  // Starts behind a sign. An empty text and a lone "+" or "-" both leave i at the end, and so are
  // no number.
  size_t i = trimmed.empty() || (trimmed[0] != '-' && trimmed[0] != '+') ? 0 : 1;
  if (i == trimmed.size()) {
    return false;
  }
  value = 0;
  for (; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') {
      return false;
    }
    value = std::min(value * 10 + (trimmed[i] - '0'), kBound);
  }
  value = trimmed[0] == '-' ? -value : value;
  return true;
}

// A decimal number, optionally signed; anything else, or one that does not fit 32 bits, is 0.
int32_t ParseNumber(const std::string& text) {
  int64_t value = 0;
  return ParseDecimal(text, value) && value >= INT32_MIN && value <= INT32_MAX
             ? static_cast<int32_t>(value)
             : 0;
}

// TOP's line count: a count beyond 32 bits stays larger than any message, not 0.
int64_t ParseLineCount(const std::string& text) {
  // Text that is no number counts as 0 lines, so TOP then sends the header alone.
  int64_t value = 0;
  return ParseDecimal(text, value) ? value : 0;
}

// Upper-case hexadecimal of value with at least digits digits.
std::string Hex(uint32_t value, int digits) {
  // Eight digits at most for 32 bits, so the buffer is ample for the widths used here. The width
  // is a minimum: Hex(10, 2) is "0A", but Hex(999, 2) is "3E7".
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// Compares two secrets in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // Only a difference in length ends early. For equal lengths the loop gathers the differing bits
  // of all bytes and tests them once at the end.
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Overwrites the bytes with NULs and keeps the length. explicit_bzero is used because a compiler
// may drop a plain memset on memory that is not read again.
void Wipe(const std::string& text) {
  // The text is not const itself, only the accessor that gave it out.
  std::string& bytes = const_cast<std::string&>(text);
  ::explicit_bzero(bytes.data(), bytes.size());
}

// The lines of a LIST or UIDL reply, made from the listing as the reply is read, so that a
// reply to a client that does not read holds a line rather than the whole listing. Read by
// whichever thread sends the reply's batches, under the connection's lock; the listing does
// not change meanwhile, as the session's next command waits until the reply is handed over
// and a close drops the reply before its state change.
class TvqListingStream final : public TvqStream {
 public:
  using ItemText = std::function<std::string(const TvqPop3MessageItem&)>;

  TvqListingStream(const TvqPop3MessageList& list, ItemText itemText)
      : list_(list), itemText_(std::move(itemText)) {
    // The line reader takes the size first, and a short text for a failure.
    for (int i = 0; i < list_.Count(); ++i) {
      if (!list_.Items(i)->Deleted()) {
        size_ += static_cast<int64_t>(Line(i).size());
      }
    }
  }

  size_t Read(void* buffer, size_t count) override {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
      if (lineAt_ == line_.size()) {
        while (next_ < list_.Count() && list_.Items(next_)->Deleted()) {
          ++next_;
        }
        if (next_ == list_.Count()) {
          break;
        }
        line_ = Line(next_++);
        lineAt_ = 0;
      }
      const size_t n = std::min(count - done, line_.size() - lineAt_);
      std::memcpy(out + done, line_.data() + lineAt_, n);
      lineAt_ += n;
      done += n;
    }
    position_ += static_cast<int64_t>(done);
    return done;
  }
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t offset, TvqSeekOrigin origin) override {
    const int64_t base = origin == TvqSeekOrigin::soBeginning ? 0
                         : origin == TvqSeekOrigin::soCurrent ? position_
                                                              : size_;
    if (base + offset != position_) {
      throw EStreamError("A listing is read forward only");
    }
    return position_;
  }
  int64_t Size() const override { return size_; }
  void SetSize(int64_t) override { throw EStreamError("The stream is read-only"); }

 private:
  std::string Line(int index) const {
    return std::to_string(index + 1) + " " + itemText_(*list_.Items(index)) + "\r\n";
  }

  const TvqPop3MessageList& list_;
  const ItemText itemText_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int next_ = 0;
  std::string line_;
  size_t lineAt_ = 0;
};

// Wipes the credential a command line carried once its handler is done with it.
class TvqWipeParams {
 public:
  // Declared first in a handler, so that it is destroyed last, after everything that still reads
  // the parameters, and also when the handler throws.
  explicit TvqWipeParams(TvqTcpCommandParams* params) : params_(params) {}
  ~TvqWipeParams() {
    Wipe(params_->Params());
    Wipe(params_->RawData());
  }
  TvqWipeParams(const TvqWipeParams&) = delete;
  TvqWipeParams& operator=(const TvqWipeParams&) = delete;

 private:
  TvqTcpCommandParams* params_;
};

// Holds the server's ConnectionLock for a scope.
class TvqConnectionsGuard {
 public:
  explicit TvqConnectionsGuard(TvqTcpServer& server) VQ_NO_THREAD_SAFETY_ANALYSIS
      : server_(server) {
    server_.LockConnections();
  }
  ~TvqConnectionsGuard() VQ_NO_THREAD_SAFETY_ANALYSIS { server_.UnlockConnections(); }
  TvqConnectionsGuard(const TvqConnectionsGuard&) = delete;
  TvqConnectionsGuard& operator=(const TvqConnectionsGuard&) = delete;

 private:
  TvqTcpServer& server_;
};

// An account of a server's list carried through one login check: the list is held shared
// from before the account is found until the wrapper is gone, so that a replacement of the
// accounts waits for the check rather than freeing the account under it.
class TvqHeldAccountWrapper final : public TvqMailUserAccountWrapper {
 public:
  // The base class is built before lock_ is set, so EnterAndFind is static and gets the lock as an
  // argument. The account may be null for an unknown user; the lock is held then too, and the
  // destructor lets it go.
  TvqHeldAccountWrapper(TvqReadWriteLock& lock, const TvqMailUserAccountList& list,
                        const std::string& userName)
      : TvqMailUserAccountWrapper(EnterAndFind(lock, list, userName), false), lock_(lock) {}
  ~TvqHeldAccountWrapper() override VQ_NO_THREAD_SAFETY_ANALYSIS { lock_.LeaveShared(); }
  TvqHeldAccountWrapper(const TvqHeldAccountWrapper&) = delete;
  TvqHeldAccountWrapper& operator=(const TvqHeldAccountWrapper&) = delete;

 private:
  static TvqMailUserAccountItem* EnterAndFind(
      TvqReadWriteLock& lock, const TvqMailUserAccountList& list,
      const std::string& userName) VQ_NO_THREAD_SAFETY_ANALYSIS {
    lock.EnterShared();
    return list.FindAccount(userName);
  }

  TvqReadWriteLock& lock_;
};

}  // namespace

const char* Pop3StateName(TvqPop3State state) {
  switch (state) {
    case psAuthorization:
      return "AUTHORIZATION";
    case psTransaction:
      return "TRANSACTION";
    case psUpdate:
      return "UPDATE";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// Sets the state directly and so leaves an entry in lockedMailDrops_ behind. A session in
// TRANSACTION has to go through SetState first, which frees the maildrop and tells OnStateChanged.
// failedLogins_ is not touched, so a reset does not restart the count of refused logins.
void TvqPop3CommandConnection::ResetSession() {
  // The greeting's time stamp stays for the whole connection: APOP works after STLS and
  // after a refused attempt. A stamp that is gone makes APOP fail, never fall back.
  state_.store(psAuthorization);
  userName_.clear();
  challenge_.clear();
  mailBox_.Clear();
}

void TvqPop3CommandInfo::Execute(TvqCommandConnection* connection, TvqTcpCommandParams* params) {
  handler_(AsPop3(connection), Name(), params);
}

TvqPop3Server::TvqPop3Server(TvqComponent* owner) : TvqTcpCommandServer(owner) {
  SetPort(110);
  SetServerName("Quorelkit POP3 service");
  SetMaxDataSize(kDefaultMaxDataSize);
  SetCaseInsensitive(true);
  // The first entry carries the heading, so that HandleHelp only has to join the lines with commas
  // to get a readable sentence.
  for (const char* line : {"Valid commands: USER", "PASS", "APOP", "AUTH", "QUIT", "NOOP", "HELP",
                           "STAT", "RETR", "TOP", "DELE", "RSET", "LIST", "UIDL", "STLS"}) {
    helpText_.Add(line);
  }
}

void TvqPop3Server::SetUserAccounts(const TvqMailUserAccountList& value) {
  // The copy and its index are made, and the accounts replaced are freed, outside the lock
  // that every login reads under: a large accounts file holds logins up only for the swap.
  TvqMailUserAccountList copy;
  copy.Assign(value);
  {
    TvqExclusiveLock lock(userAccountsLock_);
    userAccounts_.Swap(copy);
  }
  scramKeys_.Clear();
}

// The wrapper holds the lock past this call, which the analysis cannot follow.
std::unique_ptr<TvqMailUserAccountWrapper> TvqPop3Server::FindUserAccount(
    const std::string& userName) {
  return std::make_unique<TvqHeldAccountWrapper>(userAccountsLock_, userAccounts_, userName);
}

bool TvqPop3Server::CaseInsensitive() const {
  TvqSharedLock lock(userAccountsLock_);
  return userAccounts_.CaseInsensitive();
}

void TvqPop3Server::SetCaseInsensitive(bool value) {
  TvqExclusiveLock lock(userAccountsLock_);
  userAccounts_.SetCaseInsensitive(value);
}

// Servers with the same owner share its table of held maildrops and its connections lock, so a
// user logged in on one is refused on the others. Change it only while no session holds a
// maildrop: ReleaseMailDrop looks in the table of the owner set at that moment.
void TvqPop3Server::SetMailDropLockOwner(TvqPop3Server* owner) {
  mailDropLockOwner_ = owner != nullptr ? owner : this;
}

TvqPop3Server::~TvqPop3Server() {
  // Stops here because in the base destructor this class's members and overrides, such as
  // DoCloseConnection, would be gone.
  Stop();
}

std::string TvqPop3Server::HostName() const {
  TvqMutexLock guard(hostNameLock_);
  return hostName_;
}

void TvqPop3Server::SetHostName(const std::string& value) {
  TvqMutexLock guard(hostNameLock_);
  hostName_ = value;
}

// The last argument of the error tells whether the connection ends with the reply. Here it stays
// open and the client may go on; RaiseErrorAndClose ends it.
void TvqPop3Server::RaiseError(const std::string& command, const std::string& text) {
  throw EvqPop3ServerError(command, text, false);
}

void TvqPop3Server::RaiseErrorAndClose(const std::string& command, const std::string& text) {
  throw EvqPop3ServerError(command, text, true);
}

void TvqPop3Server::CheckState(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqPop3State required) {
  if (connection->State() != required) {
    RaiseError(command, std::string("that command is valid only in the ") +
                            Pop3StateName(required) + " state!");
  }
}

void TvqPop3Server::CheckTlsRequired(TvqPop3CommandConnection* connection,
                                     const std::string& command) {
  // Concerns stExplicitRequire alone; under the other modes the command goes on whether or not the
  // connection is encrypted.
  if (UseTLS() == stExplicitRequire && !connection->IsTls()) {
    RaiseError(command, "Must issue a STLS command first");
  }
}

void TvqPop3Server::SetState(TvqPop3CommandConnection* connection, const std::string& command,
                             TvqPop3State newState) {
  // A session leaving TRANSACTION without an update lets its maildrop go before it takes the
  // server-wide lock: closing a lock file may wait on a file server, and every session waits
  // on that lock. In this server the maildrop stays the session's until the change below.
  if (newState == psAuthorization && connection->State() == psTransaction) {
    connection->MailBox().TakeHold().reset();
  }
  {
    TvqPop3Server& owner = MailDropLockOwner();
    TvqConnectionsGuard guard(owner);
    const TvqPop3State oldState = connection->State();
    if (newState == oldState) {
      return;
    }
    if (newState == psTransaction) {
      if (!Active()) {
        RaiseTcpServerError(kErrServerNotStarted);
      }
      // Names that differ only in letter case are one maildrop, whatever CaseInsensitive says.
      std::string key = AsciiLowerCase(connection->UserName());
      auto held = owner.lockedMailDrops_.find(key);
      // An entry whose session has left TRANSACTION and UPDATE without SetState (a session
      // reset) is stale.
      if (held != owner.lockedMailDrops_.end() && held->second != connection &&
          held->second->State() != psAuthorization) {
        RaiseErrorAndClose(command, kMailDropLocked);
      }
      ReleaseMailDrop(connection);
      owner.lockedMailDrops_[key] = connection;
      connection->lockedMailDrop_ = std::move(key);
    } else if (oldState == psTransaction && newState != psUpdate) {
      ReleaseMailDrop(connection);
    }
    connection->state_.store(newState);
    if (newState != psUpdate) {
      DoStateChanged(connection);
      return;
    }
  }
  // The update (a handler may delete thousands of files) runs outside the server-wide lock,
  // so that other sessions and new greetings go on meanwhile; the maildrop stays held by
  // this session until it is done.
  struct ReleaseAfterUpdate {
    TvqPop3Server* server;
    TvqPop3CommandConnection* connection;
    ~ReleaseAfterUpdate() {
      TvqConnectionsGuard guard(server->MailDropLockOwner());
      server->ReleaseMailDrop(connection);
    }
  } release{this, connection};
  DoStateChanged(connection);
}

// The caller holds the lock owner's connections lock. The entry is erased only when it is still
// this connection's: another session may have taken over a stale one under the same name. Calling
// it twice, or with nothing held, does no harm.
void TvqPop3Server::ReleaseMailDrop(TvqPop3CommandConnection* connection) {
  auto& heldDrops = MailDropLockOwner().lockedMailDrops_;
  auto held = heldDrops.find(connection->lockedMailDrop_);
  if (held != heldDrops.end() && held->second == connection) {
    heldDrops.erase(held);
  }
  connection->lockedMailDrop_.clear();
}

std::string TvqPop3Server::GetHostName() {
  std::string name = HostName();
  return name.empty() ? TvqHostResolver::GetLocalHostName() : name;
}

std::string TvqPop3Server::FormatMailBoxInfo(TvqPop3CommandConnection* connection,
                                             const std::string& command) {
  // Call this once SetState has moved the session to TRANSACTION, so that no other session can
  // take the maildrop while the handler lists it. The result is the reply text without its "+OK",
  // such as "3 messages (1200 octets)". When listing fails it throws, so no "+OK" goes out.
  TvqPop3MessageList& mailBox = connection->MailBox();
  try {
    DoMailBoxInfo(connection, &mailBox);
  } catch (const EvqPop3MailDropLocked&) {
    // Held by another process: refused as a session of this one is refused in SetState.
    SetState(connection, command, psAuthorization);
    // Comes after SetState on purpose. ResetSession puts the state to AUTHORIZATION itself, and
    // SetState would then see no change and skip both the release and OnStateChanged.
    connection->ResetSession();
    RaiseErrorAndClose(command, kMailDropLocked);
  } catch (const EvqPop3MailBoxError& e) {
    // Never an empty maildrop in place of one that is there: a client would take its
    // messages for gone. The login is undone and the operator told why.
    DoServerError(connection, e);
    SetState(connection, command, psAuthorization);
    connection->ResetSession();
    // The connection stays open here, unlike for a locked maildrop, so the client can log in
    // again.
    RaiseError(command, kMailDropUnreadable);
  }
  return FormatResponse("%d messages (%d octets)", {mailBox.ActiveCount(), mailBox.TotalSize()});
}

// Builds the "<...@host>" stamp that the greeting shows and APOP digests. It must differ for each
// connection, or a digest seen once would fit again.
std::string TvqPop3Server::GenerateTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // fetch_add returns the value before, so the first stamp of the process counts as 1.
  const uint32_t counter = timeStampCounter.fetch_add(1) + 1;
  const std::string dateAndTime =
      Hex(static_cast<uint32_t>(local.tm_mon + 1), 2) +
      Hex(static_cast<uint32_t>(local.tm_mday), 2) + Hex(static_cast<uint32_t>(local.tm_hour), 2) +
      Hex(static_cast<uint32_t>(local.tm_min), 2) + Hex(static_cast<uint32_t>(local.tm_sec), 2) +
      Hex(milliseconds, 2);
  std::string stamp = "<";
  stamp += Hex(GetTickCount(), 8);
  // Milliseconds above 255 need three hex digits, and the cut at 12 keeps the first two: 999 is
  // "3E7" and goes in as "3E". The lost digit does not matter, as the counter tells such stamps
  // apart.
  stamp += dateAndTime.substr(0, 12);
  // For the first stamp these two lines add "001" and "002"; a larger counter simply takes more
  // digits.
  stamp += Hex(counter, 3);
  stamp += Hex(2 * counter, 3);
  stamp += "@";
  stamp += GetHostName();
  stamp += ">";
  return stamp;
}

void TvqPop3Server::DoCreateUserAccount(TvqPop3CommandConnection* connection,
                                        const std::string& userName,
                                        TvqMailUserAccountItem*& account) {
  // The events are optional: without a handler the caller's preset values stand. Here account
  // stays null and the server's own list is searched.
  if (OnCreateUserAccount) {
    OnCreateUserAccount(this, connection, userName, account);
  }
}

void TvqPop3Server::DoAuthenticate(TvqPop3CommandConnection* connection,
                                   TvqMailUserAccountItem*& account, const std::string& userName,
                                   bool& isAuthorized, bool& handled) {
  if (OnAuthenticate) {
    OnAuthenticate(this, connection, account, userName, isAuthorized, handled);
  }
}

void TvqPop3Server::DoMailBoxInfo(TvqPop3CommandConnection* connection,
                                  TvqPop3MessageList* mailBox) {
  if (OnMailBoxInfo) {
    OnMailBoxInfo(this, connection, mailBox);
  }
}

void TvqPop3Server::DoRetrieve(TvqPop3CommandConnection* connection, int32_t messageNo,
                               TvqStringList* lines, bool& success) {
  if (OnRetrieve) {
    OnRetrieve(this, connection, messageNo, lines, success);
  }
}

void TvqPop3Server::DoRetrieveStream(TvqPop3CommandConnection* connection, int32_t messageNo,
                                     std::unique_ptr<TvqStream>& message, bool& success) {
  if (OnRetrieveStream) {
    OnRetrieveStream(this, connection, messageNo, message, success);
  }
}

void TvqPop3Server::DoDelete(TvqPop3CommandConnection* connection, int32_t messageNo,
                             bool& canDelete) {
  // Without a handler canDelete keeps the true that HandleDele sets.
  if (OnDelete) {
    OnDelete(this, connection, messageNo, canDelete);
  }
}

void TvqPop3Server::DoStateChanged(TvqPop3CommandConnection* connection) {
  if (OnStateChanged) {
    OnStateChanged(this, connection);
  }
}

void TvqPop3Server::DoReset(TvqPop3CommandConnection* connection) {
  if (OnReset) {
    OnReset(this, connection);
  }
}

void TvqPop3Server::GetCapabilities(TvqPop3CommandConnection* connection, TvqStringList& lines) {
  lines.Add("TOP");
  lines.Add("UIDL");
  if (UseAuth() != pmUseSASL && !(UseTLS() == stExplicitRequire && !connection->IsTls())) {
    lines.Add("USER");
  }
  // Listed in TRANSACTION too, as every capability of AUTHORIZATION (RFC 2449).
  if (UseAuth() != pmUsePOPAuth && !(UseTLS() == stExplicitRequire && !connection->IsTls())) {
    std::string sasl = "SASL";
    for (const std::string& mechanism : SaslMechanisms(connection)) {
      sasl += " " + mechanism;
    }
    if (sasl.size() > 4) {
      lines.Add(sasl);
    }
  }
  if ((UseTLS() == stExplicitAllow || UseTLS() == stExplicitRequire) && !connection->IsTls()) {
    lines.Add("STLS");
  }
  lines.Add("PIPELINING");
  if (const std::string name = ServerName(); !name.empty()) {
    lines.Add("IMPLEMENTATION " + name);
  }
}

void TvqPop3Server::DoAcceptConnection(TvqUserConnection* connection, bool& handled) {
  TvqTcpCommandServer::DoAcceptConnection(connection, handled);
  // When the base class or its event has dealt with the connection, neither a time stamp nor a
  // greeting follows.
  if (handled) {
    return;
  }
  TvqPop3CommandConnection* session = AsPop3(connection);
  // Set before the greeting, which sends it. It is made under pmUseSASL as well, but then not
  // shown, since CheckPopAuth refuses APOP.
  session->SetTimeStamp(GenerateTimeStamp());
  std::string greeting = "+OK " + ServerName() + " ready";
  if (UseAuth() != pmUseSASL) {
    greeting += " " + session->TimeStamp();
  }
  SendResponse(session, "", greeting);
}

void TvqPop3Server::DoCloseConnection(TvqUserConnection* connection) {
  auto* session = dynamic_cast<TvqPop3CommandConnection*>(connection);
  // A LIST or UIDL reply still being sent reads the listing on whichever thread sends its
  // batches; it goes first, so that the close's handlers have the listing to themselves. A
  // batch being made now is finished before, under the same lock.
  if (session) {
    TvqLock lock(session->LockSection());
    session->SetPendingText(nullptr);
  }
  TvqTcpCommandServer::DoCloseConnection(connection);
  if (!session) {
    return;
  }
  // Back to AUTHORIZATION without passing UPDATE: a dropped session deletes nothing.
  SetState(session, "", psAuthorization);
  TvqConnectionsGuard guard(MailDropLockOwner());
  ReleaseMailDrop(session);
}

TvqUserConnectionRef TvqPop3Server::CreateDefaultConnection() {
  // The class that AsPop3 expects; a connection of another class would end in EInvalidCast at its
  // first command.
  return TvqUserConnectionRef(new TvqPop3CommandConnection());
}

void TvqPop3Server::AddCommand(const std::string& name, Pop3Handler handler) {
  // Wraps the member function in a callable that keeps a plain pointer to this server, so the
  // entry must not outlive it.
  Commands().Add(std::make_unique<TvqPop3CommandInfo>(
      name, [this, handler](TvqPop3CommandConnection* connection, const std::string& command,
                            TvqTcpCommandParams* params) {
        (this->*handler)(connection, command, params);
      }));
}

void TvqPop3Server::RegisterCommands() {
  AddCommand("USER", &TvqPop3Server::HandleUser);
  AddCommand("PASS", &TvqPop3Server::HandlePass);
  AddCommand("APOP", &TvqPop3Server::HandleApop);
  AddCommand("NOOP", &TvqPop3Server::HandleNoop);
  AddCommand("QUIT", &TvqPop3Server::HandleQuit);
  // Its update deletes what was retrieved: only once every reply before it has left, so that
  // a client gone before then keeps its mail.
  Commands().Find("QUIT")->SetAwaitsOutput(true);
  AddCommand("RSET", &TvqPop3Server::HandleRset);
  AddCommand("STAT", &TvqPop3Server::HandleStat);
  AddCommand("RETR", &TvqPop3Server::HandleRetr);
  AddCommand("TOP", &TvqPop3Server::HandleTop);
  AddCommand("DELE", &TvqPop3Server::HandleDele);
  AddCommand("LIST", &TvqPop3Server::HandleList);
  AddCommand("UIDL", &TvqPop3Server::HandleUidl);
  AddCommand("STLS", &TvqPop3Server::HandleStls);
  AddCommand("HELP", &TvqPop3Server::HandleHelp);
  AddCommand("CAPA", &TvqPop3Server::HandleCapa);
  AddCommand("AUTH", &TvqPop3Server::HandleAuth);
}

std::unique_ptr<TvqTcpCommandInfo> TvqPop3Server::CreateCustomCommand(TvqTcpCommandParams* params) {
  // An unknown command gets an entry of its own whose handler only raises, so it takes the same
  // path to an error reply as a known one.
  auto entry = std::make_unique<TvqPop3CommandInfo>(
      params->Command(), [this](TvqPop3CommandConnection*, const std::string& command,
                                TvqTcpCommandParams*) { RaiseError(command, kInvalidCommand); });
  // The entry does not come from Commands(), so it is told its server here.
  entry->SetServer(this);
  return entry;
}

void TvqPop3Server::HandleCommandException(TvqCommandConnection* connection,
                                           TvqTcpCommandParams* params, const std::exception&) {
  // A fixed text: what the exception says is not passed on to the client.
  SendResponse(connection, params->Command(), "-ERR access denied ");
}

std::unique_ptr<TvqMailUserAccountWrapper> TvqPop3Server::GetUserAccount(
    TvqPop3CommandConnection* connection, const std::string& userName) {
  // The event is asked first, and an account it supplies wins over one of the same name in the
  // list. The list is searched, and its lock taken, only when the event supplies none.
  TvqMailUserAccountItem* supplied = nullptr;
  DoCreateUserAccount(connection, userName, supplied);
  if (supplied) {
    return std::make_unique<TvqMailUserAccountWrapper>(supplied, true);
  }
  return FindUserAccount(userName);
}

bool TvqPop3Server::Authenticate(TvqPop3CommandConnection* connection, const std::string& userName,
                                 const std::function<bool(TvqMailUserAccountItem&)>& check) {
  bool isAuthorized = false;
  bool handled = false;
  std::unique_ptr<TvqMailUserAccountWrapper> wrapper = GetUserAccount(connection, userName);
  TvqMailUserAccountItem* account = wrapper->Account();
  DoAuthenticate(connection, account, userName, isAuthorized, handled);
  if (!handled && account) {
    isAuthorized = check(*account);
  }
  AdoptAccountName(connection, account, isAuthorized);
  return isAuthorized;
}

void TvqPop3Server::AdoptAccountName(TvqPop3CommandConnection* connection,
                                     const TvqMailUserAccountItem* account, bool authorized) {
  // The session goes on under the account's own name, not the letter case the client typed:
  // the maildrop folder, its lock and the log then name the same account however it was
  // spelt.
  if (authorized && account && !account->UserName().empty()) {
    connection->SetUserName(account->UserName());
  }
}

bool TvqPop3Server::AuthenticateByPassword(TvqPop3CommandConnection* connection,
                                           const std::string& userName,
                                           const std::string& password) {
  return Authenticate(connection, userName, [&password](TvqMailUserAccountItem& account) {
    return account.CheckPassword(password);
  });
}

bool TvqPop3Server::AuthenticateByApop(TvqPop3CommandConnection* connection,
                                       const std::string& userName, const std::string& digest) {
  const std::string& timeStamp = connection->TimeStamp();
  return Authenticate(connection, userName, [&timeStamp, &digest](TvqMailUserAccountItem& account) {
    // Without a stamp the digest would be that of the password alone, the same at every login.
    if (timeStamp.empty()) {
      return false;
    }
    // A new buffer that holds the password, and so wiped as soon as the digest is made.
    const std::string secret = timeStamp + account.Password();
    const std::string expected = Md5HexDigest(secret);
    Wipe(secret);
    // Compared byte for byte, so the letter case of the client's hex digits counts.
    return SameSecret(expected, digest);
  });
}

void TvqPop3Server::CheckLogin(TvqPop3CommandConnection* connection, const std::string& command,
                               bool authorized) {
  // The guard's delay holds no worker: the refusal's reply is deferred by it, and the
  // connection's later commands wait for it.
  int32_t delay = 0;
  // Must come before ResetSession, which clears the user name passed here. The guard hears of
  // successes as well as failures, and its answer, not authorized alone, decides the login.
  if (GuardLink().CheckUserLogin(connection->UserName(), authorized, connection->PeerIP(), Port(),
                                 delay)) {
    connection->failedLogins_ = 0;
    return;
  }
  connection->ResetSession();
  const int32_t maxFailed = MaxFailedLogins();
  // A limit of 0 or less never closes, and nothing is counted then. With a limit of 3 the first
  // two refusals leave the connection open and the third ends it.
  const bool close = maxFailed > 0 && ++connection->failedLogins_ >= maxFailed;
  throw EvqPop3ServerError(command, "incorrect password or account name", close, delay);
}

void TvqPop3Server::CheckPopAuth(TvqPop3CommandConnection* connection, const std::string& command) {
  // TLS is checked first, so a client on a plain connection is told to send STLS whatever state it
  // is in.
  CheckTlsRequired(connection, command);
  CheckState(connection, command, psAuthorization);
  if (UseAuth() == pmUseSASL) {
    RaiseError(command, kInvalidCommand);
  }
}

void TvqPop3Server::CheckTransaction(TvqPop3CommandConnection* connection,
                                     const std::string& command) {
  CheckTlsRequired(connection, command);
  CheckState(connection, command, psTransaction);
}

void TvqPop3Server::HandleUser(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  CheckPopAuth(connection, command);
  // Only remembered. The reply is the same for known and unknown names, so it does not tell which
  // accounts exist.
  connection->SetUserName(params->Params());
  SendResponse(connection, command, "+OK please send the PASS");
}

void TvqPop3Server::HandlePass(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  TvqWipeParams wipe(params);
  CheckPopAuth(connection, command);
  // The parameter text is passed on whole, not split into words, so a password may hold spaces.
  const bool authorized =
      AuthenticateByPassword(connection, connection->UserName(), params->Params());
  // Throws when the login is refused, so the lines below run only for an accepted user. SetState
  // has to come before FormatMailBoxInfo, which lists the maildrop that SetState takes.
  CheckLogin(connection, command, authorized);
  SetState(connection, command, psTransaction);
  SendResponse(connection, command, "+OK " + FormatMailBoxInfo(connection, command));
}

void TvqPop3Server::HandleApop(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  TvqWipeParams wipe(params);
  CheckPopAuth(connection, command);
  const std::string argument = TrimControl(params->Params());
  // Exactly a name and a digest, so a user name with a space in it cannot log in by APOP.
  if (CountWords(argument, kWordDelimiters) != 2) {
    RaiseError(command, kInvalidCommand);
  }
  connection->SetUserName(WordAt(1, argument, kWordDelimiters));
  const bool authorized =
      AuthenticateByApop(connection, connection->UserName(), WordAt(2, argument, kWordDelimiters));
  CheckLogin(connection, command, authorized);
  SetState(connection, command, psTransaction);
  SendResponse(connection, command, "+OK " + FormatMailBoxInfo(connection, command));
}

void TvqPop3Server::HandleNoop(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  CheckTransaction(connection, command);
  SendResponse(connection, command, "+OK");
}

void TvqPop3Server::HandleQuit(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  try {
    if (connection->State() == psTransaction) {
      connection->SetUpdateFailed(false);
      try {
        SetState(connection, command, psUpdate);
      } catch (const EvqPop3MailBoxError& e) {
        // Messages that stayed: the operator is told which and why, the client that it failed.
        DoServerError(connection, e);
        connection->SetUpdateFailed(true);
      }
    }
    // A marked message that stayed in place is a failure; the session ends all the same.
    SendResponseAndClose(connection, command,
                         connection->UpdateFailed() ? "-ERR some deleted messages not removed"
                                                    : "+OK " + ServerName() + " connection closed");
  } catch (const EvqSocketError&) {
    // The client is gone: nothing is left to answer.
  }
}

void TvqPop3Server::HandleHelp(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  std::string text = helpText_.Text();
  // Each line break becomes ", ", which has the same length, so at + 2 goes on right behind it.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    text.replace(at, 2, ", ");
  }
  text = TrimControl(text);
  std::string reply = "+OK";
  // A line break at the end has become a separator as well; once its space is trimmed, the comma
  // is dropped here. An empty help text gives a bare "+OK".
  if (!text.empty() && text.back() == ',') {
    text.pop_back();
    reply += ' ';
  }
  reply += text;
  SendResponse(connection, command, reply);
}

void TvqPop3Server::HandleCapa(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  auto lines = std::make_unique<TvqStringList>();
  // Collected before the "+OK" goes out, so an error on the way can still be the reply.
  GetCapabilities(connection, *lines);
  SendResponse(connection, command, "+OK Capability list follows");
  SendMultipleLines(connection, std::move(lines), 0, ".");
}

void TvqPop3Server::HandleStls(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  const TvqServerTlsMode mode = UseTLS();
  if ((mode != stExplicitAllow && mode != stExplicitRequire) || connection->IsTls()) {
    RaiseError(command, kInvalidCommand);
  }
  // After a login the maildrop is locked and listed: a switch there would drop the session
  // without its update and leave the lock behind.
  CheckState(connection, command, psAuthorization);
  // Forgets a user name sent before encryption, so the client must start its login anew under TLS.
  connection->ResetSession();
  StartTls(connection);
  SendResponse(connection, command, "+OK start TLS negotiation");
}

void TvqPop3Server::HandleStat(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  CheckTransaction(connection, command);
  const TvqPop3MessageList& mailBox = connection->MailBox();
  SendFormattedResponse(connection, command, "%s %d %d", "+OK", mailBox.ActiveCount(),
                        mailBox.TotalSize());
}

void TvqPop3Server::HandleList(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  CheckTransaction(connection, command);
  const TvqPop3MessageList& mailBox = connection->MailBox();
  // The headline counts only for the full listing; a request for one message gets its own "+OK"
  // line.
  SendMessageListing(
      connection, command, params,
      "+OK " + std::to_string(mailBox.ActiveCount()) + " " + std::to_string(mailBox.TotalSize()),
      [](const TvqPop3MessageItem& item) { return std::to_string(item.Size()); });
}

void TvqPop3Server::HandleUidl(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  CheckTransaction(connection, command);
  SendMessageListing(connection, command, params, "+OK",
                     [](const TvqPop3MessageItem& item) { return item.UID(); });
}

void TvqPop3Server::SendMessageListing(
    TvqPop3CommandConnection* connection, const std::string& command, TvqTcpCommandParams* params,
    const std::string& headline,
    const std::function<std::string(const TvqPop3MessageItem&)>& itemText) {
  const TvqPop3MessageList& mailBox = connection->MailBox();
  const int32_t number = ParseNumber(params->Params());
  if (number > 0) {
    if (!mailBox.IsValidNumber(number)) {
      RaiseError(command, kNoSuchMessage);
    }
    SendResponse(connection, command,
                 "+OK " + std::to_string(number) + " " + itemText(*mailBox.Items(number - 1)));
    return;
  }
  auto listing = std::make_unique<TvqListingStream>(mailBox, itemText);
  SendResponse(connection, command, headline);
  SendMultipleLines(connection, std::move(listing), 0, ".");
}

std::unique_ptr<TvqStringList> TvqPop3Server::RetrieveLines(TvqPop3CommandConnection* connection,
                                                            const std::string& command,
                                                            int32_t number) {
  if (!connection->MailBox().IsValidNumber(number)) {
    RaiseError(command, kNoSuchMessage);
  }
  auto lines = std::make_unique<TvqStringList>();
  // Starts true, so a handler only has to report failure. It must do so before returning, since
  // the "+OK" is sent right after.
  bool success = true;
  DoRetrieve(connection, number, lines.get(), success);
  if (!success) {
    RaiseError(command, kNoSuchMessage);
  }
  return lines;
}

std::unique_ptr<TvqStream> TvqPop3Server::RetrieveStream(TvqPop3CommandConnection* connection,
                                                         const std::string& command,
                                                         int32_t number) {
  // A null result means just one thing: no streaming handler is set, and the caller turns to
  // RetrieveLines. A handler that fails or yields no stream raises instead, so there is no second
  // try the other way.
  if (!OnRetrieveStream) {
    return nullptr;
  }
  if (!connection->MailBox().IsValidNumber(number)) {
    RaiseError(command, kNoSuchMessage);
  }
  std::unique_ptr<TvqStream> message;
  bool success = true;
  DoRetrieveStream(connection, number, message, success);
  if (!success || !message) {
    RaiseError(command, kNoSuchMessage);
  }
  return message;
}

int64_t TvqPop3Server::ReadAhead(const std::string& command, TvqStream& text,
                                 const std::function<int64_t(TvqStream&)>& scan) {
  try {
    // Remembers where the text starts and returns there after the scan, so that the sending reads
    // it from the same place. A stream that cannot be read becomes an error reply, as no "+OK" has
    // gone out yet.
    const int64_t start = text.Position();
    const int64_t result = scan(text);
    text.SetPosition(start);
    return result;
  } catch (const Exception&) {
    RaiseError(command, kNoSuchMessage);
  }
}

void TvqPop3Server::HandleRetr(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  CheckTransaction(connection, command);
  const int32_t number = ParseNumber(params->Params());
  if (std::unique_ptr<TvqStream> text = RetrieveStream(connection, command, number)) {
    // Reads the stream through once for the size, because the size stands in the line before the
    // text.
    const int64_t size = ReadAhead(command, *text, TextSizeOfStream);
    SendFormattedResponse(connection, command, "+OK %d", size);
    // The stream is handed over to the sending, and a count of 0 sends all of it.
    SendMultipleLines(connection, std::move(text), 0, ".");
    return;
  }
  std::unique_ptr<TvqStringList> lines = RetrieveLines(connection, command, number);
  SendFormattedResponse(connection, command, "+OK %d", TextSizeOfLines(*lines));
  SendMultipleLines(connection, std::move(lines), 0, ".");
}

void TvqPop3Server::HandleTop(TvqPop3CommandConnection* connection, const std::string& command,
                              TvqTcpCommandParams* params) {
  CheckTransaction(connection, command);
  const std::string argument = TrimControl(params->Params());
  // Both the number and the line count are needed; further words are ignored.
  if (CountWords(argument, kWordDelimiters) < 2) {
    RaiseError(command, kInvalidCommand);
  }
  const int32_t number = ParseNumber(WordAt(1, argument, kWordDelimiters));
  const int64_t bodyLines = ParseLineCount(WordAt(2, argument, kWordDelimiters));
  if (std::unique_ptr<TvqStream> text = RetrieveStream(connection, command, number)) {
    // The header ends at the first empty line; a message without one is all header. A line
    // read in pieces counts once.
    const int64_t headerLines = ReadAhead(command, *text, [](TvqStream& stream) {
      TvqLineReader reader(stream);
      int64_t lines = 0;
      std::string_view line;
      while (reader.Peek(line)) {
        if (!reader.EndsLine()) {
          reader.Next();
          continue;
        }
        ++lines;
        // An empty last piece of a long line is not an empty line, and StartsLine tells the two
        // apart.
        if (line.empty() && reader.StartsLine()) {
          break;
        }
        reader.Next();
      }
      return lines;
    });
    // The header lines with the empty line after them, then bodyLines; in 64 bits, so that a
    // huge line count means the whole message rather than wrapping. More lines than there
    // are: all of them (0). A negative count sends none, also one that cancels the header
    // out to 0, which would otherwise mean all.
    const int64_t count = headerLines + bodyLines;
    // With 4 header lines and the empty one, headerLines is 5: a count of 10 sends 15 lines, 0
    // sends 5, and -5 makes 0, which becomes -1.
    const int32_t linesToSend =
        count <= 0
            ? -1
            : (count > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(count));
    SendResponse(connection, command, "+OK");
    SendMultipleLines(connection, std::move(text), linesToSend, ".");
    return;
  }
  std::unique_ptr<TvqStringList> lines = RetrieveLines(connection, command, number);
  // Starts as if every line were header, which holds when no empty line is found. Otherwise the
  // empty line at index i is counted in, hence i + 1.
  int64_t headerLines = lines->Count();
  for (int i = 0; i < lines->Count(); ++i) {
    if ((*lines)[i].empty()) {
      headerLines = i + 1;
      break;
    }
  }
  const int64_t count = headerLines + bodyLines;
  // A count that reaches the end of the message becomes 0, for all lines, which also keeps the
  // cast within 32 bits.
  const int32_t linesToSend =
      count <= 0 ? -1 : (count >= lines->Count() ? 0 : static_cast<int32_t>(count));
  SendResponse(connection, command, "+OK");
  SendMultipleLines(connection, std::move(lines), linesToSend, ".");
}

void TvqPop3Server::HandleDele(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams* params) {
  CheckTransaction(connection, command);
  const int32_t number = ParseNumber(params->Params());
  if (!connection->MailBox().IsValidNumber(number)) {
    RaiseError(command, kNoSuchMessage);
  }
  bool canDelete = true;
  // Asked before the message is marked, so a refusal leaves the mailbox as it was.
  DoDelete(connection, number, canDelete);
  if (!canDelete) {
    RaiseError(command, kNoSuchMessage);
  }
  // Only a mark: the message is removed in the update at QUIT, and RSET or a dropped connection
  // keeps it.
  connection->MailBox().MarkDeleted(number);
  SendFormattedResponse(connection, command, "%s message %d deleted", "+OK", number);
}

void TvqPop3Server::HandleRset(TvqPop3CommandConnection* connection, const std::string& command,
                               TvqTcpCommandParams*) {
  CheckTransaction(connection, command);
  // Unmarked before the event, so that an OnReset handler already sees the restored mailbox.
  connection->MailBox().UnmarkAll();
  DoReset(connection);
  SendResponse(connection, command, "+OK");
}
