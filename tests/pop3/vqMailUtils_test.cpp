/*
 * Checks the helpers that turn a user name into a mailbox folder, list the message files in it and
 * judge message ids. The folder tests build real directory trees in a temporary folder, with links
 * and FIFOs among them, because the answers depend on what kind of entry a name leads to.
 */
#include "pop3/vqMailUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/vqTestSupport.h"

// "..." passes because only "." and ".." have a special meaning as path parts. The name with a NUL
// is built with its length, as it would otherwise be cut to "a" and pass.
TEST(IsSafeMailBoxName, RefusesNamesThatCouldLeaveTheRoot) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"QuorelTester", true},
      {"a.b", true},
      {"...", true},
      {"user name", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeMailBoxName(c.name), c.safe);
  }
}

class MailBoxFolderTest : public ::testing::Test {
 protected:
  // The parent must already exist, as mkdir makes one level only. The result ends in "/" so that
  // file names can be appended directly.
  std::string Make(const std::string& relative) {
    const std::string path = dir_.Path() + relative;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    return path + "/";
  }
  TvqTempDir dir_;
};

// Needs a file system that tells letter case apart, since the three folders differ in nothing
// else. For "quorelTESTER" all three match without case; 'Q' sorts before 'q' and 'U' before 'u',
// so "QUORELTESTER" is first.
TEST_F(MailBoxFolderTest, ExactNameWinsThenAnyLetterCase) {
  const std::string exact = Make("QuorelTester");
  const std::string upper = Make("QUORELTESTER");
  Make("quoreltester");
  EXPECT_EQ(ResolveMailBoxFolder(dir_.Path(), "QuorelTester"), exact);
  EXPECT_EQ(ResolveMailBoxFolder(dir_.Path(), "QUORELTESTER"), upper);
  // No exact match: the first in byte order, so the choice is the same at every login.
  EXPECT_EQ(ResolveMailBoxFolder(dir_.Path(), "quorelTESTER"), upper);
  EXPECT_EQ(ResolveMailBoxFolder(dir_.Path(), "nobody"), "");
}

TEST_F(MailBoxFolderTest, OnlyRealFoldersInsideTheRootCount) {
  const TvqTempDir outside;
  Make("root");
  const std::string root = dir_.Path() + "root/";
  // The target is a real folder, so only the check for a link can refuse it.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root + "linked").c_str()), 0);
  WriteFileBytes(root + "plainfile", "x");
  EXPECT_EQ(ResolveMailBoxFolder(root, "linked"), "");
  EXPECT_EQ(ResolveMailBoxFolder(root, "LINKED"), "");
  EXPECT_EQ(ResolveMailBoxFolder(root, "plainfile"), "");
  EXPECT_EQ(ResolveMailBoxFolder(root, ".."), "");
  // This path leads back to the existing root, yet the name is refused for its "/".
  EXPECT_EQ(ResolveMailBoxFolder(root, "../root"), "");
  EXPECT_EQ(ResolveMailBoxFolder(dir_.Path() + "missing/", "x"), "");
}

TEST_F(MailBoxFolderTest, ListsMessageFilesOfAnyCaseInByteOrder) {
  const std::string folder = Make("user");
  WriteFileBytes(folder + "b.msg", "12345");
  WriteFileBytes(folder + "A.MSG", "1");
  WriteFileBytes(folder + "c.Msg", "");
  WriteFileBytes(folder + "note.txt", "x");
  WriteFileBytes(folder + "msg", "x");
  WriteFileBytes(folder + ".hidden.msg", "x");
  WriteFileBytes(folder + "d.msg.bak", "x");
  // The folder, the link and the FIFO all have matching names, so only their kind keeps them out
  // of the list.
  Make("user/folder.msg");
  ASSERT_EQ(::symlink((folder + "b.msg").c_str(), (folder + "link.msg").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "pipe.msg").c_str(), 0600), 0);

  const auto files = ListMessageFiles(folder);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "A.MSG");
  EXPECT_EQ(files[0].Size, 1);
  EXPECT_EQ(files[1].Name, "b.msg");
  EXPECT_EQ(files[1].Size, 5);
  EXPECT_EQ(files[2].Name, "c.Msg");
  EXPECT_EQ(files[2].Size, 0);
  EXPECT_TRUE(ListMessageFiles(folder + "missing/").empty());
}

// The limits are tested from both sides: 70 characters pass and 71 fail, while '!' and '~' are the
// ends of the accepted range, with the space and 0x7F just outside it.
TEST(IsValidMessageUid, AcceptsOneToSeventyPrintableCharacters) {
  const struct {
    std::string uid;
    bool valid;
  } cases[] = {
      {"A:MSG:1", true},
      {std::string(70, 'x'), true},
      {"!~", true},
      {"", false},
      {std::string(71, 'x'), false},
      {"A B", false},
      {"caf\xC3\xA9", false},
      {"tab\t", false},
      {"del\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(IsValidMessageUid(c.uid), c.valid);
  }
}
