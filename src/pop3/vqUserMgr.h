#pragma once

#include <memory>
#include <string>
#include <unordered_map>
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
  void SetUserName(std::string value);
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
  friend class TvqUserAccountList;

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
  void Clear();

  // Replaces the items by copies of source's items and takes its CaseInsensitive.
  void Assign(const TvqUserAccountList& source);
  // Exchanges the items (bound to their new list), CaseInsensitive and the name index with
  // other's: a list made ahead is put in place in a moment.
  void Swap(TvqUserAccountList& other);

  // The first item, in index order, whose UserName matches; nullptr when none does.
  TvqUserAccountItem* FindAccount(const std::string& userName) const;

  // User names and passwords compare without regard to the case of A-Z when set.
  bool CaseInsensitive() const { return caseInsensitive_; }
  void SetCaseInsensitive(bool value);

  // Compares two texts by this list's CaseInsensitive rule.
  bool SameName(const std::string& a, const std::string& b) const;

 protected:
  // A new item of the list's item class, bound to this list.
  virtual std::unique_ptr<TvqUserAccountItem> CreateItem();

 private:
  // A renamed item drops its list's index.
  friend class TvqUserAccountItem;

  // A user name as the index keys it: A-Z folded when CaseInsensitive.
  std::string IndexKey(const std::string& userName) const;
  // The index by user name, for the lists filled by Assign (a server's); any other change
  // drops it, and FindAccount then goes through the items.
  void BuildIndex();
  void DropIndex();

  std::vector<std::unique_ptr<TvqUserAccountItem>> items_;
  bool caseInsensitive_ = false;
  // Each key's first item, so that a lookup finds what going through the items in order
  // finds, in constant time however many accounts there are.
  std::unordered_map<std::string, TvqUserAccountItem*> index_;
  bool indexed_ = false;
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
