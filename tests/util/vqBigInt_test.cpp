/*
 * Checks an unsigned big integer made of 16-bit limbs in two ways: against tables of decimal
 * results computed elsewhere, and by identities that have to hold for random operands. Values
 * enter through FromString or the integer constructors and are mostly compared as decimal text, so
 * a fault in the conversions would show in the arithmetic tests as well. The remaining tests fix
 * the limits: shift counts, division by zero, text that is not a number and negative integers.
 */
#include "util/vqBigInt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>

// Found by argument-dependent lookup, so it has to stand in the namespace of TvqBigInt; inside the
// unnamed namespace below, GoogleTest would not find it and would print failures as raw bytes.
void PrintTo(const TvqBigInt& value, std::ostream* out) {
  *out << value.ToString();
}

namespace {

TvqBigInt Big(const char* decimal) {
  return TvqBigInt::FromString(decimal);
}

// Expected values computed with Python's integers. The divisions include one-limb and
// many-limb divisors, quotients of zero, and three cases where the quotient limb estimate
// is one too large so the divisor must be added back (at the top step and in the middle of
// a longer quotient).
struct ArithmeticCase {
  const char* a;
  const char* b;
  const char* sum;
  const char* product;
  // For a divided by b, in that order only: 9999 by 10000 gives quotient 0 and remainder 9999.
  const char* quotient;
  const char* remainder;
};

// A row that needs the add-back is 281470681808894 by 4294967297, in limbs [65535, 0, 65534] by
// [1, 0, 1]. The leading limbs suggest 65535, but 65535 times the divisor is one more than the
// dividend. The quotient limb drops to 65534, and adding the divisor back to -1 leaves the
// remainder 4294967296.
const ArithmeticCase kArithmetic[] = {
    {"0", "1", "1", "0", "0", "0"},
    {"1", "1", "2", "1", "1", "0"},
    {"65535", "65535", "131070", "4294836225", "1", "0"},
    {"65536", "65535", "131071", "4294901760", "1", "1"},
    {"4294967295", "65536", "4295032831", "281474976645120", "65535", "65535"},
    {"18446744073709551615", "4294967296", "18446744078004518911", "79228162514264337589248983040",
     "4294967295", "4294967295"},
    {"9999", "10000", "19999", "99990000", "0", "9999"},
    {"99999999", "100000000", "199999999", "9999999900000000", "0", "99999999"},
    {"281470681808894", "4294967297", "281474976776191", "1208907373433492533739518", "65534",
     "4294967296"},
    {"18446462598732840962", "4294967297", "18446462603027808259", "79226953606891185571692019714",
     "4294901759", "65539"},
    {"8589934592", "4294967297", "12884901889", "36893488156009037824", "1", "4294967295"},
    {"47891216391727489811883377710163977465739836854894590", "1208925819333162787799041",
     "47891216391727489811883377711372903285072999642693631",
     "57896928015230951609800328017849828105736091679128042156123431175994158088190",
     "39614685720041976107064459263", "604499801465898279927807"},
    {"1112494643205532265284766", "7", "1112494643205532265284773", "7787462502438725856993362",
     "158927806172218895040680", "6"},
    {"5354633372301013964412514567737182312007565300311813309074", "48371",
     "5354633372301013964412514567737182312007565300311813357445",
     "259008970851572346472597742156015245614117941141382721573218454",
     "110699248977714208191116879281742827562125349906179597", "22587"},
    {"230194888099127", "3015590133", "230197903689260", "694173433218766507113891", "76334",
     "2830886705"},
    {"18999794580906873447652628577431485995398726", "240827735850759",
     "18999794580906873447652628577672313731249485",
     "4575677510549322816187574354550599525863129198425034733034", "78893714271686091253514638871",
     "36738159145637"},
    {"5363555848428926952529119603428631229218345246684715639694",
     "2858657992756298483178153570890327",
     "5363555848428926952529122462086623985516828424838286530021",
     "15332571795706141829439684381648024250150906383046922016357096223640641208293382628921839938",
     "1876249576556523675153850", "2690141981026343776515811513830744"},
    {"11899648622915007132", "13016271940504731137", "24915920563419738269",
     "154889062472314371516495851884097469084", "0", "11899648622915007132"},
    {"49634677379069135813251826624", "306797299901537722980367227633315065055",
     "306797299951172400359436363446566891679",
     "15227785001382344026960959053239183214773100290967862557476141024320", "0",
     "49634677379069135813251826624"},
    {"54539394840154584632600140365", "54539394840154584632600140365",
     "109078789680309169265200280730", "2974545589530280530227174678820949553579303909817702333225",
     "1", "0"},
};

TEST(TvqBigInt, ArithmeticMatchesReferenceValues) {
  for (const ArithmeticCase& c : kArithmetic) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    TvqBigInt a = Big(c.a);
    TvqBigInt b = Big(c.b);
    EXPECT_EQ((a + b).ToString(), c.sum);
    // Swapping the operands puts the shorter number on either side, so carries running past its
    // end are tested both ways.
    EXPECT_EQ((b + a).ToString(), c.sum);
    EXPECT_EQ((a * b).ToString(), c.product);
    EXPECT_EQ((b * a).ToString(), c.product);
    EXPECT_EQ((a / b).ToString(), c.quotient);
    EXPECT_EQ((a % b).ToString(), c.remainder);
    // For a nonzero divisor the quotient is zero exactly when a is smaller, so the quotient column
    // also tests the comparison. A row with a zero divisor would break this.
    EXPECT_EQ(a < b, std::string(c.quotient) == "0");
  }
}

struct ShiftCase {
  const char* value;
  uint32_t count;
  const char* left;
  const char* right;
};

// Counts around 16 separate the parts of a shift: 15 moves bits inside a limb, 16 moves a whole
// limb, and 17 does both. The value 162017136910001 has 48 bits, so a right shift by 47 leaves 1
// and one by 48 leaves 0.
const ShiftCase kShifts[] = {
    {"1", 0, "1", "1"},
    {"1", 15, "32768", "0"},
    {"1", 16, "65536", "0"},
    {"1", 17, "131072", "0"},
    {"65535", 1, "131070", "32767"},
    {"162017136910001", 31, "347929152210004395163648", "75445"},
    {"162017136910001", 47, "22801884919234848041444835328", "1"},
    {"162017136910001", 48, "45603769838469696082889670656", "0"},
    {"162017136910001", 100, "205381120851221987839778950368440736731365376", "0"},
    {"1270937209706985976280656156991463663370184707883", 161,
     "371495362586305825243182472473113599702353969091400585380209457997799158008954883335504780695"
     "9616",
     "0"},
};

TEST(TvqBigInt, ShiftsMatchReferenceValues) {
  for (const ShiftCase& c : kShifts) {
    SCOPED_TRACE(std::string(c.value) + " by " + std::to_string(c.count));
    EXPECT_EQ((Big(c.value) << c.count).ToString(), c.left);
    EXPECT_EQ((Big(c.value) >> c.count).ToString(), c.right);
  }
}

TEST(TvqBigInt, ShiftCountsRunToTheLargestLimbValue) {
  TvqBigInt top = TvqBigInt(1) << 65535;
  // The result has 65536 bits, which is 4096 limbs of 16 bits.
  EXPECT_EQ(top.LimbCount(), 4096);
  EXPECT_EQ(top >> 65535, TvqBigInt(1));
  // Shifting out every bit has to give the same zero as the default constructor, with no empty
  // limbs left to upset the comparison.
  EXPECT_EQ(TvqBigInt(12345) >> 65535, TvqBigInt());
  EXPECT_THROW(TvqBigInt(1) << 65536, ERangeError);
  // Too large a count is refused for right shifts as well, although the result would simply be
  // zero.
  EXPECT_THROW(TvqBigInt(1) >> 65536, ERangeError);
}

// A random value of the given number of limbs, each limb drawn either uniformly or from the
// edge values that stress carries and the quotient estimate.
TvqBigInt RandomBig(std::mt19937& random, int limbs) {
  // Besides the smallest and largest limbs, these include both neighbours of the point where a
  // limb's top bit becomes set.
  static constexpr uint32_t kEdges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  // Decided once for the whole value, so long runs of edge limbs occur and carries can travel
  // through many of them.
  bool edges = random() % 2 == 0;
  TvqBigInt value;
  for (int i = 0; i < limbs; ++i) {
    uint32_t limb = edges ? kEdges[random() % std::size(kEdges)] : random() & 0xFFFF;
    // The limb drawn first ends up on top. If it is zero the value has fewer limbs than asked for,
    // and it can even be zero altogether.
    value = (value << 16) + TvqBigInt(limb);
  }
  return value;
}

TEST(TvqBigInt, IdentitiesHoldOverRandomValuesOfManySizes) {
  // The fixed seed repeats the same values on every run, so a failure can be reproduced.
  std::mt19937 random(1234);
  const int kSizes[] = {1, 2, 3, 4, 7, 16, 33, 80};
  for (int sizeA : kSizes) {
    for (int sizeB : kSizes) {
      for (int round = 0; round < 8; ++round) {
        TvqBigInt a = RandomBig(random, sizeA);
        TvqBigInt b = RandomBig(random, sizeB);
        SCOPED_TRACE(a.ToString() + " and " + b.ToString());
        EXPECT_EQ(TvqBigInt::FromString(a.ToString()), a);
        // The largest count, 299, is 18 whole limbs and 11 bits.
        uint32_t count = random() % 300;
        EXPECT_EQ((a << count) >> count, a);
        // RandomBig can return zero, which would make the divisions below raise and the strict
        // comparison a + b > a false.
        if (b == TvqBigInt()) {
          continue;
        }
        TvqBigInt quotient;
        TvqBigInt remainder;
        TvqBigInt::DivMod(a, b, quotient, remainder);
        // This bound and the identity after it are needed together. For 7 by 2, quotient 2 and
        // remainder 3 also rebuild 7, and only the bound rejects them.
        EXPECT_LT(remainder, b);
        EXPECT_EQ(quotient * b + remainder, a);
        // An exact product puts the quotient on the edge: an estimate that ends one too small
        // leaves a remainder equal to b instead of zero.
        EXPECT_EQ((a * b) / b, a);
        EXPECT_EQ((a * b) % b, TvqBigInt());
        EXPECT_GT(a + b, a);
      }
    }
  }
}

TEST(TvqBigInt, DivisionByZeroRaises) {
  // A zero dividend is included, so 0 / 0 has to raise too and not return early with zero.
  for (const TvqBigInt& a : {TvqBigInt(), TvqBigInt(7), Big("123456789012345678901234567890")}) {
    EXPECT_THROW(a / TvqBigInt(), EDivByZero);
    EXPECT_THROW(a % TvqBigInt(), EDivByZero);
  }
}

TEST(TvqBigInt, DecimalTextRoundTripsToCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Empty text counts as zero, and leading zeros vanish while inner and trailing ones stay, as in
  // 10000.
  const Case cases[] = {
      {"", "0"},
      {"0", "0"},
      {"0000", "0"},
      {"7", "7"},
      {"1234", "1234"},
      {"12345", "12345"},
      {"00001234", "1234"},
      {"10000", "10000"},
      {"65536", "65536"},
      {"000000000000000000001", "1"},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
  };
  for (const Case& c : cases) {
    TvqBigInt value = Big(c.text);
    EXPECT_EQ(value.ToString(), c.canonical) << c.text;
  }
  // Equal text alone would not reveal empty upper limbs, and these would make the value compare as
  // larger than 1.
  EXPECT_EQ(Big("000000000000000000001").LimbCount(), 1);
}

TEST(TvqBigInt, TextThatIsNotDecimalDigitsRaisesConvertError) {
  // Signs, blanks, prefixes, a decimal point and bytes outside ASCII are all refused rather than
  // skipped or read up to the first bad character.
  for (const char* text : {"12a4", "+1", "-1", " 1", "1 ", "0x10", "$10", "1.0", "\xD9\xA1"}) {
    EXPECT_THROW(Big(text), EConvertError) << text;
  }
  // The explicit length keeps the zero byte in the string; without it the text would end at "12"
  // and parse. The literal is split because "\04" would be read as a single octal escape.
  EXPECT_THROW(TvqBigInt::FromString(std::string("12\0"
                                                 "4",
                                                 4)),
               EConvertError);
}

TEST(TvqBigInt, BuiltFromIntegersOfEveryWidth) {
  EXPECT_EQ(TvqBigInt(std::numeric_limits<uint64_t>::max()).ToString(), "18446744073709551615");
  EXPECT_EQ(TvqBigInt(std::numeric_limits<int64_t>::max()).ToString(), "9223372036854775807");
  EXPECT_EQ(TvqBigInt(uint8_t{255}).ToString(), "255");
  // Zero built from an integer has to equal the default value, so it may not store a zero limb.
  EXPECT_EQ(TvqBigInt(0), TvqBigInt());
  EXPECT_THROW(TvqBigInt(-1), ERangeError);
  // The smallest int64_t has no positive counterpart, so a sign check that negates it first would
  // overflow.
  EXPECT_THROW(TvqBigInt{std::numeric_limits<int64_t>::min()}, ERangeError);
}

TEST(TvqBigInt, ComparesByLengthThenFromTheMostSignificantLimb) {
  EXPECT_GT(Big("65536"), Big("65535"));   // more limbs
  EXPECT_GT(Big("131072"), Big("65537"));  // top limb decides
  EXPECT_LT(Big("65536"), Big("65537"));   // lowest limb decides
  // Leading zeros in the text leave no trace in the value, so the two are equal under the
  // three-way comparison too.
  EXPECT_EQ(Big("65537") <=> Big("0065537"), std::strong_ordering::equal);
}

}  // namespace
