#include <curl/curl.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string_view>
#include <utility>

#include "net/curl_global.hpp"
#include "net/probe_loop.hpp"
#include "net/probe_request.hpp"
#include "net/user_agent.hpp"
#include "platform/sockets.hpp"

namespace zulproxy::net {

namespace {

using Clock = std::chrono::steady_clock;

struct Shard;

// One transfer's easy handle and bookkeeping. Kept after its probe ends and
// handed to the next probe: the handle keeps every setting but the proxy, so
// a probe costs a few calls instead of a fresh handle and thirty settings.
struct Transfer {
  ProbeLoop::Impl* impl = nullptr;
  CURL* easy = nullptr;
  Shard* shard = nullptr;
  bool active = false;
  std::uint64_t serial = 0;  // tells this probe's deadline from an earlier probe's
  ProbeLoop::Done done;
  std::optional<Clock::time_point> start;
  std::optional<Clock::time_point> headEnd;
  std::string body;
  // The one curl watches now, for the last look; kept only for sockets
  // watched on their own.
  curl_socket_t socket = CURL_SOCKET_BAD;

  // Whether the probe numbered `probe` is still running on this transfer.
  bool runs(std::uint64_t probe) const { return active && serial == probe; }
};

// libcurl keeps every live connection and every looked-up host of a multi
// handle in hash tables of fixed width (under a hundred buckets), so with
// thousands of distinct proxies in one handle each lookup walks a long chain
// and the loop's cost grows with the square of the slots. Transfers are
// therefore spread over several multi handles of bounded size, all on the
// same event loop.
constexpr std::size_t kTransfersPerShard = kProbesPerGroup;

// Work the loop does between two reads of its sockets. Thousands of probes
// started, or timed out, in one go would keep the loop away from its sockets
// for longer than a time-out; in bounded turns, what has arrived is read
// first.
constexpr std::size_t kStartsPerTurn = 128;
constexpr std::size_t kExpiriesPerTurn = 256;
// Ready sockets taken from the ready set per wake-up, as many as libuv takes
// from its own; more wake the loop again.
constexpr int kReadyBatch = 1024;

struct Shard {
  ProbeLoop::Impl* impl = nullptr;
  CURLM* multi = nullptr;
  uv_timer_t timer{};
  std::size_t inFlight = 0;
};

// One of curl's sockets and what it is watched for. Where the system has a
// ready set, every socket of the loop is in it and the loop watches only the
// set; elsewhere each socket has a poll handle of its own.
struct SocketWatch {
  uv_poll_t poll{};
  curl_socket_t fd = CURL_SOCKET_BAD;
  Shard* shard = nullptr;
  int events = 0;     // UV_READABLE | UV_WRITABLE as last asked for
  bool live = false;  // curl still knows the socket
};

struct PendingStart {
  ProbeTarget target;
  ProbeLoop::Done done;
};

// A probe's deadline, in the loop's milliseconds.
struct Deadline {
  Transfer* transfer;
  std::uint64_t serial;
  std::uint64_t due;
};

// The proxy's URL, written into `out` (which curl copies), so a probe makes
// no string of its own; false when it does not fit.
bool proxyUrl(const ProbeTarget& target, char (&out)[64]) {
  const char* scheme = target.kind == ProxyKind::kSocks4   ? "socks4://"
                       : target.kind == ProxyKind::kSocks5 ? "socks5h://"
                                                           : "http://";
  const int n = std::snprintf(out, sizeof out, "%s%s:%u", scheme, target.ip.c_str(),
                              static_cast<unsigned>(target.port));
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head: whatever came before belonged to a response that is not
    // the final one.
    t->body.clear();
    t->headEnd.reset();
  } else if (line == "\r\n" || line == "\n") {
    // Each later head replaces this time, so what is left at the end is the
    // time of the final response's head.
    t->headEnd = Clock::now();
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  // Anything longer is not the echo endpoint's answer; stop reading it.
  if (t->body.size() + n > kMaxBody) return 0;
  t->body.append(data, n);
  return n;
}

}  // namespace

struct ProbeLoop::Impl {
  explicit Impl(ProbeSettings s) : settings(std::move(s)) {
    initCurl();
    uv_loop_init(&loop);
    uv_async_init(&loop, &async, onAsync);
    async.data = this;
    uv_check_init(&loop, &turn);
    turn.data = this;
    uv_check_start(&turn, onTurn);
    uv_unref(reinterpret_cast<uv_handle_t*>(&turn));
    uv_idle_init(&loop, &busy);
    busy.data = this;
    uv_timer_init(&loop, &deadlineTimer);
    deadlineTimer.data = this;
    // One handle for the whole set: libuv then touches only the set, and
    // the set itself is told of each socket's changes, not of every wish.
    useReadySet =
        !settings.lookAtDeadline.value_or(false) && readySet.valid() &&
        uv_poll_init_socket(&loop, &readyPoll, static_cast<uv_os_sock_t>(readySet.handle())) == 0;
    if (useReadySet) {
      readyPoll.data = this;
      uv_poll_start(&readyPoll, UV_READABLE, onReadySet);
    }
    if (const auto echo = parseTarget(settings.url); echo && settings.socks4Address) {
      const std::string entry =
          echo->host + ":" + std::to_string(echo->port) + ":" + *settings.socks4Address;
      resolve = curl_slist_append(nullptr, entry.c_str());
    }
  }

  ~Impl() {
    for (auto& t : transfers) {
      if (t->active) curl_multi_remove_handle(t->shard->multi, t->easy);
      curl_easy_cleanup(t->easy);
    }
    for (auto& shard : shards) curl_multi_cleanup(shard->multi);
    curl_slist_free_all(resolve);
    uv_walk(
        &loop,
        [](uv_handle_t* h, void* arg) {
          auto* self = static_cast<Impl*>(arg);
          if (!uv_is_closing(h)) {
            const bool socketPoll =
                h->type == UV_POLL && h != reinterpret_cast<uv_handle_t*>(&self->readyPoll);
            uv_close(h, socketPoll ? freeWatch : nullptr);
          }
        },
        this);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }

  // The least busy shard, a new one when every shard is full.
  Shard* pickShard() {
    Shard* best = nullptr;
    for (auto& shard : shards) {
      if (best == nullptr || shard->inFlight < best->inFlight) best = shard.get();
    }
    if (best != nullptr && best->inFlight < kTransfersPerShard) return best;
    auto shard = std::make_unique<Shard>();
    shard->impl = this;
    shard->multi = curl_multi_init();
    if (shard->multi == nullptr) return best;
    uv_timer_init(&loop, &shard->timer);
    shard->timer.data = shard.get();
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, onCurlSocket);
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get());
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, onCurlTimer);
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get());
    shards.push_back(std::move(shard));
    return shards.back().get();
  }

  static void freeWatch(uv_handle_t* h) { delete static_cast<SocketWatch*>(h->data); }

  // The transfer of `easy` when its socket is to get a last look at the
  // deadline (only sockets watched on their own do); nothing otherwise.
  Transfer* lookedAt(CURL* easy) const {
    if (useReadySet) return nullptr;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    return t;
  }

  static int onCurlSocket(CURL* easy, curl_socket_t fd, int action, void* userp, void* socketp) {
    auto* shard = static_cast<Shard*>(userp);
    auto* watch = static_cast<SocketWatch*>(socketp);
    Impl* impl = shard->impl;
    if (action == CURL_POLL_REMOVE) {
      if (watch != nullptr) {
        curl_multi_assign(shard->multi, fd, nullptr);
        impl->unwatch(watch);
      }
      if (Transfer* t = impl->lookedAt(easy); t != nullptr && t->socket == fd) {
        t->socket = CURL_SOCKET_BAD;
      }
      return 0;
    }
    int events = 0;
    if ((action & CURL_POLL_IN) != 0) events |= UV_READABLE;
    if ((action & CURL_POLL_OUT) != 0) events |= UV_WRITABLE;
    if (watch == nullptr) {
      if (Transfer* t = impl->lookedAt(easy); t != nullptr) t->socket = fd;
      watch = impl->watchSocket(shard, fd, events);
      // Without a watch the transfer ends at its time-out; failing the
      // callback would abort every transfer of the handle.
      if (watch != nullptr) curl_multi_assign(shard->multi, fd, watch);
      return 0;
    }
    // curl repeats its wishes often; the system is told only of changes.
    if (events != watch->events) impl->rewatch(watch, events);
    return 0;
  }

  SocketWatch* watchSocket(Shard* shard, curl_socket_t fd, int events) {
    SocketWatch* watch = nullptr;
    if (useReadySet) {
      if (spareWatches.empty()) {
        watchStore.push_back(std::make_unique<SocketWatch>());
        spareWatches.push_back(watchStore.back().get());
      }
      // A number in use again was closed: nothing is left to forget of it.
      std::erase(removedOpen, fd);
      watch = spareWatches.back();
      if (!readySet.watch(static_cast<platform::SocketHandle>(fd), (events & UV_READABLE) != 0,
                          (events & UV_WRITABLE) != 0, watch, false)) {
        return nullptr;
      }
      spareWatches.pop_back();
    } else {
      watch = new SocketWatch{};
      if (uv_poll_init_socket(&loop, &watch->poll, fd) != 0) {
        delete watch;
        return nullptr;
      }
      watch->poll.data = watch;
      uv_poll_start(&watch->poll, events, onPoll);
    }
    watch->fd = fd;
    watch->shard = shard;
    watch->events = events;
    watch->live = true;
    return watch;
  }

  void rewatch(SocketWatch* watch, int events) {
    watch->events = events;
    if (useReadySet) {
      readySet.watch(static_cast<platform::SocketHandle>(watch->fd), (events & UV_READABLE) != 0,
                     (events & UV_WRITABLE) != 0, watch, true);
    } else {
      uv_poll_start(&watch->poll, events, onPoll);
    }
  }

  // Called when curl stops watching the socket, which is mostly just before
  // it closes it.
  void unwatch(SocketWatch* watch) {
    watch->live = false;
    if (useReadySet) {
      // Closing takes the socket out of the set by itself, so it is taken out
      // here only if curl keeps it open (see settle).
      removedOpen.push_back(watch->fd);
      // Events of this socket may still wait in the batch being handled; the
      // watch is reused only after it.
      retiredWatches.push_back(watch);
    } else {
      // Closing stops the handle at once; its memory goes when libuv is done.
      uv_close(reinterpret_cast<uv_handle_t*>(&watch->poll), freeWatch);
    }
  }

  // Sockets curl stopped watching and has not closed by the time it returns
  // to the loop are taken out of the set while they are still open.
  void settle() {
    for (const curl_socket_t fd : removedOpen) {
      readySet.forget(static_cast<platform::SocketHandle>(fd));
    }
    removedOpen.clear();
  }

  // Sockets come from here where they sit in the ready set: a socket a child
  // process inherited would stay in the set after curl closed it.
  static curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    const platform::SocketHandle s =
        platform::openSocket(address->family, address->socktype, address->protocol);
    return s == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
  }

  // curl tells the loop that a socket goes away (CURL_POLL_REMOVE) just
  // before this; a socket closed is out of the set, so forgetting it is
  // not needed.
  static int onCloseSocket(void* userp, curl_socket_t fd) {
    std::erase(static_cast<Impl*>(userp)->removedOpen, fd);
    return platform::closeSocket(static_cast<platform::SocketHandle>(fd)) ? 0 : 1;
  }

  // Every ready socket of the set, handed to curl.
  static void onReadySet(uv_poll_t* handle, int, int) {
    static_cast<Impl*>(handle->data)->takeReady();
  }

  // Hands curl one batch of the set's ready sockets; returns how many.
  int takeReady() {
    platform::ReadySet::Event events[kReadyBatch];
    const int n = readySet.ready(events, kReadyBatch);
    for (int i = 0; i < n; ++i) {
      auto* watch = static_cast<SocketWatch*>(events[i].tag);
      if (!watch->live) continue;
      int flags = 0;
      if (events[i].error) {
        flags = CURL_CSELECT_ERR;
      } else {
        if (events[i].readable && (watch->events & UV_READABLE) != 0) flags |= CURL_CSELECT_IN;
        if (events[i].writable && (watch->events & UV_WRITABLE) != 0) flags |= CURL_CSELECT_OUT;
      }
      Shard* shard = watch->shard;
      int running = 0;
      curl_multi_socket_action(shard->multi, watch->fd, flags, &running);
      collect(*shard);
    }
    spareWatches.insert(spareWatches.end(), retiredWatches.begin(), retiredWatches.end());
    retiredWatches.clear();
    return n;
  }

  static int onCurlTimer(CURLM*, long timeoutMs, void* userp) {
    auto* shard = static_cast<Shard*>(userp);
    if (timeoutMs < 0) {
      uv_timer_stop(&shard->timer);
    } else {
      // Zero means "as soon as possible", but not from inside this callback.
      uv_timer_start(&shard->timer, onTimer, static_cast<std::uint64_t>(timeoutMs), 0);
    }
    return 0;
  }

  static void onPoll(uv_poll_t* handle, int status, int events) {
    auto* watch = static_cast<SocketWatch*>(handle->data);
    Shard* shard = watch->shard;
    int flags = 0;
    if (status < 0) {
      flags = CURL_CSELECT_ERR;
    } else {
      if ((events & UV_READABLE) != 0) flags |= CURL_CSELECT_IN;
      if ((events & UV_WRITABLE) != 0) flags |= CURL_CSELECT_OUT;
    }
    int running = 0;
    curl_multi_socket_action(shard->multi, watch->fd, flags, &running);
    shard->impl->collect(*shard);
  }

  static void onTimer(uv_timer_t* handle) {
    auto* shard = static_cast<Shard*>(handle->data);
    int running = 0;
    curl_multi_socket_action(shard->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    shard->impl->collect(*shard);
  }

  static void onAsync(uv_async_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(impl->postMutex);
      batch.swap(impl->posted);
    }
    for (auto& fn : batch) fn();
  }

  // Called by curl just before it connects a socket of the transfer: the
  // probe's clock starts at its first connection, when this loop actually
  // sends it out, so time spent waiting for the loop is not the proxy's.
  static int onSocketReady(void* userp, curl_socket_t fd, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(userp);
    // curl closes a probe's socket only once it is done with it, so the
    // outcome is decided by then: the reset this makes cannot turn an answer
    // into an error, and the port is free again at once instead of staying
    // in TIME_WAIT for minutes (on Windows the outgoing ports are few).
    platform::setAbortiveClose(static_cast<platform::SocketHandle>(fd));
    if (purpose == CURLSOCKTYPE_IPCXN && !t->start) {
      t->start = Clock::now();
      t->impl->addDeadline(*t);
    }
    return CURL_SOCKOPT_OK;
  }

  // Every probe of the loop has the same time-out, so deadlines fall due in
  // the order their probes started: one queue and one timer serve them all,
  // where a timer per probe would cost a heap insertion and removal each.
  // A finished probe's entry stays behind and is passed over.
  void addDeadline(Transfer& t) {
    const std::uint64_t due = uv_now(&loop) + static_cast<std::uint64_t>(settings.timeout.count());
    deadlines.push_back({&t, t.serial, due});
    if (deadlines.size() == 1) armDeadlines();
  }

  // Sets the timer for the first deadline of a probe still running.
  void armDeadlines() {
    while (!deadlines.empty() && !runs(deadlines.front())) deadlines.pop_front();
    if (deadlines.empty()) {
      uv_timer_stop(&deadlineTimer);
      return;
    }
    const std::uint64_t now = uv_now(&loop);
    const std::uint64_t due = deadlines.front().due;
    uv_timer_start(&deadlineTimer, onDeadlines, due > now ? due - now : 0, 0);
  }

  static bool runs(const Deadline& d) { return d.transfer->runs(d.serial); }

  // The time-out is enforced here rather than by curl, whose own check
  // looks at the clock before it reads: an answer that reached the socket
  // in time but was read late would count as a time-out. This runs in the
  // timer phase; the transfers are ended after the next read of the sockets
  // (the check phase), so whatever had arrived by now is taken in first.
  static void onDeadlines(uv_timer_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    const std::uint64_t now = uv_now(&impl->loop);
    bool any = false;
    while (!impl->deadlines.empty() && impl->deadlines.front().due <= now) {
      const Deadline d = impl->deadlines.front();
      impl->deadlines.pop_front();
      if (!runs(d)) continue;
      impl->expired.push_back(d);
      any = true;
    }
    if (any) impl->keepTurning();
    impl->armDeadlines();
  }

  // Runs once per loop turn, after the sockets were read.
  static void onTurn(uv_check_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    impl->expireSome();
    impl->startSome();
    if (impl->expired.empty() && impl->pending.empty()) uv_idle_stop(&impl->busy);
  }

  // An active idle handle makes the loop poll its sockets without waiting.
  void keepTurning() {
    uv_idle_start(&busy, [](uv_idle_t*) {});
  }

  void expireSome() {
    const std::size_t n = std::min(expired.size(), kExpiriesPerTurn);
    if (n == 0) return;
    // An answer that had reached its socket by the deadline counts, but
    // what the loop has been told may lag behind the sockets: the ready set
    // hands over a bounded batch per wake-up, on Windows libuv takes at most
    // 128 completed waits per turn, and under wine each readiness report
    // passes through the wineserver, hundreds of milliseconds late when it
    // is busy. So everything is taken in before anything is ended: the ready
    // set is emptied (one call per turn), and a socket watched on its own
    // gets a last look below.
    if (useReadySet) {
      while (takeReady() == kReadyBatch) {
      }
    }
    std::vector<Deadline> batch = std::move(expiryScratch);
    batch.assign(expired.begin(), expired.begin() + static_cast<std::ptrdiff_t>(n));
    expired.erase(expired.begin(), expired.begin() + static_cast<std::ptrdiff_t>(n));
    for (const Deadline& d : batch) {
      Transfer* t = d.transfer;
      // Finished meanwhile (it may even be running another probe).
      if (!runs(d)) continue;
      Shard* shard = t->shard;
      // The last look: with no event bits given, curl checks the socket
      // itself and takes in whatever is there.
      if (!useReadySet && t->socket != CURL_SOCKET_BAD) {
        int running = 0;
        curl_multi_socket_action(shard->multi, t->socket, 0, &running);
        collect(*shard);
        if (!runs(d)) continue;
      }
      curl_multi_remove_handle(shard->multi, t->easy);
      settle();
      finish(*t, ProbeOutcome{});
    }
    expiryScratch = std::move(batch);
  }

  void startSome() {
    for (std::size_t i = 0; i < kStartsPerTurn && !pending.empty(); ++i) {
      PendingStart p = std::move(pending.front());
      pending.pop_front();
      begin(p.target, std::move(p.done));
    }
  }

  void collect(Shard& shard) {
    settle();
    // Every message is taken before any handle is removed: removing a handle
    // scans the messages still queued. The list is kept from call to call,
    // and a nested call would make its own.
    std::vector<std::pair<CURL*, CURLcode>> finished = std::move(finishedScratch);
    finished.clear();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(shard.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (const auto& [easy, result] : finished) {
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      ProbeOutcome out;
      out.completed = result == CURLE_OK;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
      out.body.swap(t->body);
      out.toHead =
          t->start && t->headEnd
              ? std::chrono::duration_cast<std::chrono::nanoseconds>(*t->headEnd - *t->start)
              : std::chrono::nanoseconds{0};
      curl_multi_remove_handle(shard.multi, easy);
      finish(*t, out);
      // The next probe of this transfer starts on a later turn at the
      // earliest; it gets the body's buffer back and appends without
      // allocating.
      if (!t->active) t->body.swap(out.body);
    }
    settle();
    finishedScratch = std::move(finished);
  }

  // Hands the transfer back for the next probe, then reports.
  void finish(Transfer& t, const ProbeOutcome& out) {
    // The timer waits for this probe's deadline: it is set for the next one.
    const bool timed =
        !deadlines.empty() && deadlines.front().transfer == &t && runs(deadlines.front());
    --t.shard->inFlight;
    t.active = false;
    t.shard = nullptr;
    ++t.serial;
    if (timed) armDeadlines();
    Done done = std::move(t.done);
    t.done = nullptr;
    idle.push_back(&t);
    done(out);
  }

  // A transfer with every setting that is the same for all probes.
  Transfer* newTransfer() {
    auto t = std::make_unique<Transfer>();
    t->impl = this;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return nullptr;
    // curl's own limits stay as a backstop only, far enough out that they
    // never end a transfer before the loop's own deadline does.
    const long backstopMs = static_cast<long>(2 * settings.timeout.count() + 1000);
    CURL* e = t->easy;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, settings.url.c_str());
    set(CURLOPT_PRIVATE, t.get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    // Each proxy address would otherwise stay in the handle's host cache for
    // a minute, and every later lookup walks those entries. Entries given
    // with CURLOPT_RESOLVE are permanent and stay.
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // The answer wanted is a few hundred bytes, and a longer one is read in
    // pieces; the default 16 KiB receive buffer per transfer would be most
    // of the memory of thousands in flight. 1 KiB is the least curl takes.
    set(CURLOPT_BUFFERSIZE, 1024L);
    set(CURLOPT_CONNECTTIMEOUT_MS, backstopMs);
    set(CURLOPT_TIMEOUT_MS, backstopMs);
    // Every proxy is one IPv4 address, so there is no second family to race,
    // yet curl sets this timer for each connection and never clears it: at
    // 200 ms every probe still waiting wakes its handle once, and curl looks
    // at the socket itself. Where the ready set reports every socket that
    // look is for nothing. Where sockets are watched on their own it is kept:
    // under wine, with thousands in flight, the reports lag far behind the
    // sockets, and curl's own look moves a probe on all the same. Without
    // it, 117 to 214 of the 4,000 working proxies of the wine bench at 2,000
    // in flight counted dead, though the farm sent each of them its answer.
    if (useReadySet) set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, backstopMs);
    // One small request per connection, sent whole: Nagle's algorithm never
    // holds it back, so switching it off is a system call for nothing.
    set(CURLOPT_TCP_NODELAY, 0L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    // Ten requests in all: the first and nine redirects.
    set(CURLOPT_MAXREDIRS, 9L);
    // An empty list overrides NO_PROXY from the environment, so no host
    // bypasses the proxy under test.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_HTTPPROXYTUNNEL, 0L);
    // Without this, libcurl built with GSS-API offers that method as well.
    set(CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_SOCKOPTFUNCTION, onSocketReady);
    set(CURLOPT_SOCKOPTDATA, t.get());
    if (useReadySet) {
      set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
      set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
      set(CURLOPT_CLOSESOCKETDATA, this);
    }
    if (!ok) {
      curl_easy_cleanup(t->easy);
      return nullptr;
    }
    transfers.push_back(std::move(t));
    return transfers.back().get();
  }

  Transfer* takeTransfer() {
    if (!idle.empty()) {
      Transfer* t = idle.back();
      idle.pop_back();
      return t;
    }
    return newTransfer();
  }

  void fail(Done done) {
    post([done = std::move(done)] { done(ProbeOutcome{}); });
  }

  void start(const ProbeTarget& target, Done done) {
    pending.push_back({target, std::move(done)});
    keepTurning();
  }

  void begin(const ProbeTarget& target, Done done) {
    if (target.kind == ProxyKind::kSocks4 && resolve == nullptr) return fail(std::move(done));
    Transfer* t = takeTransfer();
    if (t == nullptr) return fail(std::move(done));
    char proxy[64];
    curl_slist* hosts = target.kind == ProxyKind::kSocks4 ? resolve : nullptr;
    Shard* shard = proxyUrl(target, proxy) ? pickShard() : nullptr;
    if (shard == nullptr || curl_easy_setopt(t->easy, CURLOPT_PROXY, proxy) != CURLE_OK ||
        curl_easy_setopt(t->easy, CURLOPT_RESOLVE, hosts) != CURLE_OK) {
      idle.push_back(t);
      return fail(std::move(done));
    }
    t->start.reset();
    t->headEnd.reset();
    t->body.clear();
    t->socket = CURL_SOCKET_BAD;
    t->done = std::move(done);
    t->shard = shard;
    if (curl_multi_add_handle(shard->multi, t->easy) != CURLM_OK) {
      t->shard = nullptr;
      Done failed = std::move(t->done);
      t->done = nullptr;
      idle.push_back(t);
      return fail(std::move(failed));
    }
    t->active = true;
    ++shard->inFlight;
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(postMutex);
      posted.push_back(std::move(fn));
    }
    uv_async_send(&async);
  }

  ProbeSettings settings;
  platform::ReadySet readySet;
  uv_loop_t loop{};
  uv_poll_t readyPoll{};
  bool useReadySet = false;
  std::vector<std::unique_ptr<SocketWatch>> watchStore;  // every watch of the ready set
  std::vector<SocketWatch*> spareWatches;
  std::vector<SocketWatch*> retiredWatches;
  std::vector<curl_socket_t> removedOpen;  // no longer curl's, maybe still open
  uv_async_t async{};
  uv_check_t turn{};
  uv_idle_t busy{};
  std::vector<std::unique_ptr<Shard>> shards;
  curl_slist* resolve = nullptr;
  std::vector<std::unique_ptr<Transfer>> transfers;  // every transfer, idle or not
  std::vector<Transfer*> idle;
  std::deque<PendingStart> pending;
  uv_timer_t deadlineTimer{};
  std::deque<Deadline> deadlines;  // in the order they fall due
  std::vector<Deadline> expired;   // due, to be ended after the next read
  std::vector<std::pair<CURL*, CURLcode>> finishedScratch;
  std::vector<Deadline> expiryScratch;
  std::mutex postMutex;
  std::vector<std::function<void()>> posted;
};

std::optional<std::string> resolveIPv4(const std::string& host) {
  uv_loop_t loop;
  if (uv_loop_init(&loop) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  uv_getaddrinfo_t req{};
  std::optional<std::string> found;
  // No callback: libuv resolves on this thread and returns when done.
  if (uv_getaddrinfo(&loop, &req, nullptr, host.c_str(), nullptr, &hints) == 0) {
    for (const addrinfo* ai = req.addrinfo; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      char text[64] = {};
      if (uv_ip4_name(reinterpret_cast<const sockaddr_in*>(ai->ai_addr), text, sizeof text) == 0) {
        found = text;
        break;
      }
    }
    uv_freeaddrinfo(req.addrinfo);
  }
  uv_loop_close(&loop);
  return found;
}

ProbeLoop::ProbeLoop(ProbeSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
ProbeLoop::~ProbeLoop() = default;

void ProbeLoop::start(const ProbeTarget& target, Done done) {
  impl_->start(target, std::move(done));
}
void ProbeLoop::post(std::function<void()> fn) { impl_->post(std::move(fn)); }
void ProbeLoop::run() { uv_run(&impl_->loop, UV_RUN_DEFAULT); }
void ProbeLoop::stop() { uv_stop(&impl_->loop); }

}  // namespace zulproxy::net
