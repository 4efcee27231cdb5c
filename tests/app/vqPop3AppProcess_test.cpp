#include "app/vqPop3AppProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

namespace {

bool IsDevNull(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 &&
         minor(info.st_rdev) == 3;
}

// In a child: closes the descriptors given, readies the process, and exits with 0 when each
// closed one is /dev/null again and the next descriptor opened lies above the three.
void CloseAndPrepare(std::initializer_list<int> closed) {
  for (const int fd : closed) {
    ::close(fd);
  }
  PreparePop3Process();
  bool fine = true;
  for (const int fd : closed) {
    fine = fine && IsDevNull(fd);
  }
  const int next = ::open("/dev/null", O_RDONLY);
  ::_exit(fine && next > STDERR_FILENO ? 0 : 1);
}

// In a child: readies the process, then writes past a file size limit; exits with 0 when the
// write is cut short and the next one fails, as on a full disk.
void PrepareAndWritePastTheSizeLimit() {
  PreparePop3Process();
  char name[] = "/tmp/quorel-fsize-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  const rlimit small{1024, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string text(4096, 'x');
  const ssize_t first = ::write(fd, text.data(), text.size());
  const ssize_t second = ::write(fd, text.data(), text.size());
  ::_exit(first == 1024 && second == -1 && errno == EFBIG ? 0 : 1);
}

}  // namespace

TEST(PreparePop3Process, OpensClosedStandardDescriptorsOnDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CloseAndPrepare({STDOUT_FILENO}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(CloseAndPrepare({STDIN_FILENO, STDOUT_FILENO}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(CloseAndPrepare({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}),
              ::testing::ExitedWithCode(0), "");
}

TEST(PreparePop3Process, AWriteBeyondTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  // The log on standard output reaching a limit set for the service must not end it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PrepareAndWritePastTheSizeLimit(), ::testing::ExitedWithCode(0), "");
}
