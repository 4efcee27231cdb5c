/*
 * Exercises the POP3 account list, its items and the wrapper that may own one. Most tests fill a
 * list through AddAccount, look a name up with FindAccount and then check a password on the item
 * found. The list's case flag steers both steps, so the tests also follow items through Assign and
 * Swap, where an item must answer to the list it ends up in. Lookups are repeated on assigned
 * lists because those take another search path than lists filled by hand.
 */
#include "pop3/vqUserMgr.h"

#include <gtest/gtest.h>

#include "pop3/vqMailUserMgr.h"

namespace {

// The list creates the item, so callers never free the pointer. The name is set only after Add, so
// a lookup has to see names given to items already in the list.
TvqMailUserAccountItem* AddAccount(TvqMailUserAccountList& list, const std::string& user,
                                   const std::string& password) {
  TvqMailUserAccountItem* item = list.Add();
  item->SetUserName(user);
  item->SetPassword(password);
  return item;
}

// passwordOk counts only when found is true; without an item there is nothing to check a password
// on.
struct LoginCase {
  bool caseInsensitive;
  std::string user;
  std::string password;
  bool found;
  bool passwordOk;
};

// The flag covers the name and the password alike. With it off, "ALICE" finds nothing, while
// "alice" is found but "SECRET" fails against "secret". "alic" shows that a mere prefix of a name
// is no match.
TEST(UserAccountList, LoginFollowsCaseInsensitive) {
  const LoginCase cases[] = {
      {true, "ALICE", "SECRET", true, true},    {true, "alice", "secret", true, true},
      {true, "Alice", "secreT", true, true},    {true, "alice", "secret!", true, false},
      {false, "ALICE", "secret", false, false}, {false, "alice", "SECRET", true, false},
      {false, "alice", "secret", true, true},   {true, "alic", "secret", false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const LoginCase& c = cases[i];
    TvqMailUserAccountList list;
    list.SetCaseInsensitive(c.caseInsensitive);
    AddAccount(list, "alice", "secret");
    // A list filled item by item is searched in order, an assigned one through its index.
    TvqMailUserAccountList assigned;
    // Assigning after the flag and the account are set matters: the copy must carry both, or
    // "ALICE" would be missed in the second pass of the loop.
    assigned.Assign(list);
    for (const TvqMailUserAccountList* searched : {&list, &assigned}) {
      TvqMailUserAccountItem* found = searched->FindAccount(c.user);
      ASSERT_EQ(found != nullptr, c.found);
      if (found) {
        EXPECT_EQ(found->CheckPassword(c.password), c.passwordOk);
      }
    }
  }
}

// Duplicates are accepted: with the flag on, "bob" and "BOB" are the same name and the earlier
// item is returned. An empty name gives null until a nameless account exists, and " " is not
// trimmed into one.
TEST(UserAccountList, FirstMatchWinsAndEmptyNameFindsOnlyEmpty) {
  TvqMailUserAccountList list;
  list.SetCaseInsensitive(true);
  TvqMailUserAccountItem* first = AddAccount(list, "bob", "1");
  AddAccount(list, "BOB", "2");
  EXPECT_EQ(list.FindAccount("Bob"), first);
  EXPECT_EQ(list.FindAccount(""), nullptr);
  TvqMailUserAccountItem* nameless = AddAccount(list, "", "3");
  EXPECT_EQ(list.FindAccount(""), nameless);
  EXPECT_EQ(list.FindAccount(" "), nullptr);

  // The indexed search must give the same answers. Results are compared by position, since the
  // copies have addresses of their own.
  TvqMailUserAccountList assigned;
  assigned.Assign(list);
  EXPECT_EQ(assigned.FindAccount("Bob"), assigned.Items(0));
  EXPECT_EQ(assigned.FindAccount(""), assigned.Items(2));
  EXPECT_EQ(assigned.FindAccount(" "), nullptr);
}

TEST(UserAccountList, ChangesAfterAnAssignAndASwapAreFound) {
  TvqMailUserAccountList source;
  source.SetCaseInsensitive(true);
  AddAccount(source, "dave", "pw");
  AddAccount(source, "erin", "pw");
  TvqMailUserAccountList list;
  list.Assign(source);
  // Renaming an item after Assign must drop "dave" from the search as well as add "frank"; a stale
  // index would fail one of the next two checks.
  list.Items(0)->SetUserName("frank");
  EXPECT_EQ(list.FindAccount("dave"), nullptr);
  EXPECT_EQ(list.FindAccount("FRANK"), list.Items(0));
  AddAccount(list, "gina", "pw");
  EXPECT_EQ(list.FindAccount("Gina"), list.Items(2));

  // Swapped items belong to the list they are in: its case rule checks their passwords.
  TvqMailUserAccountList exact;
  // This list keeps the flag off. After Swap, exact holds frank, erin and gina with the flag on,
  // and list holds only hank with exact comparison, so "HANK" is not found there.
  AddAccount(exact, "hank", "pw");
  exact.Swap(list);
  EXPECT_EQ(list.FindAccount("HANK"), nullptr);
  ASSERT_NE(exact.FindAccount("ERIN"), nullptr);
  EXPECT_EQ(exact.FindAccount("ERIN")->Collection(), &exact);
  EXPECT_TRUE(exact.FindAccount("ERIN")->CheckPassword("PW"));
  EXPECT_EQ(list.Items(0)->Collection(), &list);
  EXPECT_FALSE(list.Items(0)->CheckPassword("PW"));
}

TEST(UserAccountList, AssignCopiesItemsEmailAndFlag) {
  TvqMailUserAccountList source;
  source.SetCaseInsensitive(true);
  TvqMailUserAccountItem* item = AddAccount(source, "carol", "pw");
  item->SetDisplayName("Carol C");
  item->SetEmail("carol@example.org");

  TvqMailUserAccountList target;
  // An item already in the target shows that Assign replaces the contents: the count afterwards is
  // 1, not 2.
  AddAccount(target, "old", "x");
  target.Assign(source);
  ASSERT_EQ(target.Count(), 1);
  TvqMailUserAccountItem* copy = target.Items(0);
  EXPECT_NE(copy, item);
  EXPECT_EQ(copy->Collection(), &target);
  EXPECT_EQ(copy->UserName(), "carol");
  EXPECT_EQ(copy->Password(), "pw");
  EXPECT_EQ(copy->DisplayName(), "Carol C");
  EXPECT_EQ(copy->Email(), "carol@example.org");
  EXPECT_TRUE(target.CaseInsensitive());
  EXPECT_TRUE(copy->CheckPassword("PW"));
}

// An item outside a list has no case flag to follow, so its password must match exactly and in
// full.
TEST(UserAccountItem, StandaloneAccountComparesExactly) {
  TvqMailUserAccountItem item;
  item.SetPassword("Secret");
  EXPECT_TRUE(item.CheckPassword("Secret"));
  EXPECT_FALSE(item.CheckPassword("secret"));
  EXPECT_FALSE(item.CheckPassword("Secre"));

  TvqUserAccountItem plain;
  plain.SetUserName("dave");
  // The source is of the plain account type and had no password set; the earlier "Secret" must not
  // survive the assignment.
  item.Assign(plain);
  EXPECT_EQ(item.UserName(), "dave");
  EXPECT_EQ(item.Password(), "");
}

TEST(UserAccountWrapper, FreesOnlyWhatItOwns) {
  TvqMailUserAccountList list;
  TvqMailUserAccountItem* listed = AddAccount(list, "erin", "pw");
  {
    // The wrapper is destroyed at the end of this block, and the list must still hold a usable
    // item afterwards.
    TvqMailUserAccountWrapper wrapper(listed, false);
    EXPECT_EQ(wrapper.Account(), listed);
  }
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0)->UserName(), "erin");

  // Under the leak checker this fails when the owned account is not freed.
  TvqMailUserAccountWrapper owning(new TvqMailUserAccountItem, true);
  EXPECT_TRUE(owning.OwnsAccount());
  // Ownership of null is allowed; destroying this wrapper at the end of the test must do no harm.
  TvqMailUserAccountWrapper none(nullptr, true);
  EXPECT_EQ(none.Account(), nullptr);
}

}  // namespace
