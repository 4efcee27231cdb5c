/*
 * Tests the guard that admits or refuses connections and logins, first by itself on a fake clock
 * and then attached to a running TCP server on loopback. The guard tests go through short fixture
 * helpers, while handlers set in the fixture's constructor turn callbacks into text in events_ and
 * refusal reasons in refusals_, which the tests compare in order. Time stands still until code
 * here changes fakeNow, so windows, delays and expiry can be checked to the millisecond. The
 * GuardedServerTest cases run once for IPv4 and once for IPv6 and poll atomic counters with
 * WaitUntil, because clients and server work concurrently.
 */
#include "server/vqServerGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vqTick.h"
#include "server/vqTcpServer.h"
#include "server/vqTcpServerTestSupport.h"

using vqtest::TestClient;
using vqtest::WaitUntil;

namespace {

// Atomic because the concurrency test advances it from several threads while the guard reads it.
// It is shared by the whole program, so the fixture sets it afresh for each of its tests.
std::atomic<uint32_t> fakeNow{0};

uint32_t FakeTicks() {
  return fakeNow.load();
}

TvqStringList List(std::initializer_list<std::string> lines) {
  return TvqStringList(lines);
}

// A guard on the fake clock with every event noted as "name:ip" or "name:user@ip".
class ServerGuardTest : public ::testing::Test {
 protected:
  // Starts the clock at 1000 and hooks up the handlers before a test makes its first check. A test
  // that needs other behaviour replaces single handlers afterwards.
  ServerGuardTest() {
    fakeNow.store(1000);
    SetTickSource(&FakeTicks);
    // Builds a handler that tags its events with name. The inner lambda copies the pointer, which
    // stays valid because the names passed are string literals. It also checks that the guard
    // hands on the port given to Connect and the current fake time.
    auto connection = [this](const char* name) {
      return [this, name](TvqObject*, const std::string& ip, int32_t port, uint32_t time) {
        EXPECT_EQ(port, 110);
        EXPECT_EQ(time, fakeNow.load());
        events_.push_back(std::string(name) + ":" + ip);
      };
    };
    auto user = [this](const char* name) {
      return [this, name](TvqObject*, const std::string& userName, const std::string& ip, int32_t,
                          uint32_t) {
        events_.push_back(std::string(name) + ":" + userName + "@" + ip);
      };
    };
    guard_.OnAllowConnection = connection("allow");
    guard_.OnBlockConnection = connection("block");
    guard_.OnAddConnection = connection("add");
    guard_.OnRemoveConnection = connection("remove");
    guard_.OnLockUser = user("lock");
    guard_.OnAddUser = user("adduser");
    guard_.OnRemoveUser = user("removeuser");
    // Refusal reasons go to a list of their own, so a refusal that raises no block or lock event
    // can still be seen.
    guard_.OnConnectionRefused = [this](TvqObject*, const std::string&, int32_t,
                                        TvqGuardRefusal reason) { refusals_.push_back(reason); };
    guard_.OnLoginRefused = [this](TvqObject*, const std::string&, const std::string&, int32_t,
                                   TvqGuardRefusal reason,
                                   int32_t) { refusals_.push_back(reason); };
  }
  // The tick source is set for the whole process, so it is taken out again here; otherwise
  // FakeTicks would stay in force for tests that do not use this fixture.
  ~ServerGuardTest() override { SetTickSource(nullptr); }

  bool Connect(const std::string& ip) { return guard_.CheckConnection(ip, 110); }
  // The delay of a refused login, or -1 when the login was allowed. The clock then moves on
  // by that delay, as the client's next try comes once the refusal has reached it.
  int32_t Login(const std::string& user, bool success, const std::string& ip = "10.0.0.1") {
    const int32_t delay = Try(user, success, ip);
    // An allowed login gives -1, which as an unsigned number would set the clock back by one
    // millisecond; max turns it into no step at all.
    fakeNow += static_cast<uint32_t>(std::max(delay, 0));
    return delay;
  }
  // The same on a clock that stands still, as for tries on other connections meanwhile.
  int32_t Try(const std::string& user, bool success, const std::string& ip = "10.0.0.1") {
    // Starts at 0, so a refusal for which the guard sets no delay reads as 0 and stays distinct
    // from the -1 of an allowed login.
    int32_t delay = 0;
    return guard_.CheckUserLogin(user, success, ip, 110, delay) ? -1 : delay;
  }
  // Without the random part the delays are plain sums of the increment: 1000, 2000, 3000 and so on
  // with the defaults. Tests that compare exact delays call this first.
  void FixedDelays() { guard_.LoginDelay().SetIsRandom(false); }

  TvqServerGuard guard_{nullptr};
  std::vector<std::string> events_;
  std::vector<TvqGuardRefusal> refusals_;
};

}  // namespace

TEST(TvqServerGuardSettings, DefaultsAndAssign) {
  TvqServerGuard guard(nullptr);
  EXPECT_EQ(guard.ConnectionLimit().Max(), 6);
  EXPECT_EQ(guard.ConnectionLimit().Period(), 60000);
  EXPECT_EQ(guard.LoginDelay().Min(), 10);
  EXPECT_EQ(guard.LoginDelay().Max(), 5000);
  EXPECT_EQ(guard.LoginDelay().Increment(), 1000);
  EXPECT_TRUE(guard.LoginDelay().IsIncremental());
  EXPECT_TRUE(guard.LoginDelay().IsRandom());
  EXPECT_FALSE(guard.AllowWhiteListOnly());
  EXPECT_TRUE(guard.EnableConnectCheck());
  EXPECT_TRUE(guard.EnableLoginCheck());
  EXPECT_EQ(guard.UserExpiry(), 3600000);
  EXPECT_GT(guard.MaxUserRecords(), 0);
  EXPECT_GT(guard.MaxConnectionRecords(), 0);

  // The values set here all differ from the defaults checked above, so a setting that
  // SetLoginDelay failed to take over would show.
  TvqGuardLoginDelay delay;
  delay.SetMin(1);
  delay.SetMax(2);
  delay.SetIncrement(3);
  delay.SetIsIncremental(false);
  delay.SetIsRandom(false);
  guard.SetLoginDelay(delay);
  EXPECT_EQ(guard.LoginDelay().Min(), 1);
  EXPECT_EQ(guard.LoginDelay().Max(), 2);
  EXPECT_EQ(guard.LoginDelay().Increment(), 3);
  EXPECT_FALSE(guard.LoginDelay().IsIncremental());
  EXPECT_FALSE(guard.LoginDelay().IsRandom());
  TvqGuardConnectionLimit limit;
  limit.SetMax(2);
  limit.SetPeriod(5);
  guard.SetConnectionLimit(limit);
  EXPECT_EQ(guard.ConnectionLimit().Max(), 2);
  EXPECT_EQ(guard.ConnectionLimit().Period(), 5);
  guard.SetBlackIPList(List({"10.0.0.*"}));
  EXPECT_EQ(guard.BlackIPList().Lines(), std::vector<std::string>{"10.0.0.*"});
}

TEST(TvqGuardConnectionInfoList, FindsAddsAndTakesOutByKey) {
  TvqGuardUserInfoList list;
  list.Add(std::make_shared<TvqGuardUserInfo>("bob", "10.0.0.1", 110, 1));
  list.Add(std::make_shared<TvqGuardUserInfo>("eve", "10.0.0.1", 110, 2));
  // The same user and address (as an address and in any letter case) replaces its record.
  list.Add(std::make_shared<TvqGuardUserInfo>("BOB", "::ffff:10.0.0.1", 110, 3));
  // Three adds leave two records: the third has the key of the first, whose record goes, and the
  // new one joins at the end. So eve moves down to index 0 and the record with time 3 stands at
  // index 1.
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0)->UserName(), "eve");
  EXPECT_EQ(list.Items(1)->Time(), 3u);
  EXPECT_NE(list.Find(TvqGuardUserInfoList::UserKey("bob", "10.0.0.1")), nullptr);
  list.MoveToEnd(*list.Items(0));
  EXPECT_EQ(list.Items(1)->UserName(), "eve");
  // Deleting by index must take the key out of the lookup as well, or Find would still return a
  // record that is no longer in the list.
  list.Delete(1);
  EXPECT_EQ(list.Find(TvqGuardUserInfoList::UserKey("eve", "10.0.0.1")), nullptr);
  // One record is left, at index 0, so index 1 is the first one out of range.
  EXPECT_THROW(list.Items(1), std::out_of_range);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // The count of key bytes must fall back to exactly 0 with the last record; anything left over
  // would show that adding, replacing and deleting do not balance.
  EXPECT_EQ(list.KeyBytes(), 0);
}

TEST_F(ServerGuardTest, ListsDecideInOrderAndMatchAddressesNotSpellings) {
  struct Case {
    const char* name;
    TvqStringList black;
    TvqStringList white;
    bool whiteOnly;
    std::string ip;
    bool allowed;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"black list comes first",
       List({"10.0.0.*"}),
       List({"10.0.0.7"}),
       false,
       "10.0.0.7",
       false,
       {"block:10.0.0.7"}},
      {"white list admits uncounted",
       {},
       List({"10.0.0.7"}),
       false,
       "10.0.0.7",
       true,
       {"allow:10.0.0.7"}},
      {"white only refuses silently", {}, List({"10.0.0.7"}), true, "10.0.0.8", false, {}},
      {"no address", {}, {}, false, "", false, {"block:"}},
      {"other address counted",
       List({"10.0.0.*"}),
       {},
       false,
       "10.0.1.7",
       true,
       {"add:10.0.1.7", "allow:10.0.1.7"}},
      {"IPv6 whole entry, any spelling",
       List({"2001:db8::1"}),
       {},
       false,
       "2001:DB8:0:0::1",
       false,
       {"block:2001:DB8:0:0::1"}},
      {"IPv6 no wildcard",
       List({"2001:db8::*"}),
       {},
       false,
       "2001:db8::1",
       true,
       {"add:2001:db8::1", "allow:2001:db8::1"}},
      {"IPv6 other address",
       List({"2001:db8::1"}),
       {},
       false,
       "2001:db8::2",
       true,
       {"add:2001:db8::2", "allow:2001:db8::2"}},
      {"IPv4 client on an IPv6 socket",
       List({"10.0.0.5"}),
       {},
       false,
       "::ffff:10.0.0.5",
       false,
       {"block:::ffff:10.0.0.5"}},
      {"mapped address meets wildcard",
       List({"10.0.0.*"}),
       {},
       false,
       "::FFFF:A00:5",
       false,
       {"block:::FFFF:A00:5"}},
      {"text ignoring case",
       List({"Host.Example"}),
       {},
       false,
       "host.example",
       false,
       {"block:host.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guard_.Reset();
    // Cleared after Reset, so that events raised by dropping the previous row's records cannot be
    // taken for this row's.
    events_.clear();
    guard_.SetBlackIPList(c.black);
    guard_.SetWhiteIPList(c.white);
    guard_.SetAllowWhiteListOnly(c.whiteOnly);
    EXPECT_EQ(Connect(c.ip), c.allowed);
    EXPECT_EQ(events_, c.events);
  }
  // refusals_ is not cleared between rows, so it holds the reasons of the seven refused rows in
  // table order; the four admitted rows add nothing.
  EXPECT_EQ(refusals_, (std::vector<TvqGuardRefusal>{grBlackListed, grNotWhiteListed, grNoAddress,
                                                     grBlackListed, grBlackListed, grBlackListed,
                                                     grBlackListed}));
}

TEST_F(ServerGuardTest, SeventhConnectionInThePeriodIsRefusedAndTheWindowStartsAgain) {
  // The clock goes from 1000 to 7000, the first connection being counted at 2000. All six lie
  // within the 60000 ms period and use up the default maximum of 6.
  for (int i = 0; i < 6; ++i) {
    fakeNow += 1000;
    EXPECT_TRUE(Connect("10.0.0.1")) << i;
  }
  EXPECT_FALSE(Connect("10.0.0.1"));
  EXPECT_EQ(events_.front(), "add:10.0.0.1");
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "allow:10.0.0.1"), 6);
  EXPECT_EQ(events_.back(), "block:10.0.0.1");
  EXPECT_EQ(refusals_, std::vector<TvqGuardRefusal>{grTooManyConnections});
  // The limit holds per address, so a second address gets in while the first is blocked.
  EXPECT_TRUE(Connect("10.0.0.2"));

  // The window runs from the first counted connection; once past, the next check of any
  // address drops the records, newest first.
  events_.clear();
  fakeNow += 60000;
  EXPECT_TRUE(Connect("10.0.0.3"));
  EXPECT_EQ(events_, (std::vector<std::string>{"remove:10.0.0.2", "remove:10.0.0.1", "add:10.0.0.3",
                                               "allow:10.0.0.3"}));
  EXPECT_TRUE(Connect("10.0.0.1"));
  EXPECT_EQ(guard_.ConnectionInfoCount(), 2);

  // Beyond the cap the oldest record goes first, and its address starts counting again.
  guard_.SetMaxConnectionRecords(2);
  events_.clear();
  EXPECT_TRUE(Connect("10.0.0.4"));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"remove:10.0.0.3", "add:10.0.0.4", "allow:10.0.0.4"}));
  EXPECT_EQ(guard_.ConnectionInfoCount(), 2);
}

TEST_F(ServerGuardTest, HandlersDecideAlone) {
  guard_.SetBlackIPList(List({"10.0.0.1"}));
  guard_.SetLockedUsers(List({"bob"}));
  for (const bool verdict : {true, false}) {
    guard_.OnCanConnect = [verdict](TvqObject*, const std::string&, int32_t, uint32_t,
                                    bool& allowed, bool& handled) {
      allowed = verdict;
      handled = true;
    };
    guard_.OnCanLogin = [verdict](TvqObject*, const std::string&, const std::string&, int32_t,
                                  uint32_t, bool& allowed, bool& handled) {
      allowed = verdict;
      handled = true;
    };
    EXPECT_EQ(Connect("10.0.0.1"), verdict);
    EXPECT_EQ(Login("bob", !verdict, "10.0.0.1"), verdict ? -1 : 0);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(guard_.ConnectionInfoCount(), 0);
  EXPECT_EQ(guard_.UserInfoCount(), 0);
  EXPECT_EQ(refusals_, (std::vector<TvqGuardRefusal>{grByHandler, grByHandler}));

  // With the login handler gone the normal checks run again, so the next logins use eve and
  // another address, which are on neither list.
  guard_.OnCanLogin = nullptr;
  // The record keeps the delay last handed out: the first failure gives 0 + 7 and the second 7 +
  // 7. Login has moved the clock on by 7 in between, so the second try is judged and not refused
  // as too early.
  guard_.OnGetDelay = [](TvqObject*, TvqGuardUserInfo* user, int32_t& delay, bool& handled) {
    delay = user->Delay() + 7;
    handled = true;
  };
  EXPECT_EQ(Login("eve", false, "10.0.0.2"), 7);
  EXPECT_EQ(Login("eve", false, "10.0.0.2"), 14);
}

// With both checks off, the black list is not consulted and the login result passes straight
// through: a failed login is still refused, but with delay 0 and without a record, event or
// reason.
TEST_F(ServerGuardTest, SwitchedOffChecksAnswerAtOnce) {
  guard_.SetBlackIPList(List({"10.0.0.1"}));
  guard_.SetEnableConnectCheck(false);
  guard_.SetEnableLoginCheck(false);
  EXPECT_TRUE(Connect("10.0.0.1"));
  EXPECT_EQ(Login("bob", true, "10.0.0.1"), -1);
  EXPECT_EQ(Login("bob", false, "10.0.0.1"), 0);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(refusals_.empty());
}

TEST_F(ServerGuardTest, FailuresWaitLongerEachTimeUntilALoginSucceeds) {
  FixedDelays();
  EXPECT_EQ(Login("bob", false), 1000);
  EXPECT_EQ(Login("bob", false), 2000);
  // Another spelling of the name is the same account on a server that ignores case.
  EXPECT_EQ(Login("BOB", false), 3000);
  // Another address or another user has its own record.
  EXPECT_EQ(Login("bob", false, "10.0.0.2"), 1000);
  EXPECT_EQ(Login("eve", false), 1000);
  // The three failures counted 3000 ms, which Login has let pass, so this success is judged. It
  // removes the record of bob at this address only, and the next failure starts again at 1000.
  EXPECT_EQ(Login("bob", true), -1);
  // A record is announced once, at its first failure, and keeps that spelling of the name, so BOB
  // raises no event of its own.
  EXPECT_EQ(events_, (std::vector<std::string>{"adduser:bob@10.0.0.1", "adduser:bob@10.0.0.2",
                                               "adduser:eve@10.0.0.1", "removeuser:bob@10.0.0.1"}));
  EXPECT_EQ(Login("bob", false), 1000);
  EXPECT_EQ(refusals_.size(), 6u);
  EXPECT_EQ(refusals_.front(), grFailedLogin);

  // With neither increment nor random part nothing is added, and the delay is 0 even though the
  // record holds 1000 from the failure before.
  guard_.LoginDelay().SetIsIncremental(false);
  EXPECT_EQ(Login("bob", false), 0);
}

// A client guessing on many connections at once has one guess judged per delay: the others,
// the right one among them, are refused unweighed for the rest of it and count for nothing.
TEST_F(ServerGuardTest, TriesWhileAFailuresDelayRunsAreRefusedWhateverTheyHold) {
  FixedDelays();
  // Uses Try so that the clock stays put: 400 ms later, 600 of the 1000 are left, and both the
  // right and the wrong password get that remainder as their delay.
  EXPECT_EQ(Try("bob", false), 1000);
  fakeNow += 400;
  EXPECT_EQ(Try("bob", true), 600);
  EXPECT_EQ(Try("BOB", false), 600);
  // Another address or another user has no delay running.
  EXPECT_EQ(Try("bob", true, "10.0.0.2"), -1);
  EXPECT_EQ(Try("eve", true), -1);
  // Exactly 1000 ms have gone by since the failure, and at that point the delay counts as over.
  // The next failure gives 1000 + 1000; had the two refused tries been counted, it would be more.
  fakeNow += 600;
  // Once it has passed the next try is judged, and the refused ones added nothing to it.
  EXPECT_EQ(Try("bob", false), 2000);
  fakeNow += 2000;
  EXPECT_EQ(Try("bob", true), -1);
  EXPECT_EQ(refusals_, (std::vector<TvqGuardRefusal>{grFailedLogin, grLoginDelayed, grLoginDelayed,
                                                     grFailedLogin}));
}

// An IPv6 host may take any address of its /64: moving to another one keeps its record,
// delay and all. Another network has its own, and connections still count per address.
TEST_F(ServerGuardTest, FailedLoginsFromOneIpv6NetworkShareTheirRecord) {
  FixedDelays();
  EXPECT_EQ(Login("bob", false, "2001:db8::1"), 1000);
  EXPECT_EQ(Login("bob", false, "2001:DB8:0:0:ffff::2"), 2000);
  // The address expands to 2001:db8:0:0:8000:0:0:3, still in the same /64. Try leaves the clock
  // alone, so the next line, from yet another address of the network, meets the full 3000 ms.
  EXPECT_EQ(Try("bob", false, "2001:db8::8000:0:0:3"), 3000);
  EXPECT_EQ(Try("bob", true, "2001:db8::4"), 3000);
  // The fourth group is 1 here and 0 above, which makes it another /64 with no delay running.
  EXPECT_EQ(Try("bob", true, "2001:db8:0:1::1"), -1);
  EXPECT_EQ(Try("bob", true, "::ffff:10.0.0.1"), -1);
  EXPECT_EQ(events_, std::vector<std::string>{"adduser:bob@2001:db8::1"});
  EXPECT_EQ(refusals_, (std::vector<TvqGuardRefusal>{grFailedLogin, grFailedLogin, grFailedLogin,
                                                     grLoginDelayed}));
  // Seven connections are one more than the default maximum; all get in because each address has a
  // count of its own, although the seven share a /64.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(Connect("2001:db8::" + std::to_string(i + 1))) << i;
  }
}

TEST_F(ServerGuardTest, RandomDelaysStayInTheirRangeOnTopOfThePrevious) {
  int32_t previous = 0;
  for (int i = 0; i < 20; ++i) {
    const int32_t delay = Login("bob", false);
    // Each failure adds the increment of 1000 and a random part from 10 up to but not including
    // 5000. The first delay thus lies between 1010 and 5999, and later ones build on the one
    // before.
    EXPECT_GE(delay, previous + 1000 + 10) << i;
    EXPECT_LE(delay, previous + 1000 + 4999) << i;
    previous = delay;
  }
  // A delay does not wrap round to a short one, however long the run of failures.
  guard_.LoginDelay().SetIncrement(std::numeric_limits<int32_t>::max());
  // The previous delay plus the largest int32_t would overflow, so the sum must stop at that
  // largest value. The second call starts from a record already there and must stay there.
  EXPECT_EQ(Login("bob", false), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Login("bob", false), std::numeric_limits<int32_t>::max());
}

TEST_F(ServerGuardTest, LockedUsersAndBlackListedAddressesCannotLogIn) {
  guard_.SetLockedUsers(List({"Bob"}));
  guard_.SetBlackIPList(List({"10.0.9.*"}));
  // The password is right and the name differs in case from the locked entry, yet the login is
  // refused. Delay 0 shows that a lock starts no waiting time, and the events below show no user
  // record.
  EXPECT_EQ(Login("bOB", true), 0);
  EXPECT_EQ(Login("eve", true, "10.0.9.3"), 0);
  // The same user gets in from another address, so the refusal before was due to the address
  // alone.
  EXPECT_EQ(Login("eve", true), -1);
  EXPECT_EQ(events_, (std::vector<std::string>{"lock:bOB@10.0.0.1", "block:10.0.9.3"}));
  EXPECT_EQ(refusals_, (std::vector<TvqGuardRefusal>{grLockedUser, grBlackListed}));
}

TEST_F(ServerGuardTest, UserRecordsExpireWhenIdleAndTheOldestGoBeyondTheCap) {
  FixedDelays();
  guard_.SetUserExpiry(10000);
  // Each period counts from the failure, whose delay the clock has passed already.
  EXPECT_EQ(Login("bob", false), 1000);
  fakeNow += 8000;
  EXPECT_EQ(Login("bob", false), 2000);
  fakeNow += 7000;
  EXPECT_EQ(Login("bob", false), 3000);
  fakeNow += 7000;
  events_.clear();
  EXPECT_EQ(Login("bob", false), 1000);
  EXPECT_EQ(events_, (std::vector<std::string>{"removeuser:bob@10.0.0.1", "adduser:bob@10.0.0.1"}));

  // An attacker that keeps failing keeps its growing delay while invented names come and go.
  guard_.Reset();
  // An expiry of 0 means records do not age out, so only the cap can remove them here.
  guard_.SetUserExpiry(0);
  guard_.SetMaxUserRecords(3);
  int32_t expected = 0;
  // The cap holds eve and two invented names. A failure moves a record to the newest end, so when
  // eve fails first in a round, the two new names push out the two of the round before. Without
  // that move eve would be the oldest and lose her record, and her delay would fall back to 1000.
  for (int i = 0; i < 50; ++i) {
    fakeNow += 1;
    expected += 1000;
    EXPECT_EQ(Login("eve", false), expected) << i;
    EXPECT_EQ(Login("name" + std::to_string(i), false), 1000);
    EXPECT_EQ(Login("other" + std::to_string(i), false), 1000);
    EXPECT_LE(guard_.UserInfoCount(), 3);
  }
  EXPECT_EQ(events_.back(), "adduser:other49@10.0.0.1");
}

// A server that sees no client for longer than half the tick counter's range (24.8 days)
// must not take its last records for new ones: the blocked address and the failing user
// start afresh, as they would after a day.
TEST_F(ServerGuardTest, RecordsLeftOverHalfTheTickRangeAreOlderThanAnyPeriod) {
  FixedDelays();
  fakeNow.store(0xFFFFFFFFu - 5000);  // the quiet time lies across the wrap
  // Six of these are admitted and the seventh is blocked, all at the same tick, which leaves the
  // address over its limit before the quiet time.
  for (int i = 0; i < 7; ++i) {
    Connect("10.0.0.1");
  }
  EXPECT_FALSE(Connect("10.0.0.1"));
  EXPECT_EQ(Login("bob", false), 1000);
  EXPECT_EQ(Login("bob", false), 2000);

  for (const vqtest::QuietSpell& c : vqtest::kQuietSpells) {
    SCOPED_TRACE(c.name);
    const uint32_t before = fakeNow.load();
    // The sum is unsigned and may wrap past zero, just as a real tick counter does.
    fakeNow.store(before + c.ms);
    EXPECT_TRUE(Connect("10.0.0.1"));
    EXPECT_EQ(Login("bob", false), 1000);
    // Back to the blocked address and the failing user of before the next quiet time.
    for (int i = 0; i < 6; ++i) {
      Connect("10.0.0.1");
    }
    // One connection above and six in the loop make seven since the quiet time, so the address is
    // blocked again and ready for the next spell.
    EXPECT_FALSE(Connect("10.0.0.1"));
    EXPECT_EQ(Login("bob", false), 2000);
  }
}

// Handlers run in the middle of a check, so Reset empties the lists while the guard is still
// working on a record. The check must finish with the right answer all the same: the failed login
// still gets its 1000 ms although its record is already gone.
TEST_F(ServerGuardTest, AHandlerThatResetsTheGuardLeavesTheCheckSound) {
  FixedDelays();
  guard_.OnAddConnection = [this](TvqObject*, const std::string&, int32_t, uint32_t) {
    guard_.Reset();
  };
  guard_.OnAddUser = [this](TvqObject*, const std::string&, const std::string&, int32_t, uint32_t) {
    guard_.Reset();
  };
  guard_.OnRemoveConnection = [this](TvqObject*, const std::string&, int32_t, uint32_t) {
    guard_.Reset();
  };
  EXPECT_TRUE(Connect("10.0.0.1"));
  EXPECT_TRUE(Connect("10.0.0.2"));
  EXPECT_EQ(Login("bob", false), 1000);
  EXPECT_EQ(guard_.UserInfoCount(), 0);
  guard_.OnAddConnection = nullptr;
  EXPECT_TRUE(Connect("10.0.0.1"));
  EXPECT_TRUE(Connect("10.0.0.2"));
  fakeNow += 60000;
  EXPECT_TRUE(Connect("10.0.0.3"));
  EXPECT_EQ(guard_.ConnectionInfoCount(), 1);
}

TEST_F(ServerGuardTest, ConnectAndLoginChecksRunConcurrently) {
  // The fixture's handlers append to plain vectors without a lock and compare the event time with
  // fakeNow, which other threads are moving here, so they have to be off.
  guard_.OnAllowConnection = nullptr;
  guard_.OnBlockConnection = nullptr;
  guard_.OnAddConnection = nullptr;
  guard_.OnRemoveConnection = nullptr;
  guard_.OnAddUser = nullptr;
  guard_.OnRemoveUser = nullptr;
  guard_.OnConnectionRefused = nullptr;
  guard_.OnLoginRefused = nullptr;
  guard_.SetMaxUserRecords(100);
  std::atomic<int> refused{0};
  std::thread listener([&] {
    for (int i = 0; i < 2000; ++i) {
      fakeNow += 10;
      if (!Connect("10.0." + std::to_string(i % 7) + ".1")) {
        ++refused;
      }
    }
  });
  std::vector<std::thread> workers;
  // Names whose number is a multiple of 5 always succeed, as 50 divides by 5, and leave no record.
  // The other 40 names on 4 addresses could make 160 records, more than the cap of 100 tested
  // below.
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        Login("user" + std::to_string(i % 50), i % 5 == 0, "10.1.0." + std::to_string(w));
      }
    });
  }
  listener.join();
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Seven addresses share 2000 connections, far above 6 for each in a period, so some must be
  // refused. The exact number depends on how the threads interleave and is not checked.
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(guard_.UserInfoCount(), 100);
}

namespace {

// A server on loopback with a guard, its errors and closes noted.
class GuardedServerTest : public ::testing::TestWithParam<bool> {
 protected:
  GuardedServerTest() {
    server_.SetUseIpV6(GetParam());
    server_.SetLocalBinding(GetParam() ? "::1" : "127.0.0.1");
    // The counters are atomic because the test reads them while the server is running; the error
    // list takes a mutex for the same reason.
    server_.OnAcceptConnection = [this](TvqObject*, TvqUserConnection*, bool&) { ++accepted_; };
    server_.OnCloseConnection = [this](TvqObject*, TvqUserConnection*) { ++closed_; };
    server_.OnServerError = [this](TvqObject*, TvqUserConnection* c, const Exception& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto* error = dynamic_cast<const EvqTcpServerError*>(&e);
      // Builds one line from the message, the error code, or 0 for other exceptions, and a mark
      // when a connection came with the error, as in "Connection is blocked -302 with connection".
      errors_.push_back(e.Message() + " " + std::to_string(error ? error->ErrorCode() : 0) +
                        (c != nullptr ? " with connection" : ""));
    };
  }
  // Members declared after server_, such as the mutex and the error list, are destroyed before it,
  // so the server has to be stopped here while its handlers can still use them.
  ~GuardedServerTest() override { server_.Stop(); }

  std::string Loopback() const { return GetParam() ? "::1" : "127.0.0.1"; }
  // Connects and tells whether the server closed the connection without serving it.
  bool RefusedAtConnect() {
    TestClient client;
    EXPECT_TRUE(client.Connect(server_.Port(), GetParam()));
    client.ReceiveUntilClosed(2000);
    return client.PeerClosed();
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  // Held by pointer so that a test can destroy the guard while the server runs. Declared before
  // server_, it otherwise outlives the server that points to it.
  std::unique_ptr<TvqServerGuard> guard_ = std::make_unique<TvqServerGuard>(nullptr);
  TvqTcpServer server_{nullptr};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Another process may take the port between FreePort finding it and Start binding it, so a failed
// start is tried again with a new port, up to five times. Returns 0 when none worked.
int32_t StartOnFreePort(TvqTcpServer& server, bool ipv6) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    server.SetPort(vqtest::FreePort(ipv6));
    try {
      server.Start();
      return server.Port();
    } catch (const EvqTcpServerError&) {
    }
  }
  return 0;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Families, GuardedServerTest, ::testing::Bool(),
                         [](const auto& family) { return family.param ? "IPv6" : "IPv4"; });

TEST_P(GuardedServerTest, ABlockedClientIsClosedUnservedAndTheServerGoesOn) {
  std::atomic<int> refusedChecks{0};
  guard_->OnConnectionRefused = [&](TvqObject*, const std::string& ip, int32_t port,
                                    TvqGuardRefusal reason) {
    EXPECT_EQ(ip, GetParam() ? "::1" : "127.0.0.1");
    EXPECT_EQ(port, server_.Port());
    EXPECT_EQ(reason, grBlackListed);
    ++refusedChecks;
  };
  // IPv6 entries match whole addresses in any spelling.
  guard_->SetBlackIPList(List({GetParam() ? "0:0::1" : "127.0.0.*"}));
  server_.SetGuard(guard_.get());
  ASSERT_NE(StartOnFreePort(server_, GetParam()), 0);
  EXPECT_TRUE(RefusedAtConnect());
  // The client may see the close before the server has called its handler, so the counter is
  // waited for. The checks below rely on it: a blocked client counts as closed but never as
  // accepted.
  ASSERT_TRUE(WaitUntil([&] { return closed_.load() == 1; }));
  EXPECT_EQ(accepted_.load(), 0);
  EXPECT_EQ(refusedChecks.load(), 1);
  EXPECT_EQ(Errors(), std::vector<std::string>{"Connection is blocked -302 with connection"});

  // The list is changed while the server runs and must apply to the next connection without a
  // restart.
  guard_->SetBlackIPList({});
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port(), GetParam()));
  EXPECT_TRUE(WaitUntil([&] { return accepted_.load() == 1; }));
}

TEST_P(GuardedServerTest, AGuardDestroyedWhileAttachedDetachesFirst) {
  // All clients come from one loopback address and would reach the default limit of 6 at once; the
  // errors checked at the end must stay empty.
  guard_->ConnectionLimit().SetMax(1000000);
  server_.SetGuard(guard_.get());
  ASSERT_NE(StartOnFreePort(server_, GetParam()), 0);
  std::atomic<bool> stop{false};
  // Clients keep arriving while the guard goes, so that an accept may be checking it then.
  std::thread clients([&] {
    for (int i = 0; i < 1000 && !stop.load(); ++i) {
      TestClient client;
      client.Connect(server_.Port(), GetParam());
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return accepted_.load() >= 20; }));
  guard_.reset();
  EXPECT_EQ(server_.Guard(), nullptr);
  // Counted from after the guard is gone: 20 more accepts show that the server goes on serving
  // without it.
  const int afterDestroy = accepted_.load();
  EXPECT_TRUE(WaitUntil([&] { return accepted_.load() >= afterDestroy + 20; }, 5000));
  stop.store(true);
  clients.join();
  EXPECT_TRUE(Errors().empty());
  const int before = accepted_.load();
  TestClient client;
  ASSERT_TRUE(client.Connect(server_.Port(), GetParam()));
  EXPECT_TRUE(WaitUntil([&] { return accepted_.load() > before; }));
}

TEST(TvqTcpServerGuard, ChangingTheGuardMovesTheFreeNotification) {
  TvqTcpServer server(nullptr);
  auto first = std::make_unique<TvqServerGuard>(nullptr);
  TvqServerGuard second(nullptr);
  server.SetGuard(first.get());
  server.SetGuard(&second);
  // The server now points to second, so the end of first must not clear that pointer.
  first.reset();
  EXPECT_EQ(server.Guard(), &second);
  {
    // This guard is constructed with the server and goes out of scope while attached, before the
    // server does. The server must drop its pointer then, and must not touch the guard again when
    // it is destroyed itself.
    TvqServerGuard owned(&server);
    server.SetGuard(&owned);
  }
  EXPECT_EQ(server.Guard(), nullptr);
}
