#include "platform/vqRandom.h"

#include <chrono>
#include <random>

#include "platform/vqSync.h"

namespace {

uint32_t ClockSeed() {
  auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(static_cast<uint64_t>(ticks) >> 32);
}

// One engine for the process; std::mt19937 is not safe to share, so every draw holds the lock.
struct TvqRandomState {
  TvqCriticalSection lock;
  std::mt19937 engine VQ_GUARDED_BY(lock){ClockSeed()};
};

// Built at the first use rather than by a static initialiser, so that the seeding does not
// depend on which object files the linker keeps.
TvqRandomState& State() {
  static TvqRandomState state;
  return state;
}

}  // namespace

int32_t RandomInt(int32_t range) {
  if (range <= 0) {
    return 0;
  }
  std::uniform_int_distribution<int32_t> distribution(0, range - 1);
  TvqRandomState& state = State();
  TvqLock lock(state.lock);
  return distribution(state.engine);
}
