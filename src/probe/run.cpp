// One probe in flight, moved on by what its connection reports and what its
// exchange says.

#include "probe/run.hpp"

#include <algorithm>
#include <utility>

namespace zulproxy::probe {

using Clock = std::chrono::steady_clock;

ProbeShared::ProbeShared(uv_loop_t* l, const ProbeSettings& settings, bool lookAtSockets)
    : loop(l),
      caFile(settings.caFile),
      // A time-out is positive, and the loop's clock reads far below 2^63 ms:
      // a deadline does not wrap.
      timeout(std::chrono::duration_cast<LoopTime>(
          std::max(settings.timeout, std::chrono::milliseconds(0)))),
      exchange(settings),
      connections(l, lookAtSockets),
      resolver(l) {
  exchange.usualBuffers = &usualBuffers;
  exchange.buffers = &buffers;
}

void Probe::begin(ProbeShared& shared, const ProbeTarget& target, ProbeDone done) {
  shared_ = &shared;
  ++serial;
  done_ = std::move(done);
  kind_ = target.kind;
  enter(Phase::kConnection);
  start_ = Clock::now();
  shared.deadlines.push(*this, LoopTime(uv_now(shared.loop)) + shared.timeout);
  const bool usable = exchange_.begin(kind_, shared.exchange) &&
                      uv_ip4_addr(target.ip.c_str(), target.port, &proxy_) == 0;
  if (!usable) return fail();
  open();
}

// Opens the connection for the probe's next request.
void Probe::open() {
  enter(Phase::kConnection);
  exchange_.opening();
  conn = shared_->connections.open(proxy_, *this);
  if (conn == nullptr) fail();
}

void Probe::connected() { drive(exchange_.connected()); }

void Probe::arrived(std::size_t n) {
  exchange_.arrived(n);
  drive(exchange_.advance());
}

void Probe::ended() {
  exchange_.ended();
  drive(exchange_.advance());
}

// Does what the exchange says, as far as the bytes it has allow.
void Probe::drive(Next what) {
  for (;;) {
    switch (what.kind) {
      case Next::kWait:
        return;
      case Next::kSend:
        if (!shared_->connections.send(*conn, what.bytes, what.lasting)) return fail();
        what = exchange_.advance();
        break;
      case Next::kDone:
        return complete();
      case Next::kFail:
        return fail();
      case Next::kReconnect:
        return open();
      case Next::kLookUp:
        return lookUp();
      case Next::kHandOver:
        return handOver();
    }
  }
}

// SOCKS4 names its target by address: a redirect's host is looked up here,
// on the loop. A look-up whose probe has ended is not waited for: its
// answer, if one ever comes, finds the probe gone and is dropped.
void Probe::lookUp() {
  enter(Phase::kLookUp);
  const std::uint64_t probe = serial;
  auto started = shared_->resolver.lookUp(
      std::string(exchange_.lookUpHost()),
      [this, probe](const Result<std::uint32_t>& address) { lookedUp(probe, address); });
  // A look-up that cannot start fails its probe; the verdict keeps no reason.
  if (!started) fail();
}

void Probe::lookedUp(std::uint64_t probe, const Result<std::uint32_t>& address) {
  if (!runs(probe) || phase_ != Phase::kLookUp) return;
  // No address, for whatever reason, is a dead proxy at once: waiting would
  // not make one.
  if (!address) return fail();
  exchange_.resolved(*address);
  open();
}

// The chain goes on in libcurl, which speaks TLS, with what is left of the
// probe's time and requests.
void Probe::handOver() {
  enter(Phase::kChain);
  if (!shared_->chains) shared_->chains = std::make_unique<CurlChains>(shared_->loop);
  const LoopTime now(uv_now(shared_->loop));
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(due > now ? due - now : LoopTime(0));
  char address[INET_ADDRSTRLEN] = {};
  uv_ip4_name(&proxy_, address, sizeof address);
  const char* scheme = kind_ == ProxyProtocol::kSocks4   ? "socks4://"
                       : kind_ == ProxyProtocol::kSocks5 ? "socks5h://"
                                                         : "http://";
  const std::string proxy =
      scheme + std::string(address) + ":" + std::to_string(ntohs(proxy_.sin_port));
  const std::uint64_t probe = serial;
  const auto started = shared_->chains->start(
      exchange_.target().url, proxy, exchange_.requestsLeft(), left, shared_->caFile,
      [this, probe](ChainResult& r) { chainDone(probe, r); });
  // A chain that cannot start fails its probe; the verdict keeps no reason.
  if (!started) return fail();
  chain_ = *started;
}

void Probe::chainDone(std::uint64_t probe, ChainResult& r) {
  if (!runs(probe)) return;
  chain_ = nullptr;  // ended in libcurl: nothing to cancel
  ProbeOutcome out;
  out.completed = r.completed;
  out.status = r.status;
  out.body.swap(r.body);
  if (r.headEnd) out.toHead = *r.headEnd - start_;
  end();
  report(out);
}

void Probe::complete() {
  ProbeOutcome out;
  out.completed = true;
  out.status = exchange_.status();
  out.toHead = exchange_.headEnd() - start_;
  out.body.swap(exchange_.body());
  end();
  report(out);
  // The next probe on this object appends into the same storage.
  if (!running()) exchange_.body().swap(out.body);
}

void Probe::fail() {
  if (!running()) return;
  end();
  report(ProbeOutcome{});
}

void Probe::end() {
  shared_->deadlines.remove(*this);
  enter(Phase::kIdle);
  exchange_.release();
  shared_->probes.give(this);
}

void Probe::report(const ProbeOutcome& out) {
  ProbeDone done = std::move(done_);
  done_ = nullptr;
  done(out);
}

void Probe::enter(Phase to) {
  switch (phase_) {
    case Phase::kConnection:
      closeConnection();
      break;
    case Phase::kChain:
      if (chain_ != nullptr) shared_->chains->cancel(chain_);
      chain_ = nullptr;
      break;
    case Phase::kLookUp:
      // A look-up in flight goes on in c-ares until it is answered or times
      // out there, or the loop closes: its answer finds the phase left.
      break;
    case Phase::kIdle:
      break;
  }
  phase_ = to;
}

void Probe::closeConnection() {
  if (conn == nullptr) return;
  shared_->connections.close(*conn);
  conn = nullptr;
}

}  // namespace zulproxy::probe
