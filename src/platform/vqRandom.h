#pragma once

#include <cstdint>

// The process-wide pseudo-random generator, seeded once from the high-resolution clock at
// its first use. Any thread.

// A uniformly drawn value from 0 to range - 1; 0 when range is 0 or less.
int32_t RandomInt(int32_t range);
