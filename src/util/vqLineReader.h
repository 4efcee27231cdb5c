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
// the end of the message). The buffer grows to hold a longer line, up to a bound; a line longer
// than that comes in pieces, so memory stays about one buffer whatever the text, and a large
// message can be sent without ever being held. The stream is borrowed. Used by one thread at a
// time.
class TvqLineReader {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;
  // Large enough that the lines of ordinary messages come whole.
  static constexpr size_t kDefaultMaxBufferSize = 1024 * 1024;

  // Reads at most bufferSize bytes at a time, less for a stream with less left; the buffer
  // grows for a long line up to maxBufferSize bytes (at least 2, so that a piece is never
  // empty).
  explicit TvqLineReader(TvqStream& stream, size_t bufferSize = kDefaultBufferSize,
                         size_t maxBufferSize = kDefaultMaxBufferSize);
  TvqLineReader(const TvqLineReader&) = delete;
  TvqLineReader& operator=(const TvqLineReader&) = delete;

  // The line at the reading position, without its break, or a piece of it when it is longer
  // than the buffer's bound; false at the end of the text. The view lasts until Next; Peek
  // again without Next gives the same piece.
  bool Peek(std::string_view& line);
  // The piece Peek gave begins its line; false when it continues the piece before it.
  bool StartsLine() const { return !inLine_; }
  // The piece Peek gave ends its line, at its break or at the end of the text; false when
  // more of the line follows.
  bool EndsLine() const { return endsLine_; }
  // Moves past the piece Peek gave.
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
  size_t maxBufferSize_;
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
  bool endsLine_ = true;
  // The reading position is within a line that a piece has been given of.
  bool inLine_ = false;
};

// The octets the rest of stream takes as lines with CR LF after each (TextSizeOfLines of the
// lines that TvqLineReader reads); reads the stream up to its end. Raises EStreamError as
// TvqLineReader does.
int64_t TextSizeOfStream(TvqStream& stream);
