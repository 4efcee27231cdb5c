#include "command/vqTcpCommandServerLines.h"

#include <algorithm>
#include <cstring>

#include "util/vqTranslator.h"
#include "util/vqUtils.h"

namespace {

constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;

bool IsControlOrSpace(char c) {
  // Without the cast, bytes above 127 would be negative where char is signed and would count as
  // control characters.
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

size_t CompleteLinesLength(const uint8_t* data, size_t size) {
  if (size == 0 || data[size - 1] == kLF) {
    return size;
  }
  // The unfinished line is the segment before a final CR, or the text after the last break.
  size_t segmentEnd = data[size - 1] == kCR ? size - 1 : size;
  // For "A", CR, LF, "B", CR the scan starts before the final CR, stops after the LF and returns
  // 3.
  while (segmentEnd > 0 && data[segmentEnd - 1] != kCR && data[segmentEnd - 1] != kLF) {
    --segmentEnd;
  }
  return segmentEnd;
}

void SplitLines(const uint8_t* data, size_t size, const std::string& charSet,
                TvqStringList& lines) {
  if (size == 0) {
    return;
  }
  std::string text = charSet.empty()
                         ? std::string(reinterpret_cast<const char*>(data), size)
                         : TvqTranslator::GetString(data, static_cast<int32_t>(size), charSet);
  // Done after decoding, because a zero byte may be part of a wider character in the raw data.
  std::replace(text.begin(), text.end(), '\0', ' ');
  TvqStringsUtils(lines).AppendText(text, false);
}

std::string TrimControl(const std::string& text) {
  auto first = std::find_if_not(text.begin(), text.end(), IsControlOrSpace);
  auto last = std::find_if_not(text.rbegin(), text.rend(), IsControlOrSpace).base();
  // When nothing but blanks is found, first is the end and last the beginning, which is no valid
  // range.
  return first < last ? std::string(first, last) : std::string();
}

size_t CrLfLineLength(const uint8_t* data, size_t size) {
  size_t from = 0;
  while (from < size) {
    const auto* lf = static_cast<const uint8_t*>(std::memchr(data + from, kLF, size - from));
    if (lf == nullptr) {
      break;
    }
    const auto end = static_cast<size_t>(lf - data) + 1;
    if (end >= 2 && data[end - 2] == kCR) {
      return end;
    }
    from = end;
  }
  return 0;
}

size_t TvqStringReadStream::Read(void* buffer, size_t count) {
  // Negative when Seek went past the end, so it is tested before the unsigned cast.
  const int64_t left = Size() - position_;
  if (left <= 0 || count == 0) {
    return 0;
  }
  const size_t n = std::min(count, static_cast<size_t>(left));
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

size_t TvqStringReadStream::Write(const void* /*buffer*/, size_t /*count*/) {
  return 0;
}

int64_t TvqStringReadStream::Seek(int64_t offset, TvqSeekOrigin origin) {
  const int64_t base = origin == TvqSeekOrigin::soBeginning ? 0
                       : origin == TvqSeekOrigin::soCurrent ? position_
                                                            : Size();
  // Clamped at the start only: 3 past the end of 5 bytes gives position 8.
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

void TvqStringReadStream::SetSize(int64_t /*size*/) {
  throw EStreamError("The stream is read-only");
}
