#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/vqTcpCommandServerHandlers.h"
#include "command/vqTcpCommandServerParams.h"
#include "command/vqTcpCommandServerRunner.h"
#include "platform/vqStringList.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"
#include "tls/vqTcpServerTls.h"
#include "util/vqLineReader.h"

class TvqTcpCommandServer;

// The connection of a command server: its receive handler, its command runner, the lock that
// runs commands one at a time and the multi-line reply in progress. Everything here
// is used inside the connection's Lock unless said otherwise. Lock order: CommandLock, then
// Lock, then the server's ConnectionLock; never the reverse.
class TvqCommandConnection : public TvqUserConnectionTls {
 public:
  // Held while one of this connection's commands runs (unless its entry is NoLock).
  TvqCriticalSection& CommandLock() { return commandLock_; }

  // The current incoming-data handler, or nullptr.
  TvqProcessDataHandler* DataHandler() const { return dataHandler_.get(); }
  // Replaces the handler (nullptr: none) and binds the new one to this connection. The
  // former one is freed as soon as no queued input and no running step uses it any more.
  void SetDataHandler(std::unique_ptr<TvqProcessDataHandler> handler);

  // The lines of the multi-line reply being sent, or nullptr.
  TvqStringList* PendingLines() const { return pendingLines_.get(); }
  // Takes lines (nullptr: none), freeing the former reply's lines or text; LineIndex back
  // to 0.
  void SetPendingLines(std::unique_ptr<TvqStringList> lines);
  // The reader of the multi-line reply being sent from a stream, or nullptr.
  TvqLineReader* PendingText() const { return pendingText_ ? &pendingText_->reader : nullptr; }
  // Takes text (nullptr: none), read as lines from its position, longer ones in pieces of
  // at most lineBufferSize bytes; frees the former reply's lines or text; LineIndex back to 0.
  void SetPendingText(std::unique_ptr<TvqStream> text,
                      size_t lineBufferSize = TvqLineReader::kDefaultMaxBufferSize);
  // A multi-line reply, of lines or of text, is still being handed over.
  bool ReplyPending() const { return pendingLines_ || pendingText_; }
  // The last multi-line reply was handed over whole and OnSendMultipleLines is still due.
  bool LinesCompleted() const { return linesCompleted_; }
  void SetLinesCompleted(bool value) { linesCompleted_ = value; }
  int32_t LineIndex() const { return lineIndex_; }
  void SetLineIndex(int32_t value) { lineIndex_ = value; }
  // Sent after the pending lines (ending in CR LF), or empty.
  const std::string& Terminator() const { return terminator_; }
  void SetTerminator(std::string value) { terminator_ = std::move(value); }
  int32_t LinesToSend() const { return linesToSend_; }
  void SetLinesToSend(int32_t value) { linesToSend_ = value; }
  // A multi-line reply failed after its first line had gone: the connection ends without
  // another reply, which the client would read as part of the text.
  bool ReplyBroken() const { return replyBroken_; }

  // Sends the replies held back for the running commands first, so that every writer keeps
  // the order in which replies were made.
  bool WriteData(TvqStream* data) override;

  // Decides when the connection reads, runs its commands and may close. Inside Lock.
  TvqCommandRunner& Runner() { return runner_; }
  // Besides unsent bytes: held-back replies, a multi-line reply still being handed over, a
  // command running, or input still to run after the peer's end of input.
  bool OutputOwed() override;
  // Besides the output marks: queued input within its marks and no TLS switch waiting.
  bool WantsInput() override;
  // A TLS switch was asked for and must wait: its plain reply has not all left, or the
  // command that asked for it still runs on another thread (it drops the plain input behind
  // it, which must not meet input read by the new stream). Inside Lock.
  bool TlsSwitchWaits();

 private:
  friend class TvqTcpCommandServer;

  // A text reply: the stream and the reader over it, freed together.
  struct TextReply {
    TextReply(std::unique_ptr<TvqStream> text, size_t lineBufferSize)
        : stream(std::move(text)),
          reader(*stream, TvqLineReader::kDefaultBufferSize, lineBufferSize) {}
    std::unique_ptr<TvqStream> stream;
    TvqLineReader reader;
  };

  // A reply a delay holds back (DeferReplyFor), kept so that the end of the peer's input can
  // make it due at once. Inside Lock.
  struct HeldReply {
    std::string command;
    std::string text;
    bool close = false;
  };

  TvqCriticalSection commandLock_;
  std::shared_ptr<TvqProcessDataHandler> dataHandler_;
  std::optional<HeldReply> heldReply_;
  std::unique_ptr<TvqStringList> pendingLines_;
  std::unique_ptr<TextReply> pendingText_;
  bool linesCompleted_ = false;
  int32_t lineIndex_ = 0;
  std::string terminator_;
  int32_t linesToSend_ = 0;
  bool replyBroken_ = false;

  TvqCommandRunner runner_{LockSection()};
};

using TvqTcpCommandConnectionEvent =
    std::function<void(TvqObject* sender, TvqCommandConnection* aConnection)>;
using TvqTcpCommandEvent = std::function<void(TvqObject* sender, TvqCommandConnection* aConnection,
                                              TvqTcpCommandParams* aCommandParams)>;
using TvqTcpResponseEvent =
    std::function<void(TvqObject* sender, TvqCommandConnection* aConnection,
                       const std::string& aCommand, const std::string& aResponse)>;
using TvqCreateCommandParamsEvent =
    std::function<void(TvqObject* sender, TvqCommandConnection* aConnection,
                       std::unique_ptr<TvqTcpCommandParams>& aCommandParams)>;

// One argument of a formatted response: an integer for %d or a text for %s.
class TvqFormatArg {
 public:
  template <std::integral T>
  TvqFormatArg(T value) : isText_(false), number_(static_cast<int64_t>(value)) {}
  TvqFormatArg(std::string value) : isText_(true), text_(std::move(value)) {}
  TvqFormatArg(const char* value) : isText_(true), text_(value) {}

  bool IsText() const { return isText_; }
  int64_t Number() const { return number_; }
  const std::string& Text() const { return text_; }

 private:
  bool isText_;
  int64_t number_ = 0;
  std::string text_;
};

// format with each %d replaced by the next integer argument, each %s by the next text and
// %% by %. Raises EConvertError for a directive without a matching argument.
std::string FormatResponse(const std::string& format, std::initializer_list<TvqFormatArg> args);

// A server for line-oriented text protocols. Received bytes are cut into command lines and
// dispatched through the command table; the commands of one connection run one at a time
// and in the order they arrived, while its next input is already read. Replies go out
// through the connection's send buffer; a multi-line reply is sent in batches as the socket
// takes them, so that no worker ever waits for a slow reader.
//
// How commands run: a read step parses under the connection's Lock and queues what it found.
// The first thread that finds nobody running the queue becomes its runner and runs it,
// outside Lock and command by command under CommandLock; other read steps only queue and
// return, so no worker waits for another's command and the order holds. The command after a
// multi-line reply waits (the runner stops) until the reply is handed over whole; the write
// step that completes it takes the queue up again. A close asked for by another thread
// (the peer's close seen by a second read step, a reset seen by the listener, the time-out
// sweep) while the runner works is put off, and the runner performs it when its commands
// are done: the closer never waits, and the close event never overlaps a command.
//
// Protocol servers override RegisterCommands. C++ runs no override from a constructor, so
// the table is filled by the second initialisation step, AfterConstruction, which the
// creator calls (Start calls it too when the creator did not).
class TvqTcpCommandServer : public TvqTcpServerTls {
 public:
  explicit TvqTcpCommandServer(TvqComponent* owner);
  ~TvqTcpCommandServer() override;

  // Fills the command table through the most derived RegisterCommands, once. Creator's
  // thread, before Start.
  void AfterConstruction();

  // The command table (filled by AfterConstruction). Read by workers while active.
  TvqTcpCommandList& Commands();

  // The most bytes a connection may buffer; 0 or less: no limit. Read at each parse.
  int64_t MaxDataSize() const { return maxDataSize_.load(); }
  void SetMaxDataSize(int64_t value) { maxDataSize_.store(value); }
  // Character set of command lines and replies; empty: bytes are characters.
  std::string CharSet() const;
  void SetCharSet(const std::string& value);

  // Replies with one line (CR LF added). The replies of a burst of commands leave together
  // when the burst has run, or earlier when anything else is written. Any worker, and the
  // thread that reports a connection ready.
  void SendResponse(TvqCommandConnection* connection, const std::string& command,
                    const std::string& text);
  // The same, and the connection is closed when the running work item ends.
  void SendResponseAndClose(TvqCommandConnection* connection, const std::string& command,
                            const std::string& text);
  // SendResponse of format with printf-style %d (32- or 64-bit integers) and %s (texts).
  template <typename... Args>
  void SendFormattedResponse(TvqCommandConnection* connection, const std::string& command,
                             const std::string& format, const Args&... args) {
    SendResponse(connection, command, FormatResponse(format, {TvqFormatArg(args)...}));
  }

  // Starts a multi-line reply: the first count lines (0 or more than there are: all; a
  // negative count: none), dot-stuffed when terminator is ".", then terminator. The lines
  // are sent as far as the socket takes them now; the rest follows on write notifications.
  // The commands that follow on this connection wait until the reply is handed over whole.
  // Takes lines; when starting fails they are freed and the error goes on. Any worker.
  void SendMultipleLines(TvqCommandConnection* connection, std::unique_ptr<TvqStringList> lines,
                         int32_t count, const std::string& terminator);
  // The same for the lines of the rest of text, split as TvqStringsUtils::LoadStrings splits
  // them (so up to its first NUL). The text is read a batch at a time as the socket takes
  // it, so a large reply is never held whole; a line longer than lineBufferSize is read and
  // sent in pieces, with the same bytes. Takes text and frees it when the reply is handed
  // over (or fails); an error reading it ends the connection.
  void SendMultipleLines(TvqCommandConnection* connection, std::unique_ptr<TvqStream> text,
                         int32_t count, const std::string& terminator,
                         size_t lineBufferSize = TvqLineReader::kDefaultMaxBufferSize);
  // The command running on connection gives its reply later, through FinishDeferredReply:
  // until then the runner holds the connection's further input (it is still read, up to the
  // marks) and the connection is not closed for the end of its input. The running command
  // returns at once; no worker and no lock is held meanwhile. On the command's worker.
  void DeferReply(TvqCommandConnection* connection);
  // Gives the deferred reply (closing after it when close is set) and lets the commands that
  // waited run, on a work item of their own. Nothing when the connection has closed since.
  // Any thread (a timer of the listener, another work item); the caller holds a reference.
  void FinishDeferredReply(TvqCommandConnection* connection, const std::string& command,
                           const std::string& text, bool close);
  // Defers the running command's reply and gives it through FinishDeferredReply once delay
  // milliseconds have passed (a timer of the engine), or as soon as the peer has ended its
  // input: a peer that sends no more cannot be slowed by the wait, and would hold its
  // connection for it. On the command's worker.
  void DeferReplyFor(TvqCommandConnection* connection, const std::string& command,
                     const std::string& text, bool close, uint32_t delay);
  // Sends the next batches of the reply in progress, if any; fires OnSendMultipleLines for
  // a reply completed earlier. Inside or outside the connection's Lock.
  void ContinueSendLines(TvqCommandConnection* connection);

  // The next input of the connection is command lines again (ends a continuation).
  void InstallCommandHandler(TvqCommandConnection* connection);
  // The next line of the connection, up to its first CR LF, goes to entry as its parameter
  // text; what the client sent after it goes to the handler the step leaves installed. The
  // handler owns entry; a step that replaces its own handler keeps running safely.
  void InstallLineHandler(TvqCommandConnection* connection,
                          std::unique_ptr<TvqTcpCommandInfo> entry);
  // A parameter object for a new line: the OnCreateCommandParams handler's, else a plain one.
  std::unique_ptr<TvqTcpCommandParams> CreateCommandParams(TvqCommandConnection* connection);

  // text unchanged when empty or ending in LF, else text + CR LF.
  static std::string EnsureCrLf(const std::string& text);

  // Character sets for an outgoing text and for incoming bytes: CharSet here.
  virtual std::string GetResponseCharSet(TvqCommandConnection* connection, const std::string& text);
  virtual std::string GetCommandCharSet(TvqCommandConnection* connection, TvqStream& data);

  TvqTcpCommandEvent OnReceiveCommand;
  TvqTcpResponseEvent OnSendResponse;
  TvqCreateCommandParamsEvent OnCreateCommandParams;
  TvqTcpCommandEvent OnCustomCommand;
  TvqTcpCommandConnectionEvent OnSendMultipleLines;

 protected:
  // Fills the command table; empty here.
  virtual void RegisterCommands();
  // A temporary entry for a command word missing from the table: one that fires
  // OnCustomCommand here.
  virtual std::unique_ptr<TvqTcpCommandInfo> CreateCustomCommand(TvqTcpCommandParams* params);
  // A command failed with an error that is not its reply; the error goes on afterwards and
  // closes the connection. Empty here.
  virtual void HandleCommandException(TvqCommandConnection* connection, TvqTcpCommandParams* params,
                                      const std::exception& e);
  // The connection buffered more than MaxDataSize; setting handled keeps it open. Empty here.
  virtual void HandleMaxDataSizeError(TvqCommandConnection* connection, bool& handled);
  virtual void DoReceiveCommand(TvqCommandConnection* connection, TvqTcpCommandParams* params);
  virtual void DoSendResponse(TvqCommandConnection* connection, const std::string& command,
                              const std::string& response);
  virtual void DoCreateCommandParams(TvqCommandConnection* connection,
                                     std::unique_ptr<TvqTcpCommandParams>& params);
  virtual void DoCustomCommand(TvqCommandConnection* connection, TvqTcpCommandParams* params);
  virtual void DoSendMultipleLines(TvqCommandConnection* connection);

  // Runs one command: OnReceiveCommand and the entry, under CommandLock unless NoLock. A
  // EvqTcpCommandServerError is sent as the reply; any other error goes to
  // HandleCommandException (unless a multi-line reply broke part way) and on, as an
  // Exception when it is not one.
  void ExecuteCommand(TvqCommandConnection* connection, TvqTcpCommandInfo* entry,
                      TvqTcpCommandParams* params);
  // Whether the connection's multi-line reply failed part way (see ReplyBroken).
  bool ReplyBroken(TvqCommandConnection* connection);
  // The command handler's ProcessCallback: runs the context's commands in order.
  void DispatchCommands(TvqCommandConnection* connection, TvqProcessDataContext& context);
  // The line handler's ProcessCallback: runs the pending entry with the line as parameters,
  // then hands the input held behind the line on.
  void ProcessLine(TvqCommandConnection* connection, TvqProcessDataContext& context);

  // While another thread runs commands of the connection, the close waits until they end
  // (the commands received before it run to their end first); the caller never waits.
  void CloseUserConnection(IvqUserConnection_* connection, bool notifyPeer) override;

  void ProcessRead(TvqUserConnection* connection) override;
  void ProcessWrite(TvqUserConnection* connection) override;
  void DoStarting() override;
  void DoAcceptConnection(TvqUserConnection* connection, bool& handled) override;
  void DoWriteConnection(TvqUserConnection* connection) override;
  TvqUserConnectionRef CreateConnection() override;
  TvqUserConnectionRef CreateDefaultConnection() override;

 private:
  friend class TvqTcpCustomCommandInfo;

  // The peer has ended its input (its FIN or close notification has been read). Inside Lock.
  static bool InputEnded(TvqCommandConnection* connection);
  // Gives reply through FinishDeferredReply once delay milliseconds have passed. Inside Lock.
  void GiveHeldReplyAfter(TvqCommandConnection* connection,
                          const TvqCommandConnection::HeldReply& reply, uint32_t delay);

  // Appends text under its response character set to bytes.
  void AppendResponse(TvqCommandConnection* connection, const std::string& text,
                      std::string& bytes);
  // Makes the calling thread the connection's runner when none is running and the next
  // command may go; true when it did. Inside the connection's Lock.
  bool ClaimRunner(TvqCommandConnection* connection);
  // Runs the pending input of the connection until none is left or a multi-line reply is
  // still being sent. The caller is the runner.
  void RunPendingInput(TvqCommandConnection* connection);
  // The runner stops: the held-back replies go out. True when a close was put off for it,
  // whose kind goes to notifyPeer. Inside the connection's Lock.
  bool ReleaseRunner(TvqCommandConnection* connection, bool& notifyPeer);
  // Runs one pending input; false when it stopped before its end.
  bool RunInput(TvqCommandConnection* connection, TvqCommandRunner::Input& input);
  // True while the next command must wait: a multi-line reply is still being handed over,
  // a reply was deferred, or the peer has too much output left to take.
  bool MustWait(TvqCommandConnection* connection);
  // Before a command that awaits output: the held-back replies are written, and when
  // anything is still unsent the runner waits for it (true); the write step that sends the
  // last byte takes the queue up again. Any worker; takes the connection's Lock.
  bool AwaitOutput(TvqCommandConnection* connection);
  // The runner waits for output that has not all left yet. Inside the connection's Lock.
  bool AwaitsOutput(TvqCommandConnection* connection);
  // After a command asked for TLS: the plain input still buffered or queued is dropped, so
  // that nothing sent before the switch is taken as sent over TLS.
  void DropPlainInput(TvqCommandConnection* connection);
  // The connection's data handler now.
  std::shared_ptr<TvqProcessDataHandler> DataHandler(TvqCommandConnection* connection);
  // A step ran that may have replaced the data handler that parsed its input (a command that
  // started a continuation, the step of a continuation line): the lines after it in context
  // (nullptr: none), and the input the replaced handler kept or held, go to the handler now
  // installed, which may be the same one, released from holding its input.
  void HandOverInput(TvqCommandConnection* connection, TvqProcessCommandContext* context,
                     TvqProcessDataHandler& replaced);
  // The runner's TLS step: once the switch no longer waits (see TlsSwitchWaits), the stream
  // is switched, so every byte read from then on is the client's hello. Inside the
  // connection's Lock.
  void SwitchToTlsWhenReplied(TvqCommandConnection* connection);

  std::unique_ptr<TvqTcpCommandList> commands_;
  bool commandsRegistered_ = false;
  std::atomic<int64_t> maxDataSize_{-1};
  // CharSet is read for every reply piece, so readers take no lock: each value set stays
  // alive, unchanged, until the server goes, and charSet_ points at the current one.
  TvqMutex charSetLock_;
  std::vector<std::unique_ptr<const std::string>> charSets_ VQ_GUARDED_BY(charSetLock_);
  std::atomic<const std::string*> charSet_;
};
