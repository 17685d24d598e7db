// The address:port scan on PCRE2 and the de-duplicating collector.

#include "scrape/extract.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "wire/chars.hpp"

namespace zulproxy {

namespace {

// The longest address the pattern takes (4 x 3 digits and 3 dots) and the
// longest port text: every match lies within this reach of its colon.
constexpr std::size_t kMaxAddress = 15;
constexpr std::size_t kMaxPortSpan = 6;  // the colon and 5 digits
// The shortest address the pattern takes: 4 x 1 digit and 3 dots.
constexpr std::size_t kMinAddress = 7;

bool isAddressChar(char c) { return wire::isDigit(c) || c == '.'; }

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
bool ProxyPattern::find(void* md, std::string_view text, std::size_t& pos, std::size_t colonEnd,
                        std::string_view& ip, std::string_view& port) const {
  const char* data = text.data();
  const std::size_t size = text.size();
  while (pos < size) {
    const void* hit = std::memchr(data + pos, ':', size - pos);
    if (hit == nullptr) break;
    const auto colon = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (colon >= colonEnd) return false;
    const std::size_t low = colon >= pos + kMaxAddress ? colon - kMaxAddress : pos;
    pos = colon + 1;
    if (size - colon < 3 || !wire::isDigit(data[colon + 1]) || !wire::isDigit(data[colon + 2]))
      continue;
    if (colon - low < kMinAddress || !wire::isDigit(data[colon - 1])) continue;
    std::size_t from = colon - 1;
    while (from > low && isAddressChar(data[from - 1])) --from;
    if (colon - from < kMinAddress) continue;
    const std::size_t end = size - colon > kMaxPortSpan ? colon + kMaxPortSpan : size;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(data);
    const int rc = jit_
                       ? pcre2_jit_match(code(code_), subject, end, from, 0, matchData(md), nullptr)
                       : pcre2_match(code(code_), subject, end, from, 0, matchData(md), nullptr);
    if (rc < 0) continue;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData(md));
    ip = text.substr(ov[2], ov[3] - ov[2]);
    port = text.substr(ov[4], ov[5] - ov[4]);
    pos = ov[1];
    return true;
  }
  // `pos` stays where it is: bytes after it may yet join a colon to come.
  return false;
}

bool ProxyPattern::Scan::next(std::string_view& ip, std::string_view& port) {
  return pattern_.find(matchData_, body_, pos_, body_.size(), ip, port);
}

namespace {

// A colon decides its match once the 5 bytes after it have arrived (a port
// takes at most 5 digits), and a match that uses it starts at most 15 bytes
// before it. The seam between two pieces is scanned in a small buffer of
// the carried bytes and the new piece's first kSeamBytes: enough that every
// colon among the piece's first kCarryBytes + 1 bytes is decided there, so
// the piece itself is scanned in place.
constexpr std::size_t kSeamBytes = ChunkedScan::kCarryBytes + kMaxPortSpan;
static_assert(ChunkedScan::kCarryBytes >= kMaxAddress + kMaxPortSpan - 1);

}  // namespace

ChunkedScan::ChunkedScan(const ProxyPattern& pattern)
    : pattern_(pattern),
      matchData_(pcre2_match_data_create_from_pattern(code(pattern.code_), nullptr)) {
  if (matchData_ == nullptr) throw std::bad_alloc();
}

ChunkedScan::~ChunkedScan() { pcre2_match_data_free(matchData(matchData_)); }

// Colons at or past size - 5 wait for more bytes: the window the whole-body
// scan gives them may reach past what has arrived.
void ChunkedScan::scanDecided(std::string_view text, std::size_t& pos, PairSink onPair) {
  const std::size_t colonEnd = text.size() >= kMaxPortSpan ? text.size() - (kMaxPortSpan - 1) : 0;
  std::string_view ip;
  std::string_view port;
  while (pattern_.find(matchData_, text, pos, colonEnd, ip, port)) onPair(ip, port);
}

// The next colon is at or past size - 5, so its match starts no earlier than
// size - 20; and none starts before `pos`, where the scan stands.
void ChunkedScan::keepTail(std::string_view text, std::size_t pos) {
  const std::size_t reach = text.size() > kCarryBytes ? text.size() - kCarryBytes : 0;
  const std::size_t from = pos > reach ? pos : reach;
  carrySize_ = text.size() - from;
  std::memcpy(carry_, text.data() + from, carrySize_);
}

void ChunkedScan::feed(std::string_view piece, PairSink onPair) {
  std::size_t pos = 0;
  if (carrySize_ > 0) {
    char seam[kCarryBytes + kSeamBytes];
    const std::size_t take = std::min(piece.size(), kSeamBytes);
    std::memcpy(seam, carry_, carrySize_);
    std::memcpy(seam + carrySize_, piece.data(), take);
    const std::string_view joined(seam, carrySize_ + take);
    std::size_t seamPos = 0;
    scanDecided(joined, seamPos, onPair);
    if (take == piece.size()) {
      keepTail(joined, seamPos);
      return;
    }
    // Every colon before the piece's byte kCarryBytes + 1 was decided in the
    // seam; a later one looks back at most 15 bytes, never into the carry.
    pos = seamPos > carrySize_ ? seamPos - carrySize_ : 0;
  }
  scanDecided(piece, pos, onPair);
  keepTail(piece, pos);
}

void ChunkedScan::finish(PairSink onPair) {
  const std::string_view rest(carry_, carrySize_);
  std::size_t pos = 0;
  std::string_view ip;
  std::string_view port;
  while (pattern_.find(matchData_, rest, pos, rest.size(), ip, port)) onPair(ip, port);
  carrySize_ = 0;
}

PairBatch::PairBatch() {
  text_.reserve(kCapacity * 24);
  entries_.reserve(kCapacity);
}

void PairBatch::add(std::string_view ip, std::string_view port) {
  entries_.push_back(Entry{text_.size(), ip.size(), port.size()});
  text_.append(ip).append(port);
}

void PairBatch::clear() {
  text_.clear();
  entries_.clear();
}

void PendingPairs::push(std::uint32_t place, unsigned width) {
  const auto needed = static_cast<unsigned>(std::bit_width(place | 1u));
  if (blocks_.empty() || blocks_.back().width < needed ||
      (blocks_.back().count + 1) * std::size_t{blocks_.back().width} > kBlockWords * 64) {
    Block block;
    block.words = std::make_unique<std::uint64_t[]>(kBlockWords);
    block.width = std::max(width, needed);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  const std::size_t bit = std::size_t{block.count} * block.width;
  const std::size_t w = bit >> 6;
  const unsigned shift = bit & 63;
  block.words[w] |= std::uint64_t{place} << shift;
  if (shift + block.width > 64) block.words[w + 1] |= std::uint64_t{place} >> (64 - shift);
  ++block.count;
  ++size_;
}

void PendingPairs::clear() {
  std::vector<Block>().swap(blocks_);
  std::vector<std::unique_ptr<std::uint64_t[]>>().swap(seen_);
  size_ = 0;
}

bool PendingPairs::seenBefore(std::uint32_t place) {
  constexpr std::size_t kPageWords = (std::size_t{1} << kSeenPageBits) / 64;
  const std::size_t page = place >> kSeenPageBits;
  if (page >= seen_.size()) seen_.resize(page + 1);
  if (!seen_[page]) seen_[page] = std::make_unique<std::uint64_t[]>(kPageWords);
  const std::uint32_t bit = place & ((1u << kSeenPageBits) - 1);
  std::uint64_t& word = seen_[page][bit >> 6];
  const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
  const bool seen = (word & mask) != 0;
  word |= mask;
  return seen;
}

namespace {

constexpr std::size_t kFirstSlots = 1024;

// The standard library's string hash of the joined key.
std::uint32_t textHash(std::string_view ip, std::string_view port) {
  char buffer[64];
  std::size_t wide = 0;
  if (ip.size() + 1 + port.size() <= sizeof buffer) {
    char* out = std::copy(ip.begin(), ip.end(), buffer);
    *out++ = ':';
    out = std::copy(port.begin(), port.end(), out);
    wide = std::hash<std::string_view>{}(
        std::string_view(buffer, static_cast<std::size_t>(out - buffer)));
  } else {
    std::string key;
    key.reserve(ip.size() + 1 + port.size());
    key.append(ip).append(1, ':').append(port);
    wide = std::hash<std::string_view>{}(key);
  }
  return static_cast<std::uint32_t>(wide ^ (wide >> 32));
}

// A key in the usual form is its code: mixed (splitmix64's finaliser) so
// that neighbouring addresses spread over the slots.
std::uint32_t codeHash(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z ^ (z >> 32));
}

}  // namespace

ProxyCollector::ProxyCollector() = default;

ProxyCollector::Lookup ProxyCollector::lookup(std::string_view ip, std::string_view port) {
  const KeyArena::Parts parts = KeyArena::partsOf(ip, port);
  return Lookup{parts, parts.code != 0 ? codeHash(parts.code) : textHash(ip, port)};
}

// A slot keeps the key's hash beside its place: a slot of another key is
// passed over without reading that key in the arena, and growing needs no
// key read at all.
std::uint32_t ProxyCollector::find(const Lookup& key) {
  if (5 * (keys_ + 1) > 4 * slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  KeyArena& arena = list_.keys_;
  for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.place == 0) {
      const std::uint32_t place = arena.add(key.parts);
      slot = Slot{key.hash, place + 1};
      ++keys_;
      return place;
    }
    if (slot.hash == key.hash && arena.holds(slot.place - 1, key.parts)) return slot.place - 1;
  }
}

void ProxyCollector::grow() {
  std::vector<Slot> bigger(std::max(kFirstSlots, 2 * slots_.size()));
  const std::size_t mask = bigger.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.place == 0) continue;
    std::size_t i = slot.hash & mask;
    while (bigger[i].place != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_.swap(bigger);
}

bool ProxyCollector::admit(std::string_view ip, std::string_view port, std::string_view label) {
  const std::uint32_t place = find(lookup(ip, port));
  if (list_.keys_.mark(place) == kAdmitted) return false;
  list_.keys_.setMark(place, kAdmitted);
  list_.append(place, label);
  return true;
}

PendingPairs ProxyCollector::newSource() {
  // The mark of a source is its number plus one, and kAdmitted is never one.
  if (sources_ >= kAdmitted - 1) throw std::length_error("too many sources");
  return PendingPairs(sources_++);
}

// The key's mark answers most repeats without the source's bits: a list
// repeats a key mostly before another source meets it. Sources that end
// together on a fast link interleave, though, and without the bits every
// repeat after another source's would be held again.
bool ProxyCollector::holdPlace(PendingPairs& pending, std::uint32_t place, std::size_t limit) {
  KeyArena& arena = list_.keys_;
  const std::uint32_t mark = arena.mark(place);
  const std::uint32_t own = pending.source() + 1;
  if (mark == kAdmitted || mark == own) return true;
  const bool repeat = pending.seenBefore(place);
  arena.setMark(place, own);
  if (repeat) return true;
  if (pending.size() >= limit) return false;  // the source fails: its bits no longer matter
  pending.push(place, static_cast<unsigned>(std::bit_width(arena.size())));
  return true;
}

bool ProxyCollector::hold(PendingPairs& pending, std::string_view ip, std::string_view port,
                          std::size_t limit) {
  return holdPlace(pending, find(lookup(ip, port)), limit);
}

// Each look-up reads a slot and then a key, two reads that mostly miss the
// cache, one after the other. A batch asks for all its slots first, then
// for all the keys they name, so the reads wait side by side. Keys never
// move, so a key found in the first pass is found; one not found (new, or
// added by an earlier pair of the batch) takes the ordinary look-up.
bool ProxyCollector::holdAll(PendingPairs& pending, const PairBatch& batch, std::size_t limit) {
  const std::size_t n = batch.size();
  Lookup keys[PairBatch::kCapacity];
  std::uint32_t found[PairBatch::kCapacity];
  constexpr std::uint32_t kNone = UINT32_MAX;
  if (5 * (keys_ + n) > 4 * slots_.size()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!holdPlace(pending, find(lookup(batch.ip(i), batch.port(i))), limit)) return false;
    }
    return true;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = lookup(batch.ip(i), batch.port(i));
    __builtin_prefetch(&slots_[keys[i].hash & mask]);
  }
  const KeyArena& arena = list_.keys_;
  for (std::size_t i = 0; i < n; ++i) {
    found[i] = kNone;
    for (std::size_t j = keys[i].hash & mask; slots_[j].place != 0; j = (j + 1) & mask) {
      if (slots_[j].hash == keys[i].hash) {
        found[i] = slots_[j].place - 1;
        arena.prefetch(found[i]);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t place =
        found[i] != kNone && arena.holds(found[i], keys[i].parts) ? found[i] : find(keys[i]);
    if (!holdPlace(pending, place, limit)) return false;
  }
  return true;
}

// The slots go, the arena stays with the list: keys of sources that failed
// stay in it unread, which costs less than copying the admitted ones out.
ScrapedProxies ProxyCollector::take() {
  std::vector<Slot>().swap(slots_);
  keys_ = 0;
  sources_ = 0;
  ScrapedProxies out = std::move(list_);
  list_ = ScrapedProxies();
  return out;
}

}  // namespace zulproxy
