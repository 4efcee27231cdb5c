#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/vqObject.h"
#include "platform/vqStream.h"
#include "platform/vqStringList.h"

// A growable byte array that knows its own length.
using TvqByteArray = std::vector<uint8_t>;

// An owned heap block of bytes. DataSize may be smaller than the block after Reduce.
// Descendants may obtain and release the block elsewhere by overriding the two storage
// operations; such a descendant calls Clear in its own destructor, because the base
// destructor can only reach the base's FreeStorage.
class TvqBinaryData {
 public:
  TvqBinaryData() = default;
  explicit TvqBinaryData(int32_t size);
  TvqBinaryData(const TvqBinaryData&) = delete;
  TvqBinaryData& operator=(const TvqBinaryData&) = delete;
  virtual ~TvqBinaryData();

  uint8_t* Data() const { return data_; }
  int32_t DataSize() const { return dataSize_; }

  // Clear, then a new block of size bytes (contents undefined) when size > 0.
  // A negative size raises std::invalid_argument.
  void Allocate(int32_t size);
  void Clear();
  void Assign(const TvqByteArray& bytes);
  // Reads count bytes (cut to those between the stream's position and its end).
  void ReadFromStream(TvqStream& stream, int64_t count);
  // Reads every byte from the stream's position to its end.
  void ReadFromStream(TvqStream& stream);
  // Shrinks DataSize when newSize is smaller; the block stays allocated.
  void Reduce(int32_t newSize);
  void WriteToStream(TvqStream& stream) const;
  // The bytes as UTF-16 little-endian code units; an odd last byte and one final NUL
  // code unit are left out.
  std::u16string AsWideString() const;

 protected:
  virtual void FreeStorage(uint8_t* block);
  virtual void AllocateStorage(uint8_t*& block, int32_t size);

 private:
  uint8_t* data_ = nullptr;
  int32_t dataSize_ = 0;
};

// Splits text or the bytes of a stream into lines of a list it does not own. A line ends
// at CR LF, a lone CR or a lone LF. Used by one thread at a time.
class TvqStringsUtils : public TvqObject {
 public:
  explicit TvqStringsUtils(TvqStringList& strings, std::string charSet = std::string());

  // Adds the lines of text. With continueLastLine the first piece is appended to the last
  // line of a non-empty list. The result is 0 when text is empty or ends with LF, else its
  // length: the last line is unfinished, and passing that as continueLastLine to the next
  // call joins the rest of the line to it.
  int32_t AppendText(const std::string& text, bool continueLastLine);
  int32_t AppendStream(TvqStream& stream) { return AppendStream(stream, false, 0); }
  // Appends the rest of stream, BatchSize bytes at a time, NULs read as spaces; the lines
  // are the same whatever the batches. A positive limit stops reading once that many bytes
  // are read. The result of the last AppendText.
  int32_t AppendStream(TvqStream& stream, bool continueLastLine, int32_t limit);
  // The sum over all lines of their length + 2 (CR LF).
  int64_t TextLength() const;
  // Replaces the list by the lines of the rest of stream, up to its first NUL; a stream
  // with nothing left leaves the list as it is.
  void LoadStrings(TvqStream& stream);

  TvqStringList& Strings() const { return strings_; }
  // Bytes read per step by AppendStream; 0 or less reads the rest at once.
  int32_t BatchSize() const { return batchSize_; }
  void SetBatchSize(int32_t value) { batchSize_ = value; }
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(std::string value) { charSet_ = std::move(value); }

  TvqProgressEvent OnProgress;

 protected:
  virtual void DoProgress(int64_t aBytesProceed, int64_t aTotalBytes);

 private:
  TvqStringList& strings_;
  int32_t batchSize_ = 0;
  std::string charSet_;
};

// Replaces strings by the lines of a file opened for reading while other writers are kept
// out. Raises EFOpenError when the file cannot be opened.
void LoadStringsFromFile(const std::string& fileName, TvqStringList& strings,
                         const std::string& charSet);
// The octets the lines take with CR LF after each.
int64_t TextSizeOfLines(const TvqStringList& lines);

// A set of byte values, one bit each: membership is a shift and a mask.
class TvqDelimiterSet {
 public:
  constexpr TvqDelimiterSet() = default;
  constexpr TvqDelimiterSet(std::initializer_list<char> chars) {
    for (char c : chars) {
      Include(c);
    }
  }
  constexpr void Include(char c) {
    auto b = static_cast<uint8_t>(c);
    bits_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  constexpr bool Contains(char c) const {
    auto b = static_cast<uint8_t>(c);
    return (bits_[b >> 6] >> (b & 63) & 1) != 0;
  }

 private:
  std::array<uint64_t, 4> bits_{};
};

// Words are runs of characters outside delimiters; runs of delimiters separate them.
int32_t CountWords(const std::string& text, const TvqDelimiterSet& delimiters);
// Word number (1-based); empty when there is no such word.
std::string WordAt(int32_t number, const std::string& text, const TvqDelimiterSet& delimiters);

// path with a trailing path delimiter "/" (an empty path stays empty).
std::string EnsureTrailingBackslash(const std::string& path);
// Creates every missing folder of the folder part of fileName (up to its last "/"). An
// empty folder part and the root are success; false when a folder cannot be created.
bool CreateFileFolders(const std::string& fileName);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char c);
// text with its ASCII letters in upper or lower case; other bytes as they are.
std::string AsciiUpperCase(std::string text);
std::string AsciiLowerCase(std::string text);
// Two upper-case hexadecimal digits per byte.
std::string BytesToHexText(const uint8_t* buffer, int32_t count);
std::string BytesToHexText(const TvqByteArray& bytes, const std::string& separator);
// Pairs of hexadecimal digits (either case) to bytes, an odd length read with a leading
// "0". Raises EConvertError for a pair that is not hexadecimal.
TvqByteArray HexTextToBytes(const std::string& hex);
TvqByteArray ReverseBytes(const TvqByteArray& bytes);

// The name of the user the process runs as; empty when it cannot be had. On a thread that
// impersonates a client (SetLogonUserNameOverride), that client's account name.
std::string CurrentLogonUserName();
// Makes CurrentLogonUserName return name on the calling thread only, until
// ClearLogonUserNameOverride on that thread.
void SetLogonUserNameOverride(std::string name);
void ClearLogonUserNameOverride();

// Days since 1899-12-30 00:00, the fraction being the time of day.
using TvqDateTime = double;

// Local date-time to UTC by the time-zone rules in force at that date; 0 when it cannot
// be converted.
TvqDateTime LocalToUtcTime(TvqDateTime dateTime);
// 100-nanosecond ticks since 1601-01-01 UTC to local date-time, to the millisecond; 0
// when it cannot be converted.
TvqDateTime FileTimeToLocalDateTime(int64_t fileTime);
