/*
 * Does arithmetic on non-negative integers of any length, held as 16-bit limbs with the least
 * significant first. The operators build a raw limb vector with the helpers at the top and pass it
 * to the private constructor, which trims leading zero limbs; comparison and division rely on that
 * trimmed form. Division goes through DivMod, which picks a one-limb or a long method. Text is
 * converted four decimal digits at a time.
 */
#include "util/vqBigInt.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace {

using Limbs = std::vector<uint32_t>;

// Limbs of half a word leave room for a product and its carry in uint32_t, so the short loops need
// no wider type.
constexpr uint32_t kLimbBits = 16;
constexpr uint32_t kLimbBase = 1u << kLimbBits;
constexpr uint32_t kLimbMask = kLimbBase - 1;
constexpr uint32_t kMaxShift = 65535;
constexpr uint32_t kDecimalGroup = 10000;  // four digits, the largest power of ten in a limb

// Drops leading zero limbs down to one limb.
void Trim(Limbs& limbs) {
  // The last limb stays even when it is 0, because zero is stored as one limb.
  while (limbs.size() > 1 && limbs.back() == 0) {
    limbs.pop_back();
  }
}

// limbs = limbs * factor + addend, for one-limb factor and addend.
void MultiplyAdd(Limbs& limbs, uint32_t factor, uint32_t addend) {
  // The addend enters as the first carry. {7} times 10000 plus 6543 is 76543, which leaves 11007
  // in the limb and pushes a new limb 1. A factor of 0 leaves zero limbs for the caller to trim.
  uint32_t carry = addend;
  for (uint32_t& limb : limbs) {
    // At most 0xFFFF * 0xFFFF + 0xFFFF: fits in 32 bits.
    uint32_t product = limb * factor + carry;
    limb = product & kLimbMask;
    carry = product >> kLimbBits;
  }
  if (carry != 0) {
    limbs.push_back(carry);
  }
}

// limbs = limbs / divisor for a non-zero one-limb divisor; the remainder.
uint32_t DivideShort(Limbs& limbs, uint32_t divisor) {
  uint32_t remainder = 0;
  // Works from the top limb down. The remainder stays below the divisor, so part fits in 32 bits
  // and its quotient in one limb. For {11007, 1} by 10000 the top gives 0 remainder 1, then 76543
  // gives 7 remainder 6543.
  for (size_t i = limbs.size(); i-- > 0;) {
    uint32_t part = (remainder << kLimbBits) | limbs[i];
    limbs[i] = part / divisor;
    remainder = part % divisor;
  }
  Trim(limbs);
  return remainder;
}

// a shifted left by bits (0 to 15), into size limbs.
Limbs ShiftedLimbs(const Limbs& a, uint32_t bits, size_t size) {
  // Bits shifted out beyond size are dropped, so a caller that passes a.size() must know that the
  // top limb has room.
  Limbs out(size, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t wide = a[i] << bits;
    out[i] |= wide & kLimbMask;
    if (i + 1 < size) {
      out[i + 1] |= wide >> kLimbBits;
    }
  }
  return out;
}

// Knuth's algorithm D for a divisor of two or more limbs, a >= b.
void DivideLong(const Limbs& a, const Limbs& b, Limbs& quotient, Limbs& remainder) {
  const size_t n = b.size();
  const size_t m = a.size() - n;
  // Normalise so that the divisor's top limb has its top bit set; the dividend gains a limb.
  const auto shift = static_cast<uint32_t>(std::countl_zero(static_cast<uint16_t>(b[n - 1])));
  // A top limb of 0x0123 has 7 leading zero bits in 16 and becomes 0x9180. Only zeros leave the
  // divisor, so n limbs are enough. The dividend's extra limb is present even for shift 0, because
  // the first round reads u[m + n].
  const Limbs v = ShiftedLimbs(b, shift, n);
  Limbs u = ShiftedLimbs(a, shift, a.size() + 1);
  quotient.assign(m + 1, 0);

  for (size_t j = m + 1; j-- > 0;) {
    // Estimate from the top two remainder limbs, then correct with the divisor's second limb;
    // the estimate is then at most one too large.
    const uint64_t top = (uint64_t{u[j + n]} << kLimbBits) | u[j + n - 1];
    uint64_t qhat = top / v[n - 1];
    uint64_t rhat = top % v[n - 1];
    // Dividing 2^32 by 65537 shows the correction: at j = 0 top is 0x80000000 and v[1] is 0x8000,
    // so qhat starts at 65536, and one round lowers it to the right digit, 65535.
    while (qhat >= kLimbBase || qhat * v[n - 2] > ((rhat << kLimbBits) | u[j + n - 2])) {
      --qhat;
      rhat += v[n - 1];
      // From here on rhat shifted by a limb is at least 2^32, more than qhat * v[n - 2] can be, so
      // the test could not succeed again.
      if (rhat >= kLimbBase) {
        break;
      }
    }

    // u[j .. j+n] -= qhat * v
    uint64_t carry = 0;
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t product = qhat * v[i] + carry;
      carry = product >> kLimbBits;
      // Signed, so that a negative result shows: a diff of -1 is stored as 0xFFFF and borrows 1
      // from the next limb.
      int64_t diff = int64_t{u[i + j]} - static_cast<int64_t>(product & kLimbMask) - borrow;
      u[i + j] = static_cast<uint32_t>(diff) & kLimbMask;
      borrow = diff < 0 ? 1 : 0;
    }
    int64_t diff = int64_t{u[j + n]} - static_cast<int64_t>(carry) - borrow;
    u[j + n] = static_cast<uint32_t>(diff) & kLimbMask;

    if (diff < 0) {
      // The estimate was one too large: add the divisor back once.
      --qhat;
      uint32_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        sum = u[i + j] + v[i] + (sum >> kLimbBits);
        u[i + j] = sum & kLimbMask;
      }
      // The carry out of the addition cancels the borrow that wrapped the top limb, and the mask
      // drops the overflow.
      u[j + n] = (u[j + n] + (sum >> kLimbBits)) & kLimbMask;
    }
    quotient[j] = static_cast<uint32_t>(qhat);
  }

  remainder.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // Undoes the normalising shift. With shift 0 the second term lies wholly above the mask and
    // adds nothing.
    remainder[i] = ((u[i] >> shift) | (u[i + 1] << (kLimbBits - shift))) & kLimbMask;
  }
  Trim(quotient);
  Trim(remainder);
}

// The bound itself is accepted. It also limits the growth of a left shift to 4095 whole limbs and
// 15 bits.
void CheckShift(uint32_t count) {
  if (count > kMaxShift) {
    throw ERangeError("Shift count out of range");
  }
}

}  // namespace

// Callers may pass leading zeros but must pass at least one limb, since Trim does not add one.
TvqBigInt::TvqBigInt(Limbs limbs) : limbs_(std::move(limbs)) {
  Trim(limbs_);
}

void TvqBigInt::Assign(uint64_t value) {
  limbs_.clear();
  // The body runs at least once, so zero gets its one limb. 70000 becomes {4464, 1}.
  do {
    limbs_.push_back(static_cast<uint32_t>(value & kLimbMask));
    value >>= kLimbBits;
  } while (value != 0);
}

TvqBigInt TvqBigInt::FromString(std::string_view decimal) {
  if (!std::all_of(decimal.begin(), decimal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The text is outside input: it is not echoed into the message.
    throw EConvertError("Text is not a valid decimal big integer");
  }
  // Groups of four digits from the left; the first group takes what is left over.
  Limbs limbs{0};
  // "1234567" splits into "123" and "4567", giving 123 * 10000 + 4567. An empty text skips the
  // loop and stays zero.
  size_t groupLength = decimal.size() % 4 == 0 ? 4 : decimal.size() % 4;
  for (size_t start = 0; start < decimal.size(); start += groupLength, groupLength = 4) {
    uint32_t group = 0;
    for (char digit : decimal.substr(start, groupLength)) {
      group = group * 10 + static_cast<uint32_t>(digit - '0');
    }
    MultiplyAdd(limbs, kDecimalGroup, group);
  }
  return TvqBigInt(std::move(limbs));
}

std::string TvqBigInt::ToString() const {
  Limbs rest = limbs_;
  std::string text;
  // Each division yields the lowest four digits, written in reverse and padded with zeros that
  // inner groups need. 12345 gives "5432" and then "1000"; the loop below strips the three padding
  // zeros before the text is reversed.
  do {
    uint32_t group = DivideShort(rest, kDecimalGroup);
    for (int i = 0; i < 4; ++i) {
      text.push_back(static_cast<char>('0' + group % 10));
      group /= 10;
    }
  } while (rest.size() > 1 || rest[0] != 0);
  while (text.size() > 1 && text.back() == '0') {
    text.pop_back();
  }
  std::reverse(text.begin(), text.end());
  return text;
}

void TvqBigInt::DivMod(const TvqBigInt& a, const TvqBigInt& b, TvqBigInt& quotient,
                       TvqBigInt& remainder) {
  if (b.limbs_.size() == 1 && b.limbs_[0] == 0) {
    throw EDivByZero("Division by zero");
  }
  // Past this branch a has at least as many limbs as b, which DivideLong needs for its size
  // difference. The remainder is set before the quotient, so a quotient that is the same object as
  // a does not destroy it too early.
  if (a < b) {
    remainder = a;
    quotient = TvqBigInt();
    return;
  }
  // DivideLong reads the divisor's second limb, so a single limb takes the short way.
  if (b.limbs_.size() == 1) {
    Limbs q = a.limbs_;
    uint32_t r = DivideShort(q, b.limbs_[0]);
    quotient = TvqBigInt(std::move(q));
    remainder = TvqBigInt(Limbs{r});
    return;
  }
  Limbs q;
  Limbs r;
  DivideLong(a.limbs_, b.limbs_, q, r);
  quotient = TvqBigInt(std::move(q));
  remainder = TvqBigInt(std::move(r));
}

TvqBigInt operator+(const TvqBigInt& a, const TvqBigInt& b) {
  const TvqBigInt::Limbs& longer = a.limbs_.size() >= b.limbs_.size() ? a.limbs_ : b.limbs_;
  // Chosen by address, so two operands of equal length still give one of each.
  const TvqBigInt::Limbs& shorter = &longer == &a.limbs_ ? b.limbs_ : a.limbs_;
  TvqBigInt::Limbs sum(longer.size() + 1, 0);
  uint32_t carry = 0;
  for (size_t i = 0; i < longer.size(); ++i) {
    uint32_t s = longer[i] + (i < shorter.size() ? shorter[i] : 0) + carry;
    sum[i] = s & kLimbMask;
    carry = s >> kLimbBits;
  }
  sum[longer.size()] = carry;
  return TvqBigInt(std::move(sum));
}

TvqBigInt operator*(const TvqBigInt& a, const TvqBigInt& b) {
  if (b.limbs_.size() == 1 || a.limbs_.size() == 1) {
    const TvqBigInt& many = b.limbs_.size() == 1 ? a : b;
    uint32_t factor = b.limbs_.size() == 1 ? b.limbs_[0] : a.limbs_[0];
    TvqBigInt::Limbs product = many.limbs_;
    MultiplyAdd(product, factor, 0);
    return TvqBigInt(std::move(product));
  }
  // The lengths added together hold the largest product; a top limb left at 0 is trimmed.
  TvqBigInt::Limbs product(a.limbs_.size() + b.limbs_.size(), 0);
  for (size_t i = 0; i < a.limbs_.size(); ++i) {
    uint32_t carry = 0;
    for (size_t j = 0; j < b.limbs_.size(); ++j) {
      // At most 0xFFFF + 0xFFFF * 0xFFFF + 0xFFFF = 0xFFFFFFFF.
      uint32_t t = product[i + j] + a.limbs_[i] * b.limbs_[j] + carry;
      product[i + j] = t & kLimbMask;
      carry = t >> kLimbBits;
    }
    // No earlier row has reached this limb, so the carry is assigned, not added.
    product[i + b.limbs_.size()] = carry;
  }
  return TvqBigInt(std::move(product));
}

// Runs the full division and drops the remainder, as the modulus drops the quotient; a caller that
// needs both saves work with DivMod.
TvqBigInt operator/(const TvqBigInt& a, const TvqBigInt& b) {
  TvqBigInt quotient;
  TvqBigInt remainder;
  TvqBigInt::DivMod(a, b, quotient, remainder);
  return quotient;
}

TvqBigInt operator%(const TvqBigInt& a, const TvqBigInt& b) {
  TvqBigInt quotient;
  TvqBigInt remainder;
  TvqBigInt::DivMod(a, b, quotient, remainder);
  return remainder;
}

// The bits move first, then whole zero limbs go in at the low end. For 1 << 20 that is a shift by
// 4, giving {16, 0}, and one inserted limb, giving {0, 16, 0}, trimmed to {0, 16}.
TvqBigInt operator<<(const TvqBigInt& a, uint32_t count) {
  CheckShift(count);
  const size_t whole = count / kLimbBits;
  TvqBigInt::Limbs shifted = ShiftedLimbs(a.limbs_, count % kLimbBits, a.limbs_.size() + 1);
  shifted.insert(shifted.begin(), whole, 0);
  return TvqBigInt(std::move(shifted));
}

TvqBigInt operator>>(const TvqBigInt& a, uint32_t count) {
  CheckShift(count);
  const size_t whole = count / kLimbBits;
  const uint32_t bits = count % kLimbBits;
  // Everything is shifted out; returning here also keeps the size below from wrapping.
  if (whole >= a.limbs_.size()) {
    return TvqBigInt();
  }
  TvqBigInt::Limbs shifted(a.limbs_.size() - whole, 0);
  for (size_t i = 0; i < shifted.size(); ++i) {
    uint32_t high = i + whole + 1 < a.limbs_.size() ? a.limbs_[i + whole + 1] : 0;
    shifted[i] = ((a.limbs_[i + whole] >> bits) | (high << (kLimbBits - bits))) & kLimbMask;
  }
  return TvqBigInt(std::move(shifted));
}

std::strong_ordering operator<=>(const TvqBigInt& a, const TvqBigInt& b) {
  // Without leading zeros the longer number is the larger. Equal lengths are compared from the top
  // limb down.
  if (a.limbs_.size() != b.limbs_.size()) {
    return a.limbs_.size() <=> b.limbs_.size();
  }
  return std::lexicographical_compare_three_way(a.limbs_.rbegin(), a.limbs_.rend(),
                                                b.limbs_.rbegin(), b.limbs_.rend());
}
