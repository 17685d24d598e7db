// c-ares driven by a libuv loop: c-ares says which of its sockets it wants
// to read or write (the socket state callback), a uv_poll per socket tells
// it when it can, and one timer wakes it when its next time-out is due.

#include "probe/resolver.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "probe/uv_handle.hpp"

namespace zulproxy::probe {

namespace {

// c-ares' process-wide set-up (on Windows it loads what it reads the
// system's settings with): once, whichever loop comes first.
int initAres() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  return status;
}

}  // namespace

struct Resolver::Watch {
  uv_poll_t poll{};
  ares_socket_t socket;
  Resolver* resolver;
};

// A query keeps what to tell; c-ares frees nothing of ours.
struct Resolver::Query {
  Resolver* resolver;
  Found found;
};

Resolver::Resolver(uv_loop_t* loop) : loop_(loop) {
  // Cannot fail on a live loop: it only links the handle in.
  uv_timer_init(loop_, &timer_);
  timer_.data = this;
}

Resolver::~Resolver() = default;

Result<void> Resolver::open() {
  if (channel_ != nullptr) return {};
  if (const int status = initAres(); status != ARES_SUCCESS) return Failure{ares_strerror(status)};
  ares_options options{};
  options.sock_state_cb = onSocketState;
  options.sock_state_cb_data = this;
  // Everything else as the system's settings say (resolv.conf's options,
  // the hosts file first where nsswitch.conf says so).
  if (const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
      status != ARES_SUCCESS) {
    channel_ = nullptr;
    return Failure{ares_strerror(status)};
  }
  return {};
}

Result<void> Resolver::lookUp(const std::string& host, Found found) {
  if (closing_) return Failure{"the loop is closing"};
  if (auto opened = open(); !opened) return opened;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  auto* query = new Query{this, std::move(found)};
  // The answer may come from inside this call; the query is the callback's
  // from here on either way.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, onAnswer, query);
  if (!closing_) armTimer();
  return {};
}

void Resolver::onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  std::optional<std::uint32_t> address;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
        address = ntohl(reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr.s_addr);
        break;
      }
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  // At shutdown c-ares ends every query it holds (ARES_EDESTRUCTION): nobody
  // waits for those any more.
  if (status == ARES_EDESTRUCTION || query->resolver->closing_) return;
  if (address) {
    query->found(*address);
  } else {
    query->found(Failure{status == ARES_SUCCESS ? "no IPv4 address" : ares_strerror(status)});
  }
}

void Resolver::onSocketState(void* data, ares_socket_t socket, int readable, int writable) {
  static_cast<Resolver*>(data)->watch(socket, readable != 0, writable != 0);
}

void Resolver::watch(ares_socket_t socket, bool readable, bool writable) {
  auto at = std::find_if(watches_.begin(), watches_.end(),
                         [socket](const Watch* w) { return w->socket == socket; });
  if (!readable && !writable) {
    // c-ares is closing the socket: the poll goes first, so the loop never
    // watches a closed (or reused) descriptor.
    if (at == watches_.end()) return;
    Watch* w = *at;
    watches_.erase(at);
    uv_close(handleOf(&w->poll), [](uv_handle_t* h) { delete static_cast<Watch*>(h->data); });
    return;
  }
  Watch* w = nullptr;
  if (at != watches_.end()) {
    w = *at;
  } else {
    w = new Watch{{}, socket, this};
    if (uv_poll_init_socket(loop_, &w->poll, socket) != 0) {
      // Unwatched, the socket's queries end at c-ares' time-outs, which the
      // timer keeps; their probes end at their own deadlines before that.
      delete w;
      return;
    }
    w->poll.data = w;
    watches_.push_back(w);
  }
  const int events = (readable ? UV_READABLE : 0) | (writable ? UV_WRITABLE : 0);
  // Fails only for a handle being closed, which is no longer in the list.
  (void)uv_poll_start(&w->poll, events, onPoll);
}

void Resolver::onPoll(uv_poll_t* handle, int status, int events) {
  auto* w = static_cast<Watch*>(handle->data);
  Resolver& r = *w->resolver;
  const ares_socket_t socket = w->socket;  // `w` may be closed in there
  // An error on the socket is c-ares' to find, by reading or writing it.
  const bool read = status < 0 || (events & UV_READABLE) != 0;
  const bool write = status < 0 || (events & UV_WRITABLE) != 0;
  ares_process_fd(r.channel_, read ? socket : ARES_SOCKET_BAD, write ? socket : ARES_SOCKET_BAD);
  r.armTimer();
}

void Resolver::onTimer(uv_timer_t* handle) {
  auto* r = static_cast<Resolver*>(handle->data);
  ares_process_fd(r->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  r->armTimer();
}

// After every call into c-ares: its next time-out may have moved.
void Resolver::armTimer() {
  if (closing_ || channel_ == nullptr) return;
  timeval room{};
  const timeval* due = ares_timeout(channel_, nullptr, &room);
  if (due == nullptr) {
    (void)uv_timer_stop(&timer_);  // no query left; cannot fail
    return;
  }
  // Rounded up: a timer that fires early finds nothing due.
  const auto ms = static_cast<std::uint64_t>(due->tv_sec) * 1000 +
                  (static_cast<std::uint64_t>(due->tv_usec) + 999) / 1000;
  (void)uv_timer_start(&timer_, onTimer, ms, 0);  // an open timer with a callback: cannot fail
}

void Resolver::shutdown() {
  if (closing_) return;
  closing_ = true;
  if (channel_ != nullptr) {
    // Ends the queries at once, and closes their sockets through the
    // socket state callback, which closes their polls.
    ares_destroy(channel_);
    channel_ = nullptr;
  }
  for (Watch* w : watches_) {
    uv_close(handleOf(&w->poll), [](uv_handle_t* h) { delete static_cast<Watch*>(h->data); });
  }
  watches_.clear();
  uv_close(handleOf(&timer_), nullptr);
}

Result<std::string> resolveIPv4(const std::string& host, std::chrono::milliseconds limit) {
  uv_loop_t loop;
  if (const int status = uv_loop_init(&loop); status != 0) return Failure{uv_strerror(status)};
  std::optional<Result<std::uint32_t>> answer;
  // c-ares retries a silent name server for as long as its own settings
  // say (over a minute with 1.18's defaults); the caller's limit ends that.
  uv_timer_t limiter{};
  uv_timer_init(&loop, &limiter);  // cannot fail on a live loop
  limiter.data = &answer;
  {
    Resolver resolver(&loop);
    bool running = false;
    auto started = resolver.lookUp(host, [&](const Result<std::uint32_t>& r) {
      answer = r;
      // A stop asked for outside the run would hold over to the run below,
      // which must close the handles.
      if (running) uv_stop(&loop);
    });
    if (!started) {
      answer = Failure{started.reason()};
    } else if (!answer) {
      // Cannot fail: an open timer with a callback.
      (void)uv_timer_start(
          &limiter,
          [](uv_timer_t* t) {
            *static_cast<std::optional<Result<std::uint32_t>>*>(t->data) =
                Failure{ares_strerror(ARES_ETIMEOUT)};
            uv_stop(t->loop);
          },
          static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)),
          0);
      running = true;
      uv_run(&loop, UV_RUN_DEFAULT);
      running = false;
    }
    uv_close(handleOf(&limiter), nullptr);
    resolver.shutdown();
    // Runs the closes; nothing else is left on this loop.
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  // Every handle is closed by now, so this does not fail.
  uv_loop_close(&loop);
  if (!answer) return Failure{"no answer"};
  if (!*answer) return Failure{answer->reason()};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(**answer);
  char text[INET_ADDRSTRLEN] = {};
  if (const int status = uv_ip4_name(&a, text, sizeof text); status != 0) {
    return Failure{uv_strerror(status)};
  }
  return std::string(text);
}

}  // namespace zulproxy::probe
