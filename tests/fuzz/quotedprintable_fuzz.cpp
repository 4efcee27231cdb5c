// Quoted-printable decoder on any bytes (bounded output, no error), and encode-then-decode
// of the input taken as raw data, with line lengths checked.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "util/vqEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TvqEncoder encoder;
  encoder.SetEncodeMethod(cmQuotedPrintable);

  TvqMemoryStream source;
  source.WriteString(input);
  source.SetPosition(0);
  TvqMemoryStream decoded;
  encoder.Decode(source, decoded);
  // Only a line break may grow, from one byte to CR LF.
  FUZZ_CHECK(decoded.Size() <= 2 * static_cast<int64_t>(size));

  int32_t charsPerLine = size > 0 ? static_cast<int8_t>(data[0]) : 76;
  encoder.SetCharsPerLine(charsPerLine);
  encoder.SetSuppressCrlf(size > 1 && data[1] == 0);
  source.SetPosition(0);
  TvqMemoryStream encoded;
  encoder.Encode(source, encoded);
  const std::string text = encoded.DataString();
  if (!encoder.SuppressCrlf()) {
    size_t limit = std::max(std::clamp(charsPerLine, 4, 132) - 2, 4);
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      FUZZ_CHECK(end - start <= limit);
    }
    FUZZ_CHECK(text.size() - start <= limit);
  }
  encoded.SetPosition(0);
  TvqMemoryStream back;
  encoder.Decode(encoded, back);
  FUZZ_CHECK(back.DataString() == input);
  return 0;
}
