#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// True when the last two of size bytes are CR LF.
bool EndsWithCrLf(const uint8_t* data, size_t size);
