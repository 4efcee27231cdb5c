/*
 * Checks the bounded queue that passes log lines from producers to a taker, and the conversion of
 * a line to UTF-8. Push calls the wake callback only if the queue has been emptied since the last
 * wake; until then the taker is expected to come by itself. Take returns the oldest lines with the
 * number displaced since the previous take. Wake counts are exact where one thread does
 * everything, and only bounded where several push.
 */
#include "app/vqPop3AppLogQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

TEST(TvqLogLineQueue, WakesOncePerBatchAndKeepsTheMostRecentLines) {
  int wakes = 0;
  TvqLogLineQueue queue(3, [&wakes] { ++wakes; });
  for (int i = 0; i < 5; ++i) {
    queue.Push("line " + std::to_string(i));
  }
  EXPECT_EQ(wakes, 1);
  TvqLogLineQueue::TvqBatch batch = queue.Take();
  EXPECT_EQ(batch.Lines, (std::vector<std::string>{"line 2", "line 3", "line 4"}));
  EXPECT_EQ(batch.Dropped, 2u);

  EXPECT_TRUE(queue.Take().Lines.empty());
  queue.Push("after the take");
  EXPECT_EQ(wakes, 2);
  queue.Close();
  queue.Push("after the close");
  EXPECT_EQ(wakes, 2);
  // The line pushed before the close was never taken, yet nothing comes out: closing gives up
  // waiting lines as well as new ones.
  EXPECT_TRUE(queue.Take().Lines.empty());
}

// A take of part of what waits leaves the rest, oldest first, for the taker, who comes back
// without a wake; lines pushed meanwhile give way as ever; the take of the last line makes
// the next line wake again.
TEST(TvqLogLineQueue, ATakeOfSomeLinesLeavesTheRestForTheTakerWithoutAWake) {
  int wakes = 0;
  TvqLogLineQueue queue(10, [&wakes] { ++wakes; });
  const auto push = [&queue](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      queue.Push(line);
    }
  };
  push({"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"});
  TvqLogLineQueue::TvqBatch batch = queue.Take(4);
  EXPECT_EQ(batch.Lines, (std::vector<std::string>{"l2", "l3", "l4", "l5"}));
  EXPECT_EQ(batch.Dropped, 2u);
  // More tells the taker to come back, as no wake will follow.
  EXPECT_TRUE(batch.More);

  // Six lines were left, l6 to l11; six more make twelve for ten places, so l6 and l7 go. The
  // count of 2 is for this take alone.
  push({"a", "b", "c", "d", "e", "f"});
  EXPECT_EQ(wakes, 1);
  batch = queue.Take(4);
  EXPECT_EQ(batch.Lines, (std::vector<std::string>{"l8", "l9", "l10", "l11"}));
  EXPECT_EQ(batch.Dropped, 2u);
  EXPECT_TRUE(batch.More);
  batch = queue.Take(10);
  EXPECT_EQ(batch.Lines, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(batch.Dropped, 0u);
  EXPECT_FALSE(batch.More);
  EXPECT_EQ(wakes, 1);

  queue.Push("after the last take");
  EXPECT_EQ(wakes, 2);
}

TEST(TvqLogLineQueue, CutsALongLineAtACharacterAndSaysHowMuchIsLeftOut) {
  TvqLogLineQueue queue(10, [] {});
  // A two-byte character straddles the cut.
  const std::string line =
      std::string(TvqLogLineQueue::kMaxLineBytes - 1, 'a') + "\xC3\xA9" + std::string(100, 'b');
  queue.Push(line);
  queue.Push(std::string(TvqLogLineQueue::kMaxLineBytes, 'c'));
  const auto batch = queue.Take();
  ASSERT_EQ(batch.Lines.size(), 2u);
  // A cut at the limit would split the character, so it falls one byte earlier and leaves out 2 +
  // 100 = 102 bytes.
  EXPECT_EQ(batch.Lines[0],
            std::string(TvqLogLineQueue::kMaxLineBytes - 1, 'a') + " ... (102 more bytes)");
  EXPECT_EQ(batch.Lines[1], std::string(TvqLogLineQueue::kMaxLineBytes, 'c'));
}

TEST(TvqLogLineQueue, LinesOfManyThreadsArriveWholeAndInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::atomic<int> wakes{0};
  // The queue can hold all 20000 lines, so none is dropped however late the taker runs.
  TvqLogLineQueue queue(kThreads * kLines, [&wakes] { wakes.fetch_add(1); });
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, &running, t] {
      for (int i = 0; i < kLines; ++i) {
        queue.Push("thread " + std::to_string(t) + " line " + std::to_string(i));
      }
      running.fetch_sub(1);
    });
  }
  std::vector<int> next(kThreads, 0);
  int takes = 0;
  for (bool last = false; !last;) {
    // Read before the take: once it is zero all pushes are done, so this take gets the rest. Read
    // afterwards, it could end the loop with lines still waiting.
    last = running.load() == 0;
    const auto batch = queue.Take();
    ++takes;
    for (const std::string& line : batch.Lines) {
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2);
      ASSERT_EQ(i, next[static_cast<size_t>(t)]++);
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  // A further wake needs a take that emptied the queue, so there is at most one per take, plus the
  // first.
  EXPECT_LE(wakes.load(), takes + 1);
}

TEST(LogLineToUtf8, KeepsUtf8ReadsOtherBytesAsWindows1252AndEscapesLineSeparators) {
  // Some literals are split because a following "b" would be read as another digit of the hex
  // escape.
  const struct {
    std::string line;
    std::string text;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},              // UTF-8 stays
      {"caf\xE9", "caf\xC3\xA9"},                  // a Windows-1252 byte
      {"\x80 \x99", "\xE2\x82\xAC \xE2\x84\xA2"},  // its euro and trade mark signs
      {"\xC3", "\xC3\x83"},                        // a cut sequence is single bytes
      {"a\xE2\x80\xA8"
       "b",
       "a\\xE2\\x80\\xA8b"},  // line separator
      {"a\xE2\x80\xA9"
       "b",
       "a\\xE2\\x80\\xA9b"},  // paragraph separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogLineToUtf8(c.line), c.text) << c.line;
  }
}
