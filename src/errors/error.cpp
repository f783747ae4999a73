/*
 * Builds error values: text errors from OS codes, records holding a message, an inner error and a
 * captured stack, and the text form of a chain. Stack capture collects frame addresses and turns
 * them into names through a process-wide cache, filled in a child process when possible. It then
 * appends each frame's offset. New, Wrap and Kind::Make all go through MakeRecord, whose skip
 * counts keep these helpers' own frames out of the stack text.
 */
#include "errors/error.hpp"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"

namespace errors {

Error FromText(std::string text) {
  return std::make_shared<const TextError>(std::move(text));
}

Error FromErrno(int err, std::string_view op, std::string_view path) {
  return FromCode(std::error_code(err, std::generic_category()), op, path);
}

// Op "open", path "/k" and ENOENT give "open /k: No such file or directory"; with empty op and
// path only the message remains.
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

BaseError::BaseError(std::string message, std::string stack, std::string context,
                     errors::Error inner)
    : message_(std::move(message)),
      stack_(std::move(stack)),
      context_(std::move(context)),
      inner_(std::move(inner)) {}

std::string BaseError::Error() const {
  std::string text = "ERROR:\n";
  text += message_;
  std::string stack = stack_;
  // Appends each message of the chain on its own line and keeps the stack of the deepest record
  // reached, so the trace shown is where the failure was first wrapped. A plain value such as
  // TextError ends the walk with its whole text.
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
  // Room for "0x", two hex digits per byte and the terminator.
  char buffer[2 + 2 * sizeof(value) + 1];
  std::snprintf(buffer, sizeof buffer, "0x%zx", static_cast<std::size_t>(value));
  return buffer;
}

// Offset of the frame's address from the start of its function (or, without symbols, its module).
std::uintptr_t frameOffset(const void* address) {
  Dl_info info{};
  // dladdr gives 0 when the address lies in no loaded object; the offset is then 0.
  if (dladdr(address, &info) == 0) return 0;
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  if (info.dli_saddr != nullptr) return pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  return pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

}  // namespace

namespace detail {

// Turning addresses into function names and source positions loads the program's debug
// information, which stays in memory for good (tens of MiB). So it is done in a short-lived copy
// of the process, and each address's text is kept: a failure that repeats costs no second copy.
class FrameNames {
 public:
  std::vector<std::string> Lookup(const std::vector<const void*>& addresses) {
    std::vector<const void*> missing;
    {
      // Only the check runs under the lock; the slow describe calls run without it, so other
      // threads can still look up names.
      std::lock_guard lock(mutex_);
      for (const void* address : addresses) {
        if (!names_.contains(address)) missing.push_back(address);
      }
    }
    if (!missing.empty()) {
      const auto work = [&missing] {
        std::string joined;
        for (const void* address : missing) {
          joined += describe(address);
          joined += '\0';
        }
        return joined;
      };
      std::string joined;
      // When RunInChild reports false, the names are resolved in this process instead.
      if (!platform::RunInChild(work, joined)) joined = work();
      std::lock_guard lock(mutex_);
      // The cache is emptied in one go once it exceeds 4096 entries, which bounds its memory.
      if (names_.size() > kMaxEntries) names_.clear();
      std::size_t start = 0;
      for (const void* address : missing) {
        // Names come back separated by '\0'. A short result stops the parse, and the addresses
        // left unnamed show the placeholder below.
        const auto end = joined.find('\0', start);
        if (end == std::string::npos) break;
        names_[address] = joined.substr(start, end - start);
        start = end + 1;
      }
    }
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const void* address : addresses) {
      auto it = names_.find(address);
      out.push_back(it != names_.end() ? it->second
                                       : "?"
                                         "?(...)\n\t?"
                                         "?:0");
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;

  // "name(args)\n\tfile:line" for one address.
  static std::string describe(const void* address) {
    const boost::stacktrace::frame frame(address);
    std::string name = frame.name();
    if (name.empty()) name = "??";
    // Demangled C++ names already show their parameter types; others get a placeholder.
    if (name.find('(') == std::string::npos) name += "(...)";
    std::string file = frame.source_file();
    if (file.empty()) file = "??";
    return name + "\n\t" + file + ":" + std::to_string(frame.source_line());
  }

  std::mutex mutex_;
  std::unordered_map<const void*, std::string> names_;
};

FrameNames& frameNames() {
  // Never destroyed: records may be made while the process ends.
  static FrameNames* const names = new FrameNames;
  return *names;
}

[[gnu::noinline]] std::string CaptureStack(std::size_t skip) {
  // skip + 1 also leaves out CaptureStack's own frame; noinline keeps that frame real so the count
  // holds.
  const boost::stacktrace::stacktrace trace(skip + 1, static_cast<std::size_t>(-1));
  std::vector<const void*> addresses;
  for (const auto& frame : trace) {
    // Empty frames are skipped here, so `addresses` and the names returned for them stay
    // index-aligned.
    if (!frame.empty()) addresses.push_back(frame.address());
  }
  const auto names = frameNames().Lookup(addresses);
  std::string text = "thread " + std::to_string(platform::CurrentThreadId()) + " [running]:\n";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    text += names[i];
    text += " +";
    text += hex(frameOffset(addresses[i]));
    text += '\n';
  }
  return text;
}

[[gnu::noinline]] Record MakeRecord(errors::Error inner, std::string message, std::size_t skip) {
  // skip + 1 accounts for MakeRecord's frame; New, Wrap and Make pass 1 for their own, so the
  // trace starts at their caller.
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

void Raise(errors::Error error) {
  throw Failure(std::move(error));
}

}  // namespace errors
