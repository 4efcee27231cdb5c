#include "pop3/vqMailUserMgr.h"

void TvqMailUserAccountItem::Assign(const TvqUserAccountItem& source) {
  if (const auto* mail = dynamic_cast<const TvqMailUserAccountItem*>(&source)) {
    email_ = mail->email_;
  }
  TvqUserAccountItem::Assign(source);
}

std::unique_ptr<TvqUserAccountItem> TvqMailUserAccountList::CreateItem() {
  return std::make_unique<TvqMailUserAccountItem>(this);
}

// Every item of this list comes from CreateItem above, so the downcasts below are exact.
TvqMailUserAccountItem* TvqMailUserAccountList::Add() {
  return static_cast<TvqMailUserAccountItem*>(TvqUserAccountList::Add());
}

TvqMailUserAccountItem* TvqMailUserAccountList::Items(int index) const {
  return static_cast<TvqMailUserAccountItem*>(TvqUserAccountList::Items(index));
}

TvqMailUserAccountItem* TvqMailUserAccountList::FindAccount(const std::string& userName) const {
  return static_cast<TvqMailUserAccountItem*>(TvqUserAccountList::FindAccount(userName));
}

TvqMailUserAccountItem* TvqMailUserAccountWrapper::Account() const {
  // Built only from a mail account (or none), so the conversion cannot fail.
  return static_cast<TvqMailUserAccountItem*>(TvqUserAccountWrapper::Account());
}
