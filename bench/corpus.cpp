/*
 * Builds a repeatable set of simulated proxies on loopback addresses, scores returned endpoints
 * against it and works out how long a run over it takes. makeCorpus expands a CorpusMix into
 * shuffled FarmProxy records, which writeList saves as endpoint and label. ReturnedTally indexes
 * such records by endpoint and counts each returned one as found or wrong. holdsOf turns records
 * into the time each occupies a slot, and the three functions after it derive durations from those
 * times.
 */
#include "corpus.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <numeric>
#include <queue>
#include <random>
#include <tuple>
#include <utility>

namespace zulproxy::bench {

const char* behaviourName(Behaviour kind) {
  switch (kind) {
    case Behaviour::kSilent:
      return "silent";
    case Behaviour::kRefuse:
      return "refuse";
    case Behaviour::kDelay:
      return "delayed";
    case Behaviour::kAnswer:
      return "answer";
  }
  return "?";
}

const char* labelName(Label label) {
  switch (label) {
    case Label::kHttp:
      return "http";
    case Label::kSocks4:
      return "socks4";
    case Label::kSocks5:
      return "socks5";
  }
  return "?";
}

std::string FarmProxy::ip() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xffu) + "." +
         std::to_string((address >> 8) & 0xffu) + "." + std::to_string(address & 0xffu);
}

std::string FarmProxy::endpoint() const { return ip() + ":" + std::to_string(port); }

bool works(const FarmProxy& proxy) {
  return proxy.kind == Behaviour::kDelay || proxy.kind == Behaviour::kAnswer;
}

bool writeList(const std::filesystem::path& file, std::span<const FarmProxy> proxies) {
  std::ofstream out(file);
  for (const FarmProxy& p : proxies) out << p.endpoint() << ' ' << labelName(p.label) << '\n';
  return static_cast<bool>(out);
}

// The index keeps pointers into `corpus`, so its elements must stay in place for as long as the
// tally or a pointer from find or add is used.
ReturnedTally::ReturnedTally(std::span<const FarmProxy> corpus) {
  for (const FarmProxy& p : corpus) byEndpoint_.emplace(p.endpoint(), &p);
}

const FarmProxy* ReturnedTally::find(const std::string& endpoint) const {
  const auto it = byEndpoint_.find(endpoint);
  return it != byEndpoint_.end() ? it->second : nullptr;
}

const FarmProxy* ReturnedTally::add(const std::string& endpoint, std::optional<double> latencyMs) {
  const FarmProxy* p = find(endpoint);
  // The insert comes last, so only known, working endpoints enter seen_. Returning one of them a
  // second time counts as wrong.
  if (p == nullptr || !works(*p) || !seen_.insert(endpoint).second) {
    ++wrongCount;
    return nullptr;
  }
  ++foundCount;
  ++foundByLabel[static_cast<int>(p->label)];
  // Only a delayed proxy has a known delay to compare with. The error keeps its sign: 530 ms
  // measured against a delay of 500 gives 30, and 490 gives -10.
  if (latencyMs && p->kind == Behaviour::kDelay) {
    latencyErrors_.push_back(*latencyMs - static_cast<double>(p->delayMs));
  }
  return p;
}

// Reading stops at the first pair that does not parse, and a file that cannot be opened adds
// nothing.
void ReturnedTally::addFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string endpoint;
  double latency = 0;
  // A list can name each proxy at most twice and still be counted whole.
  for (std::size_t i = 0; i < byEndpoint_.size() * 2 && in >> endpoint >> latency; ++i) {
    add(endpoint, latency);
  }
}

std::optional<double> ReturnedTally::medianLatencyErrorMs() const {
  if (latencyErrors_.empty()) return std::nullopt;
  std::vector<double> sorted = latencyErrors_;
  std::sort(sorted.begin(), sorted.end());
  // An even count gives the upper of the two middle values: 8 for 1, 2, 8 and 9.
  return sorted[sorted.size() / 2];
}

CorpusMix CorpusMix::standard(std::int64_t total) {
  CorpusMix mix;
  mix.silent = total * 70 / 100;
  mix.refuse = total / 10;
  mix.delayed = total / 10;
  // Takes whatever the rounded-down shares leave, so the four counts add up to `total`: 15 splits
  // into 10 silent, 1 refusing, 1 delayed and 3 answering.
  mix.answer = total - mix.silent - mix.refuse - mix.delayed;
  return mix;
}

namespace {

// The n-th address of a /16 under 127.0.0.0/8, skipping .0 and .255 in the
// last octet so no address looks like a network or broadcast address.
constexpr std::int64_t kHostsPerBlock = 254;
constexpr std::int64_t kMaxAddresses = kHostsPerBlock * 256;

// For n = 300 the third octet is 1 and the fourth 1 + 46 = 47. `n` must stay below kMaxAddresses,
// or the third octet would pass 255 and spill into the second; makeCorpus checks this before
// calling.
std::uint32_t nthAddress(std::uint32_t second, std::int64_t n) {
  const auto third = static_cast<std::uint32_t>(n / kHostsPerBlock);
  const auto fourth = static_cast<std::uint32_t>(1 + n % kHostsPerBlock);
  return (127u << 24) | (second << 16) | (third << 8) | fourth;
}

// `count` proxies of one kind: the mix's share of each SOCKS label, the rest
// http. Labelling every kind alike keeps the holds of a label the same as
// those of the whole corpus.
void addKind(std::vector<std::pair<Behaviour, Label>>& out, Behaviour kind, std::int64_t count,
             std::int64_t socksPercent) {
  // Rounding down leaves the remainder to http: 10 proxies at 25 percent give 2 socks4, 2 socks5
  // and 6 http. A share above 50 could make the http count negative, so makeCorpus rejects it.
  const std::int64_t socks = count * socksPercent / 100;
  out.insert(out.end(), static_cast<std::size_t>(count - 2 * socks), {kind, Label::kHttp});
  out.insert(out.end(), static_cast<std::size_t>(socks), {kind, Label::kSocks4});
  out.insert(out.end(), static_cast<std::size_t>(socks), {kind, Label::kSocks5});
}

}  // namespace

// An empty result means the mix cannot be placed on the given ports or its SOCKS share is out of
// range. One generator feeds both shuffles and the delays, so changing the order of these draws
// changes the corpus a seed gives.
std::vector<FarmProxy> makeCorpus(const CorpusMix& mix, std::span<const std::uint16_t> listenPorts,
                                  std::span<const std::uint16_t> closedPorts, std::uint64_t seed) {
  const std::int64_t accepting = mix.silent + mix.delayed + mix.answer;
  const auto listenCount = static_cast<std::int64_t>(listenPorts.size());
  const auto closedCount = static_cast<std::int64_t>(closedPorts.size());
  if ((accepting > 0 && listenCount == 0) || (mix.refuse > 0 && closedCount == 0)) return {};
  if (accepting > kMaxAddresses * listenCount || mix.refuse > kMaxAddresses * closedCount)
    return {};

  if (mix.socksPercent < 0 || mix.socksPercent > 50) return {};

  std::mt19937_64 rng(seed);
  std::vector<std::pair<Behaviour, Label>> kinds;
  kinds.reserve(static_cast<std::size_t>(accepting));
  addKind(kinds, Behaviour::kSilent, mix.silent, mix.socksPercent);
  addKind(kinds, Behaviour::kDelay, mix.delayed, mix.socksPercent);
  addKind(kinds, Behaviour::kAnswer, mix.answer, mix.socksPercent);
  std::shuffle(kinds.begin(), kinds.end(), rng);
  // Kept apart from `kinds` because refusing proxies must land on closed ports, while the others
  // need a listening one.
  std::vector<std::pair<Behaviour, Label>> refusing;
  addKind(refusing, Behaviour::kRefuse, mix.refuse, mix.socksPercent);
  std::uniform_int_distribution<std::int64_t> delay(mix.minDelayMs, mix.maxDelayMs);

  std::vector<FarmProxy> corpus;
  corpus.reserve(static_cast<std::size_t>(mix.total()));
  for (std::int64_t i = 0; i < accepting; ++i) {
    FarmProxy p;
    // Ports vary fastest: with 3 ports, i = 0 to 2 share the first address and i = 3 starts the
    // second. Distinct ports therefore give distinct endpoints, and the different second octet
    // keeps refusing proxies on addresses of their own.
    p.address = nthAddress(20, i / listenCount);
    p.port = listenPorts[static_cast<std::size_t>(i % listenCount)];
    std::tie(p.kind, p.label) = kinds[static_cast<std::size_t>(i)];
    if (p.kind == Behaviour::kDelay) p.delayMs = delay(rng);
    corpus.push_back(p);
  }
  for (std::int64_t i = 0; i < mix.refuse; ++i) {
    FarmProxy p;
    p.address = nthAddress(30, i / closedCount);
    p.port = closedPorts[static_cast<std::size_t>(i % closedCount)];
    std::tie(p.kind, p.label) = refusing[static_cast<std::size_t>(i)];
    corpus.push_back(p);
  }
  std::shuffle(corpus.begin(), corpus.end(), rng);
  return corpus;
}

std::vector<std::int64_t> holdsOf(std::span<const FarmProxy> proxies, std::int64_t timeoutMs) {
  std::vector<std::int64_t> holds;
  holds.reserve(proxies.size());
  for (const FarmProxy& p : proxies) {
    // A silent proxy holds its slot for the whole timeout and a delayed one no longer than that.
    // Refusing and answering proxies count as taking no time.
    holds.push_back(p.kind == Behaviour::kSilent  ? timeoutMs
                    : p.kind == Behaviour::kDelay ? std::min(p.delayMs, timeoutMs)
                                                  : 0);
  }
  return holds;
}

std::int64_t fifoMakespanMs(std::span<const std::int64_t> holds, std::int64_t slots) {
  if (holds.empty() || slots <= 0) return 0;
  // Slots beyond the number of proxies would never be used, so capping them saves memory without
  // changing the result.
  const auto width = std::min<std::size_t>(static_cast<std::size_t>(slots), holds.size());
  // Times at which each slot is next idle; the earliest takes the next proxy.
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> idleAt(
      std::greater<>{}, std::vector<std::int64_t>(width, 0));
  std::int64_t makespan = 0;
  // Holds of 3, 1 and 2 on two slots: the first two start at 0, the third starts at 1 when the
  // shorter ends, and the makespan is 3.
  for (const std::int64_t hold : holds) {
    const std::int64_t start = idleAt.top();
    idleAt.pop();
    const std::int64_t end = start + hold;
    makespan = std::max(makespan, end);
    idleAt.push(end);
  }
  return makespan;
}

double meanShuffledFifoMs(std::span<const std::int64_t> holds, std::int64_t slots, int shuffles,
                          std::uint64_t seed) {
  if (shuffles <= 0) return 0;
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> order(holds.begin(), holds.end());
  double sum = 0;
  for (int i = 0; i < shuffles; ++i) {
    // Shuffles a copy, so the caller's holds keep their order, and a fixed seed makes the mean
    // repeatable.
    std::shuffle(order.begin(), order.end(), rng);
    sum += static_cast<double>(fifoMakespanMs(order, slots));
  }
  return sum / shuffles;
}

double looseBoundMs(std::span<const std::int64_t> holds, std::int64_t slots) {
  if (holds.empty() || slots <= 0) return 0;
  const std::int64_t sum = std::accumulate(holds.begin(), holds.end(), std::int64_t{0});
  const std::int64_t longest = *std::max_element(holds.begin(), holds.end());
  const auto width = std::min<std::int64_t>(slots, static_cast<std::int64_t>(holds.size()));
  // No order can beat the work spread evenly over the slots, nor the longest single hold. For 10,
  // 1 and 1 on two slots these are 6 and 10, so the bound is 10.
  return std::max(static_cast<double>(sum) / static_cast<double>(width),
                  static_cast<double>(longest));
}

}  // namespace zulproxy::bench
