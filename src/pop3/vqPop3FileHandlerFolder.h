#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vqStream.h"
#include "pop3/vqMailUtils.h"
#include "pop3/vqPop3FileHandlerLock.h"

// A user folder held open for a session. Everything the session does in its maildrop goes
// through this descriptor, so that a folder or a file a local user swaps for a link, a FIFO
// or another file after the login never leads outside it: messages are opened without
// following links and checked to be the file listed, and removed from this same folder.
// Immutable once open: any thread.
class TvqPop3MailFolder {
 public:
  // The real folder at path (never through a link at its last step); nullptr when there is
  // none, also when a link or a file stands there now. Raises EvqPop3MailBoxError when the
  // folder exists and cannot be opened.
  static std::shared_ptr<const TvqPop3MailFolder> Open(const std::string& path);
  ~TvqPop3MailFolder();
  TvqPop3MailFolder(const TvqPop3MailFolder&) = delete;
  TvqPop3MailFolder& operator=(const TvqPop3MailFolder&) = delete;

  // The folder's path with its trailing "/", as it was opened.
  const std::string& Path() const { return path_; }
  // The folder's lock, taken for a session (see TvqPop3MailDropLock::Take).
  std::unique_ptr<TvqPop3MailDropLock> Lock() const {
    return TvqPop3MailDropLock::Take(fd_, path_);
  }
  // The message files (see ListMessageFiles), the names of those too large to offer going to
  // tooLarge when given. Raises EvqPop3MailBoxError when the folder cannot be read.
  std::vector<TvqMailFileEntry> List(std::vector<std::string>* tooLarge = nullptr) const;
  // The message file opened for reading while other writers are kept out, when it is still
  // the regular file listed as entry, unwritten since (same inode, size and modification
  // time); nullptr otherwise. Never waits: a FIFO or a locked file is refused at once.
  std::unique_ptr<TvqFileStream> OpenMessage(const TvqMailFileEntry& entry) const;
  // Removes the message file when it is still the file listed as entry, unwritten since; true when
  // it is gone (also when it was gone already), false when it stays, with *why saying why.
  bool Remove(const TvqMailFileEntry& entry, std::string* why) const;
  // Writes a new message file name holding bytes, never replacing a file and never through
  // a link; false (and nothing left behind) when it cannot be written whole.
  bool Create(const std::string& name, const std::string& bytes) const;

 private:
  TvqPop3MailFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  const int fd_;
  const std::string path_;
};
