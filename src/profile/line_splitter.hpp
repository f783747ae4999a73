// Cuts a byte stream into lines the way the output readers hand them on: a line ends at a line
// feed, which is dropped together with one carriage return right before it; a line longer than the
// 4096-byte buffer comes out in pieces of at most 4096 bytes; the bytes after the last line feed
// form a last line at the end of the stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace profile {

class LineSplitter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // How many bytes the next read may add without overflowing the buffer (never 0).
  std::size_t Room() const { return kBufferSize - buffered_.size(); }

  // Adds `data` (at most Room() bytes) and hands every complete line or full piece to `emit`.
  void Feed(std::string_view data, const std::function<void(std::string_view)>& emit);

  // End of the stream: hands on what is left, if anything.
  void Finish(const std::function<void(std::string_view)>& emit);

 private:
  std::string buffered_;
};

}  // namespace profile
