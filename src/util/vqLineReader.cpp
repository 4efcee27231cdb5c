#include "util/vqLineReader.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A buffer for reading remaining bytes: at most limit, and no larger than what is left, so
// that a short message costs a short buffer.
size_t ReadBufferSize(int64_t remaining, size_t limit) {
  const auto wanted = static_cast<uint64_t>(remaining);
  return std::max<size_t>(1, wanted < limit ? static_cast<size_t>(wanted) : limit);
}

// The size of the next read of at most room bytes when left bytes are still to come.
size_t ReadSize(size_t room, int64_t left) {
  return static_cast<uint64_t>(left) < room ? static_cast<size_t>(left) : room;
}

// A stream that ends before the bytes it held when reading began is cut short or failing: an
// error, as ReadBuffer makes it in LoadStrings.
[[noreturn]] void RaiseShortRead() {
  throw EStreamError("Stream read error");
}

}  // namespace

TvqLineReader::TvqLineReader(TvqStream& stream, size_t bufferSize, size_t maxBufferSize)
    : stream_(stream),
      left_(stream.Remaining()),
      maxBufferSize_(std::max<size_t>(2, maxBufferSize)) {
  buffer_.resize(std::min(ReadBufferSize(left_, bufferSize), maxBufferSize_));
}

bool TvqLineReader::Peek(std::string_view& line) {
  while (!peeked_) {
    const char* begin = buffer_.data() + begin_;
    const size_t held = end_ - begin_;
    // LF ends most lines; a CR can only end a line before the next LF, so its search stays
    // within the line. Each byte is looked at about twice.
    const size_t lfAt = NextLf() - begin_;
    const bool lf = lfAt < held;
    const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', lfAt));
    if (cr) {
      const auto crAt = static_cast<size_t>(cr - begin);
      // A CR at the end of what is held may be the first half of CR LF.
      if (crAt + 1 < held || ended_) {
        lineLength_ = crAt;
        breakLength_ = crAt + 1 < held && begin[crAt + 1] == '\n' ? 2 : 1;
        endsLine_ = true;
        peeked_ = true;
        break;
      }
    } else if (lf) {
      lineLength_ = lfAt;
      breakLength_ = 1;
      endsLine_ = true;
      peeked_ = true;
      break;
    } else if (ended_) {
      if (held == 0) {
        return false;
      }
      lineLength_ = held;
      breakLength_ = 0;
      endsLine_ = true;
      peeked_ = true;
      break;
    }
    // The buffer at its bound holds one unfinished line: it goes out in pieces. A CR at its
    // end stays for the next piece, whose first byte tells whether it is half of CR LF.
    if (held == maxBufferSize_ && left_ > 0) {
      lineLength_ = cr ? held - 1 : held;
      breakLength_ = 0;
      endsLine_ = false;
      peeked_ = true;
      break;
    }
    if (!Fill()) {
      ended_ = true;
    }
  }
  line = std::string_view(buffer_.data() + begin_, lineLength_);
  return true;
}

void TvqLineReader::Next() {
  if (peeked_) {
    begin_ += lineLength_ + breakLength_;
    inLine_ = !endsLine_;
    peeked_ = false;
  }
}

size_t TvqLineReader::NextLf() {
  if (lf_ < begin_) {
    lf_ = begin_;
  }
  if (lf_ == end_ || buffer_[lf_] != '\n') {
    const auto* found =
        static_cast<const char*>(std::memchr(buffer_.data() + lf_, '\n', end_ - lf_));
    lf_ = found ? static_cast<size_t>(found - buffer_.data()) : end_;
  }
  return lf_;
}

int32_t TvqLineReader::PeekCrLfRun(size_t limit, char avoidFirst, int32_t maxLines,
                                   std::string_view& run) {
  const char* const start = buffer_.data() + begin_;
  const char* const end = buffer_.data() + end_;
  const char* next = start;
  int32_t lines = 0;
  while (lines < maxLines && next < end && (avoidFirst == '\0' || *next != avoidFirst)) {
    // The first line's LF comes from what Peek knows, so that text without LF is not
    // searched through at every attempt.
    const char* lf = next == start ? buffer_.data() + NextLf()
                                   : static_cast<const char*>(std::memchr(next, '\n', end - next));
    if (lf == end) {
      lf = nullptr;
    }
    // An unfinished line, a lone LF, or a lone CR before the CR LF ends the run.
    if (!lf || lf == next || lf[-1] != '\r' ||
        (lf - 1 > next && std::memchr(next, '\r', lf - 1 - next))) {
      break;
    }
    if (static_cast<size_t>(lf + 1 - start) > limit) {
      break;
    }
    next = lf + 1;
    ++lines;
  }
  run = std::string_view(start, static_cast<size_t>(next - start));
  return lines;
}

void TvqLineReader::SkipRun(std::string_view run) {
  begin_ += run.size();
  // A run ends at a line's end, also when it began with the rest of a line given in pieces.
  if (!run.empty()) {
    inLine_ = false;
  }
  peeked_ = false;
}

bool TvqLineReader::Fill() {
  if (ended_ || left_ == 0) {
    return false;
  }
  // What is held moves to the front; a buffer full of one unfinished line grows, up to its
  // bound (Peek gives a piece of the line before the buffer would need more).
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    lf_ = lf_ > begin_ ? lf_ - begin_ : 0;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    buffer_.resize(std::min(buffer_.size() * 2, maxBufferSize_));
  }
  const size_t count = stream_.Read(buffer_.data() + end_, ReadSize(buffer_.size() - end_, left_));
  if (count == 0) {
    RaiseShortRead();
  }
  left_ -= static_cast<int64_t>(count);
  end_ += count;
  return true;
}

namespace {

// The breaks of a piece of text: CR and LF bytes and the CR LF pairs among them.
struct BreakCounts {
  int64_t crs = 0;
  int64_t lfs = 0;
  int64_t crLfs = 0;
};

#if defined(__SSE2__)
int64_t SumOfBytes(__m128i lanes) {
  const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
}
#endif

// Counts the breaks of data; previous is the byte before it (a CR there pairs with an LF at
// data[0]). Sixteen bytes a step where the processor allows, so that sizing a large message
// costs little beside reading it.
void CountBreaks(const char* data, size_t count, char previous, BreakCounts& counts) {
  if (count > 0 && previous == '\r' && data[0] == '\n') {
    ++counts.crLfs;
  }
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  // A step also reads the byte after its sixteen, to pair a CR with the LF after it.
  while (i + 17 <= count) {
    // Per-byte counters, summed before 255 steps can overflow them.
    __m128i crLanes = _mm_setzero_si128();
    __m128i lfLanes = _mm_setzero_si128();
    __m128i pairLanes = _mm_setzero_si128();
    for (int step = 0; step < 255 && i + 17 <= count; ++step, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
      const __m128i isCr = _mm_cmpeq_epi8(bytes, cr);
      crLanes = _mm_sub_epi8(crLanes, isCr);
      lfLanes = _mm_sub_epi8(lfLanes, _mm_cmpeq_epi8(bytes, lf));
      pairLanes = _mm_sub_epi8(pairLanes, _mm_and_si128(isCr, _mm_cmpeq_epi8(next, lf)));
    }
    counts.crs += SumOfBytes(crLanes);
    counts.lfs += SumOfBytes(lfLanes);
    counts.crLfs += SumOfBytes(pairLanes);
  }
#endif
  for (; i < count; ++i) {
    if (data[i] == '\r') {
      ++counts.crs;
      counts.crLfs += i + 1 < count && data[i + 1] == '\n';
    } else if (data[i] == '\n') {
      ++counts.lfs;
    }
  }
}

}  // namespace

int64_t TextSizeOfStream(TvqStream& stream) {
  // Each line counts its length and 2, so the text's size changes only by its breaks: a CR LF
  // stays 2 octets, a lone CR or LF becomes 2, and an unfinished last line gains 2.
  int64_t left = stream.Remaining();
  std::string buffer(ReadBufferSize(left, TvqLineReader::kDefaultBufferSize), '\0');
  BreakCounts counts;
  int64_t size = 0;
  char last = '\n';  // as if a line had just ended: an empty text has no unfinished line
  while (left > 0) {
    const size_t count = stream.Read(buffer.data(), ReadSize(buffer.size(), left));
    if (count == 0) {
      RaiseShortRead();
    }
    left -= static_cast<int64_t>(count);
    CountBreaks(buffer.data(), count, last, counts);
    size += static_cast<int64_t>(count);
    last = buffer[count - 1];
  }
  const int64_t loneBreaks = counts.crs + counts.lfs - 2 * counts.crLfs;
  const bool unfinished = last != '\r' && last != '\n';
  return size + loneBreaks + (unfinished ? 2 : 0);
}
