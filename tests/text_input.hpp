#pragma once

// Standard input for a test: the given text, then its end.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "console/line_reader.hpp"

namespace zulproxy::testing {

/// Reads `text` in as many pieces as the reader asks for, then reports the end.
class TextInput final : public InputSource {
 public:
  explicit TextInput(std::string text) : text_(std::move(text)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace zulproxy::testing
