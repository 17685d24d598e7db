#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "corpus.hpp"
#include "farm_wire.hpp"

namespace zulproxy::bench {

/// Counters of the farm process, cumulative since it started. Plain data:
/// it crosses a pipe in one write.
struct FarmStats {
  std::uint64_t accepted[kBehaviours] = {};  ///< connections accepted, by the proxy's kind
  std::uint64_t answered = 0;                ///< 200 OK answers sent
  std::uint64_t acceptedByLabel[kLabels] = {};
  std::uint64_t answeredByLabel[kLabels] = {};
  /// Connections closed for a byte their protocol does not allow there (a
  /// wrong SOCKS handshake or tunnelled request), by the proxy's label.
  std::uint64_t wrongBytes[kLabels] = {};
  std::uint64_t unknown = 0;  ///< connections to an address outside the corpus, closed at once
  std::uint64_t errors = 0;   ///< failed accepts, reads and writes
  std::uint64_t open = 0;     ///< connections open right now
  std::uint64_t peakOpen = 0;
  std::int64_t cpuUs = 0;  ///< the farm's own user + system time
};

/// What the farm counted between two snapshots (`open` and `peakOpen` as of
/// the later one).
FarmStats operator-(const FarmStats& after, const FarmStats& before);

/// Connections accepted, over every kind.
std::uint64_t acceptedTotal(const FarmStats& stats);

/// Listening sockets on the wildcard address, one per port; the farm tells
/// its proxies apart by the loopback address each connection was made to.
struct FarmListeners {
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
};

/// Binds and listens (backlog 4096) on up to `count` free ports in [firstPort, lastPort];
/// ports already taken are skipped.
FarmListeners openListeners(int count, std::uint16_t firstPort, std::uint16_t lastPort);

/// Up to `count` ports in [firstPort, lastPort] that nothing is bound to
/// right now, so connecting to them is refused.
std::vector<std::uint16_t> findClosedPorts(int count, std::uint16_t firstPort,
                                           std::uint16_t lastPort);

/// The farm: a forked child serving the corpus from one epoll loop. HTTP
/// proxies take an absolute-form request or a CONNECT; SOCKS proxies that
/// answer grant the handshake at once and answer the request sent through
/// it; silent ones of every label never send a byte. It ends
/// when told to, when its parent dies, or after its lifetime, whichever is first.
class FarmProcess {
 public:
  /// Forks the farm over `listeners` (closed in the caller afterwards);
  /// SOCKS clients must ask for the target `rules` names. Call before the
  /// caller starts any thread.
  static std::optional<FarmProcess> start(const std::vector<FarmProxy>& corpus,
                                          FarmListeners& listeners, std::chrono::seconds lifetime,
                                          const ClientRules& rules = {});

  FarmProcess(FarmProcess&& other) noexcept;
  FarmProcess& operator=(FarmProcess&&) = delete;
  FarmProcess(const FarmProcess&) = delete;
  FarmProcess& operator=(const FarmProcess&) = delete;
  /// Stops the farm if `stop` was not called.
  ~FarmProcess();

  /// A snapshot of the counters; nullopt when the farm does not answer in time.
  std::optional<FarmStats> stats();
  /// Ends the farm, by its PID if it does not end on request; the last counters.
  std::optional<FarmStats> stop();

  pid_t pid() const { return pid_; }

 private:
  FarmProcess(pid_t pid, int control, int reply) : pid_(pid), control_(control), reply_(reply) {}
  std::optional<FarmStats> readStats();

  pid_t pid_ = -1;
  int control_ = -1;  ///< write end: 's' asks for a snapshot, end of file ends the farm
  int reply_ = -1;    ///< read end of the farm's snapshots
};

/// The benchmarks' farm: `mix` laid out from `seed` over 32 listeners from
/// port 21000 and 8 closed ports from 23000, served for at most 30 minutes.
struct Farm {
  std::vector<FarmProxy> corpus;
  std::vector<std::uint16_t> ports;   ///< the listeners'
  std::vector<std::uint16_t> closed;  ///< the refusing proxies'
  FarmProcess process;
};

/// Lays out and starts the benchmarks' farm (before the caller starts any
/// thread); nothing, once standard error says why, when it cannot.
std::optional<Farm> startFarm(const CorpusMix& mix, std::uint64_t seed,
                              const ClientRules& rules = {});

}  // namespace zulproxy::bench
