#pragma once

#include <memory>
#include <string>

#include "pop3/vqUserMgr.h"

// A mail account: an account with an e-mail address.
class TvqMailUserAccountItem : public TvqUserAccountItem {
 public:
  using TvqUserAccountItem::TvqUserAccountItem;

  const std::string& Email() const { return email_; }
  void SetEmail(std::string value) { email_ = std::move(value); }

  // Copies Email when source is a mail account, then the account fields.
  void Assign(const TvqUserAccountItem& source) override;

 private:
  std::string email_;
};

// A list of mail accounts.
class TvqMailUserAccountList : public TvqUserAccountList {
 public:
  TvqMailUserAccountItem* Add();
  TvqMailUserAccountItem* Items(int index) const;
  TvqMailUserAccountItem* FindAccount(const std::string& userName) const;

 protected:
  std::unique_ptr<TvqUserAccountItem> CreateItem() override;
};

// Carries a mail account through one login check.
class TvqMailUserAccountWrapper : public TvqUserAccountWrapper {
 public:
  // Takes ownership of account when ownsAccount is set; account may be nullptr.
  TvqMailUserAccountWrapper(TvqMailUserAccountItem* account, bool ownsAccount)
      : TvqUserAccountWrapper(account, ownsAccount) {}

  TvqMailUserAccountItem* Account() const;
};
