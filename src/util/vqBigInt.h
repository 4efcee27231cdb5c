#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/vqException.h"

// Division or modulus by zero.
class EDivByZero : public Exception {
 public:
  using Exception::Exception;
};

// A value outside the range that an operation takes.
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// A non-negative integer of any size, as a value: copies are independent. Subtraction and
// negative numbers are not offered. Objects are used by one thread at a time.
class TvqBigInt {
 public:
  // Zero.
  TvqBigInt() = default;
  // A negative value raises ERangeError.
  template <std::integral T>
  explicit TvqBigInt(T value) {
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) {
        throw ERangeError("A big integer cannot be negative");
      }
    }
    Assign(static_cast<uint64_t>(value));
  }

  // Decimal digits only, leading zeros allowed; the empty text is zero. Anything else
  // raises EConvertError.
  static TvqBigInt FromString(std::string_view decimal);
  // The canonical decimal text: no leading zeros, "0" for zero.
  std::string ToString() const;

  // The number of 16-bit limbs: 1 for values below 65536.
  int32_t LimbCount() const { return static_cast<int32_t>(limbs_.size()); }

  // The quotient and remainder of a by b; EDivByZero when b is zero.
  static void DivMod(const TvqBigInt& a, const TvqBigInt& b, TvqBigInt& quotient,
                     TvqBigInt& remainder);

  friend TvqBigInt operator+(const TvqBigInt& a, const TvqBigInt& b);
  friend TvqBigInt operator*(const TvqBigInt& a, const TvqBigInt& b);
  friend TvqBigInt operator/(const TvqBigInt& a, const TvqBigInt& b);
  friend TvqBigInt operator%(const TvqBigInt& a, const TvqBigInt& b);
  // Shift counts run from 0 to 65535; a larger one raises ERangeError.
  friend TvqBigInt operator<<(const TvqBigInt& a, uint32_t count);
  friend TvqBigInt operator>>(const TvqBigInt& a, uint32_t count);

  friend bool operator==(const TvqBigInt& a, const TvqBigInt& b) = default;
  friend std::strong_ordering operator<=>(const TvqBigInt& a, const TvqBigInt& b);

 private:
  // One 16-bit limb in the low half of each word, least significant first. Never empty and
  // without leading zero limbs, so equal values have equal vectors.
  using Limbs = std::vector<uint32_t>;

  explicit TvqBigInt(Limbs limbs);
  void Assign(uint64_t value);

  Limbs limbs_{0};
};
