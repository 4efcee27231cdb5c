#pragma once

#include <cstdint>

// The calling thread's last-error code: what the failed platform call of this thread left
// behind. Platform stand-ins set it before they return failure; callers read it at once.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// General error numbers, kept as the platform numbers them since callers compare them.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
