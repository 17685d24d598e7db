#pragma once

// One probe in flight: its exchange, its connection, its deadline and the
// ways a redirect can take it (a look-up for SOCKS4, libcurl for https).
// Entirely passive: the loop starts it and ends it at its deadline, its
// connection tells it what happened, and it says when it is done.

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "probe/connection.hpp"
#include "probe/containers.hpp"
#include "probe/curl_chain.hpp"
#include "probe/deadline_queue.hpp"
#include "probe/exchange.hpp"
#include "probe/resolver.hpp"
#include "probe/types.hpp"

namespace zulproxy::probe {

struct Probe;

/// What the probes of one loop share. It outlives every probe and every
/// connection of the loop.
struct ProbeShared {
  ProbeShared(uv_loop_t* loop, const ProbeSettings& settings, bool lookAtSockets);

  uv_loop_t* const loop;
  const std::string caFile;
  const LoopTime timeout;  ///< of every probe, from its start
  UsualBuffers usualBuffers;
  AnswerBuffers buffers;
  ExchangeSettings exchange;
  Connections connections;
  DeadlineQueue deadlines;
  BlockStore<Probe> probes;
  std::unique_ptr<CurlChains> chains;  // made when a chain first leads to https
  Resolver resolver;                   // asks the system at a SOCKS4 redirect's first look-up
};

/// One probe, kept in the loop's store and reused.
struct Probe final : DeadlineLink, ConnectionUser {
  /// Starts the probe of `target` and queues its deadline. `done` runs
  /// once, when the probe ends, and may be called from inside this call
  /// when it cannot start.
  void begin(ProbeShared& shared, const ProbeTarget& target, ProbeDone done);
  /// The deadline has passed: the probe fails, unless it is over already.
  void fail();
  /// Lets go of everything without telling anyone; for the loop's end.
  void end();

  /// Whether a probe runs on this object.
  bool running() const { return phase_ != Phase::kIdle; }
  /// Whether the probe started as number `probe` of this object still runs.
  bool runs(std::uint64_t probe) const { return running() && serial == probe; }

  std::uint64_t serial = 0;    // counts the probes begun on this object
  Connection* conn = nullptr;  // while on a connection, once it is opened

  // From its connection.
  std::span<char> room() override { return exchange_.room(); }
  void connected() override;
  void arrived(std::size_t n) override;
  void ended() override;
  void failed() override { fail(); }

 private:
  void open();
  void drive(Next what);
  void closeConnection();
  void lookUp();
  void handOver();
  void lookedUp(std::uint64_t probe, const Result<std::uint32_t>& address);
  void chainDone(std::uint64_t probe, ChainResult& r);
  void complete();
  void report(const ProbeOutcome& out);

  /// What a probe waits on.
  enum class Phase {
    kIdle,        ///< none: the object is in the store
    kConnection,  ///< its connection to the proxy
    kLookUp,      ///< the look-up of a SOCKS4 redirect's host
    kChain,       ///< libcurl, which took the chain over
  };
  /// Moves to `to`, letting go of what the phase left held.
  void enter(Phase to);

  ProbeShared* shared_ = nullptr;
  ProbeDone done_;
  ProxyProtocol kind_ = ProxyProtocol::kHttp;
  sockaddr_in proxy_{};
  std::chrono::steady_clock::time_point start_;
  Phase phase_ = Phase::kIdle;
  CurlChains::Chain* chain_ = nullptr;  // while with libcurl
  Exchange exchange_;
};

}  // namespace zulproxy::probe
