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

/// One output operation recovered from the pieces of a colour-on console.
struct Span {
  enum Kind { kPrint, kPrintln, kPlain };
  Kind kind;
  std::string style;  ///< start sequence; empty for plain output
  std::string text;   ///< without sequences (and without println's line feed)
};

/// Splits colour-on output back into operations; fails the current test on a
/// piece sequence no operation writes.
std::vector<Span> spans(const CaptureWriter& writer);

/// The spans split into lines: a println or a plain line feed ends a line.
std::vector<std::vector<Span>> spanLines(const std::vector<Span>& all);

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
