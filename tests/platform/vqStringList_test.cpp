/*
 * Checks how the list splits and joins text, looks up entries and refuses bad indexes, and how
 * SameText compares letters.
 */
#include "platform/vqStringList.h"

#include <gtest/gtest.h>

TEST(TvqStringList, TextJoinsWithCrLfAndSetTextSplitsEveryBreak) {
  TvqStringList list;
  // CR LF counts as one break, and the last break ends "d" instead of starting a fifth, empty
  // line.
  list.SetText("a\r\nb\nc\rd\r\n");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[3], "d");
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n");
  list.SetText("x\n\ny");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list[1], "");
}

TEST(TvqStringList, IndexOfFollowsCaseSensitive) {
  TvqStringList list{"Alpha", "beta"};
  EXPECT_EQ(list.IndexOf("ALPHA"), 0);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("ALPHA"), -1);
  EXPECT_EQ(list.IndexOf("beta"), 1);
}

TEST(TvqStringList, BadIndexRaises) {
  TvqStringList list;
  EXPECT_THROW(list.Delete(0), std::out_of_range);
  // The list is empty, so index 1 is already past the place where an entry could be appended.
  EXPECT_THROW(list.Insert(1, "x"), std::out_of_range);
}

TEST(SameText, ComparesOnlyAsciiLettersWithoutCase) {
  EXPECT_TRUE(SameText("QuorelTester", "QUORELTESTER"));
  EXPECT_FALSE(SameText("\xC4", "\xE4"));  // Latin-1 letters keep their case
  EXPECT_FALSE(SameText("a", "ab"));
}
