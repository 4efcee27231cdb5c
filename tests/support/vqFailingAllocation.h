#pragma once

// Replaces the global operator new and delete of the test program whose one source file
// includes this header (every test program has one), so that a test can make an allocation
// of its own thread fail with std::bad_alloc. Each new and each delete form is replaced,
// over malloc and free, so that an address-sanitized program sees matching pairs. The
// thread sanitizer defines these operators itself and they cannot be replaced: there,
// kCanFailAllocations is false and a failure is never made.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define VQTEST_NO_FAILING_ALLOCATION 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VQTEST_NO_FAILING_ALLOCATION 1
#endif
#endif

namespace vqtest {

#ifdef VQTEST_NO_FAILING_ALLOCATION
inline constexpr bool kCanFailAllocations = false;
#else
inline constexpr bool kCanFailAllocations = true;
#endif

// Allocations of the calling thread still allowed before the next one fails; -1: none fails.
inline thread_local int allocationsLeft = -1;
// Allocations made to fail so far, by any thread.
inline std::atomic<int> allocationsFailed{0};

// While it lives, the allocation that follows the allowed ones on the constructing thread
// fails, once. Failed tells whether it did.
class FailingAllocation {
 public:
  explicit FailingAllocation(int allowed) : before_(allocationsFailed.load()) {
    allocationsLeft = allowed;
  }
  ~FailingAllocation() { allocationsLeft = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  bool Failed() const { return allocationsFailed.load() != before_; }

 private:
  int before_;
};

inline void* Allocate(std::size_t size, bool raise) {
  if (allocationsLeft == 0) {
    allocationsLeft = -1;
    allocationsFailed.fetch_add(1);
    if (raise) {
      throw std::bad_alloc();
    }
    return nullptr;
  }
  if (allocationsLeft > 0) {
    --allocationsLeft;
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr && raise) {
    throw std::bad_alloc();
  }
  return memory;
}

}  // namespace vqtest

#ifndef VQTEST_NO_FAILING_ALLOCATION
void* operator new(std::size_t size) {
  return vqtest::Allocate(size, true);
}
void* operator new[](std::size_t size) {
  return vqtest::Allocate(size, true);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vqtest::Allocate(size, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vqtest::Allocate(size, false);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
#endif
