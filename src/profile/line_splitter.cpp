#include "profile/line_splitter.hpp"

namespace profile {

void LineSplitter::Feed(std::string_view data, const std::function<void(std::string_view)>& emit) {
  buffered_.append(data);
  std::size_t start = 0;
  for (;;) {
    const std::string_view rest = std::string_view(buffered_).substr(start);
    const auto nl = rest.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
      start += nl + 1;
      continue;
    }
    if (rest.size() >= kBufferSize) {
      // A full buffer without a line feed goes out as a piece; a carriage return at its very end
      // stays behind, since it may belong to a line ending that has not arrived yet.
      std::size_t piece = kBufferSize;
      if (rest[piece - 1] == '\r') --piece;
      emit(rest.substr(0, piece));
      start += piece;
      continue;
    }
    break;
  }
  buffered_.erase(0, start);
}

void LineSplitter::Finish(const std::function<void(std::string_view)>& emit) {
  if (!buffered_.empty()) emit(buffered_);
  buffered_.clear();
}

}  // namespace profile
