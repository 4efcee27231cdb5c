/*
 * Keeps accepted connections in a vector in accept order and finds them by socket handle through a
 * second vector. Removal only empties a holder, so each connection's listIndex_ stays valid until
 * compaction rewrites it. A connection is appended first and indexed later, when its socket gets a
 * tag that pairs the handle with a generation number. Notifications bring that tag back, and a
 * stale one matches no slot.
 */
#include "server/vqTcpServerConnectionList.h"

#include <string>

#include "platform/vqException.h"

namespace {

// Generation 3 with handle 17 gives 0x0000000300000011.
uint64_t MakeTag(uint32_t generation, TSocket handle) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(handle);
}

TSocket TagHandle(uint64_t tag) {
  return static_cast<TSocket>(tag & 0xFFFFFFFFu);
}

uint32_t TagGeneration(uint64_t tag) {
  return static_cast<uint32_t>(tag >> 32);
}

}  // namespace

void TvqTcpServerConnectionList::Append(TvqUserConnectionRef connection) {
  // Compacting once the gaps outnumber the connections keeps appends amortised O(1).
  if (items_.size() - static_cast<size_t>(count_) > static_cast<size_t>(count_)) {
    Compact();
  }
  connection->listIndex_ = static_cast<int32_t>(items_.size());
  items_.push_back(std::move(connection));
  ++count_;
}

TvqUserConnectionRef TvqTcpServerConnectionList::Remove(TvqUserConnection& connection) {
  if (connection.listIndex_ < 0) {
    return {};
  }
  // Moving the reference out first keeps the connection alive through the steps below, and the
  // caller decides where a possibly last release happens.
  TvqUserConnectionRef held = std::move(items_[static_cast<size_t>(connection.listIndex_)]);
  connection.listIndex_ = -1;
  --count_;
  Unindex(connection);
  // With A, a gap and C listed, removing C drops two holders and leaves A at the back.
  while (!items_.empty() && !items_.back()) {
    items_.pop_back();
  }
  return held;
}

TvqUserConnectionRef TvqTcpServerConnectionList::RemoveLast() {
  if (count_ == 0) {
    return {};
  }
  // Trailing gaps never stay (Remove drops them), so the last holder is a connection.
  return Remove(*items_.back().Get());
}

std::vector<TvqUserConnectionRef> TvqTcpServerConnectionList::RemoveAll() {
  std::vector<TvqUserConnectionRef> all;
  all.reserve(static_cast<size_t>(count_));
  for (TvqUserConnectionRef& item : items_) {
    if (item) {
      item->listIndex_ = -1;
      // Must come before the move, which takes the pointer out of item.
      Unindex(*item.Get());
      all.push_back(std::move(item));
    }
  }
  items_.clear();
  count_ = 0;
  return all;
}

TvqUserConnection* TvqTcpServerConnectionList::At(int index) {
  // Without gaps, a position in items_ equals the accept-order index.
  if (static_cast<size_t>(count_) != items_.size()) {
    Compact();
  }
  if (index < 0 || index >= count_) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<size_t>(index)].Get();
}

uint64_t TvqTcpServerConnectionList::IndexSocket(TvqUserConnection& connection) {
  const TSocket handle = connection.Socket().Handle();
  if (connection.listIndex_ < 0 || handle < 0) {
    return 0;
  }
  if (static_cast<size_t>(handle) >= sockets_.size()) {
    sockets_.resize(static_cast<size_t>(handle) + 1);
  }
  // Generations start at 1, so no tag is 0 and none collides with the listener's own tags.
  if (++generation_ == 0) {
    generation_ = 1;
  }
  sockets_[static_cast<size_t>(handle)] = Slot{&connection, generation_};
  connection.pollTag_ = MakeTag(generation_, handle);
  return connection.pollTag_;
}

TvqUserConnection* TvqTcpServerConnectionList::FindByTag(uint64_t tag) const {
  const auto handle = static_cast<size_t>(TagHandle(tag));
  // A cleared slot has generation 0, which no issued tag carries.
  if (handle >= sockets_.size() || sockets_[handle].generation != TagGeneration(tag)) {
    return nullptr;
  }
  return sockets_[handle].connection;
}

TvqUserConnection* TvqTcpServerConnectionList::FindBySocket(TSocket handle) const {
  if (handle < 0 || static_cast<size_t>(handle) >= sockets_.size()) {
    return nullptr;
  }
  return sockets_[static_cast<size_t>(handle)].connection;
}

void TvqTcpServerConnectionList::Compact() {
  size_t kept = 0;
  for (TvqUserConnectionRef& item : items_) {
    if (item) {
      // Remove goes straight to this index, so it has to change together with the holder's
      // position.
      item->listIndex_ = static_cast<int32_t>(kept);
      items_[kept++] = std::move(item);
    }
  }
  items_.resize(kept);
}

void TvqTcpServerConnectionList::Unindex(TvqUserConnection& connection) {
  // An unlisted connection no longer asks its listener for notifications.
  connection.listener_.store(nullptr);
  if (connection.pollTag_ == 0) {
    return;
  }
  const auto handle = static_cast<size_t>(TagHandle(connection.pollTag_));
  // The handle may already have been reused and indexed for a newer connection, whose slot must
  // survive.
  if (handle < sockets_.size() && sockets_[handle].connection == &connection) {
    sockets_[handle] = Slot{};
  }
}
