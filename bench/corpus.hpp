#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zulproxy::bench {

/// What a farm proxy does with a connection.
enum class Behaviour : std::uint8_t {
  kSilent,  ///< accepts and never sends a byte
  kRefuse,  ///< a closed port: the connection is refused at once
  kDelay,   ///< answers the probe after its delay, counted from the accept
  kAnswer,  ///< answers the probe at once
};
inline constexpr int kBehaviours = 4;

/// A short name for the table ("silent", "refuse", "delayed", "answer").
const char* behaviourName(Behaviour kind);

/// The protocol a farm proxy speaks, and the label the stage is given for it.
enum class Label : std::uint8_t {
  kHttp,    ///< an HTTP proxy: absolute-form GET, or CONNECT
  kSocks4,  ///< SOCKS4: CONNECT by IPv4 address, no authentication
  kSocks5,  ///< SOCKS5: no authentication, CONNECT by name (or IPv4 address)
};
inline constexpr int kLabels = 3;

/// The label as the stage takes it: "http", "socks4" or "socks5".
const char* labelName(Label label);

/// One proxy of the farm: a distinct loopback address and port.
struct FarmProxy {
  std::uint32_t address = 0;  ///< IPv4 in host byte order, inside 127.0.0.0/8
  std::uint16_t port = 0;
  Behaviour kind = Behaviour::kSilent;
  Label label = Label::kHttp;
  std::int64_t delayMs = 0;  ///< only for kDelay

  std::string ip() const;        ///< dotted text
  std::string endpoint() const;  ///< "ip:port"
};

/// How many proxies of each kind, the range of the delays, and the share of
/// each SOCKS label.
struct CorpusMix {
  std::int64_t silent = 14000;
  std::int64_t refuse = 2000;
  std::int64_t delayed = 2000;
  std::int64_t answer = 2000;
  std::int64_t minDelayMs = 100;
  std::int64_t maxDelayMs = 800;
  /// Percent of the proxies of every kind labelled socks4, and as many
  /// socks5 (rounded down per kind); the rest are http. At most 50.
  std::int64_t socksPercent = 20;

  std::int64_t total() const { return silent + refuse + delayed + answer; }
  /// 70 % silent, 10 % each of the rest, for `total` proxies.
  static CorpusMix standard(std::int64_t total);
};

/// The corpus in the order it is handed to the stage. Proxies that accept
/// are spread over `listenPorts` (one wildcard listener each) and
/// distinct addresses in 127.20.0.0/16; refusing ones over `closedPorts`
/// and addresses in 127.30.0.0/16. The kinds, the labels (the mix's share
/// of each kind) and the list order are drawn from `seed`. Empty when the
/// addresses run out (more than 254 * 256 per port) or `socksPercent` is
/// outside 0 to 50.
std::vector<FarmProxy> makeCorpus(const CorpusMix& mix, std::span<const std::uint16_t> listenPorts,
                                  std::span<const std::uint16_t> closedPorts, std::uint64_t seed);

/// Whether the proxy answers a probe (delayed or at once).
bool works(const FarmProxy& proxy);

/// Writes the corpus as a checker's input: "ip:port label" lines.
bool writeList(const std::filesystem::path& file, std::span<const FarmProxy> proxies);

/// What a checker returned, counted against the corpus: the first return of
/// a working proxy is found; anything else (not in the corpus, never
/// answering, or returned again) is wrong.
class ReturnedTally {
 public:
  explicit ReturnedTally(std::span<const FarmProxy> corpus);
  /// The corpus's proxy at "ip:port", or null.
  const FarmProxy* find(const std::string& endpoint) const;
  /// Counts one returned "ip:port" and the latency reported for it; the
  /// proxy when it counts as found.
  const FarmProxy* add(const std::string& endpoint, std::optional<double> latencyMs = {});
  /// Counts each "ip:port latency_ms" line of `file`, as the stage's
  /// drivers write them.
  void addFile(const std::filesystem::path& file);
  /// Whether `proxy` was found.
  bool found(const FarmProxy& proxy) const { return seen_.count(proxy.endpoint()) != 0; }
  /// Median of the reported latency minus the told delay over the delayed
  /// proxies found with a latency.
  std::optional<double> medianLatencyErrorMs() const;

  std::int64_t foundCount = 0;
  std::int64_t wrongCount = 0;
  std::int64_t foundByLabel[kLabels] = {};

 private:
  std::unordered_map<std::string, const FarmProxy*> byEndpoint_;
  std::unordered_set<std::string> seen_;
  std::vector<double> latencyErrors_;
};

/// How long a zero-overhead probe of each proxy occupies its slot: silent =
/// the time-out, delayed = its delay, refuse and answer = 0.
std::vector<std::int64_t> holdsOf(std::span<const FarmProxy> proxies, std::int64_t timeoutMs);

/// Makespan of a FIFO pool of `slots` on holds taken in the given order:
/// each idle slot takes the next proxy at once.
std::int64_t fifoMakespanMs(std::span<const std::int64_t> holds, std::int64_t slots);

/// Mean FIFO makespan over `shuffles` random orders of the holds.
double meanShuffledFifoMs(std::span<const std::int64_t> holds, std::int64_t slots, int shuffles,
                          std::uint64_t seed);

/// The loose bound no schedule beats: max(sum of holds / slots, longest hold).
double looseBoundMs(std::span<const std::int64_t> holds, std::int64_t slots);

}  // namespace zulproxy::bench
