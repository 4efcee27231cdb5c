#include "pop3/vqPop3FileHandlerLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/vqException.h"

namespace {

[[noreturn]] void RaiseLockError(const std::string& folderPath, const std::string& reason,
                                 int error) {
  throw EvqPop3MailBoxError("Cannot lock the maildrop \"" + folderPath + "\": " + reason, error);
}

}  // namespace

std::unique_ptr<TvqPop3MailDropLock> TvqPop3MailDropLock::Take(int folderFd,
                                                               const std::string& folderPath) {
  // O_NONBLOCK and O_NOCTTY: whatever a local user puts under the name opens at once and
  // takes nothing over; it is refused below unless it is a regular file.
  const int fd = ::openat(folderFd, kFileName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    RaiseLockError(folderPath,
                   error == ELOOP ? std::string("the lock file is a link") : OSErrorText(error),
                   error);
  }
  std::unique_ptr<TvqPop3MailDropLock> lock(new TvqPop3MailDropLock(fd));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    RaiseLockError(folderPath, OSErrorText(error), error);
  }
  if (!S_ISREG(info.st_mode)) {
    RaiseLockError(folderPath, "the lock file is not a regular file", EINVAL);
  }
  // The file is never written, but a hard link planted under the name would have its other
  // file locked, and every maildrop it stands in held by the one lock.
  if (info.st_nlink > 1) {
    RaiseLockError(folderPath, "the lock file has other names (a hard link)", EINVAL);
  }
  // The whole file, written: only one open of it at a time, in this process or any other.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      throw EvqPop3MailDropLocked("The maildrop \"" + folderPath + "\" is held elsewhere", error);
    }
    RaiseLockError(folderPath, OSErrorText(error), error);
  }
  return lock;
}

TvqPop3MailDropLock::~TvqPop3MailDropLock() {
  ::close(fd_);
}
