#include "platform/cryptoapi/vqHandleTable.h"

#include <atomic>

namespace cryptoapi {

// Hands out increasing handle values from 1, leaving 0 for none.
uintptr_t NewHandleValue() {
  static std::atomic<uintptr_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace cryptoapi
