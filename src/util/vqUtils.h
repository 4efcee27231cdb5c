#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vqStream.h"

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
