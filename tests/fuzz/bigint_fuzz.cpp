/*
 * Checks big integer parsing, printing and arithmetic by identities that must hold for any input,
 * without a second implementation. Both operands have to parse before the arithmetic runs, and a
 * zero divisor ends the run after its exception is checked.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/vqBigInt.h"

namespace {

// True for empty text too, so the parser is expected to accept it as zero.
bool AllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string Canonical(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// The parser takes exactly the texts of decimal digits, and prints them back canonically.
bool Parse(std::string_view text, TvqBigInt& value) {
  try {
    value = TvqBigInt::FromString(text);
  } catch (const EConvertError&) {
    Check(!AllDigits(text));
    return false;
  }
  Check(AllDigits(text));
  Check(value.ToString() == Canonical(text));
  return true;
}

}  // namespace

// Input: a decimal text, or two joined by "/" to check the arithmetic on them as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t slash = input.find('/');
  TvqBigInt a;
  TvqBigInt b;
  // Without a slash the first operand is the whole input, and the test for npos stops before slash
  // + 1 could wrap to 0.
  if (!Parse(input.substr(0, slash), a) || slash == std::string_view::npos ||
      !Parse(input.substr(slash + 1), b)) {
    return 0;
  }
  uint32_t count = static_cast<uint32_t>(size % 1000);
  Check(((a << count) >> count) == a);
  Check(a + b >= a && a + b >= b);
  if (b == TvqBigInt()) {
    try {
      (void)(a / b);
      Check(false);
    } catch (const EDivByZero&) {
    }
    return 0;
  }
  TvqBigInt quotient;
  TvqBigInt remainder;
  TvqBigInt::DivMod(a, b, quotient, remainder);
  // Together with the next check this pins down the quotient: 17 / 5 can only be 3 remainder 2.
  Check(remainder < b);
  Check(quotient * b + remainder == a);
  TvqBigInt product = a * b;
  Check(product / b == a);
  Check(product % b == TvqBigInt());
  return 0;
}
