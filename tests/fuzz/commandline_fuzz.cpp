// Command line framing on any bytes, fed in reads of any sizes: the command handler against
// a plain model of the line rules, the parsed words and parameters, the data size limit, and
// the continuation line handler.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/vqTcpCommandServer.h"
#include "command/vqTcpCommandServerHandlers.h"
#include "command/vqTcpCommandServerLines.h"
#include "fuzz_check.h"

namespace {

// Only its (empty) character set is used: the handlers run apart from any socket.
TvqTcpCommandServer& Server() {
  static TvqTcpCommandServer server(nullptr);
  return server;
}

bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

bool IsSizeExceeded(int64_t maxDataSize, int64_t size) {
  return TvqProcessDataHandler::IsSizeExceeded(maxDataSize, size);
}

// The bytes a handler keeps between reads.
std::string Buffered(TvqProcessDataHandler& handler) {
  TvqMemoryStream& buffer = handler.Buffer();
  return std::string(reinterpret_cast<const char*>(buffer.Memory()),
                     static_cast<size_t>(buffer.Size()));
}

// Whether bytes, held by a handler before it parses, hold a line longer than the limit: a
// complete one, or the unfinished end (a final CR still counts to it).
bool HoldsLineTooLong(const std::string& bytes, int64_t maxDataSize) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n' && (bytes[i] != '\r' || i + 1 == bytes.size())) {
      continue;
    }
    if (IsSizeExceeded(maxDataSize, static_cast<int64_t>(i - start))) {
      return true;
    }
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
      ++i;
    }
    start = i + 1;
  }
  return IsSizeExceeded(maxDataSize, static_cast<int64_t>(bytes.size() - start));
}

// The command lines of a byte stream by the line rules written out plainly: a line ends at
// CR LF, a lone CR or a lone LF; a CR at the very end still waits for a possible LF. NUL
// bytes read as spaces, lines are trimmed, blank ones dropped. pending gets the byte count
// of the unfinished end.
std::vector<std::string> ModelLines(const std::string& input, size_t& pending) {
  std::vector<std::string> lines;
  std::string line;
  size_t lineStart = 0;
  auto emit = [&](size_t next) {
    const std::string trimmed = TrimControl(line);
    if (!trimmed.empty()) {
      lines.push_back(trimmed);
    }
    line.clear();
    lineStart = next;
  };
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '\n') {
      emit(i + 1);
    } else if (c == '\r') {
      if (i + 1 == input.size()) {
        break;
      }
      if (input[i + 1] == '\n') {
        ++i;
      }
      emit(i + 1);
    } else {
      line += c == '\0' ? ' ' : c;
    }
  }
  pending = input.size() - lineStart;
  return lines;
}

void CheckParsed(const TvqTcpCommandParams& params) {
  const std::string& raw = params.RawData();
  FUZZ_CHECK(!raw.empty() && !IsTrimmed(raw.front()) && !IsTrimmed(raw.back()));
  FUZZ_CHECK(raw.find_first_of("\r\n") == std::string::npos);
  const std::string& command = params.Command();
  FUZZ_CHECK(command.find(' ') == std::string::npos);
  for (char c : command) {
    FUZZ_CHECK(c < 'a' || c > 'z');
  }
  const size_t space = raw.find(' ');
  FUZZ_CHECK(command.size() == std::min(space, raw.size()));
  FUZZ_CHECK(SameText(command, raw.substr(0, command.size())));
  FUZZ_CHECK(params.Params() == (space == std::string::npos ? "" : raw.substr(space + 1)));
}

std::vector<size_t> ReadSizes(FuzzedDataProvider& provider, size_t total) {
  std::vector<size_t> sizes;
  while (total > 0) {
    const size_t size = std::min(total, provider.ConsumeIntegralInRange<size_t>(1, 64));
    sizes.push_back(size);
    total -= size;
  }
  return sizes;
}

// Feeds input to the command handler read by read. Without a limit the lines must match the
// model exactly and only the unfinished end stays buffered; with one, a read whose buffer
// holds a line longer than the limit (complete, or its unfinished end) is reported as such
// and drops the buffer; the complete lines before it are still parsed, however many.
void FuzzCommandHandler(const std::string& input, const std::vector<size_t>& sizes,
                        int64_t maxDataSize) {
  std::vector<std::string> lines;
  TvqProcessCommandHandler handler(
      &Server(),
      [&lines](TvqCommandConnection*, TvqProcessDataContext& context) {
        for (const auto& params : static_cast<TvqProcessCommandContext&>(context).Commands()) {
          lines.push_back(params->RawData());
        }
      },
      [](TvqCommandConnection*) { return std::make_unique<TvqTcpCommandParams>(); });
  bool overflowed = false;
  size_t offset = 0;
  for (size_t size : sizes) {
    handler.Buffer().Write(input.data() + offset, size);
    offset += size;
    const std::string buffered = Buffered(handler);
    std::unique_ptr<TvqProcessDataContext> context = handler.Parse(maxDataSize);
    auto& commands = static_cast<TvqProcessCommandContext&>(*context).Commands();
    for (const auto& params : commands) {
      CheckParsed(*params);
    }
    const bool tooLong = HoldsLineTooLong(buffered, maxDataSize);
    FUZZ_CHECK(handler.Overflow() == tooLong);
    FUZZ_CHECK(handler.Buffer().Position() == handler.Buffer().Size());
    // Only the unfinished line stays: no line break in it but a CR still awaiting its LF.
    const std::string kept = Buffered(handler);
    FUZZ_CHECK(kept.find('\n') == std::string::npos);
    FUZZ_CHECK(kept.find('\r') == std::string::npos || kept.find('\r') == kept.size() - 1);
    if (tooLong) {
      overflowed = true;
      FUZZ_CHECK(handler.Buffer().Size() == 0);
      bool raised = false;
      try {
        handler.Process(*context);
      } catch (const EvqMaxDataSizeError& e) {
        raised = e.ErrorCode() == kErrMaxDataSize;
      }
      FUZZ_CHECK(raised && !handler.Overflow());
    } else {
      handler.Process(*context);
    }
  }
  if (!overflowed) {
    size_t pending = 0;
    FUZZ_CHECK(lines == ModelLines(input, pending));
    FUZZ_CHECK(handler.Buffer().Size() == static_cast<int64_t>(pending));
  }
}

// Feeds input to the continuation line handler as the server drives it: each line, up to its
// first CR LF, is handed over untouched unless it grew past the limit, and the input behind it
// is held until the step has run, then parsed again by the same handler (a step that asks for
// another line). So the lines handed over and what stays buffered are the input exactly; an
// overlong line keeps at most its last two bytes buffered until its end, which reports the
// overflow and ends the session.
void FuzzLineHandler(const std::string& input, const std::vector<size_t>& sizes,
                     int64_t maxDataSize) {
  std::vector<std::string> texts;
  TvqProcessLineHandler handler(
      &Server(), std::make_unique<TvqTcpCustomCommandInfo>("STEP"),
      [&texts](TvqCommandConnection*, TvqProcessDataContext& context) {
        texts.push_back(static_cast<TvqProcessLineContext&>(context).Text());
      });
  std::string fed;
  size_t offset = 0;
  for (size_t size : sizes) {
    const std::string piece = input.substr(offset, size);
    handler.Buffer().Write(piece.data(), size);
    offset += size;
    fed += piece;
    for (;;) {
      const bool wasOverflow = handler.Overflow();
      std::unique_ptr<TvqProcessDataContext> context = handler.Parse(maxDataSize);
      if (!context->Ready()) {
        if (wasOverflow) {
          FUZZ_CHECK(handler.Buffer().Size() <= 2);
        }
        handler.Process(*context);
        break;
      }
      if (handler.Overflow()) {
        bool raised = false;
        try {
          handler.Process(*context);
        } catch (const EvqMaxDataSizeError&) {
          raised = true;
        }
        FUZZ_CHECK(raised);
        return;
      }
      handler.Process(*context);
      FUZZ_CHECK(texts.back().find("\r\n") == std::string::npos);
      // The server's hand-over once the step has run.
      FUZZ_CHECK(handler.HoldsInput());
      const std::string held = handler.Buffer().DataString();
      handler.Buffer().Clear();
      handler.SetHoldsInput(false);
      handler.Buffer().WriteString(held);
    }
  }
  if (handler.Overflow()) {
    return;  // an overlong line waits for its end, its bytes given up
  }
  std::string joined;
  for (const std::string& text : texts) {
    joined += text + "\r\n";
  }
  FUZZ_CHECK(joined + handler.Buffer().DataString() == fed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint8_t limit = provider.ConsumeIntegral<uint8_t>();
  const bool utf8 = provider.ConsumeBool();
  const std::string input = provider.ConsumeRandomLengthString(4096);
  const std::vector<size_t> sizes = ReadSizes(provider, input.size());
  // 0 stands for no limit; the small limits reach the overflow paths often.
  const int64_t maxDataSize = limit == 0 ? -1 : limit;

  FuzzCommandHandler(input, sizes, -1);
  FuzzCommandHandler(input, sizes, maxDataSize);
  FuzzLineHandler(input, sizes, maxDataSize);
  if (utf8) {
    // Decoding may change the text but never the framing: no line holds a line break.
    TvqStringList lines;
    SplitLines(reinterpret_cast<const uint8_t*>(input.data()),
               CompleteLinesLength(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
               "utf-8", lines);
    for (const std::string& line : lines) {
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    }
  }
  return 0;
}
