#include "pop3/vqPop3FileHandlerFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "pop3/vqPop3ServerMessageList.h"

namespace {

bool IsListedFile(const struct stat& info, const TvqMailFileEntry& entry) {
  return S_ISREG(info.st_mode) && info.st_dev == entry.Device && info.st_ino == entry.Inode &&
         info.st_size == entry.Size && ModifiedNs(info) == entry.ModifiedNs;
}

}  // namespace

std::shared_ptr<const TvqPop3MailFolder> TvqPop3MailFolder::Open(const std::string& path) {
  // Without its trailing "/", which would make a link at the last step be followed.
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  // O_NONBLOCK as for messages: nothing put under the folder's name makes the open wait.
  const int fd = ::open(name.empty() ? "." : name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // Gone, or no longer a folder (a link or a file in its place): no maildrop.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
      return nullptr;
    }
    throw EvqPop3MailBoxError("Cannot open the maildrop \"" + path + "\": " + OSErrorText(error),
                              error);
  }
  return std::shared_ptr<const TvqPop3MailFolder>(new TvqPop3MailFolder(fd, path));
}

TvqPop3MailFolder::~TvqPop3MailFolder() {
  ::close(fd_);
}

std::vector<TvqMailFileEntry> TvqPop3MailFolder::List(std::vector<std::string>* tooLarge) const {
  try {
    return ReadMessageFiles(fd_, tooLarge);
  } catch (const EOSError& e) {
    throw EvqPop3MailBoxError("Cannot list the maildrop \"" + path_ + "\": " + e.Message(),
                              e.ErrorCode());
  }
}

std::unique_ptr<TvqFileStream> TvqPop3MailFolder::OpenMessage(const TvqMailFileEntry& entry) const {
  // O_NONBLOCK: a FIFO put in the file's place opens at once (and is refused below) instead
  // of holding the worker until a writer comes.
  const int fd = ::openat(fd_, entry.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !IsListedFile(info, entry) ||
      info.st_size > std::numeric_limits<int32_t>::max() || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TvqFileStream>(fd, path_ + entry.Name);
}

bool TvqPop3MailFolder::Remove(const TvqMailFileEntry& entry, std::string* why) const {
  struct stat info {};
  if (::fstatat(fd_, entry.Name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    *why = std::strerror(error);
    return error == ENOENT;
  }
  // Between this check and the removal the name can change again, but only to another entry
  // of this same folder: nothing outside it is ever removed.
  if (!IsListedFile(info, entry)) {
    *why = "changed since the listing";
    return false;
  }
  if (::unlinkat(fd_, entry.Name.c_str(), 0) == 0 || errno == ENOENT) {
    return true;
  }
  *why = std::strerror(errno);
  return false;
}

bool TvqPop3MailFolder::Create(const std::string& name, const std::string& bytes) const {
  const int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  const bool complete = ::close(fd) == 0 && done == bytes.size();
  if (!complete) {
    ::unlinkat(fd_, name.c_str(), 0);
  }
  return complete;
}
