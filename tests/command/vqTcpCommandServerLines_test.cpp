#include "command/vqTcpCommandServerLines.h"

#include <gtest/gtest.h>

#include "command/vqTcpCommandServerParams.h"

namespace {

size_t Complete(const std::string& bytes) {
  return CompleteLinesLength(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A CR at the very end is undecided, since an LF may follow. In "A\r\r" the second CR proves the
// first a line end, giving 2, and is itself held back.
TEST(CommandLines, CompleteLinesLengthKeepsTheUnfinishedLine) {
  const struct {
    std::string input;
    size_t complete;
  } cases[] = {
      {"", 0},
      {"NOOP\r\n", 6},
      {"NOOP\r\nNO", 6},
      {"USER a\r", 0},        // its LF may come with the next read
      {"USER a\r\nPASS", 8},  // the first line is done, the second is not
      {"A\rB", 2},            // a lone CR ends a line
      {"A\r\r", 2},
      {"A\nB\n", 4},
      {"\r", 0},
      {"NOOP", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Complete(c.input), c.complete);
  }
}

TEST(CommandLines, SplitLinesReadsNulAsSpaceAndEveryBreak) {
  // The explicit length of 11 keeps the bytes after the NUL, where a plain C string would stop.
  const std::string bytes("A\r\nB\rC\nD\0E\n", 11);
  TvqStringList lines;
  SplitLines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "", lines);
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"A", "B", "C", "D E"}));

  TvqStringList koi;
  // 0xC1 is the small Cyrillic a in KOI8-R and 0xE0 in Windows-1251, so the line comes back
  // converted to a single-byte text.
  const uint8_t koiA[] = {0xC1, '\n'};
  SplitLines(koiA, sizeof koiA, "koi8-r", koi);
  EXPECT_EQ(koi.Lines(), (std::vector<std::string>{"\xE0"}));
}

TEST(CommandLines, TrimControlAndCrLfLineLength) {
  EXPECT_EQ(TrimControl(" \t NOOP \x01"), "NOOP");
  EXPECT_EQ(TrimControl(" \t "), "");
  EXPECT_EQ(TrimControl("a b"), "a b");
  const struct {
    std::string input;
    size_t length;
  } cases[] = {
      {"", 0},            // no input
      {"\r\n", 2},        // an empty line
      {"x\r\n", 3},       // one line
      {"x\r", 0},         // its LF may come with the next read
      {"\n", 0},          // a lone LF ends no line
      {"x\n\r", 0},       // nor does LF CR
      {"a\nb\r\nc", 5},   // the lone LF is part of the line
      {"\r\r\n", 3},      // and so is a lone CR
      {"a\r\nb\r\n", 3},  // the first line only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CrLfLineLength(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()),
              c.length);
  }
}

TEST(CommandParams, ParseSplitsAtTheFirstSpace) {
  const struct {
    std::string line, command, params;
  } cases[] = {
      {"noop", "NOOP", ""},
      {"user  alice", "USER", " alice"},
      {"Apop a b", "APOP", "a b"},
      {"x\xE4y z", "X\xE4Y", "z"},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TvqTcpCommandParams params;
    // A value left from earlier use, so that the 0 expected below shows that Parse resets it.
    params.SetValue(7);
    params.Parse(c.line);
    EXPECT_EQ(params.Command(), c.command);
    EXPECT_EQ(params.Params(), c.params);
    EXPECT_EQ(params.RawData(), c.line);
    EXPECT_EQ(params.Value(), 0);
  }
}

TEST(CommandParams, SaslFlagsAreBitsByValue) {
  TvqServerSaslFlags flags{ssUseCramMD5, ssUseNTLM};
  // 6 is 2 + 4: each flag has its own bit.
  EXPECT_EQ(flags.Bits(), 6);
  EXPECT_FALSE(flags.Contains(ssUseLogin));
  flags.Exclude(ssUseNTLM);
  flags.Include(ssUseLogin);
  EXPECT_EQ(flags, (TvqServerSaslFlags{ssUseLogin, ssUseCramMD5}));
}

}  // namespace
