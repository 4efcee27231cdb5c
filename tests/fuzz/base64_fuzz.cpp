// Base64 decoder on any bytes, against OpenSSL's block decoder where the alphabet agrees,
// and encode-then-decode of the input taken as raw data.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "util/vqEncoder.h"

namespace {

std::string Decode(const std::string& text, int32_t batchSize, TvqEncodeErrorProcessing mode,
                   bool& failed) {
  TvqEncoder encoder;
  encoder.SetEncodeMethod(cmBase64);
  encoder.SetBatchSize(batchSize);
  encoder.SetErrorProcessing(mode);
  TvqMemoryStream source;
  source.WriteString(text);
  source.SetPosition(0);
  TvqMemoryStream destination;
  failed = false;
  try {
    encoder.Decode(source, destination);
  } catch (const EvqEncoderError& e) {
    FUZZ_CHECK(e.ErrorCode() == kEncoderWrongSymbols);
    failed = true;
  }
  return destination.DataString();
}

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsSkipped(char c) {
  return c == '\r' || c == '\n' || c == ' ' || c == '=';
}

// The bytes OpenSSL gives for the alphabet characters of clean, with the decoder's rule
// that a trailing lone character yields nothing.
std::string Reference(std::string clean) {
  size_t groups = clean.size() / 4;
  size_t rest = clean.size() % 4;
  size_t expected = groups * 3 + (rest >= 2 ? rest - 1 : 0);
  if (rest == 1) {
    clean.pop_back();
  } else if (rest > 1) {
    clean.append(4 - rest, 'A');  // zero bits: the bytes before them are unchanged
  }
  std::vector<unsigned char> out(clean.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) >= expected);
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const int32_t smallBatch = size > 0 ? 1 + data[0] % 13 : 1;

  std::string clean;
  size_t foreign = input.size();
  for (size_t i = 0; i < input.size(); ++i) {
    if (IsAlphabet(input[i])) {
      clean.push_back(input[i]);
    } else if (!IsSkipped(input[i])) {
      foreign = i;
      break;
    }
  }

  bool failed;
  std::string stopped = Decode(input, 8192, epStop, failed);
  FUZZ_CHECK(failed == (foreign < input.size()));
  std::string continued = Decode(input, smallBatch, epContinue, failed);
  FUZZ_CHECK(!failed);
  // Decoding stops at the first foreign byte, whatever the step size.
  FUZZ_CHECK(continued == Reference(clean));
  if (foreign == input.size()) {
    FUZZ_CHECK(stopped == continued);
  }

  TvqEncoder encoder;
  encoder.SetCharsPerLine(size > 1 ? data[1] : 76);
  encoder.SetSuppressCrlf(size > 2 && data[2] % 2 == 0);
  TvqMemoryStream source;
  source.WriteString(input);
  source.SetPosition(0);
  TvqMemoryStream encoded;
  encoder.Encode(source, encoded);
  FUZZ_CHECK(Decode(encoded.DataString(), smallBatch, epStop, failed) == input && !failed);
  return 0;
}
