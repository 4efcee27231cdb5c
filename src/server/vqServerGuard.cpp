#include "server/vqServerGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/vqRandom.h"
#include "platform/vqTick.h"

namespace {

// The user records' share of memory is bounded in bytes too, as user names come from the
// peer and may be as long as a command line.
constexpr int64_t kMaxUserKeyBytes = 64 * 1024 * 1024;

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters pass through untouched
// and names that differ in the case of such letters stay different.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The matching form of a list entry: an address, or an IPv4 wildcard "a.b.c.*".
std::string EntryKey(const std::string& entry) {
  const std::string prefix = ".*";
  if (entry.size() > prefix.size() && entry.ends_with(prefix)) {
    const std::string base = entry.substr(0, entry.size() - prefix.size());
    in_addr address{};
    if (::inet_pton(AF_INET, (base + ".0").c_str(), &address) == 1) {
      return base + prefix;
    }
  }
  return GuardAddressKey(entry);
}

// Entries that are spellings of one address collapse into one key, so the set can be smaller than
// the list.
std::unordered_set<std::string> EntryKeys(const TvqStringList& list) {
  std::unordered_set<std::string> keys;
  for (const std::string& entry : list) {
    keys.insert(EntryKey(entry));
  }
  return keys;
}

// An address matches its own entry or, when it has a full stop, the wildcard entry of all
// but its last part.
bool MatchesList(const std::unordered_set<std::string>& list, const std::string& ip) {
  // Spares the address parsing below when no list is set.
  if (list.empty()) {
    return false;
  }
  const std::string key = GuardAddressKey(ip);
  if (list.contains(key)) {
    return true;
  }
  const size_t dot = key.rfind('.');
  return dot != std::string::npos && list.contains(key.substr(0, dot) + ".*");
}

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Age of a record's tick count, so that the counter's wrap is harmless. The ticks are read
// under the guard's lock, so no record is younger than a check's time: an unsigned
// difference beyond the int32 range is a record left for more than 24.8 days (a quiet
// server), older than any period or expiry, not one from the future.
int32_t Age(uint32_t now, uint32_t then) {
  const uint32_t age = now - then;
  return age > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(age);
}

}  // namespace

std::string GuardAddressKey(const std::string& ip) {
  in_addr address4{};
  if (::inet_pton(AF_INET, ip.c_str(), &address4) == 1) {
    // Strict dotted decimal: already its own canonical form.
    return ip;
  }
  in6_addr address6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &address6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&address6)) {
      char text[INET_ADDRSTRLEN];
      std::memcpy(&address4, &address6.s6_addr[12], sizeof address4);
      ::inet_ntop(AF_INET, &address4, text, sizeof text);
      return text;
    }
    // Hex digits without full stops, so that no IPv6 address meets an IPv4 wildcard.
    std::string key = "v6:";
    // Two hex digits and the terminating NUL. Every byte is written in full, so "::1" and "0:0::1"
    // both give the same 32 digits.
    char digits[3];
    for (const uint8_t byte : address6.s6_addr) {
      std::snprintf(digits, sizeof digits, "%02x", byte);
      key += digits;
    }
    return key;
  }
  return LowerAscii(ip);
}

// Each setting is copied by its own atomic load and store, not as one unit, so a check running
// meanwhile can see one new value and one old.
void TvqGuardConnectionLimit::Assign(const TvqGuardConnectionLimit& source) {
  SetMax(source.Max());
  SetPeriod(source.Period());
}

void TvqGuardLoginDelay::Assign(const TvqGuardLoginDelay& source) {
  SetMin(source.Min());
  SetMax(source.Max());
  SetIncrement(source.Increment());
  SetIsIncremental(source.IsIncremental());
  SetIsRandom(source.IsRandom());
}

TvqGuardConnectionInfo* TvqGuardConnectionInfoList::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("record index out of range");
  }
  return std::next(items_.begin(), index)->info.get();
}

TvqGuardConnectionInfo* TvqGuardConnectionInfoList::Add(
    std::shared_ptr<TvqGuardConnectionInfo> info) {
  std::string key = KeyOf(*info);
  if (auto found = index_.find(key); found != index_.end()) {
    // The parameter shares ownership of the new record, so it survives even if it is the very one
    // being taken out here.
    Erase(found->second);
  }
  items_.push_back(Record{std::move(key), std::move(info)});
  const Records::iterator added = std::prev(items_.end());
  // The index must view the string inside the list node, not the local key, which has been moved
  // from and ends with this call.
  index_.emplace(added->key, added);
  keyBytes_ += static_cast<int64_t>(added->key.size());
  return added->info.get();
}

void TvqGuardConnectionInfoList::Delete(int index) {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("record index out of range");
  }
  Erase(std::next(items_.begin(), index));
}

void TvqGuardConnectionInfoList::Clear() {
  // The index goes first, so that no view outlives the string it points into.
  index_.clear();
  items_.clear();
  keyBytes_ = 0;
}

std::shared_ptr<TvqGuardConnectionInfo> TvqGuardConnectionInfoList::Find(
    const std::string& key) const {
  const auto found = index_.find(key);
  return found != index_.end() ? found->second->info : nullptr;
}

std::shared_ptr<TvqGuardConnectionInfo> TvqGuardConnectionInfoList::First() const {
  return items_.empty() ? nullptr : items_.front().info;
}

void TvqGuardConnectionInfoList::Remove(const TvqGuardConnectionInfo& info) {
  const auto found = index_.find(KeyOf(info));
  // The pointer comparison matters when a record has been replaced by another of the same key:
  // removing the old one must not take out its successor.
  if (found != index_.end() && found->second->info.get() == &info) {
    Erase(found->second);
  }
}

void TvqGuardConnectionInfoList::MoveToEnd(const TvqGuardConnectionInfo& info) {
  const auto found = index_.find(KeyOf(info));
  if (found != index_.end() && found->second->info.get() == &info) {
    // Splicing keeps the node, so the index's iterator and key stay valid.
    items_.splice(items_.end(), items_, found->second);
  }
}

std::string TvqGuardConnectionInfoList::KeyOf(const TvqGuardConnectionInfo& info) const {
  return GuardAddressKey(info.IP());
}

// The order counts: both the byte total and the index lookup read the key stored in the node, so
// the node is destroyed last.
void TvqGuardConnectionInfoList::Erase(Records::iterator record) {
  keyBytes_ -= static_cast<int64_t>(record->key.size());
  index_.erase(record->key);
  items_.erase(record);
}

std::string TvqGuardUserInfoList::KeyOf(const TvqGuardConnectionInfo& info) const {
  // The cast holds only while every record added to this list is a TvqGuardUserInfo, which Add
  // does not check. Through this override the inherited Add, Remove and MoveToEnd work on the pair
  // of name and address.
  return UserKey(static_cast<const TvqGuardUserInfo&>(info).UserName(), info.IP());
}

std::string GuardUserAddressKey(const std::string& ip) {
  std::string key = GuardAddressKey(ip);
  // "v6:" and 32 hex digits: the first 16 are the network's /64.
  if (key.size() == 35 && key.starts_with("v6:")) {
    key.resize(19);
    key += "/64";
  }
  return key;
}

std::string TvqGuardUserInfoList::UserKey(const std::string& userName, const std::string& ip) {
  // No address holds a NUL, so the pair cannot be read two ways. Names that differ only in
  // letter case share a record: a server that takes them as one account must not give each
  // spelling a fresh delay.
  return GuardUserAddressKey(ip) + '\0' + LowerAscii(userName);
}

const char* GuardRefusalText(TvqGuardRefusal refusal) {
  switch (refusal) {
    case grBlackListed:
      return "black-listed address";
    case grNotWhiteListed:
      return "address not on the white list";
    case grTooManyConnections:
      return "too many connections from the address";
    case grNoAddress:
      return "no address";
    case grLockedUser:
      return "locked user";
    case grFailedLogin:
      return "wrong user name or password";
    case grByHandler:
      return "refused by the application";
    case grLoginDelayed:
      return "tried again while the last failure's delay runs";
  }
  return "";
}

TvqServerGuard::TvqServerGuard(TvqComponent* owner) : TvqComponent(owner) {}

TvqServerGuard::~TvqServerGuard() {
  // The servers let go while the tables and the lock are still whole; each waits for its
  // checks in progress.
  SendFreeNotifications();
}

bool TvqServerGuard::CheckConnection(const std::string& ip, int32_t port) {
  if (!EnableConnectCheck()) {
    return true;
  }
  const Verdict verdict = DecideConnection(ip, port);
  if (!verdict.allowed && OnConnectionRefused) {
    OnConnectionRefused(this, ip, port, verdict.reason);
  }
  return verdict.allowed;
}

// The order of the tests sets their precedence: a handler overrules everything, the black list
// beats the white list, and a white-listed address is never counted. The reason has meaning only
// in a refusal, so the one paired with an allowed result is a filler that CheckConnection does not
// read.
TvqServerGuard::Verdict TvqServerGuard::DecideConnection(const std::string& ip, int32_t port) {
  TvqLock lock(lock_);
  // Read with the lock held, so that connection records are appended in tick order, which
  // ExpireConnections depends on.
  const uint32_t time = GetTickCount();
  // Starts as false, so a handler that sets only handled refuses the client.
  bool allowed = false;
  bool handled = false;
  if (OnCanConnect) {
    OnCanConnect(this, ip, port, time, allowed, handled);
  }
  if (handled) {
    return {allowed, grByHandler};
  }
  if (ip.empty()) {
    if (OnBlockConnection) {
      OnBlockConnection(this, ip, port, time);
    }
    return {false, grNoAddress};
  }
  if (IsBlackListed(ip, port, time)) {
    return {false, grBlackListed};
  }
  if (IsWhiteListed(ip, port, time)) {
    return {true, grNotWhiteListed};
  }
  if (AllowWhiteListOnly()) {
    return {false, grNotWhiteListed};
  }
  ExpireConnections(time, 0);
  // Looked up before room is made for a new record, so that a known address does not push out
  // another one when the table is full.
  std::shared_ptr<TvqGuardConnectionInfo> record = connectionInfos_.Find(GuardAddressKey(ip));
  const bool added = record == nullptr;
  if (added) {
    ExpireConnections(time, 1);
    record = std::make_shared<TvqGuardConnectionInfo>(ip, port, time);
    connectionInfos_.Add(record);
  }
  // Counted before the events, so that a handler that resets the guard changes nothing here.
  record->SetCount(record->Count() < std::numeric_limits<int32_t>::max() ? record->Count() + 1
                                                                         : record->Count());
  // With a limit of 6 the sixth connection gives 6 <= 6 and passes, and the seventh is refused.
  // Refused attempts count too, but the record's time is never renewed, so the address starts
  // afresh one period after its first counted connection.
  allowed = record->Count() <= connectionLimit_.Max();
  if (added && OnAddConnection) {
    OnAddConnection(this, ip, port, time);
  }
  const TvqGuardConnectionEvent& outcome = allowed ? OnAllowConnection : OnBlockConnection;
  if (outcome) {
    outcome(this, ip, port, time);
  }
  return {allowed, grTooManyConnections};
}

bool TvqServerGuard::CheckUserLogin(const std::string& userName, bool success,
                                    const std::string& ip, int32_t port, int32_t& delay) {
  // Set before any return, so refusals that carry no wait, such as a black-listed address or a
  // locked user, report 0.
  delay = 0;
  if (!EnableLoginCheck()) {
    return success;
  }
  const Verdict verdict = DecideLogin(userName, success, ip, port, delay);
  if (!verdict.allowed && OnLoginRefused) {
    OnLoginRefused(this, userName, ip, port, verdict.reason, delay);
  }
  return verdict.allowed;
}

TvqServerGuard::Verdict TvqServerGuard::DecideLogin(const std::string& userName, bool success,
                                                    const std::string& ip, int32_t port,
                                                    int32_t& delay) {
  TvqLock lock(lock_);
  // Read under the lock, as in DecideConnection: records are made and refreshed in tick order.
  const uint32_t time = GetTickCount();
  bool allowed = false;
  bool handled = false;
  if (OnCanLogin) {
    OnCanLogin(this, userName, ip, port, time, allowed, handled);
  }
  if (handled) {
    return {allowed, grByHandler};
  }
  if (IsBlackListed(ip, port, time)) {
    return {false, grBlackListed};
  }
  if (lockedUserNames_.contains(LowerAscii(userName))) {
    if (OnLockUser) {
      OnLockUser(this, userName, ip, port, time);
    }
    return {false, grLockedUser};
  }
  ExpireUsers(time, 0);
  std::shared_ptr<TvqGuardConnectionInfo> found =
      userInfos_.Find(TvqGuardUserInfoList::UserKey(userName, ip));
  if (found) {
    // Until the last failure's delay has passed, a try is refused unweighed, right or wrong,
    // and counts for nothing: a client guessing on many connections at once would otherwise
    // have each guess judged at once, and the delay would slow none of them.
    const auto& user = static_cast<const TvqGuardUserInfo&>(*found);
    const int32_t since = static_cast<int32_t>(time - user.LastFailure());
    if (since >= 0 && since < user.Delay()) {
      delay = user.Delay() - since;
      return {false, grLoginDelayed};
    }
  }
  if (success) {
    if (found) {
      userInfos_.Remove(*found);
      if (OnRemoveUser) {
        OnRemoveUser(this, userName, ip, port, time);
      }
    }
    return {true, grFailedLogin};
  }
  // Held here, so that a handler that resets the guard leaves the record whole until the
  // delay is stored in it.
  std::shared_ptr<TvqGuardUserInfo> record;
  if (found) {
    record = std::static_pointer_cast<TvqGuardUserInfo>(found);
    record->SetLastFailure(time);
    userInfos_.MoveToEnd(*record);
  } else {
    ExpireUsers(time, 1);
    record = std::make_shared<TvqGuardUserInfo>(userName, ip, port, time);
    userInfos_.Add(record);
    if (OnAddUser) {
      OnAddUser(this, userName, ip, port, time);
    }
  }
  delay = std::max(GetDelay(*record), 0);
  return {false, grFailedLogin};
}

// With the default settings and a random part of 200, a first failure waits 0 + 200 + 1000 = 1200
// ms; a second with a random part of 50 waits 1200 + 50 + 1000 = 2250 ms. Max bounds only the
// random part, not the growing total. With both modes off the delay is 0, whatever Min says. It
// takes no lock itself; DecideLogin calls it with the lock held.
int32_t TvqServerGuard::GetDelay(TvqGuardUserInfo& user) {
  int32_t handlerDelay = 0;
  bool handled = false;
  if (OnGetDelay) {
    OnGetDelay(this, &user, handlerDelay, handled);
  }
  if (handled) {
    user.SetDelay(handlerDelay);
    return handlerDelay;
  }
  int64_t delay = 0;
  // Widened to 64 bits because Max minus Min can exceed 32 bits when Min is negative.
  const int64_t min = loginDelay_.Min();
  const int64_t max = loginDelay_.Max();
  if (loginDelay_.IsRandom() && min < max) {
    delay = min + RandomInt(ClampToInt32(max - min));
  }
  if (loginDelay_.IsIncremental()) {
    // Saturates rather than wraps: a long run of failures must not end in a short delay.
    delay += int64_t{user.Delay()} + loginDelay_.Increment();
  }
  user.SetDelay(ClampToInt32(delay));
  return user.Delay();
}

// Raises no remove events and leaves the settings and the address and name lists as they are.
void TvqServerGuard::Reset() {
  TvqLock lock(lock_);
  connectionInfos_.Clear();
  userInfos_.Clear();
}

// Expiry runs only inside checks, so the count can include records whose period is already over.
int TvqServerGuard::ConnectionInfoCount() {
  TvqLock lock(lock_);
  return connectionInfos_.Count();
}

int TvqServerGuard::UserInfoCount() {
  TvqLock lock(lock_);
  return userInfos_.Count();
}

TvqStringList TvqServerGuard::WhiteIPList() {
  TvqLock lock(lock_);
  // The copy is made before the lock is released, so the caller can read it without locking.
  return whiteIPList_;
}

void TvqServerGuard::SetWhiteIPList(const TvqStringList& value) {
  // The keys are built before the lock is taken, so that parsing a long list does not hold up
  // checks. The text and its keys are then replaced under one lock, so no check sees them
  // disagree.
  std::unordered_set<std::string> keys = EntryKeys(value);
  TvqLock lock(lock_);
  whiteIPList_.Assign(value);
  whiteIPs_ = std::move(keys);
}

TvqStringList TvqServerGuard::BlackIPList() {
  TvqLock lock(lock_);
  return blackIPList_;
}

void TvqServerGuard::SetBlackIPList(const TvqStringList& value) {
  std::unordered_set<std::string> keys = EntryKeys(value);
  TvqLock lock(lock_);
  blackIPList_.Assign(value);
  blackIPs_ = std::move(keys);
}

TvqStringList TvqServerGuard::LockedUsers() {
  TvqLock lock(lock_);
  return lockedUsers_;
}

void TvqServerGuard::SetLockedUsers(const TvqStringList& value) {
  std::unordered_set<std::string> names;
  for (const std::string& name : value) {
    // Must fold case exactly as the lookup in DecideLogin does, or a locked name would not be
    // found.
    names.insert(LowerAscii(name));
  }
  TvqLock lock(lock_);
  lockedUsers_.Assign(value);
  lockedUserNames_ = std::move(names);
}

// Both connection and login checks come here, so OnBlockConnection is raised for a login from a
// black-listed address as well.
bool TvqServerGuard::IsBlackListed(const std::string& ip, int32_t port, uint32_t time) {
  if (!MatchesList(blackIPs_, ip)) {
    return false;
  }
  if (OnBlockConnection) {
    OnBlockConnection(this, ip, port, time);
  }
  return true;
}

bool TvqServerGuard::IsWhiteListed(const std::string& ip, int32_t port, uint32_t time) {
  if (!MatchesList(whiteIPs_, ip)) {
    return false;
  }
  if (OnAllowConnection) {
    OnAllowConnection(this, ip, port, time);
  }
  return true;
}

void TvqServerGuard::ExpireConnections(uint32_t time, int extra) {
  // Records are made in time order and share one period, so the expired ones lead the list,
  // and the oldest are the first beyond the cap.
  const int32_t period = connectionLimit_.Period();
  const int32_t cap = MaxConnectionRecords();
  std::vector<std::shared_ptr<TvqGuardConnectionInfo>> expired;
  while (std::shared_ptr<TvqGuardConnectionInfo> first = connectionInfos_.First()) {
    // A record stays only if it is within the period and the table has room. With a cap of 100000,
    // that many records held and extra 1, one is dropped. A period of 0 or less expires every
    // record, so each connection then counts from 1.
    if (Age(time, first->Time()) < period &&
        (cap <= 0 || connectionInfos_.Count() + extra <= cap)) {
      break;
    }
    connectionInfos_.Remove(*first);
    expired.push_back(std::move(first));
  }
  // Events wait until the removals are finished, so a handler that changes the table cannot
  // disturb the loop above.
  if (OnRemoveConnection) {
    for (auto record = expired.rbegin(); record != expired.rend(); ++record) {
      OnRemoveConnection(this, (*record)->IP(), (*record)->Port(), time);
    }
  }
}

void TvqServerGuard::ExpireUsers(uint32_t time, int extra) {
  // The list is in order of last failure, so the stale and the oldest lead it.
  const int32_t expiry = UserExpiry();
  const int32_t cap = MaxUserRecords();
  // The first record is fetched anew in each round, as OnRemoveUser runs inside the loop and its
  // handler may have emptied the list.
  while (std::shared_ptr<TvqGuardConnectionInfo> first = userInfos_.First()) {
    const auto& user = static_cast<const TvqGuardUserInfo&>(*first);
    const bool stale = expiry > 0 && Age(time, user.LastFailure()) >= expiry;
    // The byte test covers only keys already held, so a record about to be added counts towards it
    // from the next call on.
    const bool over =
        (cap > 0 && userInfos_.Count() + extra > cap) || userInfos_.KeyBytes() > kMaxUserKeyBytes;
    if (!stale && !over) {
      break;
    }
    RemoveUser(first, time);
  }
}

void TvqServerGuard::RemoveUser(const std::shared_ptr<TvqGuardConnectionInfo>& record,
                                uint32_t time) {
  // The caller's pointer keeps the record alive after this, so its name and address can still be
  // passed to the event.
  userInfos_.Remove(*record);
  if (OnRemoveUser) {
    const auto& user = static_cast<const TvqGuardUserInfo&>(*record);
    OnRemoveUser(this, user.UserName(), user.IP(), user.Port(), time);
  }
}

TvqServerGuard* TvqServerGuardLink::Get() const {
  // Takes no lock, so nothing keeps the guard attached or alive once this returns.
  return current_.load();
}

void TvqServerGuardLink::Set(TvqServerGuard* guard) {
  TvqExclusiveLock lock(lock_);
  current_.store(guard);
}

bool TvqServerGuardLink::CheckConnection(const std::string& ip, int32_t port) {
  // Held through the guard's whole check, its refusal event included, so a handler must not call
  // Set on this link: it would wait for its own check to end.
  TvqSharedLock lock(lock_);
  TvqServerGuard* guard = current_.load();
  return guard == nullptr || guard->CheckConnection(ip, port);
}

bool TvqServerGuardLink::CheckUserLogin(const std::string& userName, bool success,
                                        const std::string& ip, int32_t port, int32_t& delay) {
  TvqSharedLock lock(lock_);
  TvqServerGuard* guard = current_.load();
  if (guard == nullptr) {
    // Written here because the caller's variable may hold an old value and no guard is there to
    // clear it.
    delay = 0;
    return success;
  }
  return guard->CheckUserLogin(userName, success, ip, port, delay);
}
