/*
 * Serves a millisecond counter through an atomic function pointer, so the clock can be swapped
 * while other threads read it.
 */
#include "platform/vqTick.h"

#include <atomic>
#include <chrono>

namespace {

uint32_t SteadyTicks() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // Keeps the low 32 bits, which wrap after about 49.7 days.
  return static_cast<uint32_t>(ms);
}

std::atomic<TvqTickSource> tickSource{&SteadyTicks};

}  // namespace

uint32_t GetTickCount() {
  return tickSource.load(std::memory_order_relaxed)();
}

void SetTickSource(TvqTickSource source) {
  tickSource.store(source ? source : &SteadyTicks, std::memory_order_relaxed);
}
