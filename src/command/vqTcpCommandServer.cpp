#include "command/vqTcpCommandServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "command/vqTcpCommandServerLines.h"
#include "util/vqTranslator.h"

void TvqCommandConnection::SetDataHandler(std::unique_ptr<TvqProcessDataHandler> handler) {
  TvqLock lock(LockSection());
  // A handler that replaces another is installed by a step, which may run on while reads
  // come in. It takes over what the former one kept and holds that and what arrives until
  // the step's end hands it on behind the commands the former one parsed, so that the input
  // keeps its order and a line split between the two stays whole.
  if (dataHandler_ && handler) {
    handler->Buffer().WriteString(dataHandler_->Buffer().DataString());
    dataHandler_->Buffer().Clear();
    handler->SetHoldsInput(true);
  }
  // Queued input and a running step hold their own references to the former handler.
  dataHandler_ = std::move(handler);
  if (dataHandler_) {
    dataHandler_->SetConnection(this);
  }
}

bool TvqCommandConnection::WriteData(TvqStream* data) {
  TvqLock lock(LockSection());
  if (!runner_.Corked().empty()) {
    // What the socket does not take stays in the send buffer, ahead of data.
    const std::string corked = runner_.TakeCorked();
    TvqStringReadStream stream(corked);
    TvqUserConnectionTls::WriteData(&stream);
  }
  return TvqUserConnectionTls::WriteData(data);
}

bool TvqCommandConnection::OutputOwed() {
  return TvqUserConnectionTls::OutputOwed() || ReplyPending() ||
         runner_.Owes(CloseAfterSend() || Aborted());
}

bool TvqCommandConnection::WantsInput() {
  if (!TvqUserConnectionTls::WantsInput()) {
    return false;
  }
  // Bytes after a TLS request are read only once the switch is made, by the new stream.
  if (TlsSwitchWaits()) {
    return false;
  }
  return runner_.WantsInput(dataHandler_ ? dataHandler_->Buffer().Size() : 0);
}

bool TvqCommandConnection::TlsSwitchWaits() {
  return TlsPending() && (UnsentBytes() > 0 || !runner_.Corked().empty() || runner_.RunByOther());
}

void TvqCommandConnection::SetPendingLines(std::unique_ptr<TvqStringList> lines) {
  lineIndex_ = 0;
  pendingText_.reset();
  pendingLines_ = std::move(lines);
}

void TvqCommandConnection::SetPendingText(std::unique_ptr<TvqStream> text, size_t lineBufferSize) {
  lineIndex_ = 0;
  pendingLines_.reset();
  pendingText_ = text ? std::make_unique<TextReply>(std::move(text), lineBufferSize) : nullptr;
}

std::string FormatResponse(const std::string& format, std::initializer_list<TvqFormatArg> args) {
  std::string result;
  result.reserve(format.size());
  const TvqFormatArg* arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      result += format[i];
      continue;
    }
    const char directive = i + 1 < format.size() ? format[++i] : '\0';
    if (directive == '%') {
      result += '%';
      continue;
    }
    const bool wantsText = directive == 's';
    if ((directive != 'd' && directive != 's') || arg == args.end() || arg->IsText() != wantsText) {
      throw EConvertError("Format '" + format + "' invalid or incompatible with argument");
    }
    result += wantsText ? arg->Text() : std::to_string(arg->Number());
    ++arg;
  }
  return result;
}

void TvqTcpCustomCommandInfo::Execute(TvqCommandConnection* connection,
                                      TvqTcpCommandParams* params) {
  Server()->DoCustomCommand(connection, params);
}

TvqTcpCommandServer::TvqTcpCommandServer(TvqComponent* owner)
    : TvqTcpServerTls(owner), commands_(std::make_unique<TvqTcpCommandList>(this)) {
  charSets_.push_back(std::make_unique<const std::string>());
  charSet_.store(charSets_.back().get());
}

TvqTcpCommandServer::~TvqTcpCommandServer() {
  Stop();
}

void TvqTcpCommandServer::AfterConstruction() {
  if (commandsRegistered_) {
    return;
  }
  commandsRegistered_ = true;
  RegisterCommands();
}

TvqTcpCommandList& TvqTcpCommandServer::Commands() {
  return *commands_;
}

std::string TvqTcpCommandServer::CharSet() const {
  return *charSet_.load();
}

void TvqTcpCommandServer::SetCharSet(const std::string& value) {
  TvqMutexLock lock(charSetLock_);
  charSets_.push_back(std::make_unique<const std::string>(value));
  charSet_.store(charSets_.back().get());
}

void TvqTcpCommandServer::RegisterCommands() {}

std::unique_ptr<TvqTcpCommandInfo> TvqTcpCommandServer::CreateCustomCommand(
    TvqTcpCommandParams* /*params*/) {
  auto entry = std::make_unique<TvqTcpCustomCommandInfo>("COMMAND", false);
  entry->SetServer(this);
  return entry;
}

void TvqTcpCommandServer::HandleCommandException(TvqCommandConnection* /*connection*/,
                                                 TvqTcpCommandParams* /*params*/,
                                                 const std::exception& /*e*/) {}

void TvqTcpCommandServer::HandleMaxDataSizeError(TvqCommandConnection* /*connection*/,
                                                 bool& /*handled*/) {}

std::string TvqTcpCommandServer::GetResponseCharSet(TvqCommandConnection* /*connection*/,
                                                    const std::string& /*text*/) {
  return CharSet();
}

std::string TvqTcpCommandServer::GetCommandCharSet(TvqCommandConnection* /*connection*/,
                                                   TvqStream& /*data*/) {
  return CharSet();
}

void TvqTcpCommandServer::DoReceiveCommand(TvqCommandConnection* connection,
                                           TvqTcpCommandParams* params) {
  if (OnReceiveCommand) {
    OnReceiveCommand(this, connection, params);
  }
}

void TvqTcpCommandServer::DoSendResponse(TvqCommandConnection* connection,
                                         const std::string& command, const std::string& response) {
  if (OnSendResponse) {
    OnSendResponse(this, connection, command, response);
  }
}

void TvqTcpCommandServer::DoCreateCommandParams(TvqCommandConnection* connection,
                                                std::unique_ptr<TvqTcpCommandParams>& params) {
  if (OnCreateCommandParams) {
    OnCreateCommandParams(this, connection, params);
  }
}

void TvqTcpCommandServer::DoCustomCommand(TvqCommandConnection* connection,
                                          TvqTcpCommandParams* params) {
  if (OnCustomCommand) {
    OnCustomCommand(this, connection, params);
  }
}

void TvqTcpCommandServer::DoSendMultipleLines(TvqCommandConnection* connection) {
  if (OnSendMultipleLines) {
    OnSendMultipleLines(this, connection);
  }
}

std::string TvqTcpCommandServer::EnsureCrLf(const std::string& text) {
  if (text.empty() || text.back() == '\n') {
    return text;
  }
  return text + "\r\n";
}

void TvqTcpCommandServer::AppendResponse(TvqCommandConnection* connection, const std::string& text,
                                         std::string& bytes) {
  const std::string charSet = GetResponseCharSet(connection, text);
  if (charSet.empty()) {
    bytes += text;
    return;
  }
  const TvqByteArray converted = TvqTranslator::GetBytes(text, charSet);
  bytes.append(converted.begin(), converted.end());
}

void TvqTcpCommandServer::SendResponse(TvqCommandConnection* connection, const std::string& command,
                                       const std::string& text) {
  DoSendResponse(connection, command, text);
  const std::string line = text + "\r\n";
  {
    TvqLock lock(connection->LockSection());
    if (connection->runner_.Corking()) {
      AppendResponse(connection, line, connection->runner_.Corked());
      return;
    }
  }
  std::string bytes;
  AppendResponse(connection, line, bytes);
  TvqStringReadStream data(bytes);
  connection->WriteData(&data);
}

void TvqTcpCommandServer::SendResponseAndClose(TvqCommandConnection* connection,
                                               const std::string& command,
                                               const std::string& text) {
  DoSendResponse(connection, command, text);
  std::string bytes;
  AppendResponse(connection, text + "\r\n", bytes);
  TvqStringReadStream data(bytes);
  connection->SendAndClose(&data);
}

void TvqTcpCommandServer::DeferReply(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  connection->runner_.DeferReply();
}

void TvqTcpCommandServer::FinishDeferredReply(TvqCommandConnection* connection,
                                              const std::string& command, const std::string& text,
                                              bool close) {
  {
    // From the deferral's end until the reply is queued (and the close asked for) under the
    // Lock: a runner starting in between would run the commands behind it first.
    TvqLock lock(connection->LockSection());
    connection->heldReply_.reset();
    if (!connection->runner_.TakeDeferredReply() || !connection->Active()) {
      return;
    }
    if (close) {
      SendResponseAndClose(connection, command, text);
    } else {
      SendResponse(connection, command, text);
    }
  }
  // The write step sends it, lets the waiting commands run and closes when that is due.
  QueueWrite(connection);
}

void TvqTcpCommandServer::DeferReplyFor(TvqCommandConnection* connection,
                                        const std::string& command, const std::string& text,
                                        bool close, uint32_t delay) {
  // Deferred before the timer exists: a timer due at once must find the deferral.
  DeferReply(connection);
  try {
    // Under the Lock, as the read step that sees the end of the input: of the two timers,
    // the later one stands.
    TvqLock lock(connection->LockSection());
    connection->heldReply_ = TvqCommandConnection::HeldReply{command, text, close};
    GiveHeldReplyAfter(connection, *connection->heldReply_, InputEnded(connection) ? 0 : delay);
  } catch (...) {
    TvqLock lock(connection->LockSection());
    connection->heldReply_.reset();
    connection->runner_.TakeDeferredReply();
    throw;
  }
}

bool TvqTcpCommandServer::InputEnded(TvqCommandConnection* connection) {
  return connection->HasNetworkStream() && connection->NetworkStream().EndOfInput();
}

void TvqTcpCommandServer::GiveHeldReplyAfter(TvqCommandConnection* connection,
                                             const TvqCommandConnection::HeldReply& reply,
                                             uint32_t delay) {
  // A later timer of the slot replaces the earlier one, so the reply is given once.
  AddTimer(connection, kTimerSlotDeferredReply, delay, [this, reply](TvqUserConnection* c) {
    FinishDeferredReply(static_cast<TvqCommandConnection*>(c), reply.command, reply.text,
                        reply.close);
  });
}

std::unique_ptr<TvqTcpCommandParams> TvqTcpCommandServer::CreateCommandParams(
    TvqCommandConnection* connection) {
  std::unique_ptr<TvqTcpCommandParams> params;
  DoCreateCommandParams(connection, params);
  if (!params) {
    params = std::make_unique<TvqTcpCommandParams>();
  }
  return params;
}

void TvqTcpCommandServer::InstallCommandHandler(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  connection->SetDataHandler(std::make_unique<TvqProcessCommandHandler>(
      this,
      [this](TvqCommandConnection* c, TvqProcessDataContext& context) {
        DispatchCommands(c, context);
      },
      [this](TvqCommandConnection* c) { return CreateCommandParams(c); }));
}

void TvqTcpCommandServer::InstallLineHandler(TvqCommandConnection* connection,
                                             std::unique_ptr<TvqTcpCommandInfo> entry) {
  if (!entry->Server()) {
    entry->SetServer(this);
  }
  TvqLock lock(connection->LockSection());
  connection->SetDataHandler(std::make_unique<TvqProcessLineHandler>(
      this, std::move(entry), [this](TvqCommandConnection* c, TvqProcessDataContext& context) {
        ProcessLine(c, context);
      }));
}

void TvqTcpCommandServer::ExecuteCommand(TvqCommandConnection* connection, TvqTcpCommandInfo* entry,
                                         TvqTcpCommandParams* params) {
  try {
    if (entry->NoLock()) {
      DoReceiveCommand(connection, params);
      entry->Execute(connection, params);
    } else {
      TvqLock lock(connection->CommandLock());
      DoReceiveCommand(connection, params);
      entry->Execute(connection, params);
    }
  } catch (const EvqTcpCommandServerError& e) {
    if (e.Delay() > 0) {
      DeferReplyFor(connection, e.Command(), e.Message(), e.CloseAfterResponse(),
                    static_cast<uint32_t>(e.Delay()));
    } else if (e.CloseAfterResponse()) {
      SendResponseAndClose(connection, e.Command(), e.Message());
    } else {
      SendResponse(connection, e.Command(), e.Message());
    }
  } catch (const Exception& e) {
    if (!ReplyBroken(connection)) {
      HandleCommandException(connection, params, e);
    }
    throw;
  } catch (const std::exception& e) {
    if (!ReplyBroken(connection)) {
      HandleCommandException(connection, params, e);
    }
    // The engine reports and closes for errors of its own type only; anything else would
    // end in the worker unseen, with the connection left open.
    throw Exception(e.what());
  }
}

bool TvqTcpCommandServer::ReplyBroken(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  return connection->ReplyBroken();
}

void TvqTcpCommandServer::DispatchCommands(TvqCommandConnection* connection,
                                           TvqProcessDataContext& context) {
  auto& commandContext = dynamic_cast<TvqProcessCommandContext&>(context);
  auto& commands = commandContext.Commands();
  while (commandContext.NextCommand() < commands.size()) {
    // The next reply waits until a multi-line reply or a deferred reply before it is
    // handed over whole, and while the peer has not taken enough of what it was sent.
    if (MustWait(connection)) {
      return;
    }
    TvqTcpCommandParams* params = commands[commandContext.NextCommand()].get();
    TvqTcpCommandInfo* entry = commands_->Find(params->Command());
    if (entry != nullptr && entry->AwaitsOutput() && AwaitOutput(connection)) {
      return;
    }
    commandContext.SetNextCommand(commandContext.NextCommand() + 1);
    const uint32_t tlsRequests = connection->TlsRequestCount();
    const std::shared_ptr<TvqProcessDataHandler> handler = DataHandler(connection);
    if (entry != nullptr) {
      ExecuteCommand(connection, entry, params);
    } else {
      std::unique_ptr<TvqTcpCommandInfo> custom = CreateCustomCommand(params);
      ExecuteCommand(connection, custom.get(), params);
    }
    if (connection->TlsRequestCount() != tlsRequests) {
      commandContext.SetNextCommand(commands.size());
      DropPlainInput(connection);
    } else if (connection->CloseAfterSend()) {
      // The session is over: what the client sent after its last command is not run.
      commandContext.SetNextCommand(commands.size());
    } else if (handler && DataHandler(connection) != handler) {
      HandOverInput(connection, &commandContext, *handler);
    }
  }
}

std::shared_ptr<TvqProcessDataHandler> TvqTcpCommandServer::DataHandler(
    TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  return connection->dataHandler_;
}

void TvqTcpCommandServer::HandOverInput(TvqCommandConnection* connection,
                                        TvqProcessCommandContext* context,
                                        TvqProcessDataHandler& replaced) {
  TvqLock lock(connection->LockSection());
  std::string input;
  const auto take = [&input](TvqProcessCommandContext& from) {
    auto& commands = from.Commands();
    for (size_t i = from.NextCommand(); i < commands.size(); ++i) {
      input += commands[i]->RawData() + "\r\n";
    }
    from.SetNextCommand(commands.size());
  };
  if (context != nullptr) {
    take(*context);
  }
  int64_t bytes = 0;
  for (TvqCommandRunner::Input& waiting : connection->runner_.TakeParsedBy(&replaced)) {
    if (auto* commands = dynamic_cast<TvqProcessCommandContext*>(waiting.context.get())) {
      take(*commands);
    }
    bytes += waiting.bytes;
  }
  // Then what the handler installed now holds: what the replaced one kept (an unfinished
  // line, or the input it held), which the install passed on, and what arrived since; or,
  // when the step left the replaced one installed, what it held itself.
  const std::shared_ptr<TvqProcessDataHandler> handler = connection->dataHandler_;
  if (!handler) {
    return;
  }
  handler->SetHoldsInput(false);
  TvqMemoryStream& buffer = handler->Buffer();
  if (input.empty() && buffer.Size() == 0) {
    return;
  }
  input += buffer.DataString();
  bytes += buffer.Size();
  buffer.Clear();
  buffer.WriteString(input);
  std::unique_ptr<TvqProcessDataContext> parsed = handler->Parse(MaxDataSize());
  connection->runner_.SetKeptTail(handler->UnfinishedSize());
  if (!parsed->Ready()) {
    return;
  }
  // Input the handler holds counts in its buffer, not in what it parsed.
  bytes = std::max<int64_t>(bytes - (buffer.Size() - handler->UnfinishedSize()), 0);
  const bool overflow = handler->Overflow();
  handler->SetOverflow(false);
  if (overflow) {
    connection->runner_.QueueNext({handler, nullptr, true, 0});
  }
  if (!overflow || dynamic_cast<TvqProcessCommandContext*>(parsed.get()) != nullptr) {
    connection->runner_.QueueNext({handler, std::move(parsed), false, bytes});
  }
}

void TvqTcpCommandServer::ProcessLine(TvqCommandConnection* connection,
                                      TvqProcessDataContext& context) {
  auto& lineContext = dynamic_cast<TvqProcessLineContext&>(context);
  const std::shared_ptr<TvqProcessDataHandler> handler = DataHandler(connection);
  std::unique_ptr<TvqTcpCommandParams> params = CreateCommandParams(connection);
  params->InitFromLine(lineContext);
  ExecuteCommand(connection, lineContext.Info(), params.get());
  // The input held behind the line goes to the handler the step left installed, which is
  // this one again when the step asked for another line; once the session is over it is
  // not run.
  if (handler && !connection->CloseAfterSend()) {
    HandOverInput(connection, nullptr, *handler);
  }
}

void TvqTcpCommandServer::DropPlainInput(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  // The front entry is the one running now; its remaining commands are dropped by the caller.
  connection->runner_.Drop(1);
  if (connection->dataHandler_) {
    connection->dataHandler_->Buffer().Clear();
    connection->dataHandler_->SetHoldsInput(false);
  }
}

bool TvqTcpCommandServer::MustWait(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  // Replies held back go out once they are worth a send, so that their bytes count.
  if (connection->runner_.Corked().size() >=
      static_cast<size_t>(TvqUserConnection::kOutputLowMark)) {
    connection->WriteData(nullptr);
  }
  return connection->ReplyPending() || connection->runner_.ReplyDeferred() ||
         connection->OutputHeld();
}

bool TvqTcpCommandServer::AwaitOutput(TvqCommandConnection* connection) {
  TvqLock lock(connection->LockSection());
  connection->WriteData(nullptr);
  connection->runner_.AwaitOutput();
  return AwaitsOutput(connection);
}

bool TvqTcpCommandServer::AwaitsOutput(TvqCommandConnection* connection) {
  const bool drained =
      connection->UnsentBytes() == 0 && connection->runner_.Corked().empty() &&
      (!connection->HasNetworkStream() || connection->NetworkStream().NextAction() != naWrite);
  return connection->runner_.AwaitsOutput(drained);
}

bool TvqTcpCommandServer::ClaimRunner(TvqCommandConnection* connection) {
  return connection->runner_.Claim(!connection->ReplyPending() &&
                                   !connection->runner_.ReplyDeferred() &&
                                   !connection->OutputHeld() && !AwaitsOutput(connection));
}

void TvqTcpCommandServer::SwitchToTlsWhenReplied(TvqCommandConnection* connection) {
  if (connection->TlsPending() && connection->Active() && !connection->TlsSwitchWaits()) {
    StartPendingTls(connection);
  }
}

bool TvqTcpCommandServer::ReleaseRunner(TvqCommandConnection* connection, bool& notifyPeer) {
  const bool closeDeferred = connection->runner_.Release(notifyPeer);
  connection->WriteData(nullptr);
  SwitchToTlsWhenReplied(connection);
  // The input it ran makes room for more.
  ResumeReads(connection);
  return closeDeferred;
}

bool TvqTcpCommandServer::RunInput(TvqCommandConnection* connection,
                                   TvqCommandRunner::Input& input) {
  if (input.overflow) {
    bool handled = false;
    HandleMaxDataSizeError(connection, handled);
    if (!handled) {
      // The replies to the commands before it go out first; then the connection closes, and
      // the console learns why.
      connection->SendAndClose(nullptr);
      DoServerError(connection, EvqMaxDataSizeError());
    }
    return true;
  }
  input.handler->ProcessCallback()(connection, *input.context);
  auto* commands = dynamic_cast<TvqProcessCommandContext*>(input.context.get());
  return !commands || commands->NextCommand() >= commands->Commands().size();
}

void TvqTcpCommandServer::RunPendingInput(TvqCommandConnection* connection) {
  // Commands run outside the Lock, and reads and writes of the connection go on meanwhile.
  HandBackStep(connection);
  bool closeDeferred = false;
  bool notifyPeer = false;
  TvqCommandRunner& runner = connection->runner_;
  for (;;) {
    TvqCommandRunner::Input* input = nullptr;
    {
      TvqLock lock(connection->LockSection());
      // A session that is over (closed, or to be closed after its reply) runs nothing more.
      const bool over = connection->CloseAfterSend() || connection->Aborted();
      input = runner.Front();
      if (over || input == nullptr || connection->ReplyPending() || runner.ReplyDeferred() ||
          connection->OutputHeld() || AwaitsOutput(connection)) {
        if (over) {
          runner.Drop(0);
        }
        closeDeferred = ReleaseRunner(connection, notifyPeer);
        break;
      }
    }
    bool finished = false;
    try {
      finished = RunInput(connection, *input);
    } catch (...) {
      // The engine closes the connection for the error; nothing queued behind it runs, but
      // the replies made so far (an error reply among them) still go out, and a close put
      // off meanwhile happens now.
      {
        TvqLock lock(connection->LockSection());
        runner.Drop(0);
        closeDeferred = ReleaseRunner(connection, notifyPeer);
      }
      if (closeDeferred) {
        CloseUserConnection(connection, notifyPeer);
      }
      throw;
    }
    if (finished) {
      TvqLock lock(connection->LockSection());
      runner.Pop();
    }
  }
  if (closeDeferred) {
    CloseUserConnection(connection, notifyPeer);
  }
}

void TvqTcpCommandServer::CloseUserConnection(IvqUserConnection_* userConnection, bool notifyPeer) {
  auto* connection = userConnection != nullptr
                         ? dynamic_cast<TvqCommandConnection*>(userConnection->GetConnection())
                         : nullptr;
  if (connection != nullptr) {
    TvqLock lock(connection->LockSection());
    // The runner performs it when its commands are done.
    if (connection->runner_.DeferClose(notifyPeer)) {
      return;
    }
  }
  TvqTcpServerTls::CloseUserConnection(userConnection, notifyPeer);
}

void TvqTcpCommandServer::ProcessRead(TvqUserConnection* userConnection) {
  // CreateConnection admits only command connections.
  auto* connection = static_cast<TvqCommandConnection*>(userConnection);
  bool run = false;
  {
    TvqLock lock(connection->LockSection());
    if (connection->TlsSwitchWaits()) {
      // The switch waits for its plain reply to leave and for the command that asked for it
      // to end; the write step that sends the last byte, or the end of that command,
      // switches and asks for reads again.
      HoldReads(connection);
      return;
    }
    StartPendingTls(connection);
    std::shared_ptr<TvqProcessDataHandler> handler = connection->dataHandler_;
    if (!handler) {
      // Without a handler nothing consumes input; it is read and dropped.
      TvqMemoryStream discarded;
      ReceiveData(connection, &discarded);
      return;
    }
    TvqMemoryStream& buffer = handler->Buffer();
    const int64_t sizeBefore = buffer.Size();
    if (!ReceiveData(connection, &buffer)) {
      if (connection->heldReply_ && InputEnded(connection)) {
        GiveHeldReplyAfter(connection, *connection->heldReply_, 0);
      }
      return;
    }
    // The engine reports room to send only after a send that would have blocked, so a reply
    // the socket took at once is reported here, before the input that follows it runs.
    if (connection->LinesCompleted()) {
      ContinueSendLines(connection);
    }
    DoReadConnection(connection, &buffer);
    const int64_t received = buffer.Size() - sizeBefore;
    std::unique_ptr<TvqProcessDataContext> context = handler->Parse(MaxDataSize());
    connection->runner_.SetKeptTail(handler->UnfinishedSize());
    if (context->Ready()) {
      // Process's check of the overflow is made here, in parse order, since the input
      // may wait for its turn while later reads parse: the lines before an overlong one
      // run, then the overflow takes effect.
      const bool overflow = handler->Overflow();
      handler->SetOverflow(false);
      // An overflowing continuation line is not handed on; the lines before an overlong
      // command line are.
      if (!overflow || dynamic_cast<TvqProcessCommandContext*>(context.get()) != nullptr) {
        connection->runner_.Queue({handler, std::move(context), false, received});
      }
      if (overflow) {
        connection->runner_.Queue({std::move(handler), nullptr, true, 0});
      }
    }
    run = ClaimRunner(connection);
  }
  if (run) {
    RunPendingInput(connection);
  }
  // What this step queued, or what its commands left unsent, may hold further reads.
  HoldReads(connection);
}

void TvqTcpCommandServer::ProcessWrite(TvqUserConnection* userConnection) {
  auto* connection = static_cast<TvqCommandConnection*>(userConnection);
  TvqTcpServerTls::ProcessWrite(connection);
  // A multi-line reply completed here, or output that drained, lets the commands that waited
  // go on.
  bool run = false;
  {
    TvqLock lock(connection->LockSection());
    // The rest of a plain reply to a TLS request left here: the switch is due now.
    if (connection->TlsPending()) {
      SwitchToTlsWhenReplied(connection);
      ResumeReads(connection);
    }
    run = ClaimRunner(connection);
  }
  if (run) {
    RunPendingInput(connection);
    HoldReads(connection);
  }
}

void TvqTcpCommandServer::DoStarting() {
  AfterConstruction();
  TvqTcpServerTls::DoStarting();
}

void TvqTcpCommandServer::DoAcceptConnection(TvqUserConnection* connection, bool& handled) {
  // Replies leave coalesced, one write per burst of commands, so a small write is the whole
  // answer and must not wait for the acknowledgement of the one before it. A socket that
  // refuses the option still works, only with the delay.
  const int one = 1;
  ::setsockopt(connection->Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  TvqTcpServerTls::DoAcceptConnection(connection, handled);
}

void TvqTcpCommandServer::DoWriteConnection(TvqUserConnection* connection) {
  TvqTcpServerTls::DoWriteConnection(connection);
  ContinueSendLines(static_cast<TvqCommandConnection*>(connection));
}

TvqUserConnectionRef TvqTcpCommandServer::CreateConnection() {
  TvqUserConnectionRef connection = TvqTcpServerTls::CreateConnection();
  if (!connection) {
    return connection;
  }
  auto* commandConnection = dynamic_cast<TvqCommandConnection*>(connection.Get());
  if (!commandConnection) {
    throw EInvalidCast();
  }
  InstallCommandHandler(commandConnection);
  return connection;
}

TvqUserConnectionRef TvqTcpCommandServer::CreateDefaultConnection() {
  return TvqUserConnectionRef(new TvqCommandConnection);
}
