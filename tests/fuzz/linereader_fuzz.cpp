// The streaming line reader against the whole-text split of TvqStringsUtils: the same lines
// whatever the buffer size, runs taken between lines that hold exactly the lines they skip,
// and the size of the lines counted without splitting them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/vqLineReader.h"
#include "util/vqUtils.h"

namespace {

std::unique_ptr<TvqMemoryStream> StreamOf(const std::string& text) {
  auto stream = std::make_unique<TvqMemoryStream>();
  stream->WriteString(text);
  stream->SetPosition(0);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first byte picks the buffer size, the second the run limit and the byte to avoid.
  const size_t bufferSize = 1 + data[0] % 64;
  const size_t runLimit = data[1] % 96;
  const char avoidFirst = data[1] & 0x80 ? '.' : '\0';
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  TvqStringList expected;
  TvqStringsUtils(expected).AppendText(text, false);
  FUZZ_CHECK(TextSizeOfStream(*StreamOf(text)) == TextSizeOfLines(expected));

  auto stream = StreamOf(text);
  TvqLineReader reader(*stream, bufferSize);
  size_t index = 0;
  std::string_view line;
  while (reader.Peek(line)) {
    FUZZ_CHECK(index < static_cast<size_t>(expected.Count()));
    FUZZ_CHECK(line == expected[static_cast<int32_t>(index)]);
    reader.Next();
    ++index;
    // A run after every line: its lines are the next ones, each with CR LF.
    std::string_view run;
    const int32_t lines = reader.PeekCrLfRun(runLimit, avoidFirst, 1 << 20, run);
    FUZZ_CHECK(run.size() <= runLimit);
    std::string joined;
    for (int32_t k = 0; k < lines; ++k) {
      FUZZ_CHECK(index + static_cast<size_t>(k) < static_cast<size_t>(expected.Count()));
      const std::string& next = expected[static_cast<int32_t>(index) + k];
      FUZZ_CHECK(avoidFirst == '\0' || next.empty() || next.front() != avoidFirst);
      joined += next + "\r\n";
    }
    FUZZ_CHECK(run == joined);
    reader.SkipRun(run);
    index += static_cast<size_t>(lines);
  }
  FUZZ_CHECK(index == static_cast<size_t>(expected.Count()));
  return 0;
}
