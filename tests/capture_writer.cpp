#include "capture_writer.hpp"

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
    if (lf == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

std::string stripSgr(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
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
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace zulproxy::testing
