#include "scrape/extract.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <new>
#include <utility>

namespace zulproxy {

namespace {

// The longest address the pattern takes (4 x 3 digits and 3 dots) and the
// longest port text: every match lies within this reach of its colon.
constexpr std::size_t kMaxAddress = 15;
constexpr std::size_t kMaxPortSpan = 6;  // the colon and 5 digits

pcre2_code* code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* matchData(void* p) { return static_cast<pcre2_match_data*>(p); }

}  // namespace

ProxyPattern::ProxyPattern() {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kProxyPattern.data()),
                                       kProxyPattern.size(), 0, &error, &offset, nullptr);
  if (compiled == nullptr) throw std::bad_alloc();  // the pattern is fixed: only memory can fail
  code_ = compiled;
  jit_ = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
}

ProxyPattern::~ProxyPattern() { pcre2_code_free(code(code_)); }

const ProxyPattern& ProxyPattern::shared() {
  static const ProxyPattern pattern;
  return pattern;
}

ProxyPattern::Scan::Scan(const ProxyPattern& pattern, std::string_view body)
    : pattern_(pattern),
      body_(body),
      matchData_(pcre2_match_data_create_from_pattern(code(pattern.code_), nullptr)) {
  if (matchData_ == nullptr) throw std::bad_alloc();
}

ProxyPattern::Scan::~Scan() { pcre2_match_data_free(matchData(matchData_)); }

// Every match holds a colon, at most 15 bytes after the match's start and at
// most 6 before its end, and the address part holds none. So the search can
// jump from colon to colon with memchr and hand the engine only the window
// around each one: no match can start before the window, and cutting the
// subject after the window cannot shorten a match that uses this colon. The
// result is the same sequence of matches as one plain scan of the body.
bool ProxyPattern::Scan::next(std::string_view& ip, std::string_view& port) {
  const char* data = body_.data();
  const std::size_t size = body_.size();
  while (pos_ < size) {
    const void* hit = std::memchr(data + pos_, ':', size - pos_);
    if (hit == nullptr) break;
    const auto colon = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t from = colon >= pos_ + kMaxAddress ? colon - kMaxAddress : pos_;
    const std::size_t end = size - colon > kMaxPortSpan ? colon + kMaxPortSpan : size;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(data);
    const int rc = pattern_.jit_ ? pcre2_jit_match(code(pattern_.code_), subject, end, from, 0,
                                                   matchData(matchData_), nullptr)
                                 : pcre2_match(code(pattern_.code_), subject, end, from, 0,
                                               matchData(matchData_), nullptr);
    if (rc < 0) {
      pos_ = colon + 1;
      continue;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData(matchData_));
    ip = body_.substr(ov[2], ov[3] - ov[2]);
    port = body_.substr(ov[4], ov[5] - ov[4]);
    pos_ = ov[1];
    return true;
  }
  pos_ = size;
  return false;
}

bool ProxyCollector::admit(std::string_view ip, std::string_view port, std::string_view label) {
  std::string key;
  key.reserve(ip.size() + 1 + port.size());
  key.append(ip).append(1, ':').append(port);
  if (!seen_.insert(std::move(key)).second) return false;
  proxies_.push_back(ProxyInfo{std::string(ip), std::string(port), std::string(label), 0});
  return true;
}

ProxyList ProxyCollector::take() {
  seen_.clear();
  return std::exchange(proxies_, {});
}

}  // namespace zulproxy
