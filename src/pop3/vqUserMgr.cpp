/*
 * Stores login accounts and finds them by user name, through a hash index when one is built and
 * otherwise by walking the items. Assign fills a list and builds the index; adding, clearing,
 * renaming an item through its setter or changing the case rule drops it. Items point back to
 * their list, both to drop that index and to learn the case rule for passwords.
 */
#include "pop3/vqUserMgr.h"

#include <openssl/crypto.h>

#include <utility>

#include "platform/vqStringList.h"

namespace {

char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Looks at every byte of the shorter text whatever it finds, so that the time taken tells
// nothing about where a guessed password goes wrong.
bool SamePassword(const std::string& a, const std::string& b, bool caseInsensitive) {
  // The loop covers only the common length, so a difference in length is noted here: "abc" and
  // "abcd" agree in three bytes and still fail.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char x = caseInsensitive ? FoldAscii(a[i]) : a[i];
    const char y = caseInsensitive ? FoldAscii(b[i]) : b[i];
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) {
    // A plain memset on memory about to be freed may be optimised away; this call is not.
    OPENSSL_cleanse(secret.data(), secret.size());
  }
}

}  // namespace

TvqUserAccountItem::~TvqUserAccountItem() {
  Wipe(password_);
}

void TvqUserAccountItem::SetUserName(std::string value) {
  userName_ = std::move(value);
  // The index would still find the item under its old name. An item that stands alone has no index
  // to drop.
  if (collection_) {
    collection_->DropIndex();
  }
}

void TvqUserAccountItem::SetPassword(std::string value) {
  Wipe(password_);
  password_ = std::move(value);
}

void TvqUserAccountItem::Assign(const TvqUserAccountItem& source) {
  if (&source == this) {
    return;
  }
  SetPassword(source.password_);
  userName_ = source.userName_;
  displayName_ = source.displayName_;
}

bool TvqUserAccountItem::CheckPassword(const std::string& password) const {
  return SamePassword(password_, password, collection_ && collection_->CaseInsensitive());
}

TvqUserAccountList::~TvqUserAccountList() = default;

std::unique_ptr<TvqUserAccountItem> TvqUserAccountList::CreateItem() {
  return std::make_unique<TvqUserAccountItem>(this);
}

TvqUserAccountItem* TvqUserAccountList::Add() {
  DropIndex();
  items_.push_back(CreateItem());
  return items_.back().get();
}

void TvqUserAccountList::Clear() {
  // The index holds raw pointers into items_, so it goes before the items are freed.
  DropIndex();
  items_.clear();
}

void TvqUserAccountList::SetCaseInsensitive(bool value) {
  // The existing keys were folded, or not, by the former rule.
  DropIndex();
  caseInsensitive_ = value;
}

void TvqUserAccountList::Assign(const TvqUserAccountList& source) {
  if (&source == this) {
    return;
  }
  // Copies are made first, so a failing copy leaves the list as it was.
  std::vector<std::unique_ptr<TvqUserAccountItem>> copies;
  copies.reserve(source.items_.size());
  for (const auto& item : source.items_) {
    copies.push_back(CreateItem());
    copies.back()->Assign(*item);
  }
  items_ = std::move(copies);
  // Must precede BuildIndex, since IndexKey reads the rule. Until that call an older index still
  // points at the items just freed.
  caseInsensitive_ = source.caseInsensitive_;
  BuildIndex();
}

void TvqUserAccountList::Swap(TvqUserAccountList& other) {
  items_.swap(other.items_);
  std::swap(caseInsensitive_, other.caseInsensitive_);
  index_.swap(other.index_);
  std::swap(indexed_, other.indexed_);
  // The items stay at their addresses when the vectors are swapped, so both indexes remain valid
  // and only the back pointers need rebinding.
  for (const auto& item : items_) {
    item->collection_ = this;
  }
  for (const auto& item : other.items_) {
    item->collection_ = &other;
  }
}

std::string TvqUserAccountList::IndexKey(const std::string& userName) const {
  std::string key = userName;
  if (caseInsensitive_) {
    for (char& c : key) {
      c = FoldAscii(c);
    }
  }
  return key;
}

void TvqUserAccountList::BuildIndex() {
  DropIndex();
  index_.reserve(items_.size());
  for (const auto& item : items_) {
    // emplace leaves an existing key alone, so of "Bob" and "BOB" in a case-insensitive list the
    // earlier item is kept.
    index_.emplace(IndexKey(item->UserName()), item.get());
  }
  indexed_ = true;
}

void TvqUserAccountList::DropIndex() {
  // Entries can exist while indexed_ is still false, when BuildIndex was cut short by an
  // exception.
  if (indexed_ || !index_.empty()) {
    index_.clear();
    indexed_ = false;
  }
}

bool TvqUserAccountList::SameName(const std::string& a, const std::string& b) const {
  return caseInsensitive_ ? SameText(a, b) : a == b;
}

TvqUserAccountItem* TvqUserAccountList::FindAccount(const std::string& userName) const {
  if (indexed_) {
    const auto found = index_.find(IndexKey(userName));
    return found == index_.end() ? nullptr : found->second;
  }
  for (const auto& item : items_) {
    if (SameName(item->UserName(), userName)) {
      return item.get();
    }
  }
  return nullptr;
}

TvqUserAccountWrapper::TvqUserAccountWrapper(TvqUserAccountItem* account, bool ownsAccount)
    : ownsAccount_(ownsAccount), account_(account) {}

TvqUserAccountWrapper::~TvqUserAccountWrapper() {
  if (ownsAccount_) {
    delete account_;
  }
}
