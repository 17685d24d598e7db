/*
 * Turns the pieces recorded by CaptureWriter into forms that tests can compare, and builds the
 * bytes they expect. Joined text and lines ignore piece borders, while spans relies on them to
 * tell print, println and plain output apart. Its result feeds spanLines, which groups the
 * operations by line.
 */
#include "capture_writer.hpp"

#include <gtest/gtest.h>

namespace zulproxy::testing {

std::string CaptureWriter::text() const {
  std::string out;
  for (const Piece& p : pieces) out += p.bytes;
  return out;
}

std::vector<std::string> CaptureWriter::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t lf = all.find('\n', start);
    // Text after the last line feed is kept as a line, and empty lines in between survive:
    // "a\n\nb" gives "a", "" and "b".
    if (lf == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

namespace {

// Length of the ESC [ digits/semicolons m sequence at the start of `s`, or 0.
std::size_t sgrAt(std::string_view s) {
  if (s.size() < 3 || s[0] != '\033' || s[1] != '[') return 0;
  std::size_t j = 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  // The length includes the final m, so ESC [0m gives 4; an unfinished sequence gives 0.
  return j < s.size() && s[j] == 'm' ? j + 1 : 0;
}

}  // namespace

std::vector<Span> spans(const CaptureWriter& writer) {
  std::vector<Span> out;
  const auto& ps = writer.pieces;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const std::string& b = ps[i].bytes;
    if (!ps[i].styled) {
      out.push_back({Span::kPlain, "", b});
      continue;
    }
    const std::size_t start = sgrAt(b);
    // A styled piece that is nothing but a sequence can only open a print, as println puts its
    // text in the same piece.
    if (start != 0 && start == b.size()) {
      // print: start sequence, text, reset as three pieces.
      if (i + 2 >= ps.size() || ps[i + 2].bytes != "\033[0m") {
        ADD_FAILURE() << "print at piece " << i << " is not start/text/reset";
        return out;
      }
      out.push_back({Span::kPrint, b, ps[i + 1].bytes});
      // Skips the text and the reset; the loop's own increment passes the start piece.
      i += 2;
      continue;
    }
    // println: start sequence, text, line-end reset and a line feed in one piece.
    if (start == 0 || b.back() != '\n') {
      ADD_FAILURE() << "piece " << i << " is neither print nor println: " << b;
      return out;
    }
    const std::size_t resetAt = b.rfind("\033[");
    // The last sequence must lie after the start one and run right up to the line feed. For ESC
    // [92;1m, "ok", ESC [0;22m and a feed, start is 7, resetAt 9 and the size 17, so the reset
    // must be 17 - 1 - 9 = 7 long.
    if (resetAt < start || sgrAt(std::string_view(b).substr(resetAt)) != b.size() - 1 - resetAt) {
      ADD_FAILURE() << "println at piece " << i << " lacks its line-end reset";
      return out;
    }
    out.push_back({Span::kPrintln, b.substr(0, start), b.substr(start, resetAt - start)});
  }
  return out;
}

std::vector<std::vector<Span>> spanLines(const std::vector<Span>& all) {
  std::vector<std::vector<Span>> lines(1);
  for (const Span& s : all) {
    lines.back().push_back(s);
    // Only a feed at the end of a span closes the line; one inside its text does not split it.
    if (s.kind == Span::kPrintln || (!s.text.empty() && s.text.back() == '\n')) {
      lines.emplace_back();
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::string stripSgr(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        // Lands on the m, which the loop's increment then passes. Other sequences, such as ESC
        // [2K, are copied unchanged.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string printed(const Style& style, std::string_view text) {
  return style.start + std::string(text) + "\033[0m";
}

std::string printedLine(const Style& style, std::string_view text) {
  return style.start + std::string(text) + style.lineEndReset + "\n";
}

std::string times(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so the three bytes of "─"
    // count once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace zulproxy::testing
