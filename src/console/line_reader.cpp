// Splitting an input source into lines.

#include "console/line_reader.hpp"

namespace zulproxy {

std::string LineReader::readLine() {
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t lf = pending_.find('\n', searchFrom);
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    // The bytes already held have no line feed, so the next search starts at the first new byte.
    searchFrom = pending_.size();
    char chunk[kChunk];
    const std::size_t got = source_.read(chunk, sizeof chunk);
    if (got == 0) {
      // Swapping empties pending_, so a last line without a line feed is returned only once.
      std::string line;
      line.swap(pending_);
      return line;
    }
    pending_.append(chunk, got);
  }
}

}  // namespace zulproxy
