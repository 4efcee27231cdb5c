#pragma once

#include <cstdint>
#include <string>

#include "platform/vqStream.h"
#include "util/vqUtils.h"

// Converts single-byte ANSI (Windows-1252) text to the bytes of a named character set and
// back. "utf-8" (any case) selects UTF-8; other names are looked up in a fixed table of
// single-byte sets; an empty or unknown name leaves the bytes as they are, NULs included.
// Stateless: every operation may run on any number of threads at once.
class TvqTranslator {
 public:
  TvqTranslator() = delete;

  static int32_t GetByteCount(const std::string& text, const std::string& charSet);
  static TvqByteArray GetBytes(const std::string& text, const std::string& charSet);
  static TvqByteArray GetBytes(const std::string& text) { return GetBytes(text, std::string()); }
  // Converts as GetBytes and copies at most count bytes into buffer.
  static void GetBytes(const std::string& text, uint8_t* buffer, const std::string& charSet,
                       int32_t count);

  // count bytes at buffer as text; empty for count 0 or less.
  static std::string GetString(const uint8_t* buffer, int32_t count, const std::string& charSet);
  // count bytes of bytes from index as text; empty for count 0 or less. A range outside
  // bytes raises std::out_of_range.
  static std::string GetString(const TvqByteArray& bytes, int32_t index, int32_t count,
                               const std::string& charSet);

  // The single-byte table conversions alone (text to bytes, bytes to text); UTF-8 is
  // reached only through GetBytes and GetString.
  static std::string TranslateTo(const std::string& charSet, const std::string& text);
  static std::string TranslateFrom(const std::string& charSet, const std::string& text);
  // The same over the whole of source, from its start, written from the start of
  // destination; both streams keep their positions.
  static void TranslateTo(const std::string& charSet, TvqStream& source, TvqStream& destination);
  static void TranslateFrom(const std::string& charSet, TvqStream& source, TvqStream& destination);
};
