#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Base of every error the components raise: a message, nothing more.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Text that is not a number, or a pair of digits that is not hexadecimal.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// An object that is not of the class an operation requires.
class EInvalidCast : public Exception {
 public:
  EInvalidCast() : Exception("Invalid class typecast") {}
  using Exception::Exception;
};

// A failed system call: the host's error number and its text.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// A file that cannot be opened or created.
class EFOpenError : public EOSError {
 public:
  using EOSError::EOSError;
};

// Raises EOSError for errno (or the given error number) with the host's text.
[[noreturn]] void RaiseLastOSError(const std::string& context);
[[noreturn]] void RaiseOSError(int errorNumber, const std::string& context);

// The host's text for an errno value, without trailing blanks.
std::string OSErrorText(int errorNumber);
