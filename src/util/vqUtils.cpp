#include "util/vqUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

TvqBinaryData::TvqBinaryData(int32_t size) {
  Allocate(size);
}

TvqBinaryData::~TvqBinaryData() {
  Clear();
}

void TvqBinaryData::FreeStorage(uint8_t* block) {
  ::operator delete(block);
}

void TvqBinaryData::AllocateStorage(uint8_t*& block, int32_t size) {
  block = static_cast<uint8_t*>(::operator new(static_cast<size_t>(size)));
}

void TvqBinaryData::Allocate(int32_t size) {
  if (size < 0) {
    throw std::invalid_argument("Negative binary data size");
  }
  Clear();
  if (size > 0) {
    AllocateStorage(data_, size);
  }
  dataSize_ = size;
}

void TvqBinaryData::Clear() {
  if (data_ != nullptr) {
    FreeStorage(data_);
    data_ = nullptr;
  }
  dataSize_ = 0;
}

void TvqBinaryData::Assign(const TvqByteArray& bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("Binary data too large");
  }
  Allocate(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) {
    std::memcpy(data_, bytes.data(), bytes.size());
  }
}

void TvqBinaryData::ReadFromStream(TvqStream& stream, int64_t count) {
  count = std::clamp<int64_t>(count, 0, stream.Remaining());
  if (count > std::numeric_limits<int32_t>::max()) {
    throw std::length_error("Binary data too large");
  }
  Allocate(static_cast<int32_t>(count));
  stream.ReadBuffer(data_, static_cast<size_t>(count));
}

void TvqBinaryData::ReadFromStream(TvqStream& stream) {
  ReadFromStream(stream, stream.Size());
}

void TvqBinaryData::Reduce(int32_t newSize) {
  if (newSize >= 0 && newSize < dataSize_) {
    dataSize_ = newSize;
  }
}

void TvqBinaryData::WriteToStream(TvqStream& stream) const {
  if (dataSize_ > 0) {
    stream.WriteBuffer(data_, static_cast<size_t>(dataSize_));
  }
}

std::u16string TvqBinaryData::AsWideString() const {
  size_t units = static_cast<size_t>(dataSize_) / 2;
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(data_[2 * i] | (data_[2 * i + 1] << 8));
  }
  if (!text.empty() && text.back() == u'\0') {
    text.pop_back();
  }
  return text;
}
