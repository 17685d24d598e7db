// The echo check's strict JSON reader.

#include "wire/echo_answer.hpp"

#include "wire/address.hpp"
#include "wire/chars.hpp"
#include "wire/wire.hpp"

namespace zulproxy::wire {

namespace {

// A strict reader of JSON text (RFC 8259) that keeps only what the echo
// check needs: the top-level object's "origin" strings.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // `origin` gets the last "origin" string and `origins` their count.
  bool echoObject(std::string& origin, int& origins) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return end();
    for (;;) {
      std::string key;
      if (!string(&key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (key == "origin") {
        origin.clear();
        if (!string(&origin)) return false;
        ++origins;
      } else if (!value(1)) {
        return false;
      }
      space();
      if (take('}')) return end();
      if (!take(',')) return false;
      space();
    }
  }

 private:
  // Deep nesting is never an echo answer; the cap keeps recursion bounded.
  static constexpr int kMaxDepth = 64;

  bool end() {
    space();
    return pos_ == text_.size();
  }

  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    return pos_ > from;
  }

  bool number() {
    take('-');
    if (take('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      std::uint32_t v = 0;
      if (isDigit(c)) {
        v = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + v;
    }
    return true;
  }

  static void utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out != nullptr) *out += c;
        continue;
      }
      if (pos_ == text_.size()) return false;
      const char e = text_[pos_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (out != nullptr) utf8(cp, *out);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) *out += plain;
    }
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth || pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '"':
        return string(nullptr);
      case '{':
        return container('}', true, depth);
      case '[':
        return container(']', false, depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool container(char close, bool keyed, int depth) {
    ++pos_;
    space();
    if (take(close)) return true;
    for (;;) {
      if (keyed) {
        if (!string(nullptr)) return false;
        space();
        if (!take(':')) return false;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
      if (take(close)) return true;
      if (!take(',')) return false;
      space();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool isOriginList(std::string_view text) {
  // httpbin joins the forwarded-for chain with ", ".
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!canonicalIPv4(part) && !isIPv6Text(part) && !wire::equalsIgnoringCase(part, "unknown")) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool isEchoAnswer(std::string_view body) {
  // One IPv4 address fits in a string's own storage: the usual check
  // allocates nothing.
  std::string origin;
  int origins = 0;
  JsonReader reader(body);
  return reader.echoObject(origin, origins) && origins == 1 && isOriginList(origin);
}

}  // namespace zulproxy::wire
