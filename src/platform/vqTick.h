#pragma once

#include <cstdint>

// "No time limit" for waits, as the 32-bit all-ones value.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Milliseconds of a steady clock, as a 32-bit counter that wraps; elapsed times are
// unsigned differences. Any thread.
uint32_t GetTickCount();

// Test seam: replaces the clock behind GetTickCount (nullptr restores the steady clock).
using TvqTickSource = uint32_t (*)();
void SetTickSource(TvqTickSource source);
