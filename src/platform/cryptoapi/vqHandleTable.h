#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/vqSync.h"

namespace cryptoapi {

// A new handle value, shared by every kind of handle: values are never reused, so a
// destroyed handle stays invalid and a handle of one kind is never one of another. Any thread.
uintptr_t NewHandleValue();

// The objects of one kind of handle. The table holds one reference to each object; a call
// that finds an object holds another for its duration, so destroying a handle while another
// thread uses it leaves that use safe. Any thread.
template <typename T>
class TvqHandleTable {
 public:
  uintptr_t Add(std::shared_ptr<T> object) {
    uintptr_t handle = NewHandleValue();
    TvqLock lock(lock_);
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  // The object of handle; null when there is none.
  std::shared_ptr<T> Find(uintptr_t handle) {
    TvqLock lock(lock_);
    auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
  }

  // Takes the object of handle out of the table; null when there is none.
  std::shared_ptr<T> Remove(uintptr_t handle) {
    TvqLock lock(lock_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) {
      return nullptr;
    }
    std::shared_ptr<T> object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

 private:
  TvqCriticalSection lock_;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> objects_ VQ_GUARDED_BY(lock_);
};

}  // namespace cryptoapi
