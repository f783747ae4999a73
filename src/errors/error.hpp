// Error values and the error record every unit reports failures with.
//
// An error value is anything that can describe a failure as text (`Error()`); the absence of an
// error is a null `Error`. Failures reported by the OS are plain error values (`FromErrno`).
// A unit wraps such a failure exactly once, where it happens, into a `BaseError` made by `Wrap`,
// which records the unit's message and the calling thread's stack, and puts that record into one
// of its own kinds (`Kind<Tag>`). Records never change after they are made and are shared.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace errors {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

// A shared, immutable error value; nullptr means "no error".
using Error = std::shared_ptr<const ErrorValue>;

// An error value that is only a text, as the OS layer reports failures.
class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

Error FromText(std::string text);
// "<op> <path>: <reason>", the shape of a failed file system call.
Error FromErrno(int err, std::string_view op, std::string_view path = {});
Error FromCode(std::error_code code, std::string_view op, std::string_view path = {});

class ErrorRecord : public ErrorValue {
 public:
  virtual std::string GetContext() const = 0;
  virtual errors::Error GetInner() const = 0;
  virtual std::string GetMessage() const = 0;
  virtual std::string GetStack() const = 0;
};

class BaseError final : public ErrorRecord {
 public:
  BaseError(std::string message, std::string stack, std::string context, errors::Error inner);

  // The text form: "ERROR:", the messages of the chain, an empty line,
  // "ORIGINAL STACK TRACE:" and the innermost record's stack text (which ends in a newline).
  std::string Error() const override;
  std::string GetContext() const override { return context_; }
  errors::Error GetInner() const override { return inner_; }
  std::string GetMessage() const override { return message_; }
  std::string GetStack() const override { return stack_; }

 private:
  std::string message_;
  std::string stack_;
  std::string context_;
  errors::Error inner_;
};

using Record = std::shared_ptr<const BaseError>;

// Make a record; the stack text starts at the function that called New or Wrap.
Record New(std::string message);
Record Wrap(Error inner, std::string message);

namespace detail {
// Captures the stack of the calling thread, leaving out `skip` frames above the caller of this.
std::string CaptureStack(std::size_t skip);
Record MakeRecord(Error inner, std::string message, std::size_t skip);
}  // namespace detail

// A unit's error kind: holds one record and answers everything by forwarding to it.
// Each unit declares its kinds as `using WriteError = errors::Kind<struct WriteErrorTag>;`,
// so kinds of different units are distinct types of the same shape.
template <class Tag>
class Kind final : public ErrorRecord {
 public:
  explicit Kind(Record record) : record_(std::move(record)) {}

  std::string Error() const override { return record_->Error(); }
  std::string GetContext() const override { return record_->GetContext(); }
  errors::Error GetInner() const override { return record_->GetInner(); }
  std::string GetMessage() const override { return record_->GetMessage(); }
  std::string GetStack() const override { return record_->GetStack(); }

  const Record& record() const { return record_; }

  // Wrap `inner` and put the record into this kind; the stack starts at the caller of Make.
  [[gnu::noinline]] static std::shared_ptr<const Kind> Make(errors::Error inner,
                                                            std::string message) {
    return std::make_shared<const Kind>(
        detail::MakeRecord(std::move(inner), std::move(message), 1));
  }

 private:
  Record record_;
};

// Thrown to "raise" a failure: it unwinds the task; the request pipeline's recovery stage or,
// outside a request, the process's top level catches it.
class Failure : public std::exception {
 public:
  explicit Failure(errors::Error error);
  const char* what() const noexcept override { return text_.c_str(); }
  const errors::Error& error() const { return error_; }

 private:
  errors::Error error_;
  std::string text_;
};

[[noreturn]] void Raise(Error error);

}  // namespace errors
