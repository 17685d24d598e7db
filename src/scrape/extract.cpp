// The address:port scan on PCRE2 and the de-duplicating collector.

#include "scrape/extract.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

namespace zulproxy {

namespace {

// The longest address the pattern takes (4 x 3 digits and 3 dots) and the
// longest port text: every match lies within this reach of its colon.
constexpr std::size_t kMaxAddress = 15;
constexpr std::size_t kMaxPortSpan = 6;  // the colon and 5 digits
// The shortest address the pattern takes: 4 x 1 digit and 3 dots.
constexpr std::size_t kMinAddress = 7;

bool isDigit(char c) { return static_cast<unsigned char>(c) - unsigned{'0'} < 10u; }
bool isAddressChar(char c) { return isDigit(c) || c == '.'; }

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
//
// The window is narrowed further before the engine sees it: a match that uses
// the colon starts inside the run of digits and dots just before it, which
// ends in a digit and is at least 7 long, and two digits follow the colon.
// A colon that fails this cannot be part of any match and is passed over.
bool ProxyPattern::Scan::next(std::string_view& ip, std::string_view& port) {
  const char* data = body_.data();
  const std::size_t size = body_.size();
  while (pos_ < size) {
    const void* hit = std::memchr(data + pos_, ':', size - pos_);
    if (hit == nullptr) break;
    const auto colon = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t low = colon >= pos_ + kMaxAddress ? colon - kMaxAddress : pos_;
    pos_ = colon + 1;
    if (size - colon < 3 || !isDigit(data[colon + 1]) || !isDigit(data[colon + 2])) continue;
    if (colon - low < kMinAddress || !isDigit(data[colon - 1])) continue;
    std::size_t from = colon - 1;
    while (from > low && isAddressChar(data[from - 1])) --from;
    if (colon - from < kMinAddress) continue;
    const std::size_t end = size - colon > kMaxPortSpan ? colon + kMaxPortSpan : size;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(data);
    const int rc = pattern_.jit_ ? pcre2_jit_match(code(pattern_.code_), subject, end, from, 0,
                                                   matchData(matchData_), nullptr)
                                 : pcre2_match(code(pattern_.code_), subject, end, from, 0,
                                               matchData(matchData_), nullptr);
    if (rc < 0) continue;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData(matchData_));
    ip = body_.substr(ov[2], ov[3] - ov[2]);
    port = body_.substr(ov[4], ov[5] - ov[4]);
    pos_ = ov[1];
    return true;
  }
  pos_ = size;
  return false;
}

namespace {

// Records beyond this would not fit the key set's 32-bit slots; at about
// 100 bytes a record that is far more memory than any machine has. Reaching
// it ends the run as running out of memory would: with an exception no
// stage catches.
constexpr std::size_t kMaxRecords = std::size_t{1} << 31;
constexpr std::size_t kFirstSlots = 1024;
static_assert(ProxyCollector::kInlineKeyBytes >= sizeof(std::size_t));

// The standard library's string hash folded to 32 bits.
std::uint32_t keyHash(std::string_view key) {
  const auto wide = static_cast<std::uint64_t>(std::hash<std::string_view>{}(key));
  return static_cast<std::uint32_t>(wide ^ (wide >> 32));
}

}  // namespace

// Entries are small and records are made once, at their final place, in
// `take`: on big inputs the first touch of new memory is the largest cost,
// and a list of records grown as pairs arrive would be copied at every
// doubling. A repeat is told from the slot's hash and one entry.
bool ProxyCollector::admit(std::string_view ip, std::string_view port, std::string_view label) {
  char buffer[64];
  std::string longKey;
  std::string_view key;
  if (ip.size() + 1 + port.size() <= sizeof buffer) {
    char* out = std::copy(ip.begin(), ip.end(), buffer);
    *out++ = ':';
    out = std::copy(port.begin(), port.end(), out);
    key = std::string_view(buffer, static_cast<std::size_t>(out - buffer));
  } else {
    longKey.reserve(ip.size() + 1 + port.size());
    longKey.append(ip).append(1, ':').append(port);
    key = longKey;
  }
  const std::uint32_t hash = keyHash(key);
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.entry != 0) {
      if (slot.hash == hash && keyOf(entries_[slot.entry - 1]) == key) return false;
      continue;
    }
    if (entries_.size() >= kMaxRecords) throw std::length_error("too many proxies");
    Entry entry{};
    entry.label = labelIndex(label);
    if (key.size() <= kInlineKeyBytes) {
      std::copy(key.begin(), key.end(), entry.key);
      entry.ipSize = static_cast<std::uint8_t>(ip.size());
      entry.keySize = static_cast<std::uint8_t>(key.size());
    } else {
      const std::size_t place = longKeys_.size();
      std::memcpy(entry.key, &place, sizeof place);
      entry.keySize = kLongKey;
      longKeys_.push_back(LongKey{std::string(key), ip.size()});
    }
    entries_.push_back(entry);
    slot = Slot{hash, static_cast<std::uint32_t>(entries_.size())};
    return true;
  }
}

const ProxyCollector::LongKey& ProxyCollector::longKey(const Entry& entry) const {
  std::size_t place = 0;
  std::memcpy(&place, entry.key, sizeof place);
  return longKeys_[place];
}

std::string_view ProxyCollector::keyOf(const Entry& entry) const {
  if (entry.keySize != kLongKey) return std::string_view(entry.key, entry.keySize);
  return longKey(entry).key;
}

std::uint32_t ProxyCollector::labelIndex(std::string_view label) {
  if (lastLabel_ < labels_.size() && labels_[lastLabel_] == label) return lastLabel_;
  // Labels are few (one per kind of source), so a search is enough; a
  // caller with a new label per pair would pay for its own choice.
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == label) return lastLabel_ = static_cast<std::uint32_t>(i);
  }
  labels_.emplace_back(label);
  return lastLabel_ = static_cast<std::uint32_t>(labels_.size() - 1);
}

void ProxyCollector::grow() {
  std::vector<Slot> bigger(std::max(kFirstSlots, 2 * slots_.size()));
  const std::size_t mask = bigger.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.entry == 0) continue;
    std::size_t i = slot.hash & mask;
    while (bigger[i].entry != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_.swap(bigger);
}

ProxyList ProxyCollector::take() {
  ProxyList list;
  list.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    const std::string_view key = keyOf(entry);
    const std::size_t ipSize = entry.keySize == kLongKey ? longKey(entry).ipSize : entry.ipSize;
    list.push_back(ProxyInfo{std::string(key.substr(0, ipSize)),
                             std::string(key.substr(ipSize + 1)), labels_[entry.label], 0});
  }
  std::vector<Slot>().swap(slots_);
  std::vector<Entry>().swap(entries_);
  std::vector<LongKey>().swap(longKeys_);
  labels_.clear();
  lastLabel_ = 0;
  return list;
}

}  // namespace zulproxy
