/*
 * Keeps a session's messages in a vector whose order gives the message numbers, so a deletion is
 * only a mark that the sums and the number check skip. The hold sits beside the items under a lock
 * of its own.
 */
#include "pop3/vqPop3ServerMessageList.h"

#include <utility>

TvqPop3MessageItem* TvqPop3MessageList::Add(std::unique_ptr<TvqPop3MessageItem> item) {
  items_.push_back(std::move(item));
  return items_.back().get();
}

int TvqPop3MessageList::ActiveCount() const {
  int count = 0;
  for (const auto& item : items_) {
    count += item->Deleted() ? 0 : 1;
  }
  return count;
}

int64_t TvqPop3MessageList::TotalSize() const {
  int64_t total = 0;
  for (const auto& item : items_) {
    total += item->Deleted() ? 0 : static_cast<int64_t>(item->Size());
  }
  return total;
}

bool TvqPop3MessageList::IsValidNumber(int number) const {
  // The range test must come first, as Items() throws outside the vector: with three messages, 0
  // and 4 stop here.
  return number >= 1 && number <= Count() && !Items(number - 1)->Deleted();
}

void TvqPop3MessageList::UnmarkAll() {
  for (const auto& item : items_) {
    item->SetDeleted(false);
  }
}

void TvqPop3MessageList::Clear() {
  items_.clear();
  // The returned hold dies as an unnamed temporary, after TakeHold has released the lock.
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
