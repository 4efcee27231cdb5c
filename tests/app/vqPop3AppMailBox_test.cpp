#include "app/vqPop3AppMailBox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pop3/vqMailUtils.h"
#include "support/vqTestSupport.h"

// Folders made for mail are the owner's alone; folders that are there keep their modes.
TEST(PrepareMailBoxFolders, CreatesTheRootAndTheDemoFolderForTheOwnerOnly) {
  TvqTempDir dir;
  const auto mode = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    return info.st_mode & 07777;
  };
  const std::string root = dir.Path() + "a/b/QuorelMailBox";
  PrepareMailBoxFolders(root + "/", "QuorelTester");
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root + "/QuorelTester"), 0700u);
  const std::string shared = dir.Path() + "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0750), 0);
  PrepareMailBoxFolders(shared, "QuorelTester");
  EXPECT_EQ(mode(shared), 0750u);
  EXPECT_EQ(mode(shared + "/QuorelTester"), 0700u);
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
  EXPECT_EQ(CreateDemoMessages(link + "/", "QuorelTester"), 0);
  EXPECT_TRUE(ListMessageFiles(elsewhere + "/").empty());
}
