// The probe loop: one libuv loop advancing passive probes. Each turn it runs
// what other threads posted, ends the probes whose deadlines passed and
// starts queued ones, a bounded number of each, so what has arrived on the
// sockets is read between them.
//
// The parts, each in a file of its own: one probe in flight (run), its
// connection (connection), its look-ups (resolver), its exchange with the
// proxy as a plain object (exchange), the look at sockets
// where the loop hears of them late (socket_look), and the small containers
// (containers.hpp).

#include "probe/loop.hpp"

#include <uv.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sockets.hpp"
#include "probe/containers.hpp"
#include "probe/run.hpp"
#include "probe/socket_look.hpp"
#include "probe/uv_handle.hpp"
#include "state/result.hpp"

namespace zulproxy::probe {

namespace {

// Work the loop does between two reads of its sockets. Thousands of probes
// started, or timed out, in one go would keep the loop away from its
// sockets for longer than a time-out; in bounded turns, what has arrived is
// read first.
constexpr std::size_t kStartsPerTurn = 128;
constexpr std::size_t kExpiriesPerTurn = 256;

// How often the sockets are looked at where completions lag.
constexpr std::uint64_t kLookEveryMs = 100;

// How late a posted function may run: a loop that will wake this soon
// anyway is not woken for it.
constexpr std::uint64_t kPostLagMs = 5;

struct PendingStart {
  ProbeTarget target;
  ProbeDone done;
};

struct Expiry {
  Probe* probe;
  std::uint64_t serial;
};

// A loop that cannot start (no descriptor left for its poller) leaves the
// stage nothing to run on.
uv_loop_t* initialised(uv_loop_t* loop) {
  if (const int status = uv_loop_init(loop); status != 0) {
    throw FatalError(std::string("libuv cannot start a loop: ") + uv_strerror(status));
  }
  return loop;
}

template <class Handle>
bool active(const Handle& h) {
  return uv_is_active(handleOf(&h)) != 0;
}

}  // namespace

struct ProbeLoop::Impl {
  explicit Impl(const ProbeSettings& settings)
      : lookAtSockets(settings.lookAtSockets.value_or(platform::completionsLag())),
        shared(initialised(&loop), settings, lookAtSockets) {
    loop.data = this;
    if (const int status = uv_async_init(&loop, &async, onAsync); status != 0) {
      // Nothing is open on the loop yet but the loop itself.
      (void)uv_loop_close(&loop);
      throw FatalError(std::string("libuv cannot start a loop: ") + uv_strerror(status));
    }
    async.data = this;
    // The other handles' inits and starts below cannot fail: they only fill
    // in a handle of a live loop and, for the starts, a callback.
    // The check and prepare handles run every turn, but do not by
    // themselves keep the loop alive.
    uv_check_init(&loop, &turn);
    turn.data = this;
    uv_check_start(&turn, onTurn);
    uv_unref(handleOf(&turn));
    uv_prepare_init(&loop, &beforePoll);
    beforePoll.data = this;
    uv_prepare_start(&beforePoll, onBeforePoll);
    uv_unref(handleOf(&beforePoll));
    uv_idle_init(&loop, &busy);
    uv_timer_init(&loop, &deadlineTimer);
    deadlineTimer.data = this;
    uv_timer_init(&loop, &lookTimer);
    lookTimer.data = this;
    if (lookAtSockets) {
      uv_timer_start(&lookTimer, onLook, kLookEveryMs, kLookEveryMs);
      // The look alone keeps the loop no longer alive than its probes do.
      uv_unref(handleOf(&lookTimer));
    }
  }

  ~Impl() {
    shared.probes.forEach([](Probe& p) {
      if (p.running()) p.end();
    });
    if (shared.chains) shared.chains->shutdown();
    // Look-ups still asked of a name server end here, unanswered: the loop
    // waits for none of them.
    shared.resolver.shutdown();
    uv_walk(
        &loop,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    shared.chains.reset();
    uv_loop_close(&loop);
  }

  // --- Turns ------------------------------------------------------------------

  // Runs once per loop turn, after the sockets were read.
  static void onTurn(uv_check_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    // Awake until the next poll: what is posted meanwhile runs before it.
    impl->wakeOnPost.store(false);
    impl->runPosted();
    impl->expireSome();
    impl->startSome();
    if (impl->expired.empty() && impl->pending.empty()) uv_idle_stop(&impl->busy);
  }

  // An active idle handle makes the loop poll its sockets without waiting.
  void keepTurning() {
    uv_idle_start(&busy, [](uv_idle_t*) {});
  }

  void startSome() {
    if (pending.empty()) return;
    // The clocks of the probes started now read the time as it is, not as
    // it was when the loop woke.
    uv_update_time(&loop);
    for (std::size_t i = 0; i < kStartsPerTurn && !pending.empty(); ++i) {
      PendingStart s = pending.take();
      const bool first = shared.deadlines.front() == nullptr;
      shared.probes.take()->begin(shared, s.target, std::move(s.done));
      if (first) armDeadlines();
    }
  }

  void expireSome() {
    for (std::size_t i = 0; i < kExpiriesPerTurn && !expired.empty(); ++i) {
      const Expiry e = expired.take();
      Probe& p = *e.probe;
      if (!p.runs(e.serial)) continue;
      // Where the loop hears of arrived bytes late, the socket itself is
      // read once more: an answer that was there in time counts.
      if (lookAtSockets && p.conn != nullptr) readWaiting(*p.conn);
      if (p.runs(e.serial)) p.fail();
    }
  }

  // --- Deadlines --------------------------------------------------------------

  // A probe that ends early leaves the timer set for its deadline; the timer
  // then finds nothing due and is set for the next.
  void armDeadlines() {
    const DeadlineLink* first = shared.deadlines.front();
    if (first == nullptr) return;
    const LoopTime now(uv_now(&loop));
    // Cannot fail: an open timer with a callback.
    (void)uv_timer_start(&deadlineTimer, onDeadlines,
                         first->due > now ? (first->due - now).count() : 0, 0);
  }

  // Runs in the timer phase; the probes are ended after the next read of
  // the sockets (the check phase), so what had arrived by now counts.
  static void onDeadlines(uv_timer_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    const LoopTime now(uv_now(&impl->loop));
    bool any = false;
    while (DeadlineLink* d = impl->shared.deadlines.front()) {
      if (d->due > now) break;
      auto* p = static_cast<Probe*>(d);
      impl->shared.deadlines.remove(*p);
      impl->expired.push({p, p->serial});
      any = true;
    }
    if (any) impl->keepTurning();
    impl->armDeadlines();
  }

  // Where completions lag, the sockets of every waiting probe are looked at
  // together, now and then: a connection made, or an answer arrived, moves
  // its probe on although the loop has not been told yet.
  static void onLook(uv_timer_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    for (DeadlineLink* d = impl->shared.deadlines.front(); d != nullptr; d = d->next) {
      auto* p = static_cast<Probe*>(d);
      if (p->conn != nullptr) impl->look.add(*p->conn);
    }
    impl->look.lookAll();
  }

  // --- Posting ----------------------------------------------------------------

  // A post costs no system call unless the loop may wait longer than
  // kPostLagMs for anything else: then it wakes the loop. Whether it may is
  // published here, before the poll, and the posted list is looked at after
  // that, so a post racing the poll either is seen now or sees the flag.
  static void onBeforePoll(uv_prepare_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    impl->wakeOnPost.store(!impl->wakesSoon());
    impl->runPosted();
  }

  // Whether the coming poll returns within kPostLagMs, as this loop's own
  // handles tell: the idle handle, the deadline timer, the look timer. What
  // they do not tell (libcurl's timers, a look-up) can only make it return
  // sooner. (uv_backend_timeout is no guide: it reads 0 whenever a socket
  // waits to be registered with the poller.)
  bool wakesSoon() const {
    auto dueSoon = [](const uv_timer_t& t) {
      return active(t) && uv_timer_get_due_in(&t) <= kPostLagMs;
    };
    return active(busy) || dueSoon(deadlineTimer) || dueSoon(lookTimer);
  }

  static void onAsync(uv_async_t* handle) { static_cast<Impl*>(handle->data)->runPosted(); }

  void runPosted() {
    if (!hasPosted.load()) return;
    // Lowered before the list is taken: a post after that raises it again.
    hasPosted.store(false);
    // Both lists keep their storage from batch to batch.
    std::vector<std::function<void()>> batch = std::move(postedScratch);
    {
      std::lock_guard lock(postMutex);
      batch.swap(posted);
    }
    for (auto& fn : batch) fn();
    batch.clear();
    postedScratch = std::move(batch);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(postMutex);
      posted.push_back(std::move(fn));
    }
    hasPosted.store(true);
    // Fails only once the loop closes its handles, when nothing waits for
    // a turn any more.
    if (wakeOnPost.load()) (void)uv_async_send(&async);
  }

  uv_loop_t loop{};
  const bool lookAtSockets;
  ProbeShared shared;
  uv_async_t async{};
  uv_check_t turn{};
  uv_prepare_t beforePoll{};
  uv_idle_t busy{};
  uv_timer_t deadlineTimer{};
  uv_timer_t lookTimer{};
  SocketLook look;
  Fifo<PendingStart> pending;
  Fifo<Expiry> expired;  // due, to be ended after the next read
  std::mutex postMutex;
  std::atomic<bool> hasPosted{false};
  std::atomic<bool> wakeOnPost{true};
  std::vector<std::function<void()>> posted;
  std::vector<std::function<void()>> postedScratch;
};

ProbeLoop::ProbeLoop(ProbeSettings settings) : impl_(std::make_unique<Impl>(settings)) {}
ProbeLoop::~ProbeLoop() = default;

void ProbeLoop::start(const ProbeTarget& target, Done done) {
  impl_->pending.push({target, std::move(done)});
  impl_->keepTurning();
}
void ProbeLoop::post(std::function<void()> fn) { impl_->post(std::move(fn)); }
void ProbeLoop::run() { uv_run(&impl_->loop, UV_RUN_DEFAULT); }
void ProbeLoop::stop() { uv_stop(&impl_->loop); }

}  // namespace zulproxy::probe
