#include "app/vqPop3AppConsoleLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Everything the read end of a pipe holds until its write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

TEST(TvqConsoleLogWriter, WritesEveryLineOfEveryThreadWholeAndInItsOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  std::thread reader([&] { text = ReadAll(fds[0]); });
  {
    TvqConsoleLogWriter writer(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < 1000; ++i) {
          writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i));
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<int> next(4, 0);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(text.substr(start, end - start).c_str(), "thread %d line %d", &t, &i), 2);
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++);
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(next, std::vector<int>(4, 1000));
}

TEST(TvqConsoleLogWriter, DropsAndCountsWhatADescriptorDoesNotTake) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  std::thread reader;
  {
    TvqConsoleLogWriter writer(fds[1]);
    // Nobody reads yet: the pipe fills, the writer blocks, and the queue reaches its bound.
    // 24 MB: more than the writer's bound twice over, however much it took before blocking.
    const std::string line(1024, 'x');
    for (int i = 0; i < 24 * 1024; ++i) {
      writer.Write(line);
    }
    reader = std::thread([&] { text = ReadAll(fds[0]); });
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(text.find("log lines dropped)\n"), std::string::npos);
  EXPECT_LT(text.size(), 24u * 1024 * 1025);
}
