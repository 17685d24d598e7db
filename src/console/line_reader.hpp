#pragma once

// Reading the user's answers a line at a time from any input source.

#include <cstddef>
#include <string>

namespace zulproxy {

/// A source of input bytes, such as standard input.
class InputSource {
 public:
  virtual ~InputSource() = default;
  /// Reads up to `size` bytes into `buffer`; 0 means end of input or an error.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

/// One reader over an input for the whole run: each `readLine` returns the
/// next line, its line feed included, so answers given in one block reach
/// their prompts one by one. Bytes read past a line feed wait for the next
/// call. At the end of input (or on an error) the text read so far is the
/// line, often empty; the end is not remembered, so a console can still
/// answer a later prompt.
class LineReader {
 public:
  static constexpr std::size_t kChunk = 4096;

  explicit LineReader(InputSource& source) : source_(source) {}

  std::string readLine();

 private:
  InputSource& source_;
  std::string pending_;
};

}  // namespace zulproxy
