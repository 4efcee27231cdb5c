/*
 * Checks the conversion between single-byte Windows text and named character sets, UTF-8 among
 * them. GetBytes and TranslateTo go from the Windows bytes to the named set, GetString and
 * TranslateFrom come back, and the tests often run both directions on the same data. Results are
 * compared as raw bytes, with fixed expectations or, for the Cyrillic tables, with what the host's
 * iconv gives. An empty or unknown name must leave the bytes as they are.
 */
#include "util/vqTranslator.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <stdexcept>
#include <string>

namespace {

TvqByteArray Bytes(const std::string& s) {
  return TvqByteArray(s.begin(), s.end());
}

std::string Text(const TvqByteArray& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Passes the size explicitly, so NUL bytes inside the text reach the converter.
std::string FromBytes(const std::string& bytes, const std::string& charSet) {
  return TvqTranslator::GetString(reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int32_t>(bytes.size()), charSet);
}

// The same text converted by the host's converter; empty when it cannot convert it.
std::string Iconv(const std::string& text, const char* from, const char* to) {
  // iconv_open takes the target set first, the reverse of this function's parameter order.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::string();
  }
  std::string in = text;
  // Four bytes per input byte leave ample room for the single-byte sets compared here.
  std::string out(text.size() * 4, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  size_t inLeft = in.size();
  size_t outLeft = out.size();
  // iconv moves both pointers and lowers both counters as it goes, so outLeft ends as the unused
  // part of the buffer. For 66 letters, 264 bytes less 198 unused give a result of 66.
  size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // Closed before the result is checked, so that the failure path releases the descriptor too.
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    return std::string();
  }
  out.resize(out.size() - outLeft);
  return out;
}

TEST(TvqTranslatorTest, TableAndUnknownNamesKeepAsciiBytes) {
  for (const char* charSet : {"", "us-ascii", "LATIN1", "koi8-R", "ISO-8859-2"}) {
    SCOPED_TRACE(charSet);
    EXPECT_EQ(TvqTranslator::GetBytes("abc", charSet), Bytes("abc"));
    EXPECT_EQ(TvqTranslator::GetByteCount("abc", charSet), 3);
  }
}

TEST(TvqTranslatorTest, EmptyAndUnknownNamesPassEveryByteThrough) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  // The explicit length keeps the two NULs; as a plain literal this would add nothing.
  all += std::string("\0\0x", 3);
  // Names such as windows-1252 and utf-16 have no conversion of their own here and behave like the
  // empty name.
  for (const char* charSet : {"", "us-ascii", "windows-1252", "utf-16"}) {
    SCOPED_TRACE(charSet);
    EXPECT_EQ(Text(TvqTranslator::GetBytes(all, charSet)), all);
    EXPECT_EQ(FromBytes(all, charSet), all);
    EXPECT_EQ(TvqTranslator::TranslateTo(charSet, all), all);
    EXPECT_EQ(TvqTranslator::TranslateFrom(charSet, all), all);
  }
  EXPECT_EQ(Text(TvqTranslator::GetBytes(all)), all);
}

TEST(TvqTranslatorTest, Utf8EncodesWindows1252ThroughUtf16) {
  struct Case {
    std::string ansi;
    std::string utf8;
  };
  // E9 is U+00E9, whose bits split into 00011 and 101001 and give C3 A9. 80 and 9F are not the
  // code points of the same number but U+20AC and U+0178, so they need the code page's table.
  const Case cases[] = {
      {"abc", "abc"},
      {"\xE9", "\xC3\xA9"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign, a three-byte form
      {"\x9F", "\xC5\xB8"},
      {"\x81", "\xC2\x81"},  // undefined in the code page: kept as the control of that value
      {"\xFF", "\xC3\xBF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    for (const char* charSet : {"utf-8", "UTF-8", "Utf-8"}) {
      EXPECT_EQ(Text(TvqTranslator::GetBytes(c.ansi, charSet)), c.utf8);
      // The count must match what GetBytes produces, since a caller may size a buffer by it.
      EXPECT_EQ(TvqTranslator::GetByteCount(c.ansi, charSet), static_cast<int32_t>(c.utf8.size()));
      EXPECT_EQ(FromBytes(c.utf8, charSet), c.ansi);
    }
  }
}

TEST(TvqTranslatorTest, Utf8EncodingStopsAtTheFirstNul) {
  // Five bytes with a NUL in the middle: UTF-8 encoding drops the NUL and what follows, whereas
  // the pass-through names keep both.
  std::string text("ab\0cd", 5);
  EXPECT_EQ(Text(TvqTranslator::GetBytes(text, "utf-8")), "ab");
  EXPECT_EQ(TvqTranslator::GetByteCount(text, "utf-8"), 2);
}

// The lead byte decides how many bytes are read, and a byte that breaks the sequence is used up
// with it. Overlong C1 A9 carries the bits 00001 and 101001, which make 69 hex, the letter "i".
// Reading keeps NULs, unlike encoding.
TEST(TvqTranslatorTest, Utf8ReaderReplacesBrokenSequences) {
  struct Case {
    std::string utf8;
    std::string ansi;
  };
  // U+0080 has no Windows-1252 byte, so it arrives as the default character "?".
  const Case cases[] = {
      {"\xE2\x28\xA1", "??"},  // 28 breaks the sequence and is consumed; A1 is cut off
      {"\xE2\x20", " "},       // a space that breaks a sequence stays a space
      {"\xC3", "?"},
      {"\xC3\x20x", " x"},
      {"\xE2\x82", "?"},
      {"a\xE2\x82\xAC"
       "b",
       "a\x80"
       "b"},
      {std::string("\0\xC3\xA9\0", 4), std::string("\0\xE9\0", 3)},  // NULs survive
      {"\xE4\xB8\x80", "?"},                                         // U+4E00, not in the code page
      {"\xF0\x9F\x98\x80", "??"},  // four bytes: three read and truncated, the last alone
      {"\xC1\xA9", "i"},           // overlong forms are read by their bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(FromBytes(c.utf8, "utf-8"), c.ansi);
  }
}

TEST(TvqTranslatorTest, Koi8RMapsCyrillicLettersToWindows1251) {
  EXPECT_EQ(FromBytes("\xC1", "koi8-r"), "\xE0");
  EXPECT_EQ(Text(TvqTranslator::GetBytes("\xE0", "koi8-r")), "\xC1");
  // The string forms must agree with the byte forms above, and the name's case does not matter.
  EXPECT_EQ(TvqTranslator::TranslateFrom("KOI8-R", "\xC1"), "\xE0");
  EXPECT_EQ(TvqTranslator::TranslateTo("KOI8-R", "\xE0"), "\xC1");
  // Box drawing has no Windows-1251 counterpart and maps to itself.
  EXPECT_EQ(FromBytes("\x80", "koi8-r"), "\x80");
}

TEST(TvqTranslatorTest, SwappedKoi8EntriesRunTheOtherWay) {
  for (const char* charSet : {"KOI8-WIN", "win-koi8"}) {
    SCOPED_TRACE(charSet);
    // Under koi8-r reading turns C1 into E0; under these names it turns E0 into C1.
    EXPECT_EQ(FromBytes("\xE0", charSet), "\xC1");
    EXPECT_EQ(Text(TvqTranslator::GetBytes("\xC1", charSet)), "\xE0");
  }
}

TEST(TvqTranslatorTest, Iso88592MapsItsNinePairs) {
  // The strings pair up by position, A6 with 8C and so on. B7 reads as A1, and A1 has no entry of
  // its own and stays A1, so two bytes arrive as A1. Going back it becomes B7, which is why the
  // second check leaves the extra A1 out.
  const std::string iso = "\xA6\xA9\xAC\xAE\xB6\xB7\xB9\xBC\xBE";
  const std::string windows = "\x8C\x8A\x8F\x8E\x9C\xA1\x9A\x9F\x9E";
  EXPECT_EQ(FromBytes(iso + "\xA1", "iso-8859-2"), windows + "\xA1");
  EXPECT_EQ(Text(TvqTranslator::GetBytes(windows, "ISO-8859-2")), iso);
}

// Every Windows-1251 letter goes to the letter the host's converter gives, and back.
TEST(TvqTranslatorTest, CyrillicTablesAgreeWithTheHostConverter) {
  struct Case {
    const char* charSet;
    const char* hostName;
  };
  const Case cases[] = {{"ibm866", "CP866"},
                        {"ISO-8859-5", "ISO-8859-5"},
                        {"koi8-r", "KOI8-R"},
                        {"koi8-u", "KOI8-U"},
                        {"x-mac-cyrillic", "MAC-CYRILLIC"}};
  std::string letters;
  // C0 to FF are the 64 Cyrillic letters of Windows-1251 apart from Io, which lies outside that
  // run.
  for (int b = 0xC0; b <= 0xFF; ++b) {
    letters.push_back(static_cast<char>(b));
  }
  letters += "\xA8\xB8";  // Io and io
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charSet);
    std::string expected = Iconv(letters, "CP1251", c.hostName);
    // An empty result means that iconv could not convert, so the test stops here instead of
    // blaming the table.
    ASSERT_EQ(expected.size(), letters.size()) << "host converter lacks " << c.hostName;
    std::string encoded = Text(TvqTranslator::GetBytes(letters, c.charSet));
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(FromBytes(encoded, c.charSet), letters);
  }
}

TEST(TvqTranslatorTest, GetStringChecksItsRange) {
  TvqByteArray bytes = Bytes(std::string("a\0b", 3));
  EXPECT_EQ(TvqTranslator::GetString(bytes, 1, 2, ""), std::string("\0b", 2));
  EXPECT_EQ(TvqTranslator::GetString(bytes, 0, 0, ""), "");
  // A count of 0 or less returns an empty string before the index is checked, so even index 7 is
  // accepted.
  EXPECT_EQ(TvqTranslator::GetString(bytes, 7, -1, ""), "");
  EXPECT_EQ(TvqTranslator::GetString(nullptr, 0, ""), "");
  // Index 2 plus count 2 reaches 4, past the three bytes.
  EXPECT_THROW(TvqTranslator::GetString(bytes, 2, 2, ""), std::out_of_range);
  EXPECT_THROW(TvqTranslator::GetString(bytes, -1, 1, ""), std::out_of_range);
}

TEST(TvqTranslatorTest, GetBytesIntoABufferCopiesAtMostCount) {
  uint8_t buffer[4] = {'x', 'x', 'x', 'x'};
  // The limit counts bytes, not characters: it cuts C3 A9 in half and leaves the second place
  // untouched.
  TvqTranslator::GetBytes("\xE9", buffer, "utf-8", 1);
  EXPECT_EQ(buffer[0], 0xC3);
  EXPECT_EQ(buffer[1], 'x');
  // Two bytes are available, so two are copied; the rest of the buffer is neither cleared nor
  // given a closing NUL.
  TvqTranslator::GetBytes("ab", buffer, "", 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abxx");
}

TEST(TvqTranslatorTest, StreamFormsTranslateFromTheStartAndKeepPositions) {
  TvqMemoryStream source;
  source.WriteString("\xC1\xC2z");
  // The position is set away from the start to show that translation ignores it and puts it back.
  source.SetPosition(2);
  TvqMemoryStream destination;
  destination.WriteString("12345");
  TvqTranslator::TranslateFrom("koi8-r", source, destination);
  // Three translated bytes overwrite the first three of five; the destination is not cut, so "45"
  // remains.
  EXPECT_EQ(destination.DataString(), "\xE0\xE1z45");
  EXPECT_EQ(source.Position(), 2);
  EXPECT_EQ(destination.Position(), 5);

  TvqMemoryStream back;
  TvqTranslator::TranslateTo("koi8-r", destination, back);
  EXPECT_EQ(back.DataString(), "\xC1\xC2z45");

  TvqMemoryStream copy;
  TvqTranslator::TranslateTo("", source, copy);
  EXPECT_EQ(copy.DataString(), source.DataString());
}

}  // namespace
