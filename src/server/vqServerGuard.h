#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/vqComponent.h"
#include "platform/vqStringList.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

// How many connections one address may open within a period. Any thread.
class TvqGuardConnectionLimit {
 public:
  TvqGuardConnectionLimit() = default;
  TvqGuardConnectionLimit(const TvqGuardConnectionLimit&) = delete;
  TvqGuardConnectionLimit& operator=(const TvqGuardConnectionLimit&) = delete;

  int32_t Max() const { return max_.load(); }
  void SetMax(int32_t value) { max_.store(value); }
  // Milliseconds.
  int32_t Period() const { return period_.load(); }
  void SetPeriod(int32_t value) { period_.store(value); }
  void Assign(const TvqGuardConnectionLimit& source);

 private:
  std::atomic<int32_t> max_{6};
  std::atomic<int32_t> period_{60000};
};

// How long a failed login waits, in milliseconds. Any thread.
class TvqGuardLoginDelay {
 public:
  TvqGuardLoginDelay() = default;
  TvqGuardLoginDelay(const TvqGuardLoginDelay&) = delete;
  TvqGuardLoginDelay& operator=(const TvqGuardLoginDelay&) = delete;

  int32_t Min() const { return min_.load(); }
  void SetMin(int32_t value) { min_.store(value); }
  int32_t Max() const { return max_.load(); }
  void SetMax(int32_t value) { max_.store(value); }
  int32_t Increment() const { return increment_.load(); }
  void SetIncrement(int32_t value) { increment_.store(value); }
  // Each failure waits the previous delay plus Increment (plus the random part).
  bool IsIncremental() const { return isIncremental_.load(); }
  void SetIsIncremental(bool value) { isIncremental_.store(value); }
  // A random part from Min to below Max.
  bool IsRandom() const { return isRandom_.load(); }
  void SetIsRandom(bool value) { isRandom_.store(value); }
  void Assign(const TvqGuardLoginDelay& source);

 private:
  std::atomic<int32_t> min_{10};
  std::atomic<int32_t> max_{5000};
  std::atomic<int32_t> increment_{1000};
  std::atomic<bool> isIncremental_{true};
  std::atomic<bool> isRandom_{true};
};

// One client address being counted.
class TvqGuardConnectionInfo {
 public:
  TvqGuardConnectionInfo(std::string ip, int32_t port, uint32_t time)
      : ip_(std::move(ip)), port_(port), time_(time) {}
  virtual ~TvqGuardConnectionInfo() = default;

  const std::string& IP() const { return ip_; }
  int32_t Port() const { return port_; }
  // Tick count when the record was made.
  uint32_t Time() const { return time_; }
  int32_t Count() const { return count_; }
  void SetCount(int32_t value) { count_ = value; }

 private:
  std::string ip_;
  int32_t port_;
  uint32_t time_;
  int32_t count_ = 0;
};

// One user name and address with failed logins.
class TvqGuardUserInfo : public TvqGuardConnectionInfo {
 public:
  TvqGuardUserInfo(std::string userName, std::string ip, int32_t port, uint32_t time)
      : TvqGuardConnectionInfo(std::move(ip), port, time),
        userName_(std::move(userName)),
        lastFailure_(time) {}

  const std::string& UserName() const { return userName_; }
  // The delay given at the last failure, in milliseconds.
  int32_t Delay() const { return delay_; }
  void SetDelay(int32_t value) { delay_ = value; }
  // Tick count of the last failure; a record that has not failed for the guard's
  // UserExpiry is dropped.
  uint32_t LastFailure() const { return lastFailure_; }
  void SetLastFailure(uint32_t value) { lastFailure_ = value; }

 private:
  std::string userName_;
  int32_t delay_ = 0;
  uint32_t lastFailure_;
};

// An owning list of records in order (oldest first), indexed by each record's key, so that
// finding, adding and taking out a record does not depend on how many there are. Access by
// position walks the list. Not thread safe: the guard uses it under its lock.
class TvqGuardConnectionInfoList {
 public:
  TvqGuardConnectionInfoList() = default;
  TvqGuardConnectionInfoList(const TvqGuardConnectionInfoList&) = delete;
  TvqGuardConnectionInfoList& operator=(const TvqGuardConnectionInfoList&) = delete;
  virtual ~TvqGuardConnectionInfoList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  TvqGuardConnectionInfo* Items(int index) const;
  // Appends info; a record of the same key is taken out first.
  TvqGuardConnectionInfo* Add(std::shared_ptr<TvqGuardConnectionInfo> info);
  void Delete(int index);
  void Clear();

  // The record of key (see KeyOf), or nullptr.
  std::shared_ptr<TvqGuardConnectionInfo> Find(const std::string& key) const;
  // The oldest record, or nullptr.
  std::shared_ptr<TvqGuardConnectionInfo> First() const;
  // Takes info out; a holder of its pointer keeps it alive.
  void Remove(const TvqGuardConnectionInfo& info);
  // Moves info to the end, as the newest.
  void MoveToEnd(const TvqGuardConnectionInfo& info);
  // Bytes of the keys of the records held, for bounding the list's memory.
  int64_t KeyBytes() const { return keyBytes_; }

  // A record's key: its address in the guard's matching form.
  virtual std::string KeyOf(const TvqGuardConnectionInfo& info) const;

 private:
  struct Record {
    std::string key;
    std::shared_ptr<TvqGuardConnectionInfo> info;
  };
  using Records = std::list<Record>;

  void Erase(Records::iterator record);

  Records items_;
  // Keys point into the records' own keys: list nodes do not move.
  std::unordered_map<std::string_view, Records::iterator> index_;
  int64_t keyBytes_ = 0;
};

// The user records: keyed by user name and address (an IPv6 one by its /64).
class TvqGuardUserInfoList : public TvqGuardConnectionInfoList {
 public:
  TvqGuardUserInfo* Items(int index) const {
    return static_cast<TvqGuardUserInfo*>(TvqGuardConnectionInfoList::Items(index));
  }
  std::string KeyOf(const TvqGuardConnectionInfo& info) const override;
  // The key of a user name at an address.
  static std::string UserKey(const std::string& userName, const std::string& ip);
};

// Why the guard refused a connection or a login.
enum TvqGuardRefusal : uint8_t {
  grBlackListed = 0,         // the address is on the black list
  grNotWhiteListed = 1,      // only white-listed addresses are admitted
  grTooManyConnections = 2,  // the address opened more connections than the limit allows
  grNoAddress = 3,           // the client has no address
  grLockedUser = 4,          // the user name is locked
  grFailedLogin = 5,         // wrong user name or password
  grByHandler = 6,           // an OnCanConnect or OnCanLogin handler refused it
  grLoginDelayed = 7,        // tried again while the delay of the last failure runs
};

// "black-listed address", "too many connections from the address", ...
const char* GuardRefusalText(TvqGuardRefusal refusal);

class TvqServerGuard;

using TvqGuardConnectionEvent =
    std::function<void(TvqObject* sender, const std::string& aIP, int32_t aPort, uint32_t aTime)>;
using TvqGuardCanConnectEvent =
    std::function<void(TvqObject* sender, const std::string& aIP, int32_t aPort, uint32_t aTime,
                       bool& allowed, bool& handled)>;
using TvqGuardUserEvent =
    std::function<void(TvqObject* sender, const std::string& aUserName, const std::string& aIP,
                       int32_t aPort, uint32_t aTime)>;
using TvqGuardGetDelayEvent =
    std::function<void(TvqObject* sender, TvqGuardUserInfo* aUser, int32_t& aDelay, bool& handled)>;
using TvqGuardCanLoginEvent =
    std::function<void(TvqObject* sender, const std::string& aUserName, const std::string& aIP,
                       int32_t aPort, uint32_t aTime, bool& allowed, bool& handled)>;
using TvqGuardConnectionRefusedEvent = std::function<void(TvqObject* sender, const std::string& aIP,
                                                          int32_t aPort, TvqGuardRefusal aReason)>;
using TvqGuardLoginRefusedEvent =
    std::function<void(TvqObject* sender, const std::string& aUserName, const std::string& aIP,
                       int32_t aPort, TvqGuardRefusal aReason, int32_t aDelay)>;

// Consulted by a server before it serves a client and after each login attempt: black and
// white address lists, a limit on the connections one address opens within a period,
// locked user names, and failed logins that wait longer with each failure of the same user
// from the same address (or IPv6 /64). Every decision can be taken over by a handler.
//
// The checks run on the listener (connections) and on workers (logins) at once; one lock
// serialises them and every event of a check but OnConnectionRefused and OnLoginRefused is
// raised while it is held, so handlers must be quick. Finding an address or a user costs the
// same however many records are kept. A failed login does not wait here: the check tells the
// caller how long the failure is to be held back, so that no thread sleeps for it.
//
// Records of failed logins are dropped once a user and address has not failed for
// UserExpiry, and the oldest go first when more than MaxUserRecords are kept, so that
// invented user names cannot grow the table without bound while an attacker who keeps
// failing keeps its growing delay.
//
// Settings may change at any time and count from the next check; events are set before the
// guard is used. Destroying the guard detaches it from its servers first, after the checks
// in progress have ended (so never from one of its own events).
class TvqServerGuard : public TvqComponent {
 public:
  explicit TvqServerGuard(TvqComponent* owner);
  ~TvqServerGuard() override;

  // May a client from ip be served; port is the caller's (the server's listening port).
  // Any thread.
  virtual bool CheckConnection(const std::string& ip, int32_t port);
  // May the login proceed; success tells whether the credentials were right. A refused
  // attempt sets delay to the milliseconds its failure is to be held back (0: none); the
  // caller answers after it, without holding a thread for it. While the last failure's delay
  // of the user at the address runs, a further attempt is refused whatever success says
  // (grLoginDelayed) and held back for the rest of that delay, counting as no failure. Any
  // thread.
  virtual bool CheckUserLogin(const std::string& userName, bool success, const std::string& ip,
                              int32_t port, int32_t& delay);
  // Forgets every connection and user record. Any thread.
  virtual void Reset();
  // The delay of user's next failure, stored in the record: OnGetDelay's, else from
  // LoginDelay.
  int32_t GetDelay(TvqGuardUserInfo& user);

  int ConnectionInfoCount();
  int UserInfoCount();

  TvqGuardConnectionLimit& ConnectionLimit() { return connectionLimit_; }
  void SetConnectionLimit(const TvqGuardConnectionLimit& value) { connectionLimit_.Assign(value); }
  TvqGuardLoginDelay& LoginDelay() { return loginDelay_; }
  void SetLoginDelay(const TvqGuardLoginDelay& value) { loginDelay_.Assign(value); }
  // Addresses in text form, or IPv4 addresses whose last part is "*" (192.168.1.*); compared
  // as addresses (an IPv4 client on an IPv6 socket matches its IPv4 entries), other text
  // ignoring letter case. Writing copies the list.
  TvqStringList WhiteIPList();
  void SetWhiteIPList(const TvqStringList& value);
  TvqStringList BlackIPList();
  void SetBlackIPList(const TvqStringList& value);
  // User names, compared ignoring letter case.
  TvqStringList LockedUsers();
  void SetLockedUsers(const TvqStringList& value);
  bool AllowWhiteListOnly() const { return allowWhiteListOnly_.load(); }
  void SetAllowWhiteListOnly(bool value) { allowWhiteListOnly_.store(value); }
  bool EnableConnectCheck() const { return enableConnectCheck_.load(); }
  void SetEnableConnectCheck(bool value) { enableConnectCheck_.store(value); }
  bool EnableLoginCheck() const { return enableLoginCheck_.load(); }
  void SetEnableLoginCheck(bool value) { enableLoginCheck_.store(value); }
  // Milliseconds without a failure after which a user record is dropped; 0 or less: never.
  int32_t UserExpiry() const { return userExpiry_.load(); }
  void SetUserExpiry(int32_t value) { userExpiry_.store(value); }
  // Most user records kept; 0 or less: no limit.
  int32_t MaxUserRecords() const { return maxUserRecords_.load(); }
  void SetMaxUserRecords(int32_t value) { maxUserRecords_.store(value); }
  // Most connection records kept, the oldest dropped first; 0 or less: no limit. Records
  // expire with their period anyway; this bounds what clients from ever new addresses (an
  // IPv6 network) leave within one.
  int32_t MaxConnectionRecords() const { return maxConnectionRecords_.load(); }
  void SetMaxConnectionRecords(int32_t value) { maxConnectionRecords_.store(value); }

  TvqGuardConnectionEvent OnAllowConnection;
  TvqGuardConnectionEvent OnBlockConnection;
  TvqGuardConnectionEvent OnAddConnection;
  TvqGuardConnectionEvent OnRemoveConnection;
  TvqGuardCanConnectEvent OnCanConnect;
  TvqGuardUserEvent OnLockUser;
  TvqGuardUserEvent OnAddUser;
  TvqGuardUserEvent OnRemoveUser;
  TvqGuardGetDelayEvent OnGetDelay;
  TvqGuardCanLoginEvent OnCanLogin;
  // A connection or a login was refused, with the reason; raised after the lock is left, on
  // the checking thread, for the log.
  TvqGuardConnectionRefusedEvent OnConnectionRefused;
  TvqGuardLoginRefusedEvent OnLoginRefused;

 private:
  // The decision of a check and why, taken under the lock.
  struct Verdict {
    bool allowed;
    TvqGuardRefusal reason;
  };

  Verdict DecideConnection(const std::string& ip, int32_t port) VQ_EXCLUDES(lock_);
  Verdict DecideLogin(const std::string& userName, bool success, const std::string& ip,
                      int32_t port, int32_t& delay) VQ_EXCLUDES(lock_);
  bool IsBlackListed(const std::string& ip, int32_t port, uint32_t time) VQ_REQUIRES(lock_);
  bool IsWhiteListed(const std::string& ip, int32_t port, uint32_t time) VQ_REQUIRES(lock_);
  // Drops the connection records of the period past, newest first, as a walk from the end
  // finds them, and the oldest beyond the cap when extra records are to be added.
  void ExpireConnections(uint32_t time, int extra) VQ_REQUIRES(lock_);
  // Drops user records that have not failed for UserExpiry, and the oldest beyond the caps.
  void ExpireUsers(uint32_t time, int extra) VQ_REQUIRES(lock_);
  void RemoveUser(const std::shared_ptr<TvqGuardConnectionInfo>& record, uint32_t time)
      VQ_REQUIRES(lock_);

  TvqCriticalSection lock_;
  TvqGuardConnectionLimit connectionLimit_;
  TvqGuardLoginDelay loginDelay_;
  TvqStringList whiteIPList_ VQ_GUARDED_BY(lock_);
  TvqStringList blackIPList_ VQ_GUARDED_BY(lock_);
  TvqStringList lockedUsers_ VQ_GUARDED_BY(lock_);
  // The lists' entries in matching form.
  std::unordered_set<std::string> whiteIPs_ VQ_GUARDED_BY(lock_);
  std::unordered_set<std::string> blackIPs_ VQ_GUARDED_BY(lock_);
  std::unordered_set<std::string> lockedUserNames_ VQ_GUARDED_BY(lock_);
  TvqGuardConnectionInfoList connectionInfos_ VQ_GUARDED_BY(lock_);
  TvqGuardUserInfoList userInfos_ VQ_GUARDED_BY(lock_);
  std::atomic<bool> allowWhiteListOnly_{false};
  std::atomic<bool> enableConnectCheck_{true};
  std::atomic<bool> enableLoginCheck_{true};
  std::atomic<int32_t> userExpiry_{3600000};
  std::atomic<int32_t> maxUserRecords_{100000};
  std::atomic<int32_t> maxConnectionRecords_{100000};
};

// A server's attached guard, used by checks on any thread while the creator's thread may
// detach it or destroy it: a check holds it shared for its duration, and Set waits until
// the checks in progress have ended.
class TvqServerGuardLink {
 public:
  TvqServerGuard* Get() const;
  void Set(TvqServerGuard* guard);
  // The guard's answer; true when none is attached.
  bool CheckConnection(const std::string& ip, int32_t port);
  // The guard's answer and delay; success and no delay when none is attached.
  bool CheckUserLogin(const std::string& userName, bool success, const std::string& ip,
                      int32_t port, int32_t& delay);

 private:
  TvqReadWriteLock lock_;
  // Written under lock_ held alone; checks read it under lock_ held shared, Get without it.
  std::atomic<TvqServerGuard*> current_{nullptr};
};

// The form in which the guard compares an address: a numeric IPv4 address (also one mapped
// into IPv6) as dotted decimal, an IPv6 address in one canonical text, anything else in
// lower case. A wildcard entry "a.b.c.*" keeps its form.
std::string GuardAddressKey(const std::string& ip);
// The address part of a failed-login record's key: for an IPv6 client its /64, the network a
// single host or site is given and may take any address of, so that moving to another
// address of it does not escape a running delay; any other address as GuardAddressKey.
// Connection counts stay per address, as the hosts of one network share its /64.
std::string GuardUserAddressKey(const std::string& ip);
