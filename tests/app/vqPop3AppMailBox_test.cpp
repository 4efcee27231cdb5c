#include "app/vqPop3AppMailBox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/vqPop3AppSettings.h"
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

// Whoever may make a folder in the root chooses the messages of an account that has none, and
// may swap an account's folder for one of theirs: such a root is refused before anything is
// made in it. Its group may share it; the folders on the way follow the settings files' rule.
TEST(PrepareMailBoxFolders, RefusesARootOthersMayChange) {
  TvqTempDir dir;
  const auto refusal = [](const std::string& root) {
    try {
      PrepareMailBoxFolders(root + "/", "QuorelTester");
      return std::string("accepted");
    } catch (const EvqAppSettingsError& e) {
      return e.Message();
    }
  };
  const auto othersMayWrite = [](const std::string& root) {
    return "mail root " + root +
           " may be written by others than its owner and group; run: chmod o-w " + root;
  };
  const auto exists = [](const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  };
  const struct {
    const char* name;
    mode_t mode;
    bool refused;
  } modes[] = {
      {"open", 0777, true},     {"sticky", 01777, true},  {"others", 0703, true},
      {"group", 0770, false},   {"setgid", 02775, false}, {"shared", 0750, false},
      {"private", 0700, false},
  };
  for (const auto& m : modes) {
    const std::string root = dir.Path() + m.name;
    SCOPED_TRACE(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root.c_str(), m.mode), 0);
    EXPECT_EQ(refusal(root), m.refused ? othersMayWrite(root) : "accepted");
    EXPECT_EQ(exists(root + "/QuorelTester"), !m.refused);
  }
  // A link to such a root is refused as the root; a root under a folder others may write, or
  // where none can be made, too.
  ASSERT_EQ(::symlink((dir.Path() + "open").c_str(), (dir.Path() + "link").c_str()), 0);
  EXPECT_EQ(refusal(dir.Path() + "link"), othersMayWrite(dir.Path() + "link"));
  const std::string openWay = dir.Path() + "open/mail";
  EXPECT_EQ(refusal(openWay), "mail root " + openWay + " is reached through folder " + dir.Path() +
                                  "open, which others than its owner may write; "
                                  "run: chmod go-w " +
                                  dir.Path() + "open");
  WriteFileBytes(dir.Path() + "file", "");
  EXPECT_EQ(refusal(dir.Path() + "file/mail"),
            "cannot open mail root " + dir.Path() + "file/mail: Not a directory");
  if (::geteuid() == 0) {
    const std::string theirs = dir.Path() + "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(refusal(theirs), "mail root " + theirs + " belongs to another user (uid 65534)");
    EXPECT_FALSE(exists(theirs + "/QuorelTester"));
  }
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
