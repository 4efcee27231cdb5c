#include "pop3/vqPop3FileHandler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pop3/vqPop3TestClient.h"
#include "support/vqTestSupport.h"
#include "util/vqLineReader.h"

namespace {

using vqtest::Pop3Client;

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(MakeMessageUid, ReplacesDotsAndSpacesInUpperCase) {
  EXPECT_EQ(TvqPop3FileHandler::MakeMessageUid("note 1.msg", 120), "NOTE_1:MSG:120");
  EXPECT_EQ(TvqPop3FileHandler::MakeMessageUid("a.b.msg", 7), "A:B:MSG:7");
  EXPECT_EQ(TvqPop3FileHandler::MakeMessageUid("x.MSG", 0), "X:MSG:0");
}

TEST(MakeMessageUids, DerivesValidUniqueStableIdsWhereTheNameCannotGiveOne) {
  const std::vector<TvqMailFileEntry> files = {
      {"A.MSG", 10},          {"a.msg", 10},
      {"caf\xC3\xA9.msg", 3}, {std::string(70, 'n') + ".msg", 4},
      {"tab\t.msg", 5},       {"plain.msg", 6},
      {"A.MSG.MSG", 10},
  };
  const std::vector<std::string> uids = TvqPop3FileHandler::MakeMessageUids(files);
  ASSERT_EQ(uids.size(), files.size());
  const std::regex derived("h[0-9a-f]{32}:[0-9]+");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::regex_match(uids[i], derived)) << files[i].Name << " -> " << uids[i];
  }
  EXPECT_EQ(uids[5], "PLAIN:MSG:6");
  EXPECT_EQ(uids[6], "A:MSG:MSG:10");
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), uids.size());
  for (const std::string& uid : uids) {
    EXPECT_TRUE(IsValidMessageUid(uid)) << uid;
  }
  EXPECT_EQ(TvqPop3FileHandler::MakeMessageUids(files), uids);
  // A size change gives a new id, derived or not.
  std::vector<TvqMailFileEntry> grown = files;
  grown[0].Size = 11;
  grown[5].Size = 7;
  const std::vector<std::string> after = TvqPop3FileHandler::MakeMessageUids(grown);
  EXPECT_NE(after[0], uids[0]);
  EXPECT_EQ(after[5], "PLAIN:MSG:7");
}

TEST(TvqPop3MailFolder, OpensARealFolderOnlyAndNeverThroughALink) {
  TvqTempDir dir;
  const std::string real = dir.Path() + "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (dir.Path() + "link").c_str()), 0);
  WriteFileBytes(dir.Path() + "file", "x");
  ASSERT_EQ(::mkfifo((dir.Path() + "fifo").c_str(), 0600), 0);
  const auto folder = TvqPop3MailFolder::Open(real + "/");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->Path(), real + "/");
  // A trailing "/" would have the link followed.
  for (const std::string name : {"link/", "link", "file/", "fifo/", "missing/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TvqPop3MailFolder::Open(dir.Path() + name), nullptr);
  }
}

TEST(TvqPop3MailDropLock, IsHeldByOneOpenAtATimeAndIsNeverAMessage) {
  TvqTempDir dir;
  WriteFileBytes(dir.Path() + "1.msg", "one\r\n");
  const auto folder = TvqPop3MailFolder::Open(dir.Path());
  ASSERT_NE(folder, nullptr);
  {
    const auto held = folder->Lock();
    // Another open of the file, as another process's session makes it: refused at once.
    EXPECT_THROW(folder->Lock(), EvqPop3MailDropLocked);
    EXPECT_THROW(TvqPop3MailFolder::Open(dir.Path())->Lock(), EvqPop3MailDropLocked);
  }
  EXPECT_NE(folder->Lock(), nullptr);
  struct stat info {};
  ASSERT_EQ(::lstat((dir.Path() + TvqPop3MailDropLock::kFileName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::vector<TvqMailFileEntry> files = folder->List();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "1.msg");
}

TEST(TvqPop3MailDropLock, RefusesAnythingButARegularFileUnderItsNameWithoutFollowingOrWaiting) {
  // A link is to a file not there yet: followed, the open would make it. A hard link to a
  // file elsewhere would have that file locked.
  TvqTempDir elsewhere;
  const std::string other = elsewhere.Path() + "other";
  WriteFileBytes(other, "kept");
  const std::vector<std::pair<std::string, std::function<int(const std::string&)>>> cases = {
      {"a link",
       [](const std::string& at) { return ::symlink((at + ".target").c_str(), at.c_str()); }},
      {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
      {"a folder", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }},
      {"a hard link", [&](const std::string& at) { return ::link(other.c_str(), at.c_str()); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    TvqTempDir dir;
    const std::string lockFile = dir.Path() + TvqPop3MailDropLock::kFileName;
    ASSERT_EQ(make(lockFile), 0);
    const auto folder = TvqPop3MailFolder::Open(dir.Path());
    ASSERT_NE(folder, nullptr);
    try {
      folder->Lock();
      ADD_FAILURE() << "locked";
    } catch (const EvqPop3MailDropLocked& e) {
      ADD_FAILURE() << "taken for held elsewhere: " << e.Message();
    } catch (const EvqPop3MailBoxError& e) {
      EXPECT_NE(e.Message().find(dir.Path()), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(Exists(lockFile + ".target"));
  }
  EXPECT_EQ(ReadFileBytes(other), "kept");
}

// A server with the file handler over a temporary root; every user logs in with "secret".
class Pop3FileHandlerTest : public ::testing::Test {
 protected:
  Pop3FileHandlerTest() {
    root_ = dir_.Path() + "root/";
    ::mkdir(root_.c_str(), 0700);
    folder_ = root_ + "QuorelTester/";
    ::mkdir(folder_.c_str(), 0700);
    server_.AfterConstruction();
    server_.SetLocalBinding("127.0.0.1");
    server_.OnAuthenticate = [](TvqObject*, TvqPop3CommandConnection*, TvqMailUserAccountItem*&,
                                const std::string&, bool& isAuthorized, bool& handled) {
      isAuthorized = true;
      handled = true;
    };
    handler_.SetServer(&server_);
    handler_.SetMailBoxDir(root_);
  }
  ~Pop3FileHandlerTest() override { server_.Stop(); }

  void Start() {
    port_ = vqtest::StartOnFreePort(server_);
    ASSERT_NE(port_, 0) << "the server did not start";
  }

  // The messages of what the server reports through OnServerError, once it has stopped
  // (before the stop, workers may still add to them).
  void NoteServerErrors() {
    server_.OnServerError = [this](TvqObject*, TvqUserConnection*, const Exception& e) {
      std::lock_guard<std::mutex> guard(errorsLock_);
      errors_.push_back(e.Message());
    };
  }
  std::vector<std::string> ServerErrorsAfterStop() {
    server_.Stop();
    std::lock_guard<std::mutex> guard(errorsLock_);
    return errors_;
  }

  // A client logged in as user; *reply is the reply to PASS.
  std::unique_ptr<Pop3Client> Login(const std::string& user, std::string* reply = nullptr) {
    auto client = std::make_unique<Pop3Client>();
    EXPECT_TRUE(client->Connect(port_));
    client->ReadLine();
    client->Command("USER " + user);
    const std::string line = client->Command("PASS secret");
    if (reply) {
      *reply = line;
    }
    return client;
  }

  std::string Retrieve(Pop3Client& client, int number) {
    std::string first;
    client.Send("RETR " + std::to_string(number) + "\r\n");
    return client.ReadMultiLine(&first);
  }

  TvqTempDir dir_;
  std::string root_;
  std::string folder_;
  // Before the server, which reports into them until it has stopped.
  std::mutex errorsLock_;
  std::vector<std::string> errors_;
  TvqPop3Server server_{nullptr};
  TvqPop3FileHandler handler_{nullptr};
  int32_t port_ = 0;
};

TEST_F(Pop3FileHandlerTest, ServesTheUsersMessageFilesInAnyLetterCase) {
  WriteFileBytes(folder_ + "b.MSG", "Subject: b\r\n\r\nbody b\r\n");
  WriteFileBytes(folder_ + "a.msg", "Subject: a\n\nbody a\n");
  WriteFileBytes(folder_ + "notes.txt", "not a message");
  Start();
  std::string reply;
  auto client = Login("QUORELTESTER", &reply);
  EXPECT_EQ(reply, "+OK 2 messages (41 octets)");
  std::string first;
  EXPECT_EQ(client->MultiLine("UIDL", &first),
            (std::vector<std::string>{"1 A:MSG:19", "2 B:MSG:22"}));
  // Stored line ends go out as CR LF, whatever they were.
  EXPECT_EQ(Retrieve(*client, 1), "Subject: a\r\n\r\nbody a\r\n");
  EXPECT_EQ(Retrieve(*client, 2), "Subject: b\r\n\r\nbody b\r\n");
}

// With folders for several spellings of one name, the account's own name picks the folder,
// whatever letter case the client typed; the typed name is only the fallback.
TEST_F(Pop3FileHandlerTest, TheAccountsOwnNameChoosesItsFolderWhateverTheClientTyped) {
  server_.OnAuthenticate = nullptr;
  for (const char* name : {"alice", "Bob"}) {
    TvqMailUserAccountItem* account = server_.UserAccounts().Add();
    account->SetUserName(name);
    account->SetPassword("secret");
  }
  for (const char* folder : {"ALICE", "alice", "bob"}) {
    ::mkdir((root_ + folder).c_str(), 0700);
    WriteFileBytes(root_ + folder + "/1.msg", std::string("in ") + folder + "\r\n");
  }
  Start();
  for (const auto& [typed, served] : std::vector<std::pair<std::string, std::string>>{
           {"ALICE", "in alice\r\n"}, {"Alice", "in alice\r\n"}, {"BOB", "in bob\r\n"}}) {
    SCOPED_TRACE(typed);
    std::string reply;
    auto client = Login(typed, &reply);
    EXPECT_EQ(reply.substr(0, 3), "+OK") << reply;
    EXPECT_EQ(Retrieve(*client, 1), served);
    client->Command("QUIT");
  }
}

// Long enough to be read from its file as it is sent, with breaks of every kind and stuffed
// dots falling on the reading buffers' edges.
std::string LongMixedMessage() {
  std::string text = "Subject: long\r\n\r\n";
  const char* pieces[] = {"\r\n", "\r", "\n", ".", "body text ", "\r\n."};
  for (size_t i = 0; text.size() < 300 * 1024; ++i) {
    text += pieces[(i * 7 + i / 3) % std::size(pieces)];
  }
  // A CR LF split by the first read.
  text.replace(64 * 1024 - 1, 2, "\r\n");
  return text;
}

// Lines longer than the reader holds at once, read in pieces: one in the header, one starting
// with a dot and ending in a lone CR where its first piece ends, and a last line without a
// break.
std::string LongLinesMessage() {
  const size_t bound = TvqLineReader::kDefaultMaxBufferSize;
  return "X-Long: " + std::string(2 * bound + 5, 'a') + "\r\n\r\n." + std::string(bound - 2, 'b') +
         "\r" + std::string(bound, 'c') + "\r\nshort\r\n" + std::string(bound + 1, 'd');
}

TEST_F(Pop3FileHandlerTest, StreamedRetrAndTopAnswerAsTheLoadedLinesDo) {
  // The file is sent as it is read; the same server answering from the loaded lines (its
  // stream event unset) is the reference, sizes included.
  const std::string messages[] = {"Subject: dots\r\n\r\n.leading\r\n..two\r\n.\r\nend",
                                  "Subject: breaks\rX: lone cr\n\n\rbody\r\r\nlast\r",
                                  std::string("Subject: nul\r\n\r\nbefore\0after\r\n", 30),
                                  "no header end\r\nat all\r\n",
                                  "\r\nbody only\r\n",
                                  "",
                                  LongMixedMessage(),
                                  LongLinesMessage()};
  for (size_t i = 0; i < std::size(messages); ++i) {
    WriteFileBytes(folder_ + std::to_string(i) + ".msg", messages[i]);
  }
  Start();
  const std::vector<std::string> commands = {
      "RETR",      "TOP %d 0",          "TOP %d 1",          "TOP %d -1",
      "TOP %d -2", "TOP %d 2147483647", "TOP %d 99999999999"};
  const auto answers = [&] {
    auto client = Login("QuorelTester");
    std::vector<std::string> all;
    for (size_t i = 1; i <= std::size(messages); ++i) {
      for (std::string command : commands) {
        const size_t at = command.find("%d");
        command = at == std::string::npos ? command + " " + std::to_string(i)
                                          : command.replace(at, 2, std::to_string(i));
        std::string first;
        client->Send(command + "\r\n");
        const std::string text = client->ReadMultiLine(&first);
        if (command.rfind("RETR", 0) == 0) {
          // The size given is that of the lines sent, their stuffed dots left out.
          size_t stuffed = text.rfind('.', 0) == 0 ? 1 : 0;
          for (size_t dot = text.find("\r\n."); dot != std::string::npos;
               dot = text.find("\r\n.", dot + 1)) {
            ++stuffed;
          }
          EXPECT_EQ(first, "+OK " + std::to_string(text.size() - stuffed)) << command;
        }
        all.push_back(command + " -> " + first + "\n" + text);
      }
    }
    client->Command("QUIT");
    return all;
  };
  const std::vector<std::string> streamed = answers();
  server_.OnRetrieveStream = nullptr;
  const std::vector<std::string> loaded = answers();
  ASSERT_EQ(streamed.size(), loaded.size());
  for (size_t i = 0; i < streamed.size(); ++i) {
    // Where they part, not the whole long texts.
    const auto [at, other] =
        std::mismatch(streamed[i].begin(), streamed[i].end(), loaded[i].begin(), loaded[i].end());
    EXPECT_TRUE(at == streamed[i].end() && other == loaded[i].end())
        << streamed[i].substr(0, streamed[i].find('\n')) << ": differs at offset "
        << at - streamed[i].begin();
  }
}

TEST_F(Pop3FileHandlerTest, RefusedFilesLeaveTheirNumbersToTheNext) {
  for (const char* name : {"1.msg", "2.msg", "3.msg"}) {
    WriteFileBytes(folder_ + name, std::string("file ") + name + "\r\n");
  }
  handler_.OnLoadMessage = [this](TvqObject* sender, TvqPop3CommandConnection*,
                                  const std::string& path, const std::string& file, bool& canLoad) {
    EXPECT_EQ(sender, &handler_);
    EXPECT_EQ(path, folder_);
    canLoad = file != "1.msg";
  };
  Start();
  auto client = Login("QuorelTester");
  EXPECT_EQ(Retrieve(*client, 1), "file 2.msg\r\n");
  EXPECT_EQ(Retrieve(*client, 2), "file 3.msg\r\n");
  EXPECT_EQ(client->Command("RETR 3"), "-ERR no such message");
}

TEST_F(Pop3FileHandlerTest, AFileGoneOrReplacedSinceTheListingIsNoSuchMessage) {
  WriteFileBytes(folder_ + "1.msg", "one\r\n");
  WriteFileBytes(folder_ + "2.msg", "two\r\n");
  WriteFileBytes(dir_.Path() + "secret.txt", "outside\r\n");
  Start();
  auto client = Login("QuorelTester");
  ASSERT_EQ(::unlink((folder_ + "1.msg").c_str()), 0);
  ASSERT_EQ(::unlink((folder_ + "2.msg").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.Path() + "secret.txt").c_str(), (folder_ + "2.msg").c_str()), 0);
  EXPECT_EQ(client->Command("RETR 1"), "-ERR no such message");
  EXPECT_EQ(client->Command("TOP 2 0"), "-ERR no such message");
  EXPECT_EQ(client->Command("NOOP"), "+OK");
}

TEST_F(Pop3FileHandlerTest, AMessageSwappedForALinkOrAFifoIsNeverReadOutsideAndNeverBlocks) {
  // A local user puts, again and again, a link to a file outside the root and a FIFO in
  // place of a listed message, and the listed file back, while a client retrieves it. One
  // worker only: a worker held by a FIFO would stop every reply.
  WriteFileBytes(folder_ + "1.msg", "inside\r\n");
  ASSERT_EQ(::link((folder_ + "1.msg").c_str(), (folder_ + ".keep").c_str()), 0);
  WriteFileBytes(dir_.Path() + "secret.txt", "OUTSIDE\r\n");
  server_.SetMaxThreadCount(1);
  Start();
  auto client = Login("QuorelTester");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string tmp = folder_ + ".swap";
    const std::string target = folder_ + "1.msg";
    for (int round = 0; !stop.load(); ++round) {
      ::unlink(tmp.c_str());
      switch (round % 3) {
        case 0:
          ::link((folder_ + ".keep").c_str(), tmp.c_str());
          break;
        case 1:
          ::symlink((dir_.Path() + "secret.txt").c_str(), tmp.c_str());
          break;
        default:
          ::mkfifo(tmp.c_str(), 0600);
          break;
      }
      ::rename(tmp.c_str(), target.c_str());
    }
  });
  int served = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string first;
    client->Send(i % 2 == 0 ? "RETR 1\r\n" : "TOP 1 5\r\n");
    first = client->ReadLine();
    if (first.rfind("+OK", 0) == 0) {
      std::string text;
      for (std::string line; (line = client->ReadLine()) != ".";) {
        ASSERT_NE(line, "") << "the reply did not end";
        text += line + "\r\n";
      }
      EXPECT_EQ(text, "inside\r\n");
      ++served;
    } else {
      ASSERT_EQ(first, "-ERR no such message");
      ++refused;
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(served + refused, 0);
  EXPECT_EQ(client->Command("NOOP"), "+OK");
}

TEST_F(Pop3FileHandlerTest, AUserFolderSwappedForALinkAfterLoginStaysTheFolderListed) {
  WriteFileBytes(folder_ + "1.msg", "inside\r\n");
  const std::string outside = dir_.Path() + "outside/";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteFileBytes(outside + "1.msg", "OUTSIDE\r\n");
  Start();
  auto client = Login("QuorelTester");
  const std::string folder = root_ + "QuorelTester";
  ASSERT_EQ(::rename(folder.c_str(), (root_ + "moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
  EXPECT_EQ(Retrieve(*client, 1), "inside\r\n");
  EXPECT_EQ(client->Command("DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
  EXPECT_TRUE(Exists(outside + "1.msg"));
  EXPECT_FALSE(Exists(root_ + "moved/1.msg"));
}

TEST_F(Pop3FileHandlerTest, AFolderThatCannotBeListedRefusesTheLoginInsteadOfLookingEmpty) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Its checks of a type met for the first time open a pipe, so any thread of the server
  // that meets one while no descriptor is left reports a fault that is not there.
  GTEST_SKIP() << "the address and undefined-behaviour sanitizers need descriptors of their "
                  "own while the limit is down";
#endif
#endif
  const std::string warmFolder = root_ + "Warm/";
  ::mkdir(warmFolder.c_str(), 0700);
  for (const char* name : {"1.msg", "2.msg", "3.msg"}) {
    WriteFileBytes(folder_ + name, "text\r\n");
    WriteFileBytes(warmFolder + name, "text\r\n");
  }
  // Run in a child, as root may read anything: there the descriptor limit is lowered so that
  // no descriptor can be opened for the listing. The child is this test alone started
  // afresh, as a fork of a process with threads may inherit a lock held by one of them.
  const auto refusedThenServed = [this] {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    std::string serverError;
    // The limit is restored as soon as the failure is seen, so that nothing else fails for
    // want of a descriptor (a sanitizer's checks need some).
    server_.OnServerError = [&](TvqObject*, TvqUserConnection*, const Exception& e) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      serverError = e.Message();
    };
    // One worker, made by a session of another user first, so that the refused session
    // meets no first-time work but the listing. That session stays open while descriptors
    // are short: nothing of it may be torn down then, as the sanitizers' checks of a first
    // teardown need descriptors of their own.
    server_.SetMaxThreadCount(1);
    Start();
    std::string first;
    auto warm = Login("Warm", &first);
    Pop3Client client;
    const bool connected = client.Connect(port_);
    client.ReadLine();
    client.Command("USER QuorelTester");
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    const std::string refused = client.Command("PASS secret");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::string noop = client.Command("NOOP");
    client.Command("USER QuorelTester");
    const std::string accepted = client.Command("PASS secret");
    warm->Command("QUIT");
    const bool ok = connected && first == "+OK 3 messages (18 octets)" &&
                    refused == "-ERR maildrop cannot be read" &&
                    noop == "-ERR that command is valid only in the TRANSACTION state!" &&
                    accepted == first &&
                    serverError.find("Too many open files") != std::string::npos;
    if (!ok) {
      std::fprintf(stderr, "PASS: %s\nNOOP: %s\nPASS again: %s\nerror: %s\n", refused.c_str(),
                   noop.c_str(), accepted.c_str(), serverError.c_str());
    }
    server_.Stop();
    return ok;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(refusedThenServed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Pop3FileHandlerTest, AMessageWithNulBytesIsServedByteForByte) {
  // Both the short message read whole and the long one streamed from its file.
  using namespace std::string_literals;
  const std::string small = "Subject: nul\r\n\r\nbefore\0after\r\n\0\r\nend\0\r\n"s;
  std::string grown = "Subject: large\r\n\r\n";
  while (grown.size() < 200 * 1024) {
    grown += "line\0with a NUL\r\n"s;
  }
  const std::string large = grown;
  WriteFileBytes(folder_ + "1.msg", small);
  WriteFileBytes(folder_ + "2.msg", large);
  Start();
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed);
    if (!streamed) {
      server_.OnRetrieveStream = nullptr;
    }
    auto client = Login("QuorelTester");
    for (const std::string* text : {&small, &large}) {
      std::string first;
      client->Send(text == &small ? "RETR 1\r\n" : "RETR 2\r\n");
      const std::string body = client->ReadMultiLine(&first);
      EXPECT_TRUE(body == *text) << "served " << body.size() << " of " << text->size();
      EXPECT_EQ(first, "+OK " + std::to_string(text->size()));
    }
    client->Command("QUIT");
  }
}

TEST_F(Pop3FileHandlerTest, AMaildropLockedElsewhereIsRefusedAndASessionLetsItsLockGoAsItEnds) {
  WriteFileBytes(folder_ + "1.msg", "one\r\n");
  Start();
  const auto lockElsewhere = [this] { return TvqPop3MailFolder::Open(folder_)->Lock(); };
  {
    const auto elsewhere = lockElsewhere();
    std::string reply;
    auto refused = Login("QuorelTester", &reply);
    EXPECT_EQ(reply, "-ERR maildrop already locked");
    EXPECT_TRUE(refused->WaitClosed());
  }
  // The refused login left nothing held here; a session holds the lock while it lasts.
  std::string reply;
  auto client = Login("quoreltester", &reply);
  EXPECT_EQ(reply, "+OK 1 messages (5 octets)");
  EXPECT_THROW(lockElsewhere(), EvqPop3MailDropLocked);
  EXPECT_EQ(client->Command("DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
  EXPECT_FALSE(Exists(folder_ + "1.msg"));
  EXPECT_TRUE(Exists(folder_ + TvqPop3MailDropLock::kFileName));
  EXPECT_NE(lockElsewhere(), nullptr);
  // A session that is dropped lets it go with its close.
  auto dropped = Login("QuorelTester", &reply);
  EXPECT_EQ(reply, "+OK 0 messages (0 octets)");
  EXPECT_THROW(lockElsewhere(), EvqPop3MailDropLocked);
  dropped.reset();
  // The connection leaves the server's list before its close runs: wait for the lock itself.
  EXPECT_TRUE(vqtest::WaitUntil([&] {
    try {
      return lockElsewhere() != nullptr;
    } catch (const EvqPop3MailDropLocked&) {
      return false;
    }
  }));
}

// Letting a dropped session's lock go may wait on a file server: other sessions log in
// meanwhile, and the lock is free once it is let go.
TEST_F(Pop3FileHandlerTest, LettingADroppedSessionsLockGoHoldsUpNoOtherLogin) {
  ::mkdir((root_ + "bob/").c_str(), 0700);
  struct Gate {
    TvqEvent letting;
    TvqEvent release;
    std::atomic<bool> waitedOut{false};
  } gate;
  // The real lock, let go only when the test says so.
  struct SlowHold : TvqPop3MailDropHold {
    SlowHold(Gate& gate, std::unique_ptr<TvqPop3MailDropHold> lock)
        : gate_(gate), lock_(std::move(lock)) {}
    ~SlowHold() override {
      gate_.letting.Set();
      if (!gate_.release.WaitFor(vqtest::kWaitMs)) {
        gate_.waitedOut = true;
      }
    }
    Gate& gate_;
    std::unique_ptr<TvqPop3MailDropHold> lock_;
  };
  std::atomic<bool> firstLogin{true};
  const auto list = server_.OnMailBoxInfo;
  server_.OnMailBoxInfo = [&, list](TvqObject* sender, TvqPop3CommandConnection* connection,
                                    TvqPop3MessageList* mailBox) {
    list(sender, connection, mailBox);
    if (firstLogin.exchange(false)) {
      mailBox->SetHold(std::make_unique<SlowHold>(gate, mailBox->TakeHold()));
    }
  };
  Start();
  std::string reply;
  auto dropped = Login("QuorelTester", &reply);
  EXPECT_EQ(reply, "+OK 0 messages (0 octets)");
  dropped.reset();
  ASSERT_TRUE(gate.letting.WaitFor(vqtest::kWaitMs));
  auto other = Login("bob", &reply);
  EXPECT_EQ(reply, "+OK 0 messages (0 octets)");
  gate.release.Set();
  EXPECT_FALSE(gate.waitedOut) << "the login waited for the other session's lock to go";
  EXPECT_TRUE(vqtest::WaitUntil([&] {
    auto again = Login("QuorelTester", &reply);
    return reply == "+OK 0 messages (0 octets)";
  }));
  server_.Stop();  // before the gate goes
}

// A link in place of the lock file is not followed, and a hard link (the file with a name
// elsewhere too) is not locked: either refuses the login, and the log says why.
TEST_F(Pop3FileHandlerTest, ALockFileSwappedForALinkRefusesTheLoginAndIsNotFollowed) {
  WriteFileBytes(folder_ + "1.msg", "one\r\n");
  const std::string target = dir_.Path() + "target";
  const std::string lockFile = folder_ + TvqPop3MailDropLock::kFileName;
  std::mutex errorLock;
  std::string serverError;
  server_.OnServerError = [&](TvqObject*, TvqUserConnection*, const Exception& e) {
    std::lock_guard<std::mutex> guard(errorLock);
    serverError = e.Message();
  };
  const struct {
    const char* what;
    std::function<int()> plant;
    const char* reason;
    std::function<void()> checkTarget;
  } cases[] = {
      {"a link", [&] { return ::symlink(target.c_str(), lockFile.c_str()); },
       "the lock file is a link", [&] { EXPECT_FALSE(Exists(target)); }},
      {"a hard link",
       [&] {
         WriteFileBytes(target, "kept");
         return ::link(target.c_str(), lockFile.c_str());
       },
       "the lock file has other names (a hard link)",
       [&] { EXPECT_EQ(ReadFileBytes(target), "kept"); }},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0);
    std::string reply;
    auto client = Login("QuorelTester", &reply);
    EXPECT_EQ(reply, "-ERR maildrop cannot be read");
    EXPECT_EQ(client->Command("NOOP"), "-ERR that command is valid only in the TRANSACTION state!");
    {
      std::lock_guard<std::mutex> guard(errorLock);
      EXPECT_NE(serverError.find(c.reason), std::string::npos) << serverError;
      serverError.clear();
    }
    c.checkTarget();
    ASSERT_EQ(::unlink(lockFile.c_str()), 0);
  }
  server_.Stop();  // before the locals its handlers use go
}

TEST_F(Pop3FileHandlerTest, MarkedFilesGoAtQuitOnly) {
  WriteFileBytes(folder_ + "1.msg", "one\r\n");
  WriteFileBytes(folder_ + "2.msg", "two\r\n");
  Start();
  {
    auto dropped = Login("QuorelTester");
    EXPECT_EQ(dropped->Command("DELE 1"), "+OK message 1 deleted");
  }
  // The maildrop stays locked until the server has closed the dropped client, which it does
  // after the connection has left its list: log in until the lock is gone.
  std::unique_ptr<Pop3Client> client;
  ASSERT_TRUE(vqtest::WaitUntil([&] {
    std::string reply;
    client = Login("QuorelTester", &reply);
    return reply.rfind("+OK", 0) == 0;
  }));
  EXPECT_EQ(client->Command("STAT"), "+OK 2 10");
  EXPECT_EQ(client->Command("DELE 2"), "+OK message 2 deleted");
  EXPECT_TRUE(Exists(folder_ + "2.msg"));
  EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
  EXPECT_FALSE(Exists(folder_ + "2.msg"));
  EXPECT_TRUE(Exists(folder_ + "1.msg"));
}

TEST_F(Pop3FileHandlerTest, AMessageRewrittenInPlaceSinceTheListingIsNeitherServedNorDeleted) {
  // The same file (as cp or a shell's ">" leave it) with other text, of another size or of
  // the same size written later, before RETR or between RETR and QUIT.
  const struct {
    const char* text;
    bool later;
  } cases[] = {{"a message that came later\r\n", false}, {"owt\r\n", true}};
  const std::string file = folder_ + "1.msg";
  Start();
  for (const auto& c : cases) {
    for (const bool retrieved : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (retrieved ? " after RETR" : " before RETR"));
      WriteFileBytes(file, "one\r\n");
      struct stat listed {};
      ASSERT_EQ(::stat(file.c_str(), &listed), 0);
      std::unique_ptr<Pop3Client> client;
      ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string reply;
        client = Login("QuorelTester", &reply);
        return reply.rfind("+OK", 0) == 0;
      }));
      if (retrieved) {
        EXPECT_EQ(Retrieve(*client, 1), "one\r\n");
      }
      WriteFileBytes(file, c.text);
      struct stat rewritten {};
      ASSERT_EQ(::stat(file.c_str(), &rewritten), 0);
      ASSERT_EQ(rewritten.st_ino, listed.st_ino);
      if (c.later) {
        const struct timespec times[2] = {rewritten.st_atim, {rewritten.st_mtim.tv_sec + 1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      }
      if (!retrieved) {
        EXPECT_EQ(client->Command("RETR 1"), "-ERR no such message");
      }
      EXPECT_EQ(client->Command("DELE 1"), "+OK message 1 deleted");
      EXPECT_EQ(client->Command("QUIT"), "-ERR some deleted messages not removed");
      EXPECT_EQ(ReadFileBytes(file), c.text);
      EXPECT_TRUE(client->WaitClosed());
    }
  }
}

TEST_F(Pop3FileHandlerTest, DeleAndQuitSentWithTheCloseStillDeleteTheFile) {
  WriteFileBytes(folder_ + "1.msg", "one\r\n");
  WriteFileBytes(folder_ + "2.msg", "two\r\n");
  Start();
  auto client = Login("QuorelTester");
  ASSERT_TRUE(client->Send("DELE 1\r\nQUIT\r\n"));
  client->Socket().Close();
  EXPECT_TRUE(vqtest::WaitUntil([this] { return !Exists(folder_ + "1.msg"); }));
  EXPECT_TRUE(Exists(folder_ + "2.msg"));
}

TEST_F(Pop3FileHandlerTest, AFileThatCannotBeDeletedMakesQuitFailAndIsNamedToTheOperator) {
  for (int i = 1; i <= 8; ++i) {
    WriteFileBytes(folder_ + std::to_string(i) + ".msg", "text\r\n");
  }
  NoteServerErrors();
  Start();
  auto client = Login("QuorelTester");
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(client->Command("DELE " + std::to_string(i)),
              "+OK message " + std::to_string(i) + " deleted");
  }
  // A folder in its place cannot be unlinked, not even by root; the others changed since.
  ASSERT_EQ(::unlink((folder_ + "1.msg").c_str()), 0);
  ASSERT_EQ(::mkdir((folder_ + "1.msg").c_str(), 0700), 0);
  for (int i = 3; i <= 8; ++i) {
    WriteFileBytes(folder_ + std::to_string(i) + ".msg", "a later text\r\n");
  }
  EXPECT_EQ(client->Command("QUIT"), "-ERR some deleted messages not removed");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(Exists(folder_ + "1.msg"));
  EXPECT_FALSE(Exists(folder_ + "2.msg"));
  const std::string changed = " (changed since the listing)";
  EXPECT_EQ(ServerErrorsAfterStop(),
            std::vector<std::string>{"deleted messages not removed from " + folder_ + ": 1.msg" +
                                     changed + ", 3.msg" + changed + ", 4.msg" + changed +
                                     ", 5.msg" + changed + ", 6.msg" + changed + " and 2 more"});
}

// A message too large for a reply's 32-bit size is left out, and the operator is told which.
TEST_F(Pop3FileHandlerTest, MessageFilesTooLargeToOfferAreLeftOutAndNamedToTheOperator) {
  WriteFileBytes(folder_ + "1.msg", "text\r\n");
  WriteFileBytes(folder_ + "big.msg", "");
  // Sparse: 2 GiB that take no room.
  ASSERT_EQ(::truncate((folder_ + "big.msg").c_str(), off_t{1} << 31), 0);
  NoteServerErrors();
  Start();
  auto client = Login("QuorelTester");
  EXPECT_EQ(client->Command("STAT"), "+OK 1 6");
  EXPECT_EQ(client->Command("QUIT"), "+OK Quorelkit POP3 service connection closed");
  EXPECT_EQ(ServerErrorsAfterStop(),
            std::vector<std::string>{"message files of " + folder_ +
                                     " left out, larger than 2 GiB: big.msg"});
}

TEST_F(Pop3FileHandlerTest, UserNamesThatCouldLeaveTheRootHaveEmptyMaildrops) {
  WriteFileBytes(dir_.Path() + "outside.msg", "outside\r\n");
  WriteFileBytes(folder_ + "1.msg", "one\r\n");
  ::mkdir((root_ + "sub").c_str(), 0700);
  ::symlink(dir_.Path().c_str(), (root_ + "link").c_str());
  Start();
  for (const std::string user : {"..", ".", "", "../root/QuorelTester", "QuorelTester/.", "link",
                                 "/", "sub/../QuorelTester"}) {
    SCOPED_TRACE(user);
    std::string reply;
    auto client = Login(user, &reply);
    EXPECT_EQ(reply, "+OK 0 messages (0 octets)");
    EXPECT_EQ(client->Command("DELE 1"), "-ERR no such message");
    client->Command("QUIT");
  }
  EXPECT_TRUE(Exists(dir_.Path() + "outside.msg"));
  EXPECT_TRUE(Exists(folder_ + "1.msg"));
}

TEST_F(Pop3FileHandlerTest, AClientThatDropsDuringALongRetrLeavesTheServerWell) {
  std::string big;
  for (int i = 0; big.size() < 4 * 1024 * 1024; ++i) {
    big += "line " + std::to_string(i) + " of a long message, long enough to fill the socket\r\n";
  }
  WriteFileBytes(folder_ + "big.msg", big);
  Start();
  {
    auto client = Login("QuorelTester");
    client->Send("RETR 1\r\n");
    EXPECT_EQ(client->ReadLine(), "+OK " + std::to_string(big.size()));
    client->Socket().Reset();
  }
  // The maildrop is free again once the server has seen the drop.
  std::unique_ptr<Pop3Client> client;
  ASSERT_TRUE(vqtest::WaitUntil([&] {
    std::string reply;
    client = Login("QuorelTester", &reply);
    return reply.rfind("+OK", 0) == 0;
  }));
  EXPECT_EQ(Retrieve(*client, 1), big);
  EXPECT_TRUE(Exists(folder_ + "big.msg"));
}

TEST(TvqPop3FileHandler, ForgetsAServerThatIsDestroyedFirst) {
  TvqPop3FileHandler handler(nullptr);
  {
    TvqPop3Server server(nullptr);
    handler.SetServer(&server);
    EXPECT_TRUE(server.OnMailBoxInfo && server.OnRetrieve && server.OnRetrieveStream &&
                server.OnStateChanged);
    EXPECT_FALSE(server.OnDelete || server.OnReset);
    handler.SetServer(nullptr);
    EXPECT_FALSE(server.OnMailBoxInfo || server.OnRetrieve || server.OnRetrieveStream ||
                 server.OnStateChanged);
    handler.SetServer(&server);
  }
  EXPECT_EQ(handler.Server(), nullptr);
}

}  // namespace
