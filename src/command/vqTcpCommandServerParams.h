#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "net/vqSocketUtils.h"
#include "platform/vqObject.h"

class TvqCommandConnection;
class TvqProcessLineContext;
class TvqProcessValueContext;
class TvqTcpCommandServer;

// A command's error reply: the message is the complete response line. Raised by command
// handlers; the command server sends it and goes on with the session (or closes it after
// the reply when CloseAfterResponse is set).
class EvqTcpCommandServerError : public EvqTcpServerError {
 public:
  EvqTcpCommandServerError(std::string command, std::string message, int32_t errorCode,
                           bool closeAfterResponse = false, int32_t delay = 0)
      : EvqTcpServerError(std::move(message), errorCode),
        command_(std::move(command)),
        closeAfterResponse_(closeAfterResponse),
        delay_(delay) {}

  // The command word the reply answers.
  const std::string& Command() const noexcept { return command_; }
  bool CloseAfterResponse() const noexcept { return closeAfterResponse_; }
  // Milliseconds the reply is held back (0 or less: none); the connection's later commands
  // wait for it.
  int32_t Delay() const noexcept { return delay_; }

 private:
  std::string command_;
  bool closeAfterResponse_;
  int32_t delay_;
};

inline constexpr int32_t kErrMaxDataSize = -350;
inline constexpr char kMaxDataSizeMessage[] = "Data size limit is exceeded";

// A connection buffered more input than MaxDataSize allows. No reply is sent for it.
class EvqMaxDataSizeError : public EvqTcpCommandServerError {
 public:
  EvqMaxDataSizeError() : EvqTcpCommandServerError("", kMaxDataSizeMessage, kErrMaxDataSize) {}
};

// SASL mechanisms a protocol server may offer.
enum TvqServerSaslFlag : uint8_t {
  ssUseLogin = 0,
  ssUseCramMD5 = 1,
  ssUseNTLM = 2,
  ssUsePlain = 3,
  ssUseScramSha256 = 4,
};

// A set of SASL mechanisms, bit n for value n.
class TvqServerSaslFlags {
 public:
  constexpr TvqServerSaslFlags() = default;
  constexpr TvqServerSaslFlags(std::initializer_list<TvqServerSaslFlag> flags) {
    for (TvqServerSaslFlag flag : flags) {
      Include(flag);
    }
  }
  constexpr bool Contains(TvqServerSaslFlag flag) const { return (bits_ >> flag & 1u) != 0; }
  constexpr void Include(TvqServerSaslFlag flag) {
    bits_ = static_cast<uint8_t>(bits_ | 1u << flag);
  }
  constexpr void Exclude(TvqServerSaslFlag flag) {
    bits_ = static_cast<uint8_t>(bits_ & ~(1u << flag));
  }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool operator==(const TvqServerSaslFlags&) const = default;

 private:
  uint8_t bits_ = 0;
};

// One command line: the command word in upper case, the text after it and the line itself.
class TvqTcpCommandParams : public TvqObject {
 public:
  TvqTcpCommandParams() = default;
  TvqTcpCommandParams(const TvqTcpCommandParams&) = delete;
  TvqTcpCommandParams& operator=(const TvqTcpCommandParams&) = delete;

  const std::string& Command() const { return command_; }
  void SetCommand(std::string value) { command_ = std::move(value); }
  // The text after the command word and its one separating space, further spaces kept.
  const std::string& Params() const { return params_; }
  void SetParams(std::string value) { params_ = std::move(value); }
  // The trimmed line as received; empty for a continuation line.
  const std::string& RawData() const { return rawData_; }
  void SetRawData(std::string value) { rawData_ = std::move(value); }
  int32_t Value() const { return value_; }
  void SetValue(int32_t value) { value_ = value; }

  // Splits a trimmed command line at its first space.
  virtual void Parse(const std::string& line);
  // A continuation line for the context's pending command.
  virtual void InitFromLine(const TvqProcessLineContext& context);
  // A command given by the context's entry and a number, without a line.
  virtual void InitFromValue(const TvqProcessValueContext& context);

 private:
  std::string command_;
  std::string params_;
  std::string rawData_;
  int32_t value_ = 0;
};

// One entry of a command table. Entries are read by worker threads while the server runs
// and are not changed then.
class TvqTcpCommandInfo : public TvqObject {
 public:
  explicit TvqTcpCommandInfo(std::string name, bool noLock = false)
      : name_(std::move(name)), noLock_(noLock) {}
  TvqTcpCommandInfo(const TvqTcpCommandInfo&) = delete;
  TvqTcpCommandInfo& operator=(const TvqTcpCommandInfo&) = delete;

  // The command word, in upper case.
  const std::string& Name() const { return name_; }
  // Runs without the connection's CommandLock when set.
  bool NoLock() const { return noLock_; }
  // Starts only once every reply made before it has left the server's buffers (the socket
  // took it): for a command that acts on what the peer was given, such as deleting it.
  // Set while the table is filled.
  bool AwaitsOutput() const { return awaitsOutput_; }
  void SetAwaitsOutput(bool value) { awaitsOutput_ = value; }
  TvqTcpCommandServer* Server() const { return server_; }
  void SetServer(TvqTcpCommandServer* server) { server_ = server; }

  virtual void Execute(TvqCommandConnection* connection, TvqTcpCommandParams* params) = 0;

 private:
  std::string name_;
  bool noLock_;
  bool awaitsOutput_ = false;
  TvqTcpCommandServer* server_ = nullptr;
};

// The entry for a command missing from the table: it hands the command to the server's
// OnCustomCommand.
class TvqTcpCustomCommandInfo : public TvqTcpCommandInfo {
 public:
  using TvqTcpCommandInfo::TvqTcpCommandInfo;
  void Execute(TvqCommandConnection* connection, TvqTcpCommandParams* params) override;
};

// An entry that runs a callable, so that registering a command is one line:
// Commands().Add(std::make_unique<TvqTcpCommandHandlerInfo>("NOOP", [this](auto* c, auto* p)
// {...}));
class TvqTcpCommandHandlerInfo : public TvqTcpCommandInfo {
 public:
  using Handler =
      std::function<void(TvqCommandConnection* connection, TvqTcpCommandParams* params)>;

  TvqTcpCommandHandlerInfo(std::string name, Handler handler, bool noLock = false)
      : TvqTcpCommandInfo(std::move(name), noLock), handler_(std::move(handler)) {}
  void Execute(TvqCommandConnection* connection, TvqTcpCommandParams* params) override {
    handler_(connection, params);
  }

 private:
  Handler handler_;
};

// The command table of a server: an ordered list of entries that owns them. Filled before
// the server starts; read without a lock afterwards.
class TvqTcpCommandList {
 public:
  explicit TvqTcpCommandList(TvqTcpCommandServer* server) : server_(server) {}
  TvqTcpCommandList(const TvqTcpCommandList&) = delete;
  TvqTcpCommandList& operator=(const TvqTcpCommandList&) = delete;

  // Appends entry, binds it to the list's server and returns it (still owned by the list).
  TvqTcpCommandInfo* Add(std::unique_ptr<TvqTcpCommandInfo> entry);
  // The first entry whose Name matches name regardless of ASCII case; nullptr when none.
  TvqTcpCommandInfo* Find(const std::string& name) const;
  int Count() const { return static_cast<int>(entries_.size()); }
  TvqTcpCommandInfo* Items(int index) const {
    return entries_.at(static_cast<size_t>(index)).get();
  }
  TvqTcpCommandServer* Server() const { return server_; }

 private:
  TvqTcpCommandServer* server_;
  std::vector<std::unique_ptr<TvqTcpCommandInfo>> entries_;
};
