#include "app/vqPop3AppConsoleLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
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
          writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i),
                       i % 2 == 0 ? TvqLogPriority::lpKeep : TvqLogPriority::lpMayDrop);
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

TEST(TvqConsoleLogWriter, DropsAndCountsOnlyLinesThatMayGoWhenADescriptorDoesNotTakeThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  std::thread reader;
  {
    TvqConsoleLogWriter writer(fds[1]);
    // Nobody reads yet: the pipe fills, the writer blocks, and the queue reaches its bound.
    // 24 MB: more than the bound of lines that may go twice over, however much the writer
    // took before blocking; among them, lines to keep, as a login in a flood.
    const std::string line(1024, 'x');
    for (int i = 0; i < 24 * 1024; ++i) {
      writer.Write(line, TvqLogPriority::lpMayDrop);
      if (i % 1024 == 0) {
        writer.Write("kept " + std::to_string(i / 1024), TvqLogPriority::lpKeep);
      }
    }
    reader = std::thread([&] { text = ReadAll(fds[0]); });
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(text.find("log lines dropped)\n"), std::string::npos);
  EXPECT_LT(text.size(), 24u * 1024 * 1025);
  size_t at = 0;
  for (int k = 0; k < 24; ++k) {
    at = text.find("\nkept " + std::to_string(k) + "\n", at);
    ASSERT_NE(at, std::string::npos) << "kept line " << k << " is missing or out of order";
  }
  // Every drop is counted in place: the lines and the counts add up to all lines written.
  size_t lines = 0;
  size_t dropped = 0;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    size_t count = 0;
    if (std::sscanf(text.c_str() + start, "(%zu log lines dropped)", &count) == 1) {
      dropped += count;
    } else {
      ++lines;
    }
  }
  EXPECT_EQ(lines + dropped, 24u * 1024 + 24);
}

TEST(TvqConsoleLogWriter, HoldsAProducerOfLinesToKeepBackRatherThanGrowWithoutBound) {
  // Far more lines to keep than the queue may hold, written while a slow reader takes them:
  // the producer is held back at the bound, and every line arrives.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  std::thread reader([&] { text = ReadAll(fds[0]); });
  constexpr int kLines = 96 * 1024;
  {
    TvqConsoleLogWriter writer(fds[1]);
    const std::string line(1023, 'k');
    for (int i = 0; i < kLines; ++i) {
      writer.Write(line, TvqLogPriority::lpKeep);
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(text.size(), size_t{kLines} * 1024);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(TvqConsoleLogWriter, AStuckDescriptorHoldsNeitherTheProducersNorTheStop) {
  // Nobody ever reads: lines to keep beyond the bound are dropped once the descriptor has
  // taken nothing for the writer's time-out, and the writer, told to stop, gives the rest up.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::future<void> logged = std::async(std::launch::async, [&] {
    TvqConsoleLogWriter writer(fds[1]);
    const std::string line(1023, 'k');
    for (int i = 0; i < 80 * 1024; ++i) {
      writer.Write(line, TvqLogPriority::lpKeep);
    }
  });
  const bool ended = logged.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A writer still held is let go by the reader's end closing, so that the test ends.
  ::close(fds[0]);
  logged.wait();
  ::close(fds[1]);
  EXPECT_TRUE(ended) << "a producer or the stop waited for a descriptor that takes nothing";
}

TEST(TvqConsoleLogWriter, CountsTheLinesAFullFileRefusedAndCutsNoLineIntoTheNext) {
  // A file size limit stands in for a full disk: the write that reaches it is cut short
  // inside a line, and every write after it fails, until the limit is raised again.
  ::signal(SIGXFSZ, SIG_IGN);
  char name[] = "/tmp/quorel-log-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  constexpr int kLines = 100;
  {
    TvqConsoleLogWriter writer(fd);
    for (int i = 0; i < kLines; ++i) {
      writer.Write("line " + std::to_string(i) + " " + std::string(90, 'x'),
                   TvqLogPriority::lpKeep);
    }
    struct stat info {};
    for (int i = 0; i < 500 && (::fstat(fd, &info) != 0 || info.st_size < 4000); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    writer.Write("after", TvqLogPriority::lpKeep);
  }
  std::string text(65536, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  ASSERT_GT(n, 4000);
  text.resize(static_cast<size_t>(n));
  // Each line is one written whole, or a count; a line cut by the limit has its own line.
  size_t whole = 0;
  size_t dropped = 0;
  size_t cut = 0;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    size_t count = 0;
    int number = 0;
    char rest[128] = {};
    if (std::sscanf(line.c_str(), "(%zu log lines dropped)", &count) == 1) {
      dropped += count;
    } else if (line == "after") {
      EXPECT_EQ(end + 1, text.size()) << "the last line is not last";
    } else if (std::sscanf(line.c_str(), "line %d %127s", &number, rest) == 2 &&
               std::string(rest) == std::string(90, 'x')) {
      ++whole;
    } else {
      ++cut;
      EXPECT_EQ(line.find("line", 1), std::string::npos) << "lines joined: " << line;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(cut, 1u);
  EXPECT_EQ(whole + dropped, size_t{kLines});
}
