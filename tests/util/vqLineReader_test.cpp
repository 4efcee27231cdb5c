#include "util/vqLineReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/vqUtils.h"

namespace {

using namespace std::string_literals;

std::unique_ptr<TvqMemoryStream> StreamOf(const std::string& text) {
  auto stream = std::make_unique<TvqMemoryStream>();
  stream->WriteString(text);
  stream->SetPosition(0);
  return stream;
}

// The lines, each joined from its pieces; a piece is never longer than the bound, and only
// the end of a line can be empty.
std::vector<std::string> ReadAll(const std::string& text, size_t bufferSize,
                                 size_t maxBufferSize = TvqLineReader::kDefaultMaxBufferSize) {
  auto stream = StreamOf(text);
  TvqLineReader reader(*stream, bufferSize, maxBufferSize);
  std::vector<std::string> lines;
  std::string_view line;
  bool inLine = false;
  while (reader.Peek(line)) {
    EXPECT_EQ(reader.StartsLine(), !inLine);
    EXPECT_LE(line.size(), maxBufferSize);
    EXPECT_TRUE(reader.EndsLine() || !line.empty());
    if (inLine) {
      lines.back() += line;
    } else {
      lines.emplace_back(line);
    }
    inLine = !reader.EndsLine();
    reader.Next();
  }
  EXPECT_FALSE(inLine);
  return lines;
}

// The whole-text split; a NUL is a byte of its line, as a message must be served whole.
std::vector<std::string> LoadedLines(const std::string& text) {
  TvqStringList lines;
  TvqStringsUtils(lines).AppendText(text, false);
  return lines.Lines();
}

// Every buffer size from one byte up puts each break, and the two halves of CR LF, on a
// buffer boundary somewhere; the lines and the size must be those of the whole text.
void ExpectSameAsWholeSplit(const std::string& text) {
  const std::vector<std::string> expected = LoadedLines(text);
  for (size_t bufferSize :
       {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, TvqLineReader::kDefaultBufferSize}) {
    SCOPED_TRACE(bufferSize);
    EXPECT_EQ(ReadAll(text, bufferSize), expected);
    // Bounds that cut lines into pieces, a CR LF and a lone CR among them at a piece's edge.
    for (size_t maxBufferSize : {size_t{2}, size_t{3}, size_t{5}}) {
      SCOPED_TRACE(maxBufferSize);
      EXPECT_EQ(ReadAll(text, bufferSize, maxBufferSize), expected);
    }
  }
  auto stream = StreamOf(text);
  TvqStringList lines;
  lines.Lines() = expected;
  EXPECT_EQ(TextSizeOfStream(*stream), TextSizeOfLines(lines));
}

TEST(TvqLineReaderTest, SplitsAsTheWholeTextAndKeepsNuls) {
  const std::string texts[] = {"",
                               "one",
                               "one\r\ntwo\r\n",
                               "lf\nonly\n",
                               "cr\ronly\r",
                               "\r\n\r\n",
                               "\n\r",
                               "mixed\r\n\n\rend",
                               "not cut\r\nat\0the NUL\r\n"s,
                               "\0after"s,
                               "\0\r\0\n\0"s,
                               "a long line " + std::string(300, 'x') + "\r\nshort\r",
                               ".dot\r\n..two\r\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    ExpectSameAsWholeSplit(text);
  }
}

TEST(TvqLineReaderTest, RandomTextsOfBreaksAndNulsSplitAsTheWholeText) {
  std::mt19937 random(7);
  const char alphabet[] = {'\r', '\n', 'a', '.', '\0'};
  for (int round = 0; round < 300; ++round) {
    std::string text(random() % 40, ' ');
    for (char& c : text) {
      c = alphabet[random() % 5];
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ExpectSameAsWholeSplit(text);
  }
}

TEST(TvqLineReaderTest, SizeOfATextOfManyBuffersIsThatOfItsLines) {
  // Breaks of every kind at every offset within a word and across the reading buffers.
  std::mt19937 random(11);
  const char* pieces[] = {"\r\n", "\r", "\n", "x", "lorem ipsum ", ".", "\n\r"};
  std::string text;
  while (text.size() < 3 * TvqLineReader::kDefaultBufferSize) {
    text += pieces[random() % 7];
  }
  for (const std::string& variant : {text, text + "unfinished", text + "\r"}) {
    auto stream = StreamOf(variant);
    TvqStringList lines;
    lines.Lines() = LoadedLines(variant);
    EXPECT_EQ(TextSizeOfStream(*stream), TextSizeOfLines(lines));
    EXPECT_EQ(ReadAll(variant, TvqLineReader::kDefaultBufferSize), lines.Lines());
  }
}

TEST(TvqLineReaderTest, AStreamThatEndsBeforeItsSizeIsAReadErrorAsInLoadStrings) {
  // Reads that stop short of the size, as a disk error or a file cut meanwhile make them: the
  // text is not the whole message, and must not pass for it.
  class ShortStream : public TvqMemoryStream {
   public:
    size_t Read(void* buffer, size_t count) override {
      const int64_t left = std::max<int64_t>(0, 20 - Position());
      return TvqMemoryStream::Read(buffer, std::min(count, static_cast<size_t>(left)));
    }
  };
  ShortStream stream;
  stream.WriteString("line one\r\nline two\r\nline three\r\n");
  stream.SetPosition(0);
  TvqStringList lines;
  EXPECT_THROW(TvqStringsUtils(lines).LoadStrings(stream), EStreamError);
  stream.SetPosition(0);
  EXPECT_THROW(TextSizeOfStream(stream), EStreamError);
  stream.SetPosition(0);
  TvqLineReader reader(stream, 8);
  std::string_view line;
  for (const char* expected : {"line one", "line two"}) {
    ASSERT_TRUE(reader.Peek(line));
    EXPECT_EQ(line, expected);
    reader.Next();
  }
  EXPECT_THROW(reader.Peek(line), EStreamError);
}

TEST(TvqLineReaderTest, LinesLongerThanTheBoundComeInPiecesOfAtMostTheBound) {
  // Bound 4: the pieces of each text, '|' after a piece that ends its line.
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"ab\r\n", {"ab|"}},
      {"abcd\r\n", {"abcd", "|"}},
      {"abcde\r\nf", {"abcd", "e|", "f|"}},
      {"abcdefghij\n", {"abcd", "efgh", "ij|"}},
      // A CR at a piece's end waits for the byte after it: CR LF, a lone CR, the text's end.
      {"abc\r\nd", {"abc", "|", "d|"}},
      {"abc\rd", {"abc", "|", "d|"}},
      {"abcdefg\r", {"abcd", "efg|"}},
      // A last line without a break, as long as the bound and longer.
      {"abcd", {"abcd|"}},
      {"abcdef", {"abcd", "ef|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto stream = StreamOf(c.text);
    TvqLineReader reader(*stream, 2, 4);
    std::vector<std::string> pieces;
    std::string_view piece;
    while (reader.Peek(piece)) {
      pieces.push_back(std::string(piece) + (reader.EndsLine() ? "|" : ""));
      reader.Next();
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST(TvqLineReaderTest, PeekWithoutNextKeepsTheLineAndReadingStartsAtThePosition) {
  auto stream = StreamOf("skip\nfirst\nsecond");
  stream->SetPosition(5);
  TvqLineReader reader(*stream, 4);
  std::string_view line;
  ASSERT_TRUE(reader.Peek(line));
  ASSERT_TRUE(reader.Peek(line));
  EXPECT_EQ(line, "first");
  reader.Next();
  ASSERT_TRUE(reader.Peek(line));
  EXPECT_EQ(line, "second");
  reader.Next();
  EXPECT_FALSE(reader.Peek(line));
  EXPECT_FALSE(reader.Peek(line));
}

TEST(TvqLineReaderTest, CrLfRunsHoldOnlyLinesThatGoOutAsStored) {
  const struct {
    std::string text;
    size_t limit;
    char avoidFirst;
    int32_t maxLines;
    std::string run;
    int32_t lines;
  } cases[] = {
      {"a\r\nb\r\nunfinished", 100, '\0', 9, "a\r\nb\r\n", 2},
      {"\r\n\r\nx", 100, '\0', 9, "\r\n\r\n", 2},
      {".a\r\nb\r\n", 100, '.', 9, "", 0},
      {".a\r\nb\r\n", 100, '\0', 9, ".a\r\nb\r\n", 2},
      {"a\r\n.b\r\n", 100, '.', 9, "a\r\n", 1},
      {"a\nb\r\n", 100, '\0', 9, "", 0},
      {"a\r\nb\nc", 100, '\0', 9, "a\r\n", 1},
      {"a\rb\r\n", 100, '\0', 9, "", 0},
      {"ab\r\ncd\r\n", 4, '\0', 9, "ab\r\n", 1},
      {"ab\r\ncd\r\n", 3, '\0', 9, "", 0},
      {"ab\r\ncd\r\n", 100, '\0', 1, "ab\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto stream = StreamOf(c.text);
    TvqLineReader reader(*stream);
    std::string_view line;
    ASSERT_TRUE(reader.Peek(line));  // reads; a run never does
    std::string_view run;
    EXPECT_EQ(reader.PeekCrLfRun(c.limit, c.avoidFirst, c.maxLines, run), c.lines);
    EXPECT_EQ(run, c.run);
    // Reading goes on behind the run, line by line, as if the run's lines had been read.
    reader.SkipRun(run);
    std::vector<std::string> rest;
    while (reader.Peek(line)) {
      rest.emplace_back(line);
      reader.Next();
    }
    std::vector<std::string> expected = LoadedLines(c.text);
    expected.erase(expected.begin(), expected.begin() + c.lines);
    EXPECT_EQ(rest, expected);
  }
}

}  // namespace
