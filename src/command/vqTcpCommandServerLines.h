#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vqStream.h"
#include "platform/vqStringList.h"

// Framing of buffered command input, apart from any socket. A line ends at CR LF, at a lone
// CR or at a lone LF; input that does not end with LF has an unfinished last line (a CR at
// the very end may still be followed by its LF), which stays buffered for the next read.

// The number of leading bytes of data that form complete lines; the bytes after them are
// the unfinished last line. size when data ends with LF, 0 when no line is complete.
size_t CompleteLinesLength(const uint8_t* data, size_t size);

// Adds the lines of the first size bytes of data to lines: decoded under charSet, NUL bytes
// read as spaces, split at every line end.
void SplitLines(const uint8_t* data, size_t size, const std::string& charSet, TvqStringList& lines);

// text without the characters 0 to 32 at either end.
std::string TrimControl(const std::string& text);

// The length of the first line of data ended by CR LF, the CR LF included; 0 when data holds
// no CR LF.
size_t CrLfLineLength(const uint8_t* data, size_t size);

// A read-only stream over bytes kept elsewhere, so that text built in a string reaches a
// connection without another copy. The bytes must outlive it; writing to it fails.
class TvqStringReadStream : public TvqStream {
 public:
  explicit TvqStringReadStream(const std::string& bytes) : bytes_(bytes) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TvqSeekOrigin origin) override;
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override;

 private:
  const std::string& bytes_;
  int64_t position_ = 0;
};
