#pragma once

// Colour styles, the colour switch, and `Console`: the one way console
// bytes leave the program.

#include <initializer_list>
#include <string>
#include <string_view>

#include "console/writer.hpp"

namespace zulproxy {

/// A colour style: an ordered list of SGR parameters, kept as the two
/// sequences it produces.
struct Style {
  std::string start;         ///< ESC [ params joined by ";" m
  std::string lineEndReset;  ///< one entry per parameter: "22" for bold 1, "0" otherwise

  static Style fromParams(std::initializer_list<int> params);
};

extern const Style gradientPurple;
extern const Style gradientCyan;
extern const Style gradientBlue;
extern const Style neonGreen;
extern const Style neonRed;
extern const Style neonYellow;
extern const Style neonCyan;
extern const Style neonPink;
extern const Style neonWhite;
extern const Style dimWhite;
extern const Style dimCyan;

/// The reset written after `print` and `printf`, for every style.
inline constexpr std::string_view kReset = "\033[0m";

/// The colour switch: off when NO_COLOR is non-empty, when TERM is exactly
/// "dumb", or when standard output is not a terminal (tested in that order).
/// Null pointers stand for unset variables.
bool colourWanted(const char* noColor, const char* term, bool stdoutIsTerminal);

/// The style operations over one writer, with the run's colour switch.
/// Each method call passes exactly one text; nothing is buffered.
class Console {
 public:
  Console(Writer& out, bool colour) : out_(out), colour_(colour) {}

  /// Start sequence, text, reset: three writes (the text alone with colour off).
  void print(const Style& style, std::string_view text);
  /// `print` of the formatted text; a trailing "\n" comes before the reset.
  void printf(const Style& style, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Start sequence, text, line-end reset and a line feed, in one write.
  void println(const Style& style, std::string_view text);
  /// Text with no sequence, whatever the colour switch: one write.
  void plain(std::string_view text);

  bool colour() const { return colour_; }

 private:
  Writer& out_;
  bool colour_;
};

}  // namespace zulproxy
