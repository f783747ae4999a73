#include "errors/error.hpp"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstring>

#include "platform/platform.hpp"

namespace errors {

Error FromText(std::string text) { return std::make_shared<const TextError>(std::move(text)); }

Error FromErrno(int err, std::string_view op, std::string_view path) {
  return FromCode(std::error_code(err, std::generic_category()), op, path);
}

Error FromCode(std::error_code code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  text += code.message();
  return FromText(std::move(text));
}

BaseError::BaseError(std::string message, std::string stack, std::string context, errors::Error inner)
    : message_(std::move(message)),
      stack_(std::move(stack)),
      context_(std::move(context)),
      inner_(std::move(inner)) {}

std::string BaseError::Error() const {
  std::string text = "ERROR:\n";
  text += message_;
  std::string stack = stack_;
  for (errors::Error inner = inner_; inner;) {
    text += '\n';
    if (auto record = std::dynamic_pointer_cast<const ErrorRecord>(inner)) {
      text += record->GetMessage();
      stack = record->GetStack();
      inner = record->GetInner();
    } else {
      text += inner->Error();
      break;
    }
  }
  text += "\n\nORIGINAL STACK TRACE:\n";
  text += stack;
  return text;
}

namespace {

std::string hex(std::uintptr_t value) {
  char buffer[2 + 2 * sizeof(value) + 1];
  std::snprintf(buffer, sizeof buffer, "0x%zx", static_cast<std::size_t>(value));
  return buffer;
}

// Offset of the frame's address from the start of its function (or, without symbols, its module).
std::uintptr_t frameOffset(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return 0;
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  if (info.dli_saddr != nullptr) return pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  return pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

}  // namespace

namespace detail {

[[gnu::noinline]] std::string CaptureStack(std::size_t skip) {
  const boost::stacktrace::stacktrace trace(skip + 1, static_cast<std::size_t>(-1));
  std::string text = "thread " + std::to_string(platform::CurrentThreadId()) + " [running]:\n";
  for (const auto& frame : trace) {
    if (frame.empty()) continue;
    std::string name = frame.name();
    if (name.empty()) name = "??";
    text += name;
    // Demangled C++ names already show their parameter types; others get a placeholder.
    if (name.find('(') == std::string::npos) text += "(...)";
    text += "\n\t";
    std::string file = frame.source_file();
    text += file.empty() ? std::string("??") : file;
    text += ':';
    text += std::to_string(frame.source_line());
    text += " +";
    text += hex(frameOffset(frame.address()));
    text += '\n';
  }
  return text;
}

[[gnu::noinline]] Record MakeRecord(errors::Error inner, std::string message, std::size_t skip) {
  std::string stack = CaptureStack(skip + 1);
  return std::make_shared<const BaseError>(std::move(message), std::move(stack), std::string(),
                                           std::move(inner));
}

}  // namespace detail

[[gnu::noinline]] Record New(std::string message) {
  return detail::MakeRecord(nullptr, std::move(message), 1);
}

[[gnu::noinline]] Record Wrap(errors::Error inner, std::string message) {
  return detail::MakeRecord(std::move(inner), std::move(message), 1);
}

Failure::Failure(errors::Error error)
    : error_(std::move(error)), text_(error_ ? error_->Error() : std::string()) {}

void Raise(errors::Error error) { throw Failure(std::move(error)); }

}  // namespace errors
