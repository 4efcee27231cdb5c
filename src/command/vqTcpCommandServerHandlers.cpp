#include "command/vqTcpCommandServerHandlers.h"

#include <cstring>

#include "command/vqTcpCommandServer.h"
#include "command/vqTcpCommandServerLines.h"
#include "platform/vqStringList.h"
#include "util/vqTranslator.h"

TvqProcessDataHandler::TvqProcessDataHandler(TvqTcpCommandServer* server,
                                             TvqProcessCallback processCallback)
    : server_(server), processCallback_(std::move(processCallback)) {}

std::unique_ptr<TvqProcessDataContext> TvqProcessDataHandler::Parse(int64_t maxDataSize) {
  if (holdsInput_) {
    buffer_.Seek(0, TvqSeekOrigin::soEnd);
    return std::make_unique<TvqProcessDataContext>();
  }
  int64_t remaining = 0;
  std::unique_ptr<TvqProcessDataContext> context = ParseData(buffer_, remaining, maxDataSize);
  const int64_t size = buffer_.Size();
  if (remaining <= 0) {
    buffer_.Clear();
  } else if (size > remaining) {
    std::memmove(buffer_.Memory(), buffer_.Memory() + (size - remaining),
                 static_cast<size_t>(remaining));
    buffer_.SetSize(remaining);
  }
  buffer_.Seek(0, TvqSeekOrigin::soEnd);
  return context;
}

void TvqProcessDataHandler::Process(TvqProcessDataContext& context) {
  // Returning before the flag is read leaves an overflow set until a ready context arrives.
  if (!context.Ready()) {
    return;
  }
  // Reads and clears the flag in one step, so one overflow raises one error.
  if (overflow_.exchange(false)) {
    throw EvqMaxDataSizeError();
  }
  processCallback_(connection_, context);
}

TvqProcessCommandHandler::TvqProcessCommandHandler(TvqTcpCommandServer* server,
                                                   TvqProcessCallback processCallback,
                                                   TvqCreateParamsCallback createParamsCallback)
    : TvqProcessDataHandler(server, std::move(processCallback)),
      createParamsCallback_(std::move(createParamsCallback)) {}

std::unique_ptr<TvqProcessCommandContext> TvqProcessCommandHandler::CreateContext() {
  return std::make_unique<TvqProcessCommandContext>();
}

std::unique_ptr<TvqProcessDataContext> TvqProcessCommandHandler::ParseData(TvqMemoryStream& buffer,
                                                                           int64_t& remaining,
                                                                           int64_t maxDataSize) {
  std::unique_ptr<TvqProcessCommandContext> context = CreateContext();
  const auto size = static_cast<size_t>(buffer.Size());
  // The limit bounds one line and the unfinished tail, not the complete lines of a
  // pipelined burst: how many of those a connection holds is bounded by its held reads.
  const size_t complete = CompleteLinesLength(buffer.Memory(), size);
  // For "NOOP", CR, LF, "QU" the complete part is 6 bytes and remaining is 2.
  remaining = static_cast<int64_t>(size - complete);
  if (IsSizeExceeded(maxDataSize, remaining)) {
    SetOverflow(true);
    remaining = 0;
  }
  TvqStringList lines;
  SplitLines(buffer.Memory(), complete, Server()->GetCommandCharSet(Connection(), buffer), lines);
  for (const std::string& line : lines) {
    if (IsSizeExceeded(maxDataSize, static_cast<int64_t>(line.size()))) {
      // The lines before it still run; nothing after it does.
      SetOverflow(true);
      // The unfinished tail follows the oversized line, so it is dropped too.
      remaining = 0;
      break;
    }
    std::string trimmed = TrimControl(line);
    // Blank lines make no command, so a ready context can hold an empty list.
    if (trimmed.empty()) {
      continue;
    }
    std::unique_ptr<TvqTcpCommandParams> params = createParamsCallback_(Connection());
    params->Parse(trimmed);
    context->Commands().push_back(std::move(params));
  }
  return context;
}

std::unique_ptr<TvqProcessDataContext> TvqProcessLineHandler::ParseData(TvqMemoryStream& buffer,
                                                                        int64_t& remaining,
                                                                        int64_t maxDataSize) {
  const int64_t size = buffer.Size();
  const size_t lineLength = CrLfLineLength(buffer.Memory(), static_cast<size_t>(size));
  const bool complete = lineLength > 0;
  remaining = size;
  if (Overflow()) {
    // Only the last two bytes are kept, so that a line end split across reads is still seen.
    if (size > 2) {
      remaining = 2;
    }
  } else if (IsSizeExceeded(maxDataSize, complete ? static_cast<int64_t>(lineLength) : size)) {
    // The limit bounds the line; what follows it is the next handler's to bound.
    SetOverflow(true);
  }
  bool ready = false;
  std::string text;
  if (complete) {
    if (Overflow()) {
      // As for an overlong command line, nothing read with it runs.
      remaining = 0;
    } else {
      text = TvqTranslator::GetString(buffer.Memory(), static_cast<int32_t>(lineLength - 2),
                                      Server()->GetCommandCharSet(Connection(), buffer));
      remaining = size - static_cast<int64_t>(lineLength);
      SetHoldsInput(true);
    }
    ready = true;
  }
  return std::make_unique<TvqProcessLineContext>(Info(), ready, std::move(text));
}
