#pragma once

#include <cstdint>
#include <vector>

#include "net/vqWinSock2.h"
#include "server/vqTcpServer.h"

// The listener's connection list: the connections in accept order, each held by one
// reference, and an index by socket handle so that finding the connection of a notification
// costs the same however many are listed. Not locked: the caller holds the listener's list
// lock for every call.
class TvqTcpServerConnectionList {
 public:
  TvqTcpServerConnectionList() = default;
  TvqTcpServerConnectionList(const TvqTcpServerConnectionList&) = delete;
  TvqTcpServerConnectionList& operator=(const TvqTcpServerConnectionList&) = delete;

  // Appends the connection with the reference given.
  void Append(TvqUserConnectionRef connection);
  // Unlists connection; the list's reference, empty when it was not listed.
  TvqUserConnectionRef Remove(TvqUserConnection& connection);
  // Unlists the last accepted connection; empty when none is left.
  TvqUserConnectionRef RemoveLast();
  // Unlists every connection; the caller releases the references outside the lock.
  std::vector<TvqUserConnectionRef> RemoveAll();

  int Count() const { return count_; }
  // The connection at index, in accept order (borrowed); Exception outside the list.
  TvqUserConnection* At(int index);
  // Calls visit (TvqUserConnection&) for each connection, from the last to the first.
  template <typename Visit>
  void ForEachFromLast(Visit visit) const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (*it) {
        visit(*it->Get());
      }
    }
  }

  // Indexes a listed connection by its socket handle and gives it the tag that its
  // notifications carry (never 0); 0 when the connection is not listed or holds no socket.
  uint64_t IndexSocket(TvqUserConnection& connection);
  // The listed connection that a tag or a handle stands for, or nullptr. A tag of a
  // connection that was unlisted stands for none, even after its handle was reused.
  TvqUserConnection* FindByTag(uint64_t tag) const;
  TvqUserConnection* FindBySocket(TSocket handle) const;

 private:
  struct Slot {
    TvqUserConnection* connection = nullptr;
    uint32_t generation = 0;
  };

  // Closes the gaps that removals left, renumbering the connections.
  void Compact();
  void Unindex(TvqUserConnection& connection);

  // Accept order; a removed connection leaves an empty holder until the next compaction,
  // so that a removal costs the same wherever the connection stands.
  std::vector<TvqUserConnectionRef> items_;
  int count_ = 0;
  // Indexed by socket handle.
  std::vector<Slot> sockets_;
  uint32_t generation_ = 0;
};
