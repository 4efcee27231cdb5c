#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/vqStream.h"

// Reads the lines of the rest of a stream one buffer at a time, split exactly as
// TvqStringsUtils::AppendText splits text: a line ends at CR LF, a lone CR or a lone LF, an
// unfinished last line counts, and every other byte, a NUL included, is part of its line (a
// message is served whole, never cut at a NUL). The text is the bytes left when reading
// begins, and a stream that has fewer raises EStreamError (a failing disk must not pass for
// the end of the message). Memory stays about one buffer whatever the size of the text (a line
// longer than the buffer is held whole), so a large message can be sent without ever being held.
// The stream is borrowed. Used by one thread at a time.
class TvqLineReader {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // Reads at most bufferSize bytes at a time, less for a stream with less left.
  explicit TvqLineReader(TvqStream& stream, size_t bufferSize = kDefaultBufferSize);
  TvqLineReader(const TvqLineReader&) = delete;
  TvqLineReader& operator=(const TvqLineReader&) = delete;

  // The line at the reading position, without its break; false at the end of the text. The
  // view lasts until Next; Peek again without Next gives the same line.
  bool Peek(std::string_view& line);
  // Moves past the line Peek gave.
  void Next();

  // The complete lines held from the reading position that a sender may copy as they are:
  // each ends with CR LF and, unless avoidFirst is NUL, none starts with avoidFirst. As many
  // as fit in limit bytes with their breaks, and at most maxLines; run is them with their
  // breaks, the result their number. Never reads the stream. The view lasts until SkipRun,
  // Peek or Next.
  int32_t PeekCrLfRun(size_t limit, char avoidFirst, int32_t maxLines, std::string_view& run);
  // Moves past the run PeekCrLfRun gave.
  void SkipRun(std::string_view run);

 private:
  // Reads more of the stream behind what is held; false when nothing more can come.
  bool Fill();
  // The position of the first LF held at or after begin_, or end_. Where it is stays known
  // across lines and fills, so that text without LF is not searched again for every line.
  size_t NextLf();

  TvqStream& stream_;
  // Bytes of the text not read yet.
  int64_t left_;
  std::string buffer_;
  // The unread text is buffer_[begin_, end_).
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  // No LF is held in [begin_, lf_); when lf_ < end_, an LF is at lf_.
  size_t lf_ = 0;
  // The line Peek found: its length and the length of its break, valid while peeked_.
  bool peeked_ = false;
  size_t lineLength_ = 0;
  size_t breakLength_ = 0;
};

// The octets the rest of stream takes as lines with CR LF after each (TextSizeOfLines of the
// lines that TvqLineReader reads); reads the stream up to its end. Raises EStreamError as
// TvqLineReader does.
int64_t TextSizeOfStream(TvqStream& stream);
