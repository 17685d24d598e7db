// The colour styles and the console's style operations.

#include "console/style.hpp"

#include <cstdarg>

#include "console/text_format.hpp"

namespace zulproxy {

// Builds both sequences in one pass, one reset entry per parameter: {95, 1} gives ESC[95;1m to
// start and ESC[0;22m to end a line.
Style Style::fromParams(std::initializer_list<int> params) {
  std::string joined;
  std::string resets;
  for (int p : params) {
    // joined and resets grow together, so testing one is enough to place the separators in both.
    if (!joined.empty()) {
      joined += ';';
      resets += ';';
    }
    joined += std::to_string(p);
    resets += p == 1 ? "22" : "0";
  }
  return Style{"\033[" + joined + "m", "\033[" + resets + "m"};
}

// These are built at run time, before main; a global initialiser in another source file cannot
// rely on them being ready.
const Style gradientPurple = Style::fromParams({95, 1});
const Style gradientCyan = Style::fromParams({96, 1});
const Style gradientBlue = Style::fromParams({94, 1});
const Style neonGreen = Style::fromParams({92, 1});
const Style neonRed = Style::fromParams({91, 1});
const Style neonYellow = Style::fromParams({93, 1});
const Style neonCyan = Style::fromParams({96, 1});
const Style neonPink = Style::fromParams({95, 1});
const Style neonWhite = Style::fromParams({97, 1});
const Style dimWhite = Style::fromParams({37});
const Style dimCyan = Style::fromParams({36});

bool colourWanted(const char* noColor, const char* term, bool stdoutIsTerminal) {
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return stdoutIsTerminal;
}

void Console::print(const Style& style, std::string_view text) {
  if (!colour_) {
    out_.styled(text);
    return;
  }
  out_.styled(style.start);
  out_.styled(text);
  out_.styled(kReset);
}

void Console::printf(const Style& style, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is formatted in full first, so it reaches print as one piece whatever its length.
  const std::string text = vformatText(format, args);
  va_end(args);
  print(style, text);
}

void Console::println(const Style& style, std::string_view text) {
  std::string piece;
  if (colour_) {
    // Room for the whole line, the final 1 being the line feed, so the appends need no further
    // allocation.
    piece.reserve(style.start.size() + text.size() + style.lineEndReset.size() + 1);
    piece.append(style.start).append(text).append(style.lineEndReset);
  } else {
    piece.append(text);
  }
  piece += '\n';
  out_.styled(piece);
}

void Console::plain(std::string_view text) { out_.plain(text); }

}  // namespace zulproxy
