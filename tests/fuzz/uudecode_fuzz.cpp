// UU decoder on any bytes (bounded output, no error), and encode-then-decode of the input
// taken as raw data.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "util/vqEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TvqEncoder encoder;
  encoder.SetEncodeMethod(cmUUEncode);

  TvqMemoryStream source;
  source.WriteString(input);
  source.SetPosition(0);
  TvqMemoryStream decoded;
  encoder.Decode(source, decoded);
  // A line of one length character gives at most 63 bytes; lines are apart by a break.
  FUZZ_CHECK(decoded.Size() <= 63 * (static_cast<int64_t>(size) + 1) / 2 + 63);

  encoder.SetCharsPerLine(size > 0 ? static_cast<int8_t>(data[0]) : 76);
  encoder.SetSuppressCrlf(size > 1 && data[1] == 0);
  source.SetPosition(0);
  TvqMemoryStream encoded;
  encoder.Encode(source, encoded);
  encoded.SetPosition(0);
  TvqMemoryStream back;
  encoder.Decode(encoded, back);
  FUZZ_CHECK(back.DataString() == input);
  return 0;
}
