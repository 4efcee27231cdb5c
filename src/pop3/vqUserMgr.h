#pragma once

#include <memory>
#include <string>
#include <vector>

class TvqUserAccountList;

// One account: user name, password and display name. Owned by the list it belongs to, or by
// whoever created it when it stands alone (an account supplied for one login check).
class TvqUserAccountItem {
 public:
  explicit TvqUserAccountItem(TvqUserAccountList* collection = nullptr) : collection_(collection) {}
  TvqUserAccountItem(const TvqUserAccountItem&) = delete;
  TvqUserAccountItem& operator=(const TvqUserAccountItem&) = delete;
  virtual ~TvqUserAccountItem();

  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string value) { userName_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value);
  const std::string& DisplayName() const { return displayName_; }
  void SetDisplayName(std::string value) { displayName_ = std::move(value); }

  // The list the item belongs to; nullptr for an item that stands alone.
  TvqUserAccountList* Collection() const { return collection_; }

  // Copies the account fields of source (descendants add their own).
  virtual void Assign(const TvqUserAccountItem& source);

  // True when password matches, by the owning list's CaseInsensitive rule (exact for an item
  // without a list).
  bool CheckPassword(const std::string& password) const;

 private:
  TvqUserAccountList* collection_;
  std::string password_;
  std::string userName_;
  std::string displayName_;
};

// The accounts a server checks logins against, owning its items. Filled before the server
// starts and left unchanged while it runs: worker threads read it without a lock.
class TvqUserAccountList {
 public:
  TvqUserAccountList() = default;
  TvqUserAccountList(const TvqUserAccountList&) = delete;
  TvqUserAccountList& operator=(const TvqUserAccountList&) = delete;
  virtual ~TvqUserAccountList();

  // Appends a new empty item of this list's item class; the list owns it.
  TvqUserAccountItem* Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TvqUserAccountItem* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
  void Clear() { items_.clear(); }

  // Replaces the items by copies of source's items and takes its CaseInsensitive.
  void Assign(const TvqUserAccountList& source);

  // The first item, in index order, whose UserName matches; nullptr when none does.
  TvqUserAccountItem* FindAccount(const std::string& userName) const;

  // User names and passwords compare without regard to the case of A-Z when set.
  bool CaseInsensitive() const { return caseInsensitive_; }
  void SetCaseInsensitive(bool value) { caseInsensitive_ = value; }

  // Compares two texts by this list's CaseInsensitive rule.
  bool SameName(const std::string& a, const std::string& b) const;

 protected:
  // A new item of the list's item class, bound to this list.
  virtual std::unique_ptr<TvqUserAccountItem> CreateItem();

 private:
  std::vector<std::unique_ptr<TvqUserAccountItem>> items_;
  bool caseInsensitive_ = false;
};

// Carries an account through one login check, with the knowledge whether to free it.
class TvqUserAccountWrapper {
 public:
  // Takes ownership of account when ownsAccount is set; account may be nullptr.
  TvqUserAccountWrapper(TvqUserAccountItem* account, bool ownsAccount);
  TvqUserAccountWrapper(const TvqUserAccountWrapper&) = delete;
  TvqUserAccountWrapper& operator=(const TvqUserAccountWrapper&) = delete;
  virtual ~TvqUserAccountWrapper();

  bool OwnsAccount() const { return ownsAccount_; }
  TvqUserAccountItem* Account() const { return account_; }

 private:
  bool ownsAccount_;
  TvqUserAccountItem* account_;
};
