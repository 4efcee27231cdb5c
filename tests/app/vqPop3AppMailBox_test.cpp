/*
 * Makes mailbox folders and demo messages on a real temporary folder and looks at what ends up on
 * disk. Each test starts from its own TvqTempDir, so an empty maildrop, a filled one and a linked
 * one never mix.
 */
#include "app/vqPop3AppMailBox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pop3/vqMailUtils.h"
#include "support/vqTestSupport.h"

TEST(PrepareMailBoxFolders, CreatesTheRootAndTheDemoFolder) {
  TvqTempDir dir;
  // Neither a nor b exists yet, so the call has to make the whole chain of parents.
  const std::string root = dir.Path() + "a/b/QuorelMailBox";
  PrepareMailBoxFolders(root, "QuorelTester");
  struct stat info {};
  ASSERT_EQ(::stat((root + "/QuorelTester").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(CreateDemoMessages, FillsOnlyAnEmptyMaildropWithCrLfMessages) {
  TvqTempDir dir;
  EXPECT_EQ(CreateDemoMessages(dir.Path(), "QuorelTester"), 3);
  const auto files = ListMessageFiles(dir.Path());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.Name);
    const std::string text = ReadFileBytes(dir.Path() + file.Name);
    EXPECT_NE(text.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
      EXPECT_EQ(text[i - 1], '\r') << "lone LF at " << i;
    }
  }
  // The three files of the first call count as mail by now, so a second call adds no duplicates.
  EXPECT_EQ(CreateDemoMessages(dir.Path(), "QuorelTester"), 0);

  TvqTempDir other;
  WriteFileBytes(other.Path() + "mine.msg", "kept");
  EXPECT_EQ(CreateDemoMessages(other.Path(), "QuorelTester"), 0);
  EXPECT_EQ(ReadFileBytes(other.Path() + "mine.msg"), "kept");
}

TEST(CreateDemoMessages, WritesNothingThroughALinkInPlaceOfTheFolder) {
  // A user who may write the root puts a link under the demo user's name: the server serves
  // no maildrop through it, and writes none through it either.
  TvqTempDir dir;
  const std::string elsewhere = dir.Path() + "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const std::string link = dir.Path() + "QuorelTester";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  // The trailing slash makes the system resolve the link to its target, a real and empty folder;
  // the link must be noticed all the same.
  EXPECT_EQ(CreateDemoMessages(link + "/", "QuorelTester"), 0);
  EXPECT_TRUE(ListMessageFiles(elsewhere + "/").empty());
}
