#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/vqTcpCommandServerParams.h"
#include "platform/vqObject.h"
#include "platform/vqStream.h"

class TvqCommandConnection;
class TvqTcpCommandServer;

// What parsing the receive buffer found. Ready: there is input to hand on.
class TvqProcessDataContext : public TvqObject {
 public:
  explicit TvqProcessDataContext(bool ready = false) : ready_(ready) {}
  TvqProcessDataContext(const TvqProcessDataContext&) = delete;
  TvqProcessDataContext& operator=(const TvqProcessDataContext&) = delete;

  bool Ready() const { return ready_; }
  void SetReady(bool value) { ready_ = value; }

 private:
  bool ready_;
};

// The command lines of one read, in order, and how many of them have been dispatched.
class TvqProcessCommandContext : public TvqProcessDataContext {
 public:
  TvqProcessCommandContext() : TvqProcessDataContext(true) {}

  std::vector<std::unique_ptr<TvqTcpCommandParams>>& Commands() { return commands_; }
  // Index of the first command not yet dispatched; dispatching resumes there.
  size_t NextCommand() const { return nextCommand_; }
  void SetNextCommand(size_t value) { nextCommand_ = value; }

 private:
  std::vector<std::unique_ptr<TvqTcpCommandParams>> commands_;
  size_t nextCommand_ = 0;
};

// Input that belongs to one pending command entry (borrowed from the handler that owns it).
class TvqProcessSingleCommandContext : public TvqProcessDataContext {
 public:
  TvqProcessSingleCommandContext(TvqTcpCommandInfo* info, bool ready)
      : TvqProcessDataContext(ready), info_(info) {}

  TvqTcpCommandInfo* Info() const { return info_; }

 private:
  TvqTcpCommandInfo* info_;
};

// A continuation line for the pending command.
class TvqProcessLineContext : public TvqProcessSingleCommandContext {
 public:
  TvqProcessLineContext(TvqTcpCommandInfo* info, bool ready, std::string text)
      : TvqProcessSingleCommandContext(info, ready), text_(std::move(text)) {}

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A number for the pending command, given without a line.
class TvqProcessValueContext : public TvqProcessSingleCommandContext {
 public:
  TvqProcessValueContext(TvqTcpCommandInfo* info, bool ready, int32_t value)
      : TvqProcessSingleCommandContext(info, ready), value_(value) {}

  int32_t Value() const { return value_; }

 private:
  int32_t value_;
};

// Receives every ready context of a handler; bound to the server.
using TvqProcessCallback =
    std::function<void(TvqCommandConnection* connection, TvqProcessDataContext& context)>;

// The incoming-data handler of one connection: it keeps the bytes not yet consumed and turns
// them into contexts. Parse runs under the connection's Lock; a ready context reaches
// ProcessCallback outside it, on the thread that runs the connection's commands.
class TvqProcessDataHandler : public TvqObject {
 public:
  TvqProcessDataHandler(TvqTcpCommandServer* server, TvqProcessCallback processCallback);
  TvqProcessDataHandler(const TvqProcessDataHandler&) = delete;
  TvqProcessDataHandler& operator=(const TvqProcessDataHandler&) = delete;

  TvqTcpCommandServer* Server() const { return server_; }
  TvqCommandConnection* Connection() const { return connection_; }
  void SetConnection(TvqCommandConnection* connection) { connection_ = connection; }
  const TvqProcessCallback& ProcessCallback() const { return processCallback_; }
  // Received bytes not yet consumed; its position is at its end between reads.
  TvqMemoryStream& Buffer() { return buffer_; }
  // The buffered input exceeded MaxDataSize.
  bool Overflow() const { return overflow_.load(); }
  void SetOverflow(bool value) { overflow_.store(value); }
  // Set by ParseData after a context whose step decides which handler reads on (a
  // continuation line): the input after it is held, unparsed, until the server clears this
  // once that step has run. Under the connection's Lock.
  bool HoldsInput() const { return holdsInput_; }
  void SetHoldsInput(bool value) { holdsInput_ = value; }
  // The bytes of Buffer that are an unfinished line, which MaxDataSize bounds. Held input is
  // none: it is input waiting for its turn, which the runner's marks bound.
  int64_t UnfinishedSize() const { return holdsInput_ ? 0 : buffer_.Size(); }

  // The context of the buffer; keeps only the bytes ParseData asks to keep, and leaves the
  // buffer's position at its end so that the next read appends. While the input is held the
  // buffer stays whole and the context is not ready.
  std::unique_ptr<TvqProcessDataContext> Parse(int64_t maxDataSize);
  // Hands a ready context to ProcessCallback; raises EvqMaxDataSizeError instead (clearing
  // Overflow) when the input overflowed.
  void Process(TvqProcessDataContext& context);

  // True when maxDataSize > 0 and size > maxDataSize.
  static bool IsSizeExceeded(int64_t maxDataSize, int64_t size) {
    return maxDataSize > 0 && size > maxDataSize;
  }

 protected:
  // The context of buffer; remaining is the number of bytes at its end to keep.
  virtual std::unique_ptr<TvqProcessDataContext> ParseData(TvqMemoryStream& buffer,
                                                           int64_t& remaining,
                                                           int64_t maxDataSize) = 0;

 private:
  TvqTcpCommandServer* server_;
  TvqCommandConnection* connection_ = nullptr;
  TvqProcessCallback processCallback_;
  TvqMemoryStream buffer_;
  // Set by ParseData under the connection's Lock; cleared by Process, or by the server under
  // that Lock when it queues the ready context the overflow belongs to.
  std::atomic<bool> overflow_{false};
  bool holdsInput_ = false;
};

using TvqCreateParamsCallback =
    std::function<std::unique_ptr<TvqTcpCommandParams>(TvqCommandConnection* connection)>;

// The handler every connection starts with: it cuts the input into command lines.
class TvqProcessCommandHandler : public TvqProcessDataHandler {
 public:
  TvqProcessCommandHandler(TvqTcpCommandServer* server, TvqProcessCallback processCallback,
                           TvqCreateParamsCallback createParamsCallback);

  const TvqCreateParamsCallback& CreateParamsCallback() const { return createParamsCallback_; }

 protected:
  std::unique_ptr<TvqProcessDataContext> ParseData(TvqMemoryStream& buffer, int64_t& remaining,
                                                   int64_t maxDataSize) override;
  virtual std::unique_ptr<TvqProcessCommandContext> CreateContext();

 private:
  TvqCreateParamsCallback createParamsCallback_;
};

// A handler whose input belongs to one command entry, which it owns.
class TvqProcessSingleCommandHandler : public TvqProcessDataHandler {
 public:
  TvqProcessSingleCommandHandler(TvqTcpCommandServer* server,
                                 std::unique_ptr<TvqTcpCommandInfo> info,
                                 TvqProcessCallback processCallback)
      : TvqProcessDataHandler(server, std::move(processCallback)), info_(std::move(info)) {}

  TvqTcpCommandInfo* Info() const { return info_.get(); }

 private:
  std::unique_ptr<TvqTcpCommandInfo> info_;
};

// Collects one continuation line, up to its first CR LF, for its entry. The input after the
// line is held for the handler its step leaves installed: commands when the exchange ends,
// the next line of this handler when the step asks for more.
class TvqProcessLineHandler : public TvqProcessSingleCommandHandler {
 public:
  using TvqProcessSingleCommandHandler::TvqProcessSingleCommandHandler;

 protected:
  std::unique_ptr<TvqProcessDataContext> ParseData(TvqMemoryStream& buffer, int64_t& remaining,
                                                   int64_t maxDataSize) override;
};
