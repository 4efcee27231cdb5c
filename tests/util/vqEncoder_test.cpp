/*
 * Checks an encoder that turns byte streams or strings into Base64, quoted-printable or UU text
 * and back, with pass-through methods beside them. Many tests go through a fixture that wraps
 * strings in memory streams, runs one encode or decode and collects the progress reports; others
 * call the static string forms, which need no encoder object. The fixture's encoder keeps its
 * settings between calls, so a test sets method, line length and batch size before the call they
 * should affect. Fixed texts pin the formats, and random data with fixed seeds checks that
 * decoding gives back the input.
 */
#include "util/vqEncoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Progress = std::vector<std::pair<int64_t, int64_t>>;

// An encoder that records its progress calls.
struct TvqEncoderFixture {
  // The callback holds this, so a fixture must stay where it was built; a copy would still report
  // into the old object. Reports of several calls pile up in progress until a test clears it.
  TvqEncoderFixture() {
    encoder.OnProgress = [this](TvqObject* sender, int64_t proceed, int64_t total) {
      EXPECT_EQ(sender, &encoder);
      progress.emplace_back(proceed, total);
    };
  }

  // Writing leaves the position behind the data, so it is set back before encoding. The encoder
  // starts at that position: a skip of 1 on "xyz" encodes "yz", and a skip equal to the length
  // makes an empty source.
  std::string Encode(const std::string& data, int64_t skip = 0) {
    TvqMemoryStream source;
    source.WriteString(data);
    source.SetPosition(skip);
    TvqMemoryStream destination;
    encoder.Encode(source, destination);
    return destination.DataString();
  }

  // If decoding throws, the destination is lost with it, so a test that wants the partial output
  // must own its streams.
  std::string Decode(const std::string& data) {
    TvqMemoryStream source;
    source.WriteString(data);
    source.SetPosition(0);
    TvqMemoryStream destination;
    encoder.Decode(source, destination);
    return destination.DataString();
  }

  TvqEncoder encoder;
  Progress progress;
};

// A text that ends in a break gets an empty last entry: "a\r\nb\r\n" gives "a", "b" and "". A lone
// CR or LF stays inside its line.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string RandomBytes(std::mt19937& random, size_t size) {
  // Draws ints because the standard does not define this distribution for char types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(size, '\0');
  for (char& c : data) {
    c = static_cast<char>(byte(random));
  }
  return data;
}

TEST(TvqEncoderTest, DefaultsAndValidatedSettings) {
  TvqEncoder encoder;
  EXPECT_EQ(encoder.EncodeMethod(), cmBase64);
  EXPECT_EQ(encoder.CharsPerLine(), 76);
  EXPECT_FALSE(encoder.SuppressCrlf());
  EXPECT_EQ(encoder.BatchSize(), 8192);
  EXPECT_EQ(encoder.ErrorProcessing(), epStop);
  EXPECT_TRUE(encoder.CharSet().empty());
  // Zero and negative sizes are ignored, not clamped to 1, so the default stays in force.
  encoder.SetBatchSize(0);
  encoder.SetBatchSize(-5);
  EXPECT_EQ(encoder.BatchSize(), 8192);
}

TEST(TvqEncoderTest, Base64PadsTheLastGroup) {
  // One byte left over gives two fill characters, two give one. The last pair reaches the end of
  // the alphabet: FF FE splits into the values 63, 63 and 56, which are "/", "/" and "4".
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE", "//4="},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(TvqEncoder::EncodeString(plain, cmBase64), encoded);
    EXPECT_EQ(TvqEncoder::DecodeString(encoded, cmBase64), plain);
  }
  EXPECT_EQ(TvqEncoder::EncodeString("", cmBase64), "");
  EXPECT_EQ(TvqEncoder::DecodeString("", cmBase64), "");
}

TEST(TvqEncoderTest, Base64BreaksLinesByTheEffectiveLength) {
  TvqEncoderFixture f;
  // 57 bytes make 76 characters, so this fills three lines exactly. A break after the last full
  // line would show up as a fourth, empty entry.
  std::vector<std::string> lines = SplitCrLf(f.Encode(std::string(57 * 3, 'x')));
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size(), 76u);
  }

  // Requests below 64 are raised to 64, and the results are multiples of 4 so that no group is
  // split. 77 goes up to 80, but 81 gives 80 and 82 gives 84. The 500 bytes make 668 characters,
  // enough for a first break at each length here.
  const std::pair<int32_t, size_t> lengths[] = {{10, 64}, {-1, 64}, {63, 64}, {64, 64},
                                                {76, 76}, {77, 80}, {79, 80}, {80, 80},
                                                {81, 80}, {82, 84}, {85, 88}, {86, 88}};
  for (const auto& [charsPerLine, length] : lengths) {
    SCOPED_TRACE(charsPerLine);
    f.encoder.SetCharsPerLine(charsPerLine);
    std::string text = f.Encode(std::string(500, 'y'));
    EXPECT_EQ(text.find("\r\n"), length);
  }
}

TEST(TvqEncoderTest, StaticEncodingNeverBreaksLines) {
  std::string data(1000, 'z');
  EXPECT_EQ(TvqEncoder::EncodeString(data, cmBase64).find('\r'), std::string::npos);
  TvqMemoryStream source;
  source.WriteString(data);
  source.SetPosition(0);
  std::string text = TvqEncoder::EncodeToString(source, cmQuotedPrintable);
  // The letter z needs no escape, so equality shows that no soft break was put in, although the
  // text far exceeds the default line length.
  EXPECT_EQ(text, data);
}

TEST(TvqEncoderTest, Base64DecoderSkipsBreaksSpacesAndFill) {
  // These 24 bytes fill eight groups exactly, so the clean form has no fill of its own and each
  // "=" below is noise, which must not end the decoding.
  const std::string plain = "Hello, world! 0123456789";
  const std::string clean = TvqEncoder::EncodeString(plain, cmBase64);
  for (const std::string& noisy :
       {std::string("SGVs\r\nbG8s IHdv\ncmxk\rISAw=MTIz==NDU2Nzg5"),
        "= " + clean + "\r\n==", std::string("SGVsbG8sIHdvcmxkISAwMTIzNDU2Nzg5")}) {
    SCOPED_TRACE(noisy);
    // Batches of 1 and 3 do not match the four-character group, so a group's bits have to survive
    // from one step to the next.
    for (int32_t batch : {1, 3, 8192}) {
      TvqEncoderFixture f;
      f.encoder.SetBatchSize(batch);
      EXPECT_EQ(f.Decode(noisy), plain);
    }
  }
  // A trailing incomplete group gives nothing more.
  EXPECT_EQ(TvqEncoder::DecodeString("Zm9vY", cmBase64), "foo");
}

TEST(TvqEncoderTest, Base64DecoderReactsToForeignBytes) {
  // A tab counts as foreign, unlike the space, CR and LF that the decoder skips.
  for (const std::string& bad : {std::string("Zm9v\tYmFy"), std::string("Zm9v!YmFy")}) {
    SCOPED_TRACE(bad);
    TvqEncoderFixture f;
    try {
      f.Decode(bad);
      ADD_FAILURE() << "no error";
    } catch (const EvqEncoderError& e) {
      EXPECT_EQ(e.ErrorCode(), kEncoderWrongSymbols);
      EXPECT_STREQ(e.what(), "Wrong symbols in source stream.");
    }
    // With epContinue the bad byte ends decoding without an exception: "foo" is kept and the good
    // group behind the byte is dropped. DecodeStopped is the way to notice this, and the next
    // Decode resets it.
    f.encoder.SetErrorProcessing(epContinue);
    EXPECT_EQ(f.Decode(bad), "foo");
    EXPECT_TRUE(f.encoder.DecodeStopped());
    EXPECT_EQ(f.Decode("YmFy"), "bar");
    EXPECT_FALSE(f.encoder.DecodeStopped());
  }
  // Under epStop the steps before the failing one are already written.
  TvqEncoderFixture f;
  // Steps of four characters put "Zm9v", "YmFy" and "!" into separate steps, so both groups are
  // written before the third step throws.
  f.encoder.SetBatchSize(4);
  TvqMemoryStream source;
  source.WriteString("Zm9vYmFy!");
  source.SetPosition(0);
  TvqMemoryStream destination;
  EXPECT_THROW(f.encoder.Decode(source, destination), EvqEncoderError);
  EXPECT_EQ(destination.DataString(), "foobar");
}

TEST(TvqEncoderTest, QuotedPrintableEscapesAndBreaks) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // A CR LF pair passes as it stands, while a lone CR or LF is escaped; in "\r\r\n" the first CR
  // is lone. At the default 76 the soft break comes once a line holds 71 characters, even when no
  // data follows. Texts with a NUL need an explicit length, or the literal would end there.
  const Case cases[] = {
      {"a=b", "a=3Db"},
      {"\t", "=09"},
      {"a \r\nb", "a \r\nb"},
      {"a\r", "a=0D"},
      {"a\rb", "a=0Db"},
      {"a\nb", "a=0Ab"},
      {"\r\r\n", "=0D\r\n"},
      {std::string("\0\x7F\x80\xFF~ ", 6), "=00=7F=80=FF~ "},
      {std::string(70, 'a'), std::string(70, 'a')},
      {std::string(71, 'a'), std::string(71, 'a') + "=\r\n"},
      {std::string(72, 'a'), std::string(71, 'a') + "=\r\na"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.plain));
    TvqEncoderFixture f;
    f.encoder.SetEncodeMethod(cmQuotedPrintable);
    EXPECT_EQ(f.Encode(c.plain), c.encoded);
  }
}

TEST(TvqEncoderTest, QuotedPrintableLinesStayWithinTheLimit) {
  std::mt19937 random(7);
  // Values outside 4 to 132 act like the nearer end of that range. At 76 the limit below is 74: a
  // line may stand at 70 characters, take an escape of 3 and then the "=" of the soft break.
  for (int32_t charsPerLine : {-3, 0, 4, 10, 40, 76, 132, 200}) {
    SCOPED_TRACE(charsPerLine);
    TvqEncoderFixture f;
    f.encoder.SetEncodeMethod(cmQuotedPrintable);
    f.encoder.SetCharsPerLine(charsPerLine);
    // One escaped byte and its soft break fit on any line, however short.
    size_t limit = std::max<size_t>(static_cast<size_t>(std::clamp(charsPerLine, 4, 132)) - 2, 4);
    for (const std::string& line : SplitCrLf(f.Encode(RandomBytes(random, 2000)))) {
      EXPECT_LE(line.size(), limit);
    }
  }
  TvqEncoderFixture f;
  f.encoder.SetEncodeMethod(cmQuotedPrintable);
  // The break is due 5 characters before the set length, so 10 leaves five letters and the "=" on
  // a line.
  f.encoder.SetCharsPerLine(10);
  EXPECT_EQ(f.Encode("abcdefghijk"), "abcde=\r\nfghij=\r\nk");
}

TEST(TvqEncoderTest, QuotedPrintableDecoding) {
  struct Case {
    std::string encoded;
    std::string plain;
  };
  // An "=" before a line break joins the lines, with CR LF or a lone LF, and a half-read escape
  // before the break is dropped. Lone breaks come out as CR LF, so decoding foreign text can
  // change its length. Round trips still hold because the encoder escapes lone CR and LF.
  const Case cases[] = {
      {"=3d", "="},
      {"=3D", "="},
      {"=ZZ", "=ZZ"},
      {"=4G", "=G"},  // the digit read before the foreign byte is dropped
      {"ab=\r\ncd", "abcd"},
      {"ab=\ncd", "abcd"},
      {"ab=4\r\ncd", "abcd"},
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"\r\n\r\nx\r\n", "\r\n\r\nx\r\n"},
      {"end=", "end"},
      {"a=\r\n\r\nb", "a\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.encoded));
    EXPECT_EQ(TvqEncoder::DecodeString(c.encoded, cmQuotedPrintable), c.plain);
  }
}

TEST(TvqEncoderTest, UUEncodingWritesLengthLinesAndTerminator) {
  // The first character is the byte count plus 32, so 3 gives "#". "abc" splits into 24, 22, 9 and
  // 35, which plus 32 are "86)C". A value of 0 is written as "`", not as a space, and a short last
  // group is not filled up.
  EXPECT_EQ(TvqEncoder::EncodeString("abc", cmUUEncode), "#86)C\r\n`\r\n");
  EXPECT_EQ(TvqEncoder::EncodeString("a", cmUUEncode), "!80\r\n`\r\n");
  EXPECT_EQ(TvqEncoder::EncodeString(std::string(3, '\0'), cmUUEncode), "#````\r\n`\r\n");

  TvqEncoderFixture f;
  f.encoder.SetEncodeMethod(cmUUEncode);
  // 57 bytes fill the line exactly, and then two "`" lines follow where the short texts above get
  // one. The fourth entry is the empty rest after the last break.
  std::vector<std::string> lines = SplitCrLf(f.Encode(std::string(57, 'q')));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 77u);
  EXPECT_EQ(lines[0][0], 'Y');  // 57 + 32
  EXPECT_EQ(lines[1], "`");
  EXPECT_EQ(lines[2], "`");
  EXPECT_EQ(lines[3], "");

  // Long lines are capped at the 63 bytes a length character can count.
  f.encoder.SetCharsPerLine(132);
  lines = SplitCrLf(f.Encode(std::string(100, 'q')));
  // 132 characters would carry 99 bytes, but 63 + 32 is "_", and 63 bytes take 84 characters plus
  // the length character.
  EXPECT_EQ(lines[0][0], '_');
  EXPECT_EQ(lines[0].size(), 85u);
  f.encoder.SetCharsPerLine(1);  // clamped to 3: 2 bytes per line
  EXPECT_EQ(f.Encode("abc"), "\"86(\r\n!8P\r\n`\r\n");
}

TEST(TvqEncoderTest, UUDecodingSkipsTheBeginLineAndStopsAtTheEnd) {
  struct Case {
    std::string encoded;
    std::string plain;
  };
  // Values are taken modulo 64, which explains the odd results. Read as data, "begi" has the count
  // 98 - 32 = 66, so 2 bytes, and the values 5, 7 and 9, whose bits give 14 and 72 hex, the latter
  // being "r". Blank lines before the begin line are skipped.
  const Case cases[] = {
      {"begin 644 file.txt\r\n#86)C\r\n`\r\nend\r\n", "abc"},
      {"\r\n\nbegin\n#86)C\n", "abc"},
      {"#86)C\r\n`\r\n#86)C\r\n", "abc"},
      {"#86)C\r\n \r\n#86)C\r\n", "abc"},  // a space line ends too
      {"#86)C\r\nbegin\r\n", "abc\x14r"},  // only the first line may be a begin line
      {"!80XXXX\r\n", "a"},                // characters past the count are ignored
      {"#86", std::string("a`\0", 3)},     // missing values count as 0
      {"#86)C", "abc"},                    // the last byte ends its line
      {"begi", "\x14r"},
      {"`", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.encoded));
    EXPECT_EQ(TvqEncoder::DecodeString(c.encoded, cmUUEncode), c.plain);
  }
}

TEST(TvqEncoderTest, PassThroughMethodsCopyWithProgress) {
  for (TvqEncodeMethod method : {cmNone, cm8Bit}) {
    TvqEncoderFixture f;
    f.encoder.SetEncodeMethod(method);
    // The literal becomes a string that ends at its NUL, so the source is "xyz" and two bytes
    // remain behind the skip. The progress total counts those two, not the stream's size.
    EXPECT_EQ(f.Encode("xyz\0\r\n", 1), "yz");
    EXPECT_EQ(f.progress, (Progress{{0, 2}, {2, 2}}));
    EXPECT_EQ(f.Decode("=3D"), "=3D");
  }
}

TEST(TvqEncoderTest, EmptySourceDoesNothingAndUnknownMethodsFail) {
  // The value 9 passes here because an empty source returns before the method is looked at.
  for (TvqEncodeMethod method :
       {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit, static_cast<TvqEncodeMethod>(9)}) {
    TvqEncoderFixture f;
    f.encoder.SetEncodeMethod(method);
    EXPECT_EQ(f.Encode("abc", 3), "");
    EXPECT_EQ(f.Decode(""), "");
    EXPECT_TRUE(f.progress.empty());
  }
  TvqEncoderFixture f;
  f.encoder.SetEncodeMethod(static_cast<TvqEncodeMethod>(5));
  try {
    f.Encode("abc");
    ADD_FAILURE() << "no error";
  } catch (const EvqEncoderError& e) {
    EXPECT_EQ(e.ErrorCode(), kEncoderUnsupportedFormat);
    EXPECT_STREQ(e.what(), "Unsupported format.");
  }
  EXPECT_THROW(f.Decode("abc"), EvqEncoderError);
  // An unknown method is rejected before the first progress report.
  EXPECT_TRUE(f.progress.empty());
}

TEST(TvqEncoderTest, ProgressStartsAtZeroAndEndsAtTheTotal) {
  std::mt19937 random(3);
  const std::string data = RandomBytes(random, 3000);
  for (TvqEncodeMethod method : {cmQuotedPrintable, cmBase64, cmUUEncode}) {
    SCOPED_TRACE(method);
    TvqEncoderFixture f;
    f.encoder.SetEncodeMethod(method);
    std::string encoded = f.Encode(data);
    ASSERT_GE(f.progress.size(), 2u);
    EXPECT_EQ(f.progress.front(), std::make_pair(int64_t{0}, int64_t{3000}));
    EXPECT_EQ(f.progress.back(), std::make_pair(int64_t{3000}, int64_t{3000}));
    for (size_t i = 1; i < f.progress.size(); ++i) {
      EXPECT_LE(f.progress[i - 1].first, f.progress[i].first);
    }
    if (method == cmBase64) {
      // The long text reports about a thousand times through the upper half.
      EXPECT_GT(f.progress.size(), 900u);
      // After the report of 0 nothing comes until half the source is done.
      EXPECT_GT(f.progress[1].first, 1500);
      EXPECT_LT(f.progress[f.progress.size() - 2].first, 3000);
    }
    // Without this the decoder's reports would be appended to the encoder's.
    f.progress.clear();
    f.encoder.SetBatchSize(1024);
    // The 5 bytes left unread for UU are the break that ends the last data line plus "`\r\n".
    EXPECT_EQ(f.Decode(encoded), data);
    // The UU decoder stops at its terminating line.
    EXPECT_EQ(f.progress.back().first,
              static_cast<int64_t>(encoded.size() - (method == cmUUEncode ? 5 : 0)));
  }
}

TEST(TvqEncoderTest, StringFormsUseTheCharSet) {
  TvqEncoder encoder;
  encoder.SetCharSet("utf-8");
  // The text is translated before it is encoded: E9 becomes C3 A9 in UTF-8, and those two bytes
  // give "w6k=". With an empty name the byte E9 itself is encoded.
  EXPECT_EQ(encoder.EncodeString("\xE9"), "w6k=");
  EXPECT_EQ(encoder.DecodeString("w6k="), "\xE9");
  encoder.SetCharSet("");
  EXPECT_EQ(encoder.EncodeString("\xE9"), "6Q==");
  TvqMemoryStream destination;
  TvqEncoder::DecodeToStream("6Q==", destination, cmBase64);
  EXPECT_EQ(destination.DataString(), "\xE9");
}

// The static forms share nothing, so worker threads may call them at once.
TEST(TvqEncoderTest, StaticFormsRunOnManyThreads) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the first thread starts, so the threads share no element and
  // need no lock. The slots are read after the joins.
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([t, &failures] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 200; ++i) {
        std::string data = RandomBytes(random, static_cast<size_t>(i));
        for (TvqEncodeMethod method : {cmBase64, cmQuotedPrintable, cmUUEncode}) {
          if (TvqEncoder::DecodeString(TvqEncoder::EncodeString(data, method), method) != data) {
            ++failures[t];
          }
        }
      }
    });
  }
  // Destroying a thread that is still joinable ends the program, so the joins come before the
  // vector goes.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Every method gives back what it encoded, for any bytes and length.
TEST(TvqEncoderTest, RoundTripsRandomData) {
  struct Setting {
    TvqEncodeMethod method;
    int32_t charsPerLine;
    bool suppressCrlf;
    int32_t batchSize;
  };
  // Small batches cut groups and escapes between steps, and the short and long line lengths reach
  // both ends of the clamping.
  const Setting settings[] = {
      {cmBase64, 76, false, 8192},      {cmBase64, 76, true, 5},
      {cmBase64, 200, false, 1},        {cmQuotedPrintable, 76, false, 8192},
      {cmQuotedPrintable, 4, false, 1}, {cmQuotedPrintable, 76, true, 1},
      {cmUUEncode, 76, false, 8192},    {cmUUEncode, 3, false, 1},
      {cmUUEncode, 132, true, 1},       {cmNone, 76, false, 1},
      {cm8Bit, 76, false, 1},
  };
  std::mt19937 random(1);
  std::vector<size_t> sizes;
  // Sizes up to 200 cover each remainder of a group and lines that are just short of full, full
  // and just begun; 8192 and 8193 lie on either side of the default batch.
  for (size_t size = 1; size <= 200; ++size) {
    sizes.push_back(size);
  }
  for (size_t size : {255, 256, 1000, 4095, 8192, 8193, 20000}) {
    sizes.push_back(size);
  }
  // One encoder serves all sizes of a setting, so state left over from one call would spoil the
  // next.
  for (const Setting& s : settings) {
    TvqEncoderFixture f;
    f.encoder.SetEncodeMethod(s.method);
    f.encoder.SetCharsPerLine(s.charsPerLine);
    f.encoder.SetSuppressCrlf(s.suppressCrlf);
    f.encoder.SetBatchSize(s.batchSize);
    for (size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "method " << s.method << " chars " << s.charsPerLine
                                      << " suppress " << s.suppressCrlf << " size " << size);
      std::string data = RandomBytes(random, size);
      if (size % 3 == 0) {
        // Line breaks and runs of them, which quoted-printable treats apart.
        for (size_t i = 0; i + 1 < size; i += 7) {
          data[i] = '\r';
          data[i + 1] = '\n';
        }
      }
      ASSERT_EQ(f.Decode(f.Encode(data)), data);
    }
  }
}

}  // namespace
