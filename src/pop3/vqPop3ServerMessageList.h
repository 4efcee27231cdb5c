#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vqException.h"
#include "platform/vqSync.h"

// A maildrop that exists and cannot be read, raised by a mailbox provider while it fills a
// listing: the login is refused rather than served as an empty maildrop. The message names
// the maildrop and the host's reason; the error code is the host's error number.
class EvqPop3MailBoxError : public EOSError {
 public:
  using EOSError::EOSError;
};

// The maildrop is held by a session of another process or host: the login is refused with
// "maildrop already locked", as for another session of this server.
class EvqPop3MailDropLocked : public EvqPop3MailBoxError {
 public:
  using EvqPop3MailBoxError::EvqPop3MailBoxError;
};

// What a mailbox provider holds on a maildrop for a session beyond its listing (a lock that
// keeps other processes out); let go when destroyed.
class TvqPop3MailDropHold {
 public:
  TvqPop3MailDropHold() = default;
  TvqPop3MailDropHold(const TvqPop3MailDropHold&) = delete;
  TvqPop3MailDropHold& operator=(const TvqPop3MailDropHold&) = delete;
  virtual ~TvqPop3MailDropHold() = default;
};

// One message of a session's maildrop listing. Mailbox providers derive from it to keep what
// they need to find the message again.
class TvqPop3MessageItem {
 public:
  TvqPop3MessageItem(std::string uid, int32_t size) : uid_(std::move(uid)), size_(size) {}
  TvqPop3MessageItem(const TvqPop3MessageItem&) = delete;
  TvqPop3MessageItem& operator=(const TvqPop3MessageItem&) = delete;
  virtual ~TvqPop3MessageItem() = default;

  // Marked by DELE in this session; marks go through the list, which keeps its counts.
  bool Deleted() const { return deleted_; }
  // Octets reported by LIST and STAT.
  int32_t Size() const { return size_; }
  // Unique-id reported by UIDL.
  const std::string& UID() const { return uid_; }

 private:
  friend class TvqPop3MessageList;

  bool deleted_ = false;
  std::string uid_;
  int32_t size_;
};

// The maildrop listing of one session, owning its items. Message number n is the item at
// index n-1; numbers stay fixed for the session, also for marked items. Used by the one
// worker that runs the session's current command, except the hold, which the thread that
// closes the connection also takes. A LIST or UIDL reply in progress reads it from the
// thread that sends the reply, while no command runs and until the connection closes.
class TvqPop3MessageList {
 public:
  TvqPop3MessageList() = default;
  TvqPop3MessageList(const TvqPop3MessageList&) = delete;
  TvqPop3MessageList& operator=(const TvqPop3MessageList&) = delete;

  // Appends an item; the list owns it. Returns it.
  TvqPop3MessageItem* Add(std::unique_ptr<TvqPop3MessageItem> item);
  // 0-based access over all items, marked or not.
  TvqPop3MessageItem* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Frees the items and lets the hold go.
  void Clear();

  // The provider's hold on the maildrop for this session, replacing (and letting go) any
  // before it.
  void SetHold(std::unique_ptr<TvqPop3MailDropHold> hold);
  // The hold, now the caller's (null when there is none): destroying it lets the maildrop go.
  std::unique_ptr<TvqPop3MailDropHold> TakeHold();

  // Items not marked deleted, and the sum of their sizes. Kept as the list changes, so that
  // neither costs a pass over a maildrop of a million messages.
  int ActiveCount() const { return activeCount_; }
  int64_t TotalSize() const { return activeSize_; }
  // True when 1 <= number <= Count and that message is not marked.
  bool IsValidNumber(int number) const;
  // Marks message number (1-based, not checked).
  void MarkDeleted(int number);
  // Work in proportion to the marks, not to the maildrop.
  void UnmarkAll();

 private:
  std::vector<std::unique_ptr<TvqPop3MessageItem>> items_;
  int activeCount_ = 0;
  int64_t activeSize_ = 0;
  // Indexes of the marked items.
  std::vector<size_t> marked_;
  TvqCriticalSection holdLock_;
  std::unique_ptr<TvqPop3MailDropHold> hold_ VQ_GUARDED_BY(holdLock_);
};
