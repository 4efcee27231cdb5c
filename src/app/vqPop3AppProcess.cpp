#include "app/vqPop3AppProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

void PreparePop3Process() {
  // A standard descriptor left closed by the caller (a service started with '>&-') would be
  // the number of the first descriptor the server opens, such as the listener's wake-up
  // event or a client's socket, and the log on standard output would be written into it.
  // Going up from 0, each closed one is the lowest free number, so open fills it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The log on standard output reaching a file size limit fails its write (EFBIG), as on a
  // full disk, instead of ending the server.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
