#include "command/vqTcpCommandServer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "command/vqTcpCommandServerLines.h"

namespace {

constexpr char kDotTerminator[] = ".\r\n";
const std::string kDot = ".";
const std::string kCrLf = "\r\n";
// Each line goes out with CR LF after it, and perhaps a stuffed dot before it.
constexpr int64_t kLineOverhead = 3;

}  // namespace

void TvqTcpCommandServer::SendMultipleLines(TvqCommandConnection* connection,
                                            std::unique_ptr<TvqStringList> lines, int32_t count,
                                            const std::string& terminator) {
  TvqLock lock(connection->LockSection());
  try {
    connection->SetLinesCompleted(false);
    const int32_t lineCount = lines->Count();
    connection->SetPendingLines(std::move(lines));
    connection->SetTerminator(EnsureCrLf(terminator));
    connection->SetLinesToSend(count == 0 || count > lineCount ? lineCount : count);
    ContinueSendLines(connection);
  } catch (...) {
    connection->SetPendingLines(nullptr);
    throw;
  }
}

void TvqTcpCommandServer::ContinueSendLines(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  if (connection->LinesCompleted()) {
    connection->SetLinesCompleted(false);
    DoSendMultipleLines(connection);
  }
  if (!connection->PendingLines()) {
    return;
  }
  const int64_t batchSize = BatchSize();
  const bool dotStuffing = connection->Terminator() == kDotTerminator;
  std::string batch;
  // Characters in the batch before conversion: the measure compared with BatchSize.
  int64_t batchLength = 0;
  const auto append = [&](const std::string& piece) {
    AppendResponse(connection, piece, batch);
    batchLength += static_cast<int64_t>(piece.size());
  };
  // A stuffed dot and CR LF are the same bytes under every character set: no conversion.
  const auto appendAscii = [&](const std::string& piece) {
    batch += piece;
    batchLength += static_cast<int64_t>(piece.size());
  };
  // The batch goes to the connection's send buffer whole; false when the socket is full, and
  // sending then resumes at the next write notification.
  const auto write = [&]() {
    TvqStringReadStream data(batch);
    const bool sent = connection->WriteData(&data);
    batch.clear();  // keeps its memory for the next batch
    batchLength = 0;
    return sent;
  };

  const std::vector<std::string>& lines = connection->PendingLines()->Lines();
  const int32_t count = std::min(connection->LinesToSend(), static_cast<int32_t>(lines.size()));
  int32_t index = connection->LineIndex();
  while (index < count) {
    const std::string& line = lines[static_cast<size_t>(index)];
    const auto length = static_cast<int64_t>(line.size());
    // A line longer than a batch goes out as one batch of its own size.
    const bool longLine = length > batchSize + kLineOverhead;
    if (!longLine && !batch.empty() && batchLength + length + kLineOverhead > batchSize) {
      connection->SetLineIndex(index);
      // A connection being closed takes no more; its closer waits for this lock.
      if (!write() || connection->Aborted()) {
        return;
      }
      continue;
    }
    if (!line.empty()) {
      if (dotStuffing && line.front() == '.') {
        appendAscii(kDot);
      }
      append(line);
    }
    appendAscii(kCrLf);
    ++index;
  }
  connection->SetLineIndex(index);
  if (!batch.empty() && !write()) {
    return;
  }
  if (!connection->Terminator().empty()) {
    append(connection->Terminator());
  }
  connection->SetLinesCompleted(true);
  // Freeing many lines takes a while: the last batch leaves first.
  std::unique_ptr<TvqStringList> sentLines = std::move(connection->pendingLines_);
  connection->SetPendingLines(nullptr);
  connection->SetTerminator(std::string());
  write();
}
