/*
 * Pins down the exact results of the byte buffer, text splitter and small helper functions on
 * short inputs, most with the expected value written out beside them. The buffer tests move bytes
 * between arrays, memory streams and the buffer. The text tests feed one string list through a
 * splitter, in one piece or in batches, and compare both the lines and the returned count. A
 * nonzero count is the length of the last piece when it left its line open, and the caller then
 * passes true to continue that line. The time tests replace the process's time zone while they
 * run.
 */
#include "util/vqUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/vqTestSupport.h"

namespace {

// A bare literal stops at its first NUL, so data with embedded zeros is passed as a std::string
// with an explicit length.
TvqByteArray Bytes(const std::string& s) {
  return TvqByteArray(s.begin(), s.end());
}

std::vector<std::string> Lines(const TvqStringList& list) {
  return list.Lines();
}

TEST(TvqBinaryDataTest, AllocateReduceAndClear) {
  TvqBinaryData data(5);
  ASSERT_NE(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 5);
  uint8_t* block = data.Data();
  // Reduce works downwards: 7 is above the current 5 and changes nothing, while 2 shortens the
  // size and keeps the same block, so pointers taken earlier still hold.
  data.Reduce(7);
  EXPECT_EQ(data.DataSize(), 5);
  data.Reduce(2);
  EXPECT_EQ(data.DataSize(), 2);
  EXPECT_EQ(data.Data(), block);
  data.Allocate(0);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 0);
  EXPECT_THROW(data.Allocate(-1), std::invalid_argument);
}

TEST(TvqBinaryDataTest, CopiesFromArraysAndStreams) {
  TvqBinaryData data;
  data.Assign(Bytes("abc"));
  TvqMemoryStream out;
  data.WriteToStream(out);
  EXPECT_EQ(out.DataString(), "abc");
  data.Assign({});
  EXPECT_EQ(data.DataSize(), 0);

  TvqMemoryStream in;
  in.WriteString("0123456789");
  // Ten bytes with the position at 6 leave four, so a read without a count takes "6789".
  in.SetPosition(6);
  data.ReadFromStream(in);  // the stream's size, cut to what is left
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.Data()), 4), "6789");
  in.SetPosition(2);
  data.ReadFromStream(in, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.Data()), 3), "234");
  EXPECT_EQ(in.Position(), 5);
  // A position past the end leaves nothing to read: the buffer becomes empty and no exception is
  // thrown.
  in.SetPosition(20);
  data.ReadFromStream(in, 3);
  EXPECT_EQ(data.DataSize(), 0);
}

TEST(TvqBinaryDataTest, AsWideStringReadsLittleEndianUnits) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  // Each pair is low byte first, so 3A 04 gives U+043A. The explicit lengths keep the zero bytes,
  // and the third literal is split because "\x04b" would be read as one hex escape.
  const Case cases[] = {
      {std::string("A\0\0\0", 4), u"A"},
      {std::string("A\0B", 3), u"A"},  // odd last byte ignored
      {std::string("\x3A\x04"
                   "b\0",
                   4),
       u"\u043Ab"},
      {std::string("\0\0\0\0", 4), std::u16string(1, u'\0')},  // only one final NUL goes
      {"", u""},
  };
  for (const Case& c : cases) {
    TvqBinaryData data;
    data.Assign(Bytes(c.bytes));
    EXPECT_EQ(data.AsWideString(), c.text);
  }
}

class TvqCountingData : public TvqBinaryData {
 public:
  // Clear has to run here. By the time the base destructor runs, virtual calls no longer reach
  // this class, so a block still held would be released without being counted.
  ~TvqCountingData() override { Clear(); }
  int allocations = 0;
  int releases = 0;

 protected:
  void FreeStorage(uint8_t* block) override {
    ++releases;
    TvqBinaryData::FreeStorage(block);
  }
  void AllocateStorage(uint8_t*& block, int32_t size) override {
    ++allocations;
    TvqBinaryData::AllocateStorage(block, size);
  }
};

TEST(TvqBinaryDataTest, DescendantsOwnTheStorage) {
  auto data = std::make_unique<TvqCountingData>();
  data->Allocate(4);
  data->Assign(Bytes("xy"));
  data->Allocate(0);
  // Allocate(4) makes the first block, Assign swaps it for a second, and Allocate(0) releases that
  // one without making another: two of each.
  EXPECT_EQ(data->allocations, 2);
  EXPECT_EQ(data->releases, 2);
}

TEST(TvqStringsUtilsTest, AppendTextSplitsLinesAndReportsTheUnfinishedOne) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    int32_t result;
  };
  // The result is 0 when the text ends with LF, otherwise the length of the whole text: "USER a",
  // CR LF and "PASS" are 6 + 2 + 4 = 12. A lone CR at the end still counts as unfinished, because
  // its LF may follow in the next call.
  const Case cases[] = {
      {"USER a\r\nPASS", {"USER a", "PASS"}, 12},
      {"\n", {""}, 0},
      {"\r", {""}, 1},
      {"a\r\n", {"a"}, 0},
      {"a\n\rb", {"a", "", "b"}, 4},  // LF CR is two breaks
      {"a\r\rb\n", {"a", "", "b"}, 0},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    TvqStringList list;
    TvqStringsUtils utils(list);
    EXPECT_EQ(utils.AppendText(c.text, false), c.result);
    EXPECT_EQ(Lines(list), c.lines);
  }
}

TEST(TvqStringsUtilsTest, AppendTextContinuesTheLastLine) {
  TvqStringList list;
  TvqStringsUtils utils(list);
  EXPECT_EQ(utils.AppendText("USER a\r\nPASS", false), 12);
  // With true, the text up to the first break joins the last line, so "PASS" becomes "PASS b".
  EXPECT_EQ(utils.AppendText(" b\r\n", true), 0);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"USER a", "PASS b"}));

  // A CR LF split between two calls ends the line once.
  EXPECT_EQ(utils.AppendText("NOOP\r", false), 5);
  EXPECT_EQ(utils.AppendText("\nQUIT\r\n", true), 0);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"USER a", "PASS b", "NOOP", "QUIT"}));
}

TEST(TvqStringsUtilsTest, ContinuingOnAnEmptyListKeepsLaterBreaks) {
  TvqStringList list;
  TvqStringsUtils utils(list);
  // There is no line to continue yet, so "a" becomes the first line, and the break after it must
  // still start a second one.
  utils.AppendText("a\r\nb", true);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a", "b"}));
}

class TvqProgressLog {
 public:
  // The handler holds a pointer to this log, so the log must be alive whenever the handler is
  // called.
  TvqProgressEvent Handler() {
    return
        [this](TvqObject*, int64_t proceed, int64_t total) { calls.emplace_back(proceed, total); };
  }
  std::vector<std::pair<int64_t, int64_t>> calls;
};

TEST(TvqStringsUtilsTest, AppendStreamJoinsLinesAcrossBatches) {
  TvqMemoryStream stream;
  // The two "x" bytes lie before the start position, which leaves 12 bytes to append. The NUL
  // among them comes out as a space in the list.
  stream.WriteString(std::string("xxUSER a\r\nPA\0S", 14));
  stream.SetPosition(2);
  TvqStringList list;
  TvqStringsUtils utils(list);
  TvqProgressLog progress;
  utils.OnProgress = progress.Handler();
  // Batch 7 cuts between CR and LF: "USER a\r" and then "\nPA\0S". Batch 0 takes all the rest at
  // once.
  for (int32_t batch : {1, 3, 7, 0}) {
    SCOPED_TRACE(batch);
    list.Clear();
    progress.calls.clear();
    stream.SetPosition(2);
    utils.SetBatchSize(batch);
    // The result is the length of the last batch, as the text ends without a break: 12 bytes in
    // sevens leave 5, in threes 3, in ones 1.
    EXPECT_EQ(utils.AppendStream(stream), batch == 0 ? 12 : batch == 7 ? 5 : batch == 3 ? 3 : 1);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"USER a", "PA S"}));
    ASSERT_FALSE(progress.calls.empty());
    // Progress starts with a call at 0, and the total counts from the stream's position, not from
    // its beginning.
    EXPECT_EQ(progress.calls.front(), std::make_pair(int64_t{0}, int64_t{12}));
  }
  EXPECT_EQ(utils.AppendStream(stream), 0);  // nothing left
}

// A batch that ends with a lone CR has ended its line: the next batch starts a new one
// unless it begins with the LF of that CR.
TEST(TvqStringsUtilsTest, AppendStreamEndsALineAtACrBeforeABatchEnd) {
  TvqMemoryStream stream;
  stream.WriteString("a\rb\r\nc\r\rd");
  TvqStringList list;
  TvqStringsUtils utils(list);
  // Batch 2 reads "a\r", "b\r", "\nc", "\r\r", "d": the second batch must open a new line after
  // the CR, while the LF that opens the third must not add an empty one.
  for (int32_t batch : {1, 2, 3, 4, 5, 6, 0}) {
    SCOPED_TRACE(batch);
    list.Clear();
    stream.SetPosition(0);
    utils.SetBatchSize(batch);
    utils.AppendStream(stream);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  }
}

TEST(TvqStringsUtilsTest, AppendStreamStopsAtTheLimit) {
  TvqMemoryStream stream;
  stream.WriteString("abcdefghij");
  stream.SetPosition(0);
  TvqStringList list;
  TvqStringsUtils utils(list);
  utils.SetBatchSize(4);
  // The limit of 6 gives batches of 4 and 2. The second one continues "abcd", its length is
  // returned, and the stream stays at 6 for a later read.
  EXPECT_EQ(utils.AppendStream(stream, false, 6), 2);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"abcdef"}));
  EXPECT_EQ(stream.Position(), 6);
}

TEST(TvqStringsUtilsTest, AppendStreamDecodesWithItsCharSet) {
  TvqMemoryStream stream;
  stream.WriteString("\xC1\r\n");
  stream.SetPosition(0);
  TvqStringList list;
  TvqStringsUtils utils(list, "koi8-r");
  EXPECT_EQ(utils.AppendStream(stream), 0);
  // 0xC1 in KOI8-R and 0xE0 in Windows-1251 are the same Cyrillic letter, so the list holds
  // converted bytes, not those of the stream.
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"\xE0"}));
}

TEST(TvqStringsUtilsTest, LoadStringsReplacesTheListUpToTheFirstNul) {
  TvqStringList list{"old"};
  TvqStringsUtils utils(list);
  TvqMemoryStream empty;
  // An empty stream leaves the list alone; it does not clear it.
  utils.LoadStrings(empty);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"old"}));

  TvqMemoryStream stream;
  // Eight bytes, with the NUL at the seventh: "c" behind it is dropped, and the two lines count 3
  // each with their CR LF.
  stream.WriteString(std::string("a\r\nb\r\n\0c", 8));
  stream.SetPosition(0);
  utils.LoadStrings(stream);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(utils.TextLength(), 6);
}

TEST(TvqStringsUtilsTest, LoadStringsFromFileKeepsWritersOut) {
  TvqTempDir dir;
  std::string file = dir.Path() + "1.MSG";
  WriteFileBytes(file, "Subject: x\r\n\r\nbody\n");
  TvqStringList list;
  LoadStringsFromFile(file, list, "");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"Subject: x", "", "body"}));
  // Each line counts with CR LF: 12 + 2 + 6 = 20. The file itself has 19 bytes, as its last line
  // ends with a lone LF.
  EXPECT_EQ(TextSizeOfLines(list), 20);

  EXPECT_THROW(LoadStringsFromFile(dir.Path() + "missing.MSG", list, ""), EFOpenError);
  // While this stream holds the file open for writing, loading it fails just as for a missing
  // file.
  TvqFileStream writer(file, fmOpenReadWrite);
  EXPECT_THROW(LoadStringsFromFile(file, list, ""), EFOpenError);
}

TEST(TvqUtilsTest, TextSizeOfLinesCountsCrLfPerLine) {
  EXPECT_EQ(TextSizeOfLines(TvqStringList{"a", ""}), 5);
  EXPECT_EQ(TextSizeOfLines(TvqStringList{}), 0);
}

TEST(TvqUtilsTest, WordsAreRunsBetweenDelimiters) {
  const TvqDelimiterSet space{' '};
  const TvqDelimiterSet spaceTab{' ', '\t'};
  struct Case {
    std::string text;
    const TvqDelimiterSet* delimiters;
    int32_t count;
    std::vector<std::string> words;  // WordAt 1..count
  };
  // Runs of delimiters count as one gap, and those at either end make no empty words. A tab splits
  // words where the set contains it and is otherwise part of the word.
  const Case cases[] = {
      {" a  b ", &space, 2, {"a", "b"}},
      {"", &space, 0, {}},
      {"    ", &space, 0, {}},
      {"USER bob", &space, 2, {"USER", "bob"}},
      {"a\t b\tc", &spaceTab, 3, {"a", "b", "c"}},
      {"a\tb", &space, 1, {"a\tb"}},
      {"\xFF x\xFF", &space, 2, {"\xFF", "x\xFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(CountWords(c.text, *c.delimiters), c.count);
    for (int32_t n = 1; n <= c.count; ++n) {
      EXPECT_EQ(WordAt(n, c.text, *c.delimiters), c.words[static_cast<size_t>(n - 1)]);
    }
    // Words are numbered from 1; a number outside 1..count gives an empty string.
    EXPECT_EQ(WordAt(c.count + 1, c.text, *c.delimiters), "");
    EXPECT_EQ(WordAt(0, c.text, *c.delimiters), "");
    EXPECT_EQ(WordAt(-1, c.text, *c.delimiters), "");
  }
}

TEST(TvqUtilsTest, EnsureTrailingBackslashAddsThePathDelimiter) {
  // An empty path stays empty, since a delimiter alone would turn it into the root folder.
  EXPECT_EQ(EnsureTrailingBackslash(""), "");
  EXPECT_EQ(EnsureTrailingBackslash("/x"), "/x/");
  EXPECT_EQ(EnsureTrailingBackslash("/x/"), "/x/");
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(TvqUtilsTest, CreateFileFoldersMakesEveryMissingFolder) {
  TvqTempDir dir;
  // What follows the last delimiter is taken as a file name and not created. Doubled delimiters
  // and folders that already exist are no failure.
  EXPECT_TRUE(CreateFileFolders(dir.Path() + "a/b//c/file.MSG"));
  EXPECT_TRUE(IsFolder(dir.Path() + "a/b/c"));
  EXPECT_FALSE(IsFolder(dir.Path() + "a/b/c/file.MSG"));
  EXPECT_TRUE(CreateFileFolders(dir.Path() + "a/b/c/"));
  EXPECT_TRUE(CreateFileFolders(dir.Path() + "d/"));
  EXPECT_TRUE(IsFolder(dir.Path() + "d"));
  EXPECT_TRUE(CreateFileFolders("file.MSG"));
  EXPECT_TRUE(CreateFileFolders("/"));
  EXPECT_TRUE(CreateFileFolders("/etc"));

  WriteFileBytes(dir.Path() + "plain", "x");
  // A plain file where a folder is needed makes the call fail, whether it is a parent or the last
  // folder of the path.
  EXPECT_FALSE(CreateFileFolders(dir.Path() + "plain/sub/"));
  EXPECT_FALSE(CreateFileFolders(dir.Path() + "plain/"));
}

TEST(TvqUtilsTest, HexTextConversions) {
  EXPECT_EQ(BytesToHexText(Bytes("\x01\xAB\xff").data(), 3), "01ABFF");
  EXPECT_EQ(BytesToHexText(nullptr, 0), "");
  EXPECT_EQ(BytesToHexText(Bytes("\x01\xAB\xff"), ":"), "01:AB:FF");
  EXPECT_EQ(BytesToHexText(TvqByteArray{}, ":"), "");
  // An odd number of digits is read as if a zero stood in front: "abc" gives 0A BC.
  EXPECT_EQ(HexTextToBytes("abc"), Bytes("\x0A\xBC"));
  EXPECT_EQ(HexTextToBytes("00fF"), Bytes(std::string("\x00\xFF", 2)));
  EXPECT_EQ(HexTextToBytes(""), TvqByteArray{});
  // The whole text must be hex digits: a sign, a space or a bad second digit is refused and not
  // skipped.
  for (const char* bad : {"zz", "0g", "12 4", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(HexTextToBytes(bad), EConvertError);
  }
  EXPECT_EQ(ReverseBytes(Bytes("abc")), Bytes("cba"));
  EXPECT_EQ(ReverseBytes({}), TvqByteArray{});
}

TEST(TvqUtilsTest, AsciiCaseLeavesOtherBytesAlone) {
  // The characters @ [ ` { sit directly beside the letter ranges, so a bound that is off by one
  // would change them.
  EXPECT_EQ(AsciiUpperCase("cram-md5 Az\xE9@[`{"), "CRAM-MD5 AZ\xE9@[`{");
  EXPECT_EQ(AsciiLowerCase("SCRAM-Sha Za\xC9@[`{"), "scram-sha za\xC9@[`{");
}

TEST(TvqUtilsTest, CurrentLogonUserNameIsTheProcessUserOutsideAThreadsOverride) {
  const std::string processUser = CurrentLogonUserName();
  EXPECT_FALSE(processUser.empty());
  SetLogonUserNameOverride("alice");
  EXPECT_EQ(CurrentLogonUserName(), "alice");
  std::string otherThread;
  std::thread([&otherThread] { otherThread = CurrentLogonUserName(); }).join();
  // The override belongs to the thread that set it. The join comes first, so the other thread's
  // result is complete when it is read.
  EXPECT_EQ(otherThread, processUser);
  ClearLogonUserNameOverride();
  EXPECT_EQ(CurrentLogonUserName(), processUser);
}

// Sets the process's time zone for one test and puts the old one back.
class TvqTimeZone {
 public:
  explicit TvqTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      // Copied, because the pointer from getenv may stop being valid once setenv changes the
      // variable.
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TvqTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set, so that the destructor removes the variable instead of leaving an
  // empty one, which means something else to tzset.
  std::optional<std::string> old_;
};

constexpr int64_t kFileTime2000 = 125911584000000000;  // 2000-01-01 00:00 UTC
// Date-times are days counted from 1899-12-30 with the time as a fraction, so 0.5 is noon.
constexpr double kDate2000 = 36526.0;
// File times count 100 ns ticks: 3600 s times 10,000,000.
constexpr int64_t kTicksPerHour = 36000000000;
constexpr double kMillisecondDays = 1.0 / 86400000.0;

TEST(TvqUtilsTest, TimeConversionsFollowTheZoneRulesOfTheDate) {
  // The rule is spelled out in full, so the test needs no time zone database: UTC+1, and UTC+2
  // from the last Sunday of March to the last Sunday of October.
  TvqTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2000-01-01 is winter (UTC+1); 2000-07-01 (day 36708) is summer (UTC+2).
  EXPECT_NEAR(FileTimeToLocalDateTime(kFileTime2000), kDate2000 + 1.0 / 24, kMillisecondDays);
  // 2000 is a leap year, so 1 July comes 182 days after 1 January: 36526 + 182 = 36708.
  int64_t july = kFileTime2000 + 182 * 24 * kTicksPerHour;
  EXPECT_NEAR(FileTimeToLocalDateTime(july), 36708.0 + 2.0 / 24, kMillisecondDays);
  // 12345678 ticks are 1234.5678 ms. The tolerance of a tenth of a millisecond lets only 1234
  // pass, so the fraction is cut off, not rounded.
  EXPECT_NEAR(FileTimeToLocalDateTime(kFileTime2000 + 12345678),
              kDate2000 + 1.0 / 24 + 1234.0 * kMillisecondDays, kMillisecondDays / 10);
  EXPECT_NEAR(LocalToUtcTime(kDate2000 + 0.5), kDate2000 + 0.5 - 1.0 / 24, kMillisecondDays);
  EXPECT_NEAR(LocalToUtcTime(36708.25), 36708.25 - 2.0 / 24, kMillisecondDays);
  // Before 1970 and at the start of the file-time range.
  EXPECT_NEAR(LocalToUtcTime(1.0), 1.0 - 1.0 / 24, kMillisecondDays);
  EXPECT_NEAR(FileTimeToLocalDateTime(0), -109205.0 + 1.0 / 24, kMillisecondDays);
  // A negative file time is not converted and gives 0.
  EXPECT_EQ(FileTimeToLocalDateTime(-1), 0);
}

}  // namespace
