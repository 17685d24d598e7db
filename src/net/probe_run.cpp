// One probe in flight, moved on by what its connection reports and what its
// exchange says.

#include "net/probe_run.hpp"

#include <algorithm>
#include <utility>

namespace zulproxy::net {

using Clock = std::chrono::steady_clock;

ProbeShared::ProbeShared(uv_loop_t* l, const ProbeSettings& settings, bool lookAtSockets)
    : loop(l),
      caFile(settings.caFile),
      // A time-out is positive, and the loop's clock reads far below 2^63 ms:
      // a deadline does not wrap.
      timeout(std::chrono::duration_cast<LoopTime>(
          std::max(settings.timeout, std::chrono::milliseconds(0)))),
      exchange(settings),
      connections(l, lookAtSockets) {
  exchange.usualBuffers = &usualBuffers;
  exchange.buffers = &buffers;
}

void Probe::begin(ProbeShared& shared, const ProbeTarget& target, ProbeLoop::Done done) {
  shared_ = &shared;
  ++serial;
  running = true;
  done_ = std::move(done);
  kind_ = target.kind;
  chain_ = nullptr;
  resolving_ = false;
  start_ = Clock::now();
  shared.deadlines.push(*this, LoopTime(uv_now(shared.loop)) + shared.timeout);
  const bool usable = exchange_.begin(kind_, shared.exchange) &&
                      uv_ip4_addr(target.ip.c_str(), target.port, &proxy_) == 0;
  if (!usable) return fail();
  open();
}

// Opens the connection for the probe's next request.
void Probe::open() {
  resolving_ = false;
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
        closeConnection();
        return open();
      case Next::kLookUp:
        closeConnection();
        return lookUp();
      case Next::kHandOver:
        closeConnection();
        return handOver();
    }
  }
}

// SOCKS4 names its target by address: a redirect's host is looked up here.
// The look-up outlives its probe when the probe ends while the resolver
// still runs it.
struct Probe::LookUp {
  uv_getaddrinfo_t req{};
  Probe* probe = nullptr;  // null once the probe is done with it
  std::uint64_t serial = 0;

  static void done(uv_getaddrinfo_t* req, int status, addrinfo* result) {
    std::unique_ptr<LookUp> l(static_cast<LookUp*>(req->data));
    if (l->probe == nullptr) return uv_freeaddrinfo(result);
    Probe& p = *l->probe;
    p.lookUp_ = nullptr;
    const addrinfo* found = nullptr;
    for (const addrinfo* ai = status == 0 ? result : nullptr; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        found = ai;
        break;
      }
    }
    if (p.runs(l->serial) && p.resolving_) {
      if (found == nullptr) {
        p.fail();
      } else {
        p.exchange_.resolved(
            ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr));
        p.open();
      }
    }
    uv_freeaddrinfo(result);
  }
};

void Probe::lookUp() {
  auto* l = new LookUp{};
  l->req.data = l;
  l->probe = this;
  l->serial = serial;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  resolving_ = true;
  const std::string host(exchange_.lookUpHost());
  if (uv_getaddrinfo(shared_->loop, &l->req, LookUp::done, host.c_str(), nullptr, &hints) != 0) {
    delete l;
    return fail();
  }
  lookUp_ = l;
}

// The chain goes on in libcurl, which speaks TLS, with what is left of the
// probe's time and requests.
void Probe::handOver() {
  if (!shared_->chains) shared_->chains = std::make_unique<CurlChains>(shared_->loop);
  const LoopTime now(uv_now(shared_->loop));
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(due > now ? due - now : LoopTime(0));
  char address[INET_ADDRSTRLEN] = {};
  uv_ip4_name(&proxy_, address, sizeof address);
  const char* scheme = kind_ == ProxyKind::kSocks4   ? "socks4://"
                       : kind_ == ProxyKind::kSocks5 ? "socks5h://"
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
  chain_ = nullptr;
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
  if (!running) exchange_.body().swap(out.body);
}

void Probe::fail() {
  if (!running) return;
  end();
  report(ProbeOutcome{});
}

void Probe::end() {
  shared_->deadlines.remove(*this);
  closeConnection();
  if (chain_ != nullptr) shared_->chains->cancel(chain_);
  chain_ = nullptr;
  if (lookUp_ != nullptr) {
    // libuv's few resolver threads serve every loop of the process: a
    // look-up still queued is dropped, and one already running cannot be
    // stopped, so it finishes and its answer is thrown away. Either way
    // the callback comes, and frees it.
    lookUp_->probe = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t*>(&lookUp_->req));
    lookUp_ = nullptr;
  }
  resolving_ = false;
  running = false;
  ++serial;
  exchange_.release();
  shared_->probes.give(this);
}

void Probe::report(const ProbeOutcome& out) {
  ProbeLoop::Done done = std::move(done_);
  done_ = nullptr;
  done(out);
}

void Probe::closeConnection() {
  if (conn == nullptr) return;
  shared_->connections.close(*conn);
  conn = nullptr;
}

}  // namespace zulproxy::net
