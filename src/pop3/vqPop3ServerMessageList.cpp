/*
 * Adds, marks and unmarks each adjust the count and size total by one item's share, while the hold
 * is swapped separately under its own lock.
 */
#include "pop3/vqPop3ServerMessageList.h"

#include <utility>

TvqPop3MessageItem* TvqPop3MessageList::Add(std::unique_ptr<TvqPop3MessageItem> item) {
  ++activeCount_;
  // Read before the move below, which leaves item null.
  activeSize_ += item->Size();
  items_.push_back(std::move(item));
  return items_.back().get();
}

bool TvqPop3MessageList::IsValidNumber(int number) const {
  // The range tests come first because Items throws on an index outside the list.
  return number >= 1 && number <= Count() && !Items(number - 1)->Deleted();
}

void TvqPop3MessageList::MarkDeleted(int number) {
  TvqPop3MessageItem* item = Items(number - 1);
  // A repeated mark would subtract the size twice and list the index twice, so UnmarkAll would
  // miscount too.
  if (item->deleted_) {
    return;
  }
  item->deleted_ = true;
  --activeCount_;
  activeSize_ -= item->Size();
  marked_.push_back(static_cast<size_t>(number - 1));
}

void TvqPop3MessageList::UnmarkAll() {
  for (const size_t index : marked_) {
    TvqPop3MessageItem& item = *items_[index];
    item.deleted_ = false;
    ++activeCount_;
    activeSize_ += item.Size();
  }
  marked_.clear();
}

void TvqPop3MessageList::Clear() {
  items_.clear();
  marked_.clear();
  activeCount_ = 0;
  activeSize_ = 0;
  // The returned hold is destroyed here, after TakeHold has released the lock.
  TakeHold();
}

void TvqPop3MessageList::SetHold(std::unique_ptr<TvqPop3MailDropHold> hold) {
  // Let go outside the lock: closing a lock file may wait on a file server.
  std::unique_ptr<TvqPop3MailDropHold> former;
  {
    TvqLock guard(holdLock_);
    former = std::exchange(hold_, std::move(hold));
  }
}

std::unique_ptr<TvqPop3MailDropHold> TvqPop3MessageList::TakeHold() {
  TvqLock guard(holdLock_);
  return std::exchange(hold_, nullptr);
}
