#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// Lays out a variable-length result: a record and everything it points to, in one block
// of the caller's. The same fill runs twice: once to measure, with every piece in scratch
// memory that is then dropped, and once into the caller's block.
class TvqLayout {
 public:
  explicit TvqLayout(BYTE* base) : base_(base) {}

  // count zeroed objects of T.
  template <typename T>
  T* Make(size_t count = 1) {
    return static_cast<T*>(Place(sizeof(T) * count, alignof(T)));
  }
  BYTE* CopyBytes(const void* data, size_t size) {
    if (size == 0) {
      return nullptr;
    }
    auto* out = static_cast<BYTE*>(Place(size, 1));
    std::memcpy(out, data, size);
    return out;
  }
  // A NUL-terminated copy.
  char* CopyText(std::string_view text) {
    auto* out = static_cast<char*>(Place(text.size() + 1, 1));
    std::memcpy(out, text.data(), text.size());
    return out;
  }
  WCHAR* CopyWide(std::u16string_view text) {
    auto* out = Make<WCHAR>(text.size() + 1);
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    return out;
  }
  size_t Size() const { return offset_; }

 private:
  void* Place(size_t size, size_t alignment) {
    offset_ = (offset_ + alignment - 1) / alignment * alignment;
    void* out;
    if (base_ != nullptr) {
      out = base_ + offset_;
    } else {
      scratch_.emplace_back(std::make_unique<std::max_align_t[]>(
          (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1));
      out = scratch_.back().get();
    }
    offset_ += size;
    return out;
  }

  BYTE* base_;
  size_t offset_ = 0;
  std::vector<std::unique_ptr<std::max_align_t[]>> scratch_;
};

// Hands a laid-out result to the caller by the interface's length protocol: a null out asks
// for the length; a short block fails with ERROR_MORE_DATA; either way *outSize becomes the
// length needed. The block must be aligned for pointers, as every allocated block is.
template <typename Fill>
BOOL ReturnLayout(void* out, DWORD* outSize, Fill fill) {
  if (outSize == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  TvqLayout measure(nullptr);
  fill(measure);
  size_t needed = measure.Size();
  if (needed > 0xFFFFFFFFu) {
    return Fail(NTE_BAD_LEN);
  }
  if (out == nullptr) {
    *outSize = static_cast<DWORD>(needed);
    return 1;
  }
  if (*outSize < needed) {
    *outSize = static_cast<DWORD>(needed);
    return Fail(ERROR_MORE_DATA);
  }
  if (reinterpret_cast<uintptr_t>(out) % alignof(std::max_align_t) != 0 &&
      reinterpret_cast<uintptr_t>(out) % alignof(void*) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::memset(out, 0, needed);
  TvqLayout write(static_cast<BYTE*>(out));
  fill(write);
  *outSize = static_cast<DWORD>(needed);
  return 1;
}

// Hands bytes to the caller by the same protocol; any block will do.
inline BOOL ReturnBytes(const std::vector<BYTE>& bytes, BYTE* out, DWORD* outSize) {
  if (outSize == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (bytes.size() > 0xFFFFFFFFu) {
    return Fail(NTE_BAD_LEN);
  }
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (out != nullptr && *outSize < needed) {
    *outSize = needed;
    return Fail(ERROR_MORE_DATA);
  }
  if (out != nullptr && needed > 0) {
    std::memcpy(out, bytes.data(), needed);
  }
  *outSize = needed;
  return 1;
}

}  // namespace cryptoapi
