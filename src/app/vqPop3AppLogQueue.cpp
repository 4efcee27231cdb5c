/*
 * Buffers log lines between the threads that write them and the one that shows them, and turns a
 * line into UTF-8 text for display. Push shortens the line before it takes the lock, appends it,
 * and calls the wake callback only when no wake is outstanding; Take moves a batch out and clears
 * that mark once nothing is left. The waiting lines, the count of dropped ones and both flags
 * change only under the one lock. LogLineToUtf8 touches no queue state and needs no lock.
 */
#include "app/vqPop3AppLogQueue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "app/vqPop3AppLog.h"

namespace {

// Windows-1252's characters for 0x80-0x9F; 0 where it has none (those bytes keep Latin-1's
// C1 code points).
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes at most three bytes, so code must stay below 0x10000, as the callers' bytes and table
// entries do: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& text, uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string CutLine(const std::string& line) {
  if (line.size() <= TvqLogLineQueue::kMaxLineBytes) {
    return line;
  }
  // Index of the first byte left out. If a three-byte character starts at 2046, bytes 2047 and
  // 2048 are continuation bytes, so cut falls to 2046 and the whole character goes.
  size_t cut = TvqLogLineQueue::kMaxLineBytes;
  // Never in the middle of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return line.substr(0, cut) + " ... (" + std::to_string(line.size() - cut) + " more bytes)";
}

}  // namespace

// With a limit of 0, Push would find an empty deque full and call pop_front on it, which is
// undefined.
TvqLogLineQueue::TvqLogLineQueue(size_t maxLines, std::function<void()> wake)
    : maxLines_(std::max<size_t>(maxLines, 1)), wake_(std::move(wake)) {}

void TvqLogLineQueue::Push(const std::string& line) {
  std::string shown = CutLine(line);
  bool wake = false;
  {
    TvqLock lock(lock_);
    if (closed_) {
      return;
    }
    if (lines_.size() == maxLines_) {
      lines_.pop_front();
      ++dropped_;
    }
    lines_.push_back(std::move(shown));
    wake = !wakePending_;
    wakePending_ = true;
  }
  // The mark was set under the lock, so of several producers pushing at once only one gets here.
  if (wake) {
    wake_();
  }
}

TvqLogLineQueue::TvqBatch TvqLogLineQueue::Take(size_t most) {
  TvqBatch batch;
  TvqLock lock(lock_);
  // The bound keeps the default SIZE_MAX from putting the iterator past the end.
  const auto end = lines_.begin() + static_cast<std::ptrdiff_t>(std::min(most, lines_.size()));
  batch.Lines.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(end));
  lines_.erase(lines_.begin(), end);
  batch.Dropped = dropped_;
  dropped_ = 0;
  batch.More = !lines_.empty();
  // While lines wait the taker comes back for them: no wake until they are all taken.
  wakePending_ = batch.More;
  return batch;
}

void TvqLogLineQueue::Close() {
  TvqLock lock(lock_);
  closed_ = true;
  lines_.clear();
  dropped_ = 0;
}

std::string LogLineToUtf8(const std::string& line) {
  std::string text;
  text.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      text += line[i++];
    } else if (const size_t length = Utf8SequenceAt(line, i)) {
      // The line and paragraph separators would start a line of the pane's own that a
      // peer could fill with a fake entry.
      if (length == 3 && line.compare(i, 2, "\xE2\x80") == 0 &&
          (line[i + 2] == '\xA8' || line[i + 2] == '\xA9')) {
        text += line[i + 2] == '\xA8' ? "\\xE2\\x80\\xA8" : "\\xE2\\x80\\xA9";
      } else {
        text.append(line, i, length);
      }
      i += length;
    } else {
      // 0x80 maps to U+20AC; 0x81 has no entry and 0xE9 lies above the table, so both keep their
      // own value, 0xE9 becoming C3 A9.
      const uint16_t mapped = byte <= 0x9F ? kCp1252High[byte - 0x80] : 0;
      AppendUtf8(text, mapped != 0 ? mapped : byte);
      ++i;
    }
  }
  return text;
}
