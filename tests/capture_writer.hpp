#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/style.hpp"
#include "console/writer.hpp"

namespace zulproxy::testing {

/// Records every piece a console writes, and whether it came through the
/// styled path.
class CaptureWriter final : public Writer {
 public:
  struct Piece {
    std::string bytes;
    bool styled;
  };

  void plain(std::string_view piece) override { pieces.push_back({std::string(piece), false}); }
  void styled(std::string_view piece) override { pieces.push_back({std::string(piece), true}); }

  /// Everything written, joined.
  std::string text() const;
  /// The joined output split at line feeds (a trailing empty part dropped).
  std::vector<std::string> lines() const;

  std::vector<Piece> pieces;
};

/// A console over a capture writer.
struct CapturedConsole {
  explicit CapturedConsole(bool colour) : con(writer, colour) {}
  CaptureWriter writer;
  Console con;
};

/// Removes every ESC [ ... m sequence.
std::string stripSgr(std::string_view text);

/// The bytes `print` writes with colour on.
std::string printed(const Style& style, std::string_view text);
/// The bytes `println` writes with colour on.
std::string printedLine(const Style& style, std::string_view text);

/// `unit` repeated `count` times.
std::string times(std::string_view unit, int count);

/// Number of code points in UTF-8 text.
std::size_t codePoints(std::string_view text);

}  // namespace zulproxy::testing
