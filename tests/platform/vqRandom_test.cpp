/*
 * Checks that RandomInt stays in its range, spreads its draws evenly, copes with ranges that hold
 * no choice and can be called from several threads at once.
 */
#include "platform/vqRandom.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace {

TEST(RandomInt, DrawsEveryValueOfTheRangeAndNothingOutside) {
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    int32_t value = RandomInt(7);
    ASSERT_GE(value, 0);
    ASSERT_LT(value, 7);
    ++seen[static_cast<size_t>(value)];
  }
  for (int count : seen) {
    EXPECT_GT(count, 700);  // about 1000 each; far below only if the draw is skewed
  }
}

TEST(RandomInt, EmptyRangesGiveZero) {
  // A range of 1 holds only 0, while 0 and -5 hold no value at all and still give 0.
  for (int32_t range : {1, 0, -5}) {
    EXPECT_EQ(RandomInt(range), 0) << range;
  }
}

TEST(RandomInt, ManyThreadsDrawAtOnce) {
  std::vector<std::thread> threads;
  std::array<bool, 4> inRange{};
  for (size_t t = 0; t < inRange.size(); ++t) {
    threads.emplace_back([&inRange, t] {
      bool ok = true;
      for (int i = 0; i < 5000; ++i) {
        int32_t value = RandomInt(1000);
        ok = ok && value >= 0 && value < 1000;
      }
      // Each thread writes its own array element, so no lock is needed; the results are read after
      // the joins.
      inRange[t] = ok;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (bool ok : inRange) {
    EXPECT_TRUE(ok);
  }
}

}  // namespace
