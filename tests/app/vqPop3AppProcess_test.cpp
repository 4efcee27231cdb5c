#include "app/vqPop3AppProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <initializer_list>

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

}  // namespace

TEST(PreparePop3Process, OpensClosedStandardDescriptorsOnDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CloseAndPrepare({STDOUT_FILENO}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(CloseAndPrepare({STDIN_FILENO, STDOUT_FILENO}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(CloseAndPrepare({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}),
              ::testing::ExitedWithCode(0), "");
}
