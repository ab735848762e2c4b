// The exception classes of the runtime library that the system names.
//
// Remote-function answers name the class of an exception that reached a handler
// ("message (EConvertError)"), so every class reports its own name through
// ClassName(). Catch by `const Exception&` and ask ClassName(); never rely on
// typeid names. Immutable after construction except for SetMessage(), which is
// meant for re-raising with a new text before the exception is shared.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace twp::platform::rtl {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

  // The class name as the system's texts show it.
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Text that could not be converted to the kind asked for.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// Silent abort: callers treat it as "stop without an error message".
class EAbort : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EAbort"; }
};

// A failed operating-system call; ErrorCode() is the Windows error code.
class EOSError : public Exception {
 public:
  EOSError(std::string message, std::uint32_t error_code)
      : Exception(std::move(message)), error_code_(error_code) {}
  std::uint32_t ErrorCode() const noexcept { return error_code_; }
  const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  std::uint32_t error_code_;
};

class EInOutError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInOutError"; }
};

class EArgumentException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EArgumentException"; }
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EStreamError"; }
};

class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EFCreateError"; }
};

class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EFOpenError"; }
};

class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EReadError"; }
};

class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EWriteError"; }
};

// The class name of any exception: ours report their own, standard ones are
// shown as the runtime's general class.
const char* ExceptionClassName(const std::exception& e) noexcept;

}  // namespace twp::platform::rtl
