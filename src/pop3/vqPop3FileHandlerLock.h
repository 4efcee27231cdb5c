#pragma once

#include <memory>
#include <string>

#include "pop3/vqPop3ServerMessageList.h"

// A session's exclusive hold on a user folder across processes and hosts: an open file
// description lock on the folder's lock file. The lock belongs to the descriptor, not to the
// process: it ends when this object closes it, and with the process however that ends, so
// no lock is ever left behind and none needs clearing. On NFSv4 and CephFS the file server
// keeps it, so that hosts sharing the store exclude each other too.
class TvqPop3MailDropLock : public TvqPop3MailDropHold {
 public:
  // The lock file's name in the user folder. It starts with a dot and does not end in ".MSG",
  // so it is never listed as a message, and so never deleted.
  static constexpr const char* kFileName = ".quorel-pop3.lock";

  // Opens (creating it, mode 0600) the lock file of the folder open as folderFd, whose path is
  // folderPath, and takes its lock without waiting. Raises EvqPop3MailDropLocked when another
  // open of it holds the lock, EvqPop3MailBoxError when it cannot be opened or locked, also
  // when something other than a regular file stands under its name (a link is never followed,
  // a FIFO never waited on) or the file has other names (hard links). It is never written.
  static std::unique_ptr<TvqPop3MailDropLock> Take(int folderFd, const std::string& folderPath);
  ~TvqPop3MailDropLock() override;

 private:
  explicit TvqPop3MailDropLock(int fd) : fd_(fd) {}

  const int fd_;
};
