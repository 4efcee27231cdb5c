#include "command/vqTcpCommandServer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command/vqTcpCommandServerLines.h"

namespace {

constexpr char kDotTerminator[] = ".\r\n";
const std::string kDot = ".";
const std::string kCrLf = "\r\n";
// Each line goes out with CR LF after it, and perhaps a stuffed dot before it.
constexpr int64_t kLineOverhead = 3;

// The lines of a list reply, by index.
class ListSource {
 public:
  explicit ListSource(const std::vector<std::string>& lines) : lines_(lines) {}
  const std::string* Peek(int32_t index) {
    return static_cast<size_t>(index) < lines_.size() ? &lines_[static_cast<size_t>(index)]
                                                      : nullptr;
  }
  void Next() {}
  static bool StartsLine() { return true; }
  static bool EndsLine() { return true; }
  static constexpr bool kHasRuns = false;

 private:
  const std::vector<std::string>& lines_;
};

// The lines of a text reply, as its reader reads them; the reader's position is the index.
class TextSource {
 public:
  explicit TextSource(TvqLineReader& reader) : reader_(reader) {}
  const std::string* Peek(int32_t) {
    std::string_view line;
    if (!reader_.Peek(line)) {
      return nullptr;
    }
    // One string reused for every line: no allocation per line once it has grown.
    line_.assign(line);
    return &line_;
  }
  void Next() { reader_.Next(); }
  // A line longer than the reader's bound comes in pieces (see TvqLineReader::Peek).
  bool StartsLine() const { return reader_.StartsLine(); }
  bool EndsLine() const { return reader_.EndsLine(); }
  static constexpr bool kHasRuns = true;
  // Lines held that go out as stored (see TvqLineReader::PeekCrLfRun): their number, and
  // Run is them with their breaks until SkipRun.
  int32_t PeekRun(size_t limit, char avoidFirst, int32_t maxLines) {
    std::string_view run;
    const int32_t lines = reader_.PeekCrLfRun(limit, avoidFirst, maxLines, run);
    if (lines > 0) {
      run_.assign(run);
      runView_ = run;
    }
    return lines;
  }
  const std::string& Run() const { return run_; }
  void SkipRun() { reader_.SkipRun(runView_); }

 private:
  TvqLineReader& reader_;
  std::string line_;
  std::string run_;
  std::string_view runView_;
};

// Sets the connection stream's MoreToCome for one write and clears it after, also when the
// write fails. A connection without a stream (one that writes elsewhere) is left alone.
class TvqMoreToComeScope {
 public:
  TvqMoreToComeScope(TvqConnection& connection, bool more)
      : stream_(connection.HasNetworkStream() ? &connection.NetworkStream() : nullptr) {
    if (stream_) {
      stream_->SetMoreToCome(more);
    }
  }
  ~TvqMoreToComeScope() {
    if (stream_) {
      stream_->SetMoreToCome(false);
    }
  }
  TvqMoreToComeScope(const TvqMoreToComeScope&) = delete;
  TvqMoreToComeScope& operator=(const TvqMoreToComeScope&) = delete;

 private:
  TvqNetworkStream* stream_;
};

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
    connection->replyBroken_ = true;
    throw;
  }
}

void TvqTcpCommandServer::SendMultipleLines(TvqCommandConnection* connection,
                                            std::unique_ptr<TvqStream> text, int32_t count,
                                            const std::string& terminator, size_t lineBufferSize) {
  TvqLock lock(connection->LockSection());
  try {
    connection->SetLinesCompleted(false);
    connection->SetPendingText(std::move(text), lineBufferSize);
    connection->SetTerminator(EnsureCrLf(terminator));
    // How many lines there are is known only at the end: 0 asks for all of them.
    connection->SetLinesToSend(count == 0 ? std::numeric_limits<int32_t>::max() : count);
    ContinueSendLines(connection);
  } catch (...) {
    connection->SetPendingText(nullptr);
    connection->replyBroken_ = true;
    throw;
  }
}

void TvqTcpCommandServer::ContinueSendLines(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  if (connection->LinesCompleted()) {
    connection->SetLinesCompleted(false);
    DoSendMultipleLines(connection);
  }
  // A batch is added only once the last one has drained: a reader slower than the file holds
  // no more than a batch and what the socket buffers.
  if (!connection->ReplyPending() || connection->UnsentBytes() > 0) {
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
  // sending then resumes at the next write notification. Every batch but the last tells the
  // host that more follows, so that batches far smaller than a segment leave together; the
  // last one, and the send buffer's flush at a write notification, release what it held.
  const auto write = [&](bool last) {
    TvqStringReadStream data(batch);
    TvqMoreToComeScope more(*connection, !last);
    const bool sent = connection->WriteData(&data);
    batch.clear();  // keeps its memory for the next batch
    batchLength = 0;
    return sent;
  };
  // Batches the source's lines from LineIndex until LinesToSend are sent or the source
  // ends: true then, false when the socket is full or the connection is being closed.
  const auto sendLines = [&](auto& source) {
    const int32_t count = connection->LinesToSend();
    int32_t index = connection->LineIndex();
    while (index < count) {
      // Lines stored exactly as they go out are one piece, taken at once rather than line by
      // line. A line fits while batchLength + length + kLineOverhead <= batchSize, which for
      // lines with CR LF is their bytes fitting in room.
      if constexpr (std::decay_t<decltype(source)>::kHasRuns) {
        const int64_t room = batchSize - batchLength - (kLineOverhead - 2);
        if (room > 0) {
          const int32_t runLines =
              source.PeekRun(static_cast<size_t>(room), dotStuffing ? '.' : '\0', count - index);
          if (runLines > 0) {
            append(source.Run());
            source.SkipRun();
            index += runLines;
            continue;
          }
        }
      }
      const std::string* line = source.Peek(index);
      if (!line) {
        break;
      }
      const auto length = static_cast<int64_t>(line->size());
      // A line longer than a batch joins the batch it meets; a batch it has filled leaves
      // before anything else, so that the pieces of a very long line go one batch each.
      const bool longLine = length > batchSize + kLineOverhead;
      if (!batch.empty() && (batchLength >= batchSize ||
                             (!longLine && batchLength + length + kLineOverhead > batchSize))) {
        connection->SetLineIndex(index);
        // A connection being closed takes no more; its closer waits for this lock.
        if (!write(false) || connection->Aborted()) {
          return false;
        }
        continue;
      }
      // Only a line's first byte is stuffed, and only its end takes CR LF.
      if (!line->empty()) {
        if (dotStuffing && source.StartsLine() && line->front() == '.') {
          appendAscii(kDot);
        }
        append(*line);
      }
      const bool ends = source.EndsLine();
      if (ends) {
        appendAscii(kCrLf);
      }
      source.Next();
      if (ends) {
        ++index;
      }
    }
    connection->SetLineIndex(index);
    // Without a terminator this batch is the reply's last.
    return batch.empty() || write(connection->Terminator().empty());
  };

  if (connection->PendingLines()) {
    ListSource source(connection->PendingLines()->Lines());
    if (!sendLines(source)) {
      return;
    }
  } else {
    TextSource source(*connection->PendingText());
    try {
      if (!sendLines(source)) {
        return;
      }
    } catch (const Exception&) {
      // The reply cannot be finished: the caller's error path closes the connection.
      connection->SetPendingText(nullptr);
      throw;
    } catch (const std::exception& e) {
      // A write notification's error closes the connection only when it is of the engine's
      // type; any other (an allocation, an application's stream) would leave it open.
      connection->SetPendingText(nullptr);
      throw Exception(e.what());
    }
  }
  if (!connection->Terminator().empty()) {
    append(connection->Terminator());
  }
  connection->SetLinesCompleted(true);
  // Freeing many lines takes a while, and a text holds its file open: the last batch
  // leaves first.
  std::unique_ptr<TvqStringList> sentLines = std::move(connection->pendingLines_);
  std::unique_ptr<TvqCommandConnection::TextReply> sentText = std::move(connection->pendingText_);
  connection->SetPendingLines(nullptr);
  connection->SetTerminator(std::string());
  write(true);
}
