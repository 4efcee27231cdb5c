/*
 * Checks the list of a server's connections: the order it keeps, the references it holds and the
 * lookup by socket handle or tag. Connections are appended first and indexed afterwards, because a
 * tag is only given to a listed connection. The tests keep their own references, so a connection
 * can still be inspected, or offered for removal again, after the list has let go of it.
 */
#include "server/vqTcpServerConnectionList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A connection holding a real socket, so that its handle is a live descriptor.
TvqUserConnectionRef NewConnection() {
  TvqUserConnectionRef connection(new TvqUserConnection());
  connection->Socket().SetHandle(vqws::socket(kAfInet, SOCK_STREAM, IPPROTO_TCP), kAfInet);
  return connection;
}

std::vector<TvqUserConnection*> Listed(TvqTcpServerConnectionList& list) {
  std::vector<TvqUserConnection*> listed;
  for (int i = 0; i < list.Count(); ++i) {
    listed.push_back(list.At(i));
  }
  return listed;
}

}  // namespace

TEST(TvqTcpServerConnectionList, KeepsAcceptOrderThroughRemovalsAnywhere) {
  TvqTcpServerConnectionList list;
  std::vector<TvqUserConnectionRef> all;
  for (int i = 0; i < 6; ++i) {
    all.push_back(NewConnection());
    list.Append(all.back());
  }
  EXPECT_EQ(all[2]->RefCount(), 2);  // ours and the list's

  // Takes one from the middle and then the first, so that both kinds of gap have to close. A
  // second removal of the same connection must report false and change nothing.
  EXPECT_TRUE(list.Remove(*all[2].Get()));
  EXPECT_FALSE(list.Remove(*all[2].Get()));  // not listed any more
  EXPECT_TRUE(list.Remove(*all[0].Get()));
  // Only our own reference is left: the list gives up its one on removal.
  EXPECT_EQ(all[2]->RefCount(), 1);
  EXPECT_EQ(Listed(list), (std::vector<TvqUserConnection*>{all[1].Get(), all[3].Get(), all[4].Get(),
                                                           all[5].Get()}));

  // Removals leave no gap behind for the last-first closing order either.
  EXPECT_TRUE(list.Remove(*all[4].Get()));
  all.push_back(NewConnection());
  list.Append(all.back());
  std::vector<TvqUserConnection*> fromLast;
  list.ForEachFromLast([&](TvqUserConnection& c) { fromLast.push_back(&c); });
  EXPECT_EQ(fromLast, (std::vector<TvqUserConnection*>{all[6].Get(), all[5].Get(), all[3].Get(),
                                                       all[1].Get()}));
  // The order is now 1, 3, 5, 6, and taking two from the end leaves 1 and 3. Index 2 is then the
  // first invalid one, and RemoveAll hands back two.
  EXPECT_EQ(list.RemoveLast().Get(), all[6].Get());
  EXPECT_EQ(list.RemoveLast().Get(), all[5].Get());
  EXPECT_THROW(list.At(2), Exception);
  EXPECT_EQ(list.RemoveAll().size(), 2u);
  EXPECT_EQ(list.Count(), 0);
  // An empty list answers with an empty reference and does not throw, unlike At.
  EXPECT_FALSE(list.RemoveLast());
}

TEST(TvqTcpServerConnectionList, ATagOfAnUnlistedConnectionFindsNothingEvenAfterItsHandleIsReused) {
  TvqTcpServerConnectionList list;
  TvqUserConnectionRef first = NewConnection();
  list.Append(first);
  const uint64_t tag = list.IndexSocket(*first.Get());
  // 0 is the answer for a connection that is not listed, so a real tag must differ from it.
  ASSERT_NE(tag, 0u);
  const TSocket handle = first->Socket().Handle();
  EXPECT_EQ(list.FindByTag(tag), first.Get());
  EXPECT_EQ(list.FindBySocket(handle), first.Get());

  list.Remove(*first.Get());
  EXPECT_EQ(list.FindByTag(tag), nullptr);
  EXPECT_EQ(list.FindBySocket(handle), nullptr);

  // The next connection gets the same handle number, as after a close and an accept.
  first->Socket().Close();
  // POSIX gives a new socket the lowest free descriptor, which is the one just closed. The
  // assertion below makes sure of it, since the rest proves nothing with a different handle.
  TvqUserConnectionRef second = NewConnection();
  ASSERT_EQ(second->Socket().Handle(), handle);
  list.Append(second);
  const uint64_t secondTag = list.IndexSocket(*second.Get());
  // A tag identifies the connection and not just its handle. Were the two equal, a late event for
  // the first connection would be delivered to the second.
  EXPECT_NE(secondTag, tag);
  EXPECT_EQ(list.FindByTag(tag), nullptr);
  EXPECT_EQ(list.FindByTag(secondTag), second.Get());
}

TEST(TvqTcpServerConnectionList, AnUnlistedConnectionIsNotIndexed) {
  TvqTcpServerConnectionList list;
  TvqUserConnectionRef connection = NewConnection();
  EXPECT_EQ(list.IndexSocket(*connection.Get()), 0u);
}
