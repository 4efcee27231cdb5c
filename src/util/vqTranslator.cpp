/*
 * Converts text between single-byte ANSI and a named character set along two paths. UTF-8 is
 * computed one code unit at a time through Unicode, while other names are resolved by FindMap to a
 * byte map that MapBytes applies. A null map means the bytes are copied as they are, which covers
 * empty and unknown names as well as sets treated as equal to ANSI. The string, array and stream
 * operations share these helpers and the constant tables, and keep no state between calls.
 */
#include "util/vqTranslator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/vqStringList.h"
#include "util/vqTranslatorTables.h"

namespace {

using namespace translator_tables;

// Maps each byte value to itself, so that a map built on it lists just its differences. Evaluated
// at compile time, the tables are ready before any static initializer runs.
constexpr TvqByteMap MakeIdentity() {
  TvqByteMap map{};
  for (size_t i = 0; i < map.size(); ++i) {
    map[i] = static_cast<uint8_t>(i);
  }
  return map;
}

// FindMap recognises this object by its address, not by its contents, so a table entry that
// changes nothing must point here to skip the mapping.
constexpr TvqByteMap kIdentity = MakeIdentity();

// ISO-8859-2 <-> Windows-1250 for the nine letters that differ between the two.
constexpr std::array<std::pair<uint8_t, uint8_t>, 9> kIso88592Pairs = {{{0xA6, 0x8C},
                                                                        {0xA9, 0x8A},
                                                                        {0xAC, 0x8F},
                                                                        {0xAE, 0x8E},
                                                                        {0xB6, 0x9C},
                                                                        {0xB7, 0xA1},
                                                                        {0xB9, 0x9A},
                                                                        {0xBC, 0x9F},
                                                                        {0xBE, 0x9E}}};

// One pair serves both directions: 0xA6 decodes to 0x8C, and 0x8C encodes to 0xA6. A byte that is
// not the source side of a pair keeps its value, so 0x8C also decodes to 0x8C.
constexpr TvqByteMap MakeIso88592(bool decode) {
  TvqByteMap map = MakeIdentity();
  for (const auto& [from, to] : kIso88592Pairs) {
    if (decode) {
      map[from] = to;
    } else {
      map[to] = from;
    }
  }
  return map;
}

constexpr TvqByteMap kIso88592Decode = MakeIso88592(true);
constexpr TvqByteMap kIso88592Encode = MakeIso88592(false);

// Both pointers refer to maps of static lifetime, as FindMap hands them out without copying.
struct TvqCharSetEntry {
  const char* name;
  const TvqByteMap* decode;  // byte of the set -> ANSI byte
  const TvqByteMap* encode;  // ANSI byte -> byte of the set
};

// Searched in this order; the first name that matches wins.
const std::array<TvqCharSetEntry, 12> kCharSets = {{
    {"ISO-8859-1", &kIdentity, &kIdentity},
    {"ISO-8859-2", &kIso88592Decode, &kIso88592Encode},
    {"Windows-1250", &kIdentity, &kIdentity},
    {"ibm866", &kIbm866Maps.Decode, &kIbm866Maps.Encode},
    {"ISO-8859-5", &kIso88595Maps.Decode, &kIso88595Maps.Encode},
    {"koi8-r", &kKoi8RMaps.Decode, &kKoi8RMaps.Encode},
    {"koi8-u", &kKoi8UMaps.Decode, &kKoi8UMaps.Encode},
    {"KOI8-WIN", &kKoi8RMaps.Encode, &kKoi8RMaps.Decode},
    {"WIN-KOI8", &kKoi8RMaps.Encode, &kKoi8RMaps.Decode},
    {"Windows-1251", &kIdentity, &kIdentity},
    {"x-mac-cyrillic", &kMacCyrillicMaps.Decode, &kMacCyrillicMaps.Encode},
    {"Latin1", &kIdentity, &kIdentity},
}};

bool IsUtf8(const std::string& charSet) {
  return SameText(charSet, "utf-8");
}

// The result points into kCharSets and stays valid for the whole program. UTF-8 has no entry and
// counts as unknown here, so operations that support it test IsUtf8 first.
const TvqCharSetEntry* FindCharSet(const std::string& charSet) {
  if (charSet.empty()) {
    return nullptr;
  }
  for (const auto& entry : kCharSets) {
    if (SameText(charSet, entry.name)) {
      return &entry;
    }
  }
  return nullptr;
}

// The map of the set in one direction; null when the bytes stay as they are.
const TvqByteMap* FindMap(const std::string& charSet, bool decode) {
  const TvqCharSetEntry* entry = FindCharSet(charSet);
  if (entry == nullptr) {
    return nullptr;
  }
  const TvqByteMap* map = decode ? entry->decode : entry->encode;
  return map == &kIdentity ? nullptr : map;
}

// from and to may be the same buffer, as in GetBytes and TranslateStream, because each byte is
// read before its own place is written. to needs room for count bytes.
void MapBytes(const TvqByteMap& map, const uint8_t* from, size_t count, uint8_t* to) {
  for (size_t i = 0; i < count; ++i) {
    to[i] = map[from[i]];
  }
}

// The bytes are copied first, so a null map needs no further work. A map then overwrites the copy
// in place, as one byte always becomes one byte; NULs are treated like the rest.
std::string MapText(const TvqByteMap* map, const uint8_t* bytes, size_t count) {
  std::string text(reinterpret_cast<const char*>(bytes), count);
  if (map != nullptr) {
    MapBytes(*map, bytes, count, reinterpret_cast<uint8_t*>(text.data()));
  }
  return text;
}

// Windows-1252 agrees with Unicode except from 0x80 to 0x9F, so the table starts there: byte 0x80
// takes entry 0, the euro sign U+20AC.
char16_t AnsiToUnicode(uint8_t byte) {
  return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t{byte};
}

constexpr char kAnsiDefaultChar = '?';

// Inverse of AnsiToUnicode: the unit's place in the table plus 0x80 is the byte. Units from 0x80
// to 0x9F are searched for too, since they do not simply equal those bytes; a unit not found
// becomes '?'.
char UnicodeToAnsi(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
    return static_cast<char>(unit);
  }
  auto found = std::find(kWindows1252High.begin(), kWindows1252High.end(), unit);
  return found == kWindows1252High.end()
             ? kAnsiDefaultChar
             : static_cast<char>(0x80 + (found - kWindows1252High.begin()));
}

// The ANSI text up to its first NUL, as UTF-8 of its UTF-16 code units.
size_t Utf8Length(const std::string& text) {
  size_t length = 0;
  for (char c : text) {
    if (c == '\0') {
      break;
    }
    char16_t unit = AnsiToUnicode(static_cast<uint8_t>(c));
    // Has to follow the branches of AnsiToUtf8, since GetByteCount gives this number for the bytes
    // GetBytes makes. Three bytes are the most a single 16-bit unit needs.
    length += unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3;
  }
  return length;
}

// Byte 0xE9 is U+00E9 and gives 0xC3 0xA9; byte 0x80 is U+20AC and gives 0xE2 0x82 0xAC.
TvqByteArray AnsiToUtf8(const std::string& text) {
  TvqByteArray bytes;
  bytes.reserve(Utf8Length(text));
  for (char c : text) {
    if (c == '\0') {
      break;
    }
    char16_t unit = AnsiToUnicode(static_cast<uint8_t>(c));
    if (unit <= 0x7F) {
      bytes.push_back(static_cast<uint8_t>(unit));
    } else if (unit <= 0x7FF) {
      bytes.push_back(static_cast<uint8_t>(0xC0 | (unit >> 6)));
      bytes.push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
    } else {
      bytes.push_back(static_cast<uint8_t>(0xE0 | (unit >> 12)));
      bytes.push_back(static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
      bytes.push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
    }
  }
  return bytes;
}

// Lenient UTF-8 reader: at most three bytes per code unit, truncated to 16 bits; a byte
// that breaks a sequence is consumed and gives U+0080 (U+0020 for a space), as does a
// sequence cut off by the end.
std::string Utf8ToAnsi(const uint8_t* bytes, size_t count) {
  constexpr char16_t kBroken = 0x80;
  std::string text;
  // Each character written uses up at least one input byte, so count is room enough.
  text.reserve(count);
  size_t i = 0;
  // Takes the next continuation byte into value; false (with the replacement in
  // text) when there is none.
  auto continueWith = [&](uint32_t& value) {
    if (i >= count) {
      text.push_back(UnicodeToAnsi(kBroken));
      return false;
    }
    // The byte is consumed before it is tested, so reading resumes behind it: 0xE2 0x20 0x41 gives
    // a space and then 'A'.
    uint8_t next = bytes[i++];
    if ((next & 0xC0) != 0x80) {
      text.push_back(UnicodeToAnsi(next == ' ' ? u' ' : kBroken));
      return false;
    }
    value = (value << 6) | (next & 0x3Fu);
    return true;
  };
  while (i < count) {
    uint8_t lead = bytes[i++];
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      continue;
    }
    // Of the six bits kept, 0x20 marks a lead that takes two continuation bytes instead of one.
    // For 0xE2 0x82 0xAC value runs 0x22, 0x882, 0x220AC, and the cut to 16 bits drops the marker,
    // leaving U+20AC.
    uint32_t value = lead & 0x3Fu;
    if ((value & 0x20) != 0 && !continueWith(value)) {
      continue;
    }
    if (continueWith(value)) {
      text.push_back(UnicodeToAnsi(static_cast<char16_t>(value & 0xFFFF)));
    }
  }
  return text;
}

// Works in chunks of 64 KiB, so memory does not depend on the size of source. A read may give less
// than a full chunk; only 0 ends the loop. The positions are noted before the rewind so that they
// can be put back.
void TranslateStream(const TvqByteMap* map, TvqStream& source, TvqStream& destination) {
  int64_t sourcePosition = source.Position();
  int64_t destinationPosition = destination.Position();
  source.SetPosition(0);
  destination.SetPosition(0);
  constexpr size_t kChunk = size_t{64} * 1024;
  std::vector<uint8_t> buffer(kChunk);
  size_t read;
  while ((read = source.Read(buffer.data(), buffer.size())) > 0) {
    if (map != nullptr) {
      MapBytes(*map, buffer.data(), read, buffer.data());
    }
    destination.WriteBuffer(buffer.data(), read);
  }
  source.SetPosition(sourcePosition);
  destination.SetPosition(destinationPosition);
}

}  // namespace

// For UTF-8 the count stops at the first NUL, otherwise NULs count: 'a', NUL, 'b' gives 1 or 3.
int32_t TvqTranslator::GetByteCount(const std::string& text, const std::string& charSet) {
  size_t count = IsUtf8(charSet) ? Utf8Length(text) : text.size();
  return static_cast<int32_t>(count);
}

TvqByteArray TvqTranslator::GetBytes(const std::string& text, const std::string& charSet) {
  if (IsUtf8(charSet)) {
    return AnsiToUtf8(text);
  }
  TvqByteArray bytes(text.begin(), text.end());
  if (const TvqByteMap* map = FindMap(charSet, false)) {
    MapBytes(*map, bytes.data(), bytes.size(), bytes.data());
  }
  return bytes;
}

// The whole text is converted first, so count limits the copy and not the work. No terminator is
// added, and buffer bytes past a shorter result are left alone.
void TvqTranslator::GetBytes(const std::string& text, uint8_t* buffer, const std::string& charSet,
                             int32_t count) {
  if (count <= 0) {
    return;
  }
  TvqByteArray bytes = GetBytes(text, charSet);
  std::memcpy(buffer, bytes.data(), std::min(bytes.size(), static_cast<size_t>(count)));
}

std::string TvqTranslator::GetString(const uint8_t* buffer, int32_t count,
                                     const std::string& charSet) {
  // Tested before the cast to size_t, which would turn a negative count into a huge one.
  if (count <= 0) {
    return std::string();
  }
  if (IsUtf8(charSet)) {
    return Utf8ToAnsi(buffer, static_cast<size_t>(count));
  }
  return MapText(FindMap(charSet, true), buffer, static_cast<size_t>(count));
}

std::string TvqTranslator::GetString(const TvqByteArray& bytes, int32_t index, int32_t count,
                                     const std::string& charSet) {
  if (count <= 0) {
    return std::string();
  }
  // Subtracts because index + count could overflow int32_t; the tests before it keep index within
  // the array, so the subtraction cannot wrap. With 10 bytes, index 4 allows a count of 6 but not
  // 7.
  if (index < 0 || static_cast<size_t>(index) > bytes.size() ||
      static_cast<size_t>(count) > bytes.size() - static_cast<size_t>(index)) {
    throw std::out_of_range("Byte range outside the array");
  }
  return GetString(bytes.data() + index, count, charSet);
}

// The name "utf-8" finds no map here, so such text comes back unchanged.
std::string TvqTranslator::TranslateTo(const std::string& charSet, const std::string& text) {
  return MapText(FindMap(charSet, false), reinterpret_cast<const uint8_t*>(text.data()),
                 text.size());
}

std::string TvqTranslator::TranslateFrom(const std::string& charSet, const std::string& text) {
  return MapText(FindMap(charSet, true), reinterpret_cast<const uint8_t*>(text.data()),
                 text.size());
}

void TvqTranslator::TranslateTo(const std::string& charSet, TvqStream& source,
                                TvqStream& destination) {
  TranslateStream(FindMap(charSet, false), source, destination);
}

void TvqTranslator::TranslateFrom(const std::string& charSet, TvqStream& source,
                                  TvqStream& destination) {
  TranslateStream(FindMap(charSet, true), source, destination);
}
