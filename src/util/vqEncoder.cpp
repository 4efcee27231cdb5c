/*
 * Converts streams and strings to and from Base64, quoted-printable and UU text, or copies them
 * unchanged. Encode and Decode return at once when the source has nothing left, then pick one
 * worker by encodeMethod_; the string forms wrap their bytes in a memory stream and go through the
 * same two methods. Base64 decoding reads in steps of batchSize_ bytes, while the other converting
 * workers load the whole rest of the source and write their result in one call. Progress is
 * counted in source bytes, and decodeStopped_ is the only member a conversion changes.
 */
#include "util/vqEncoder.h"

#include <algorithm>
#include <array>
#include <vector>

#include "util/vqTranslator.h"
#include "util/vqUtils.h"

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Lies outside the 6-bit range 0 to 63, so it cannot be mistaken for a decoded value.
constexpr uint8_t kNotBase64 = 0xFF;

constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> values{};
  values.fill(kNotBase64);
  for (uint8_t i = 0; i < 64; ++i) {
    values[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  }
  return values;
}

constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

// The result is not empty for the workers, because Encode and Decode return earlier when nothing
// remains; EncodeBase64 relies on that when it divides by a line size taken from the byte count.
std::vector<uint8_t> ReadRest(TvqStream& source) {
  std::vector<uint8_t> bytes(static_cast<size_t>(source.Remaining()));
  source.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

void WriteText(TvqStream& destination, const std::string& text) {
  destination.WriteBuffer(text.data(), text.size());
}

// 6-bit value as a UU character; 0 is the backquote so that lines carry no spaces.
char UUChar(uint32_t value) {
  // The mask lets callers pass a shifted group without clearing its higher bits first.
  value &= 0x3F;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Space (32) and backquote (96) both give 0, since 96 - 32 = 64 loses its only bit to the mask. No
// byte is rejected; '#' (35) gives 3.
uint32_t UUValue(uint8_t c) {
  return (c - 32u) & 0x3Fu;
}

// A UU line's length character holds at most this many bytes.
constexpr int64_t kUUMaxLineBytes = 63;

}  // namespace

TvqEncoder::TvqEncoder(TvqComponent* owner) : TvqComponent(owner) {}

// Keeps batchSize_ at 1 or more: DecodeBase64 sizes its read buffer from it, and a buffer of no
// bytes would end its loop at once.
void TvqEncoder::SetBatchSize(int32_t value) {
  if (value > 0) {
    batchSize_ = value;
  }
}

// Every report of the workers passes through here, so an override sees them all, even with no
// OnProgress handler set. The handler runs inside the conversion, on the calling thread.
void TvqEncoder::DoProgress(int64_t aBytesProceed, int64_t aTotalBytes) {
  if (OnProgress) {
    OnProgress(this, aBytesProceed, aTotalBytes);
  }
}

// The Base64 result is a multiple of 4 and at least 64, so a full line holds whole groups. 76
// gives 77 quarters, 19 and a rest of 1, and stays 76; 77 gives 19 and a rest of 2, a tie that
// goes to the even 20, so 80; 73 ties at 18 and falls to 72. The 64-bit type keeps c + 1 from
// overflowing.
int64_t TvqEncoder::EffectiveLineLength() const {
  int64_t c = charsPerLine_;
  switch (encodeMethod_) {
    case cmQuotedPrintable:
      return std::clamp<int64_t>(c, 4, 132);
    case cmBase64: {
      if (c < 64) {
        return 64;
      }
      // 4 * (c / 4 + 0.25) rounded half to even, in exact quarters.
      int64_t quarters = c + 1;
      int64_t whole = quarters / 4;
      int64_t rest = quarters % 4;
      if (rest > 2 || (rest == 2 && whole % 2 != 0)) {
        ++whole;
      }
      return 4 * whole;
    }
    case cmUUEncode:
      return std::clamp<int64_t>(c, 3, 132);
    default:
      return c < 1 ? 76 : c;
  }
}

// An exhausted source writes nothing and reports no progress, so UU output then lacks even its end
// line.
void TvqEncoder::Encode(TvqStream& source, TvqStream& destination) {
  if (source.Remaining() <= 0) {
    return;
  }
  switch (encodeMethod_) {
    case cmNone:
    case cm8Bit:
      CopyThrough(source, destination);
      break;
    case cmQuotedPrintable:
      EncodeQuotedPrintable(source, destination);
      break;
    case cmBase64:
      EncodeBase64(source, destination);
      break;
    case cmUUEncode:
      EncodeUU(source, destination);
      break;
    default:
      throw EvqEncoderError("Unsupported format.", kEncoderUnsupportedFormat);
  }
}

void TvqEncoder::Decode(TvqStream& source, TvqStream& destination) {
  if (source.Remaining() <= 0) {
    return;
  }
  switch (encodeMethod_) {
    case cmNone:
    case cm8Bit:
      CopyThrough(source, destination);
      break;
    case cmQuotedPrintable:
      DecodeQuotedPrintable(source, destination);
      break;
    case cmBase64:
      DecodeBase64(source, destination);
      break;
    case cmUUEncode:
      DecodeUU(source, destination);
      break;
    default:
      throw EvqEncoderError("Unsupported format.", kEncoderUnsupportedFormat);
  }
}

std::string TvqEncoder::EncodeString(const std::string& source) {
  TvqByteArray bytes = TvqTranslator::GetBytes(source, charSet_);
  TvqMemoryStream stream;
  stream.WriteBuffer(bytes.data(), bytes.size());
  // Writing leaves the position at the end and Encode takes only what follows it, so without the
  // rewind the result would be empty.
  stream.SetPosition(0);
  return EncodeToString(stream);
}

std::string TvqEncoder::EncodeToString(TvqStream& source) {
  TvqMemoryStream output;
  Encode(source, output);
  return TvqTranslator::GetString(output.Memory(), static_cast<int32_t>(output.Size()), charSet_);
}

void TvqEncoder::DecodeToStream(const std::string& source, TvqStream& destination) {
  if (source.empty()) {
    return;
  }
  TvqByteArray bytes = TvqTranslator::GetBytes(source, charSet_);
  TvqMemoryStream input;
  input.WriteBuffer(bytes.data(), bytes.size());
  input.SetPosition(0);
  Decode(input, destination);
}

std::string TvqEncoder::DecodeString(const std::string& source) {
  TvqMemoryStream output;
  DecodeToStream(source, output);
  return TvqTranslator::GetString(output.Memory(), static_cast<int32_t>(output.Size()), charSet_);
}

std::string TvqEncoder::EncodeString(const std::string& source, TvqEncodeMethod method) {
  TvqEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.EncodeString(source);
}

std::string TvqEncoder::EncodeToString(TvqStream& source, TvqEncodeMethod method) {
  TvqEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.EncodeToString(source);
}

// The private instance keeps epStop, so a foreign byte in Base64 text raises EvqEncoderError
// instead of cutting the result short.
std::string TvqEncoder::DecodeString(const std::string& source, TvqEncodeMethod method) {
  TvqEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.DecodeString(source);
}

void TvqEncoder::DecodeToStream(const std::string& source, TvqStream& destination,
                                TvqEncodeMethod method) {
  TvqEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.DecodeToStream(source, destination);
}

void TvqEncoder::CopyThrough(TvqStream& source, TvqStream& destination) {
  // Taken before the copy, because Remaining falls as the source is read.
  int64_t total = source.Remaining();
  DoProgress(0, total);
  destination.CopyFrom(source, total);
  DoProgress(total, total);
}

void TvqEncoder::EncodeBase64(TvqStream& source, TvqStream& destination) {
  std::vector<uint8_t> bytes = ReadRest(source);
  auto total = static_cast<int64_t>(bytes.size());
  DoProgress(0, total);
  const size_t n = bytes.size();
  // With breaks suppressed the whole input is one line. Otherwise 76 characters carry 57 bytes,
  // always a multiple of 3.
  const size_t perLine = suppressCrlf_ ? n : static_cast<size_t>(EffectiveLineLength() * 3 / 4);
  const size_t lines = (n + perLine - 1) / perLine;
  // The size must be exact, because put writes by index without growing the text. For 100 bytes at
  // 57 a line there are 2 lines: 34 groups make 136 characters and one break adds 2, so 138.
  std::string text((n + 2) / 3 * 4 + (lines - 1) * 2, '\0');
  // Once the text is long enough, about a thousand reports rise through the upper half.
  const size_t markStep = text.size() >= 1000 ? text.size() / 1000 : 0;
  size_t nextMark = markStep;
  // Reports start just above the middle of the source count. For 3000 bytes half is 1501, and mark
  // 500 of 1000 reports 1501 + 1499 * 500 / 1000 = 2250.
  const int64_t half = total / 2 + 1;
  size_t out = 0;
  // Writes one group of four; chars tells how many positions carry data, and the rest become '='.
  auto put = [&](uint32_t group, size_t chars) {
    for (size_t k = 0; k < 4; ++k) {
      text[out + k] = k < chars ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    out += 4;
    // A loop, since markStep can be smaller than the four characters just written, so one group
    // may pass several marks.
    while (markStep != 0 && out >= nextMark) {
      int64_t proceed = half + (total - half) * static_cast<int64_t>(nextMark / markStep) / 1000;
      // Marks that reach total are held back, leaving the closing report to the end of the method.
      if (proceed < total) {
        DoProgress(proceed, total);
      }
      nextMark += markStep;
    }
  };
  for (size_t start = 0; start < n; start += perLine) {
    // The break goes before each line but the first, so the text does not end with one.
    if (start > 0 && !suppressCrlf_) {
      text[out++] = '\r';
      text[out++] = '\n';
    }
    const size_t end = std::min(n, start + perLine);
    size_t i = start;
    for (; i + 3 <= end; i += 3) {
      put(bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2], 4);
    }
    // Leftover bytes occur only on the last line, as perLine is a multiple of 3 or the whole
    // input, so padding never lands inside the text. The single byte 0x4D gives the values 19 and
    // 16, hence "TQ==".
    if (i + 2 == end) {
      put(bytes[i] << 16 | bytes[i + 1] << 8, 3);
    } else if (i + 1 == end) {
      put(bytes[i] << 16, 2);
    }
  }
  WriteText(destination, text);
  DoProgress(total, total);
}

void TvqEncoder::DecodeBase64(TvqStream& source, TvqStream& destination) {
  decodeStopped_ = false;
  int64_t total = source.Remaining();
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(batchSize_, total)));
  std::vector<uint8_t> output;
  output.reserve(buffer.size() / 4 * 3 + 3);
  // The group state carries across steps and across skipped bytes.
  uint32_t accumulator = 0;
  // Position within the group of four, 0 to 3. Input that ends inside a group just leaves the
  // remaining bits of accumulator unwritten.
  int phase = 0;
  int64_t consumed = 0;
  size_t read;
  while (!decodeStopped_ && (read = source.Read(buffer.data(), buffer.size())) > 0) {
    output.clear();
    for (size_t i = 0; i < read; ++i) {
      uint8_t c = buffer[i];
      // Padding is skipped like a line break: it neither ends the decoding nor resets phase.
      if (c == kCr || c == kLf || c == ' ' || c == '=') {
        continue;
      }
      uint32_t v = kBase64Values[c];
      if (v == kNotBase64) {
        // Under epStop the steps before this one are already in the destination when the exception
        // leaves. Under epContinue the bytes decoded ahead of the foreign one are still written
        // after the loop.
        if (errorProcessing_ == epStop) {
          throw EvqEncoderError("Wrong symbols in source stream.", kEncoderWrongSymbols);
        }
        decodeStopped_ = true;
        break;
      }
      // For "TQ", 19 leaves 76 in accumulator, then 16 adds its top bits, 1, giving 77. The byte
      // casts drop whatever was shifted above eight bits.
      switch (phase) {
        case 0:
          accumulator = v << 2;
          break;
        case 1:
          output.push_back(static_cast<uint8_t>(accumulator + (v >> 4)));
          accumulator = v << 4;
          break;
        case 2:
          output.push_back(static_cast<uint8_t>(accumulator + (v >> 2)));
          accumulator = v << 6;
          break;
        default:
          output.push_back(static_cast<uint8_t>(accumulator + v));
          break;
      }
      phase = (phase + 1) % 4;
    }
    destination.WriteBuffer(output.data(), output.size());
    // Counts the whole step, even when decoding stopped part of the way through it.
    consumed += static_cast<int64_t>(read);
    DoProgress(consumed, total);
  }
}

void TvqEncoder::EncodeQuotedPrintable(TvqStream& source, TvqStream& destination) {
  std::vector<uint8_t> bytes = ReadRest(source);
  auto total = static_cast<int64_t>(bytes.size());
  DoProgress(0, total);
  // Leaves room for a three-character escape and the closing '='. At 76 the limit is 70, so a line
  // grows to 73 at most and ends at 74. At the minimum of 4 the limit is -2 and a break follows
  // each byte.
  const int64_t softLimit = EffectiveLineLength() - 6;
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  int64_t column = 0;
  bool reportedEnd = false;
  // Remembers whether the latest report already reached the end, so that input ending at a line
  // break is not reported twice.
  auto endLine = [&](size_t consumed) {
    column = 0;
    DoProgress(static_cast<int64_t>(consumed), total);
    reportedEnd = consumed == bytes.size();
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t c = bytes[i];
    // Only a CR LF pair passes as a line break, even with breaks suppressed; a lone CR or LF is
    // escaped as =0D or =0A.
    if (c == kCr && i + 1 < bytes.size() && bytes[i + 1] == kLf) {
      text += "\r\n";
      ++i;
      endLine(i + 1);
      continue;
    }
    if ((c >= 32 && c <= 126) && c != '=') {
      text.push_back(static_cast<char>(c));
      ++column;
    } else {
      text.push_back('=');
      text.push_back(kUpperHex[c >> 4]);
      text.push_back(kUpperHex[c & 0x0F]);
      column += 3;
    }
    // Checked after a whole character or escape, so a soft break never splits an escape.
    if (!suppressCrlf_ && column > softLimit) {
      text += "=\r\n";
      endLine(i + 1);
    }
  }
  WriteText(destination, text);
  if (!reportedEnd) {
    DoProgress(total, total);
  }
}

void TvqEncoder::DecodeQuotedPrintable(TvqStream& source, TvqStream& destination) {
  std::vector<uint8_t> bytes = ReadRest(source);
  auto total = static_cast<int64_t>(bytes.size());
  DoProgress(0, total);
  const size_t n = bytes.size();
  std::string text;
  text.reserve(n);
  size_t pos = 0;
  bool softBreak = false;
  // Each round takes a run of line breaks and then the line after it, so at least one byte is
  // consumed until the end. Trailing breaks are written before the exit test.
  for (;;) {
    int breaks = 0;
    bool afterCr = false;
    // Counts CR LF as one break and a lone CR or LF as one each, so CR LF LF makes 2. All of them
    // come out as CR LF.
    for (; pos < n && (bytes[pos] == kCr || bytes[pos] == kLf); ++pos) {
      if (bytes[pos] == kCr || !afterCr) {
        ++breaks;
      }
      afterCr = bytes[pos] == kCr;
    }
    // The '=' that ended the previous line cancels just one break; further ones are real empty
    // lines.
    if (softBreak && breaks > 0) {
      --breaks;
    }
    for (int b = 0; b < breaks; ++b) {
      text += "\r\n";
    }
    bool inEscape = false;
    int firstDigit = -1;
    for (; pos < n && bytes[pos] != kCr && bytes[pos] != kLf; ++pos) {
      uint8_t c = bytes[pos];
      if (!inEscape) {
        if (c == '=') {
          inEscape = true;
          firstDigit = -1;
        } else {
          text.push_back(static_cast<char>(c));
        }
        continue;
      }
      int value = HexDigitValue(static_cast<char>(c));
      // An '=' followed by something other than a hexadecimal digit is kept as text: "=zz" stays
      // "=zz".
      if (value < 0) {
        text.push_back('=');
        text.push_back(static_cast<char>(c));
        inEscape = false;
      } else if (firstDigit < 0) {
        firstDigit = value;
      } else {
        // For "=3D" the digits 3 and 13 give 3 * 16 + 13 = 61, the '=' itself.
        text.push_back(static_cast<char>(firstDigit << 4 | value));
        inEscape = false;
      }
    }
    // A line that ends while an escape is open, as with a bare '=', is joined to the next one.
    softBreak = inEscape;
    DoProgress(static_cast<int64_t>(pos), total);
    if (pos >= n) {
      break;
    }
  }
  WriteText(destination, text);
}

void TvqEncoder::EncodeUU(TvqStream& source, TvqStream& destination) {
  std::vector<uint8_t> bytes = ReadRest(source);
  auto total = static_cast<int64_t>(bytes.size());
  DoProgress(0, total);
  const size_t n = bytes.size();
  // 76 characters give 57 bytes, and from 84 up the cap of 63 applies. The lower bound of 3 still
  // gives 2, so the divisions below never meet zero. The count need not be a multiple of 3: 78
  // gives 58, so any line may end in a short group.
  const auto perLine =
      static_cast<size_t>(std::min(EffectiveLineLength() * 3 / 4, kUUMaxLineBytes));
  std::string text;
  text.reserve((n / perLine + 2) * (perLine / 3 * 4 + 8));
  // When n is an exact multiple of perLine, the last round has count 0 and writes a lone backquote
  // line before the closing one.
  size_t lines = n / perLine + 1;
  size_t start = 0;
  for (size_t line = 0; line < lines; ++line) {
    size_t count = std::min(perLine, n - start);
    size_t end = start + count;
    text.push_back(UUChar(static_cast<uint32_t>(count)));
    size_t i = start;
    for (; i + 3 <= end; i += 3) {
      uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
      text.push_back(UUChar(group >> 18));
      text.push_back(UUChar(group >> 12));
      text.push_back(UUChar(group >> 6));
      text.push_back(UUChar(group));
    }
    // One leftover byte takes two characters and two take three, without padding; DecodeUU works
    // out the same number from the length character.
    if (i < end) {
      uint32_t group = bytes[i] << 16 | (i + 1 < end ? bytes[i + 1] << 8 : 0);
      text.push_back(UUChar(group >> 18));
      text.push_back(UUChar(group >> 12));
      if (i + 1 < end) {
        text.push_back(UUChar(group >> 6));
      }
    }
    text += "\r\n";
    start = end;
    DoProgress(static_cast<int64_t>(start), total);
  }
  // A line of length 0 ends the data, and DecodeUU stops there.
  text += "`\r\n";
  WriteText(destination, text);
}

void TvqEncoder::DecodeUU(TvqStream& source, TvqStream& destination) {
  std::vector<uint8_t> bytes = ReadRest(source);
  auto total = static_cast<int64_t>(bytes.size());
  DoProgress(0, total);
  const size_t n = bytes.size();
  std::vector<uint8_t> output;
  output.reserve(n);
  bool firstLine = true;
  size_t pos = 0;
  while (pos < n) {
    if (bytes[pos] == kCr || bytes[pos] == kLf) {
      ++pos;
      continue;
    }
    size_t lineEnd = pos;
    while (lineEnd < n && bytes[lineEnd] != kCr && bytes[lineEnd] != kLf) {
      ++lineEnd;
    }
    // The header is looked for only in the first line that is not empty; later lines are read as
    // data whatever they start with.
    if (firstLine) {
      firstLine = false;
      constexpr char kBegin[] = "begin";
      if (n - pos >= 5 && std::equal(kBegin, kBegin + 5, bytes.begin() + pos)) {
        pos = lineEnd;
        continue;
      }
    }
    uint32_t lineBytes = UUValue(bytes[pos]);
    // Whatever follows the zero-length line, such as an "end" line, is not looked at.
    if (lineBytes == 0) {
      break;
    }
    // The values that carry lineBytes bytes; further characters are ignored and missing
    // ones count as 0.
    const uint32_t valueCount = (lineBytes * 4 + 2) / 3;
    // 63 bytes, the most a length character can state, need (63 * 4 + 2) / 3 = 84 values, so the
    // indexes below stay inside. Zero filling supplies the missing ones.
    std::array<uint8_t, 84> values{};
    uint32_t taken = 0;
    for (size_t i = pos + 1; i < lineEnd; ++i) {
      if (taken < valueCount) {
        values[taken++] = static_cast<uint8_t>(UUValue(bytes[i]));
      }
      DoProgress(static_cast<int64_t>(i), total);
    }
    for (uint32_t b = 0; b < lineBytes; ++b) {
      // Every three bytes come from four values. Byte 4 lies in the group starting at 4 and joins
      // the low four bits of value 5 with the top four of value 6.
      uint32_t group = b / 3 * 4;
      uint32_t value;
      switch (b % 3) {
        case 0:
          value = values[group] << 2 | values[group + 1] >> 4;
          break;
        case 1:
          value = values[group + 1] << 4 | values[group + 2] >> 2;
          break;
        default:
          value = values[group + 2] << 6 | values[group + 3];
          break;
      }
      output.push_back(static_cast<uint8_t>(value));
    }
    pos = lineEnd;
    DoProgress(static_cast<int64_t>(pos), total);
  }
  destination.WriteBuffer(output.data(), output.size());
}
