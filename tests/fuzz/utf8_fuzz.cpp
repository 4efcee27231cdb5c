// The lenient UTF-8 reader on any bytes, against the host's converter for well-formed
// text, and the ANSI -> UTF-8 -> ANSI round trip of the input taken as text.
#include <iconv.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "util/vqTranslator.h"

namespace {

// UTF-16 code units of well-formed UTF-8 without four-byte forms; false for anything else.
bool HostUtf16(const std::string& utf8, std::u16string& units) {
  for (char c : utf8) {
    if (static_cast<uint8_t>(c) >= 0xF0) {
      return false;
    }
  }
  static thread_local iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1));
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in = utf8;
  std::string out(utf8.size() * 2 + 2, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  size_t inLeft = in.size();
  size_t outLeft = out.size();
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    return false;
  }
  size_t bytes = out.size() - outLeft;
  units.clear();
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(out[i]) |
                                          static_cast<uint8_t>(out[i + 1]) << 8));
  }
  return true;
}

// The Windows-1252 byte of a code unit by the host's converter; '?' when it has none. The
// five bytes the code page leaves undefined stand for the control of the same value.
char HostAnsi(char16_t unit) {
  if (unit == 0x81 || unit == 0x8D || unit == 0x8F || unit == 0x90 || unit == 0x9D) {
    return static_cast<char>(unit);
  }
  static thread_local iconv_t cd = iconv_open("WINDOWS-1252", "UTF-16LE");
  FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1));
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  char out[4];
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = 2;
  size_t outLeft = sizeof(out);
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) ||
      outLeft != sizeof(out) - 1) {
    return '?';
  }
  return out[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = TvqTranslator::GetString(data, static_cast<int32_t>(size), "utf-8");
  // Every character consumes at least one byte.
  FUZZ_CHECK(text.size() <= size);

  std::u16string units;
  if (HostUtf16(input, units)) {
    std::string expected;
    for (char16_t unit : units) {
      expected.push_back(HostAnsi(unit));
    }
    FUZZ_CHECK(text == expected);
  }

  TvqByteArray utf8 = TvqTranslator::GetBytes(input, "utf-8");
  FUZZ_CHECK(static_cast<int32_t>(utf8.size()) == TvqTranslator::GetByteCount(input, "utf-8"));
  std::string back =
      TvqTranslator::GetString(utf8.data(), static_cast<int32_t>(utf8.size()), "utf-8");
  FUZZ_CHECK(back == input.substr(0, input.find('\0')));
  return 0;
}
