#include "pop3/vqPop3ServerMessageList.h"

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
  return number >= 1 && number <= Count() && !Items(number - 1)->Deleted();
}

void TvqPop3MessageList::UnmarkAll() {
  for (const auto& item : items_) {
    item->SetDeleted(false);
  }
}
