// The TLS rest of a probe's redirect chain, on libcurl's multi socket API
// driven by the probe loop's libuv loop.

#include "probe/curl_chain.hpp"

#include <curl/curl.h>

#include <string_view>
#include <utility>
#include <vector>

#include "net/curl_global.hpp"
#include "net/curl_options.hpp"
#include "net/user_agent.hpp"
#include "probe/curl_limits.hpp"
#include "probe/types.hpp"
#include "probe/uv_handle.hpp"
#include "wire/wire.hpp"

namespace zulproxy::probe {

using Clock = std::chrono::steady_clock;

struct CurlChains::Chain {
  CURL* easy = nullptr;
  Done done;
  ChainResult result;
};

namespace {

// One of curl's sockets, watched by a poll handle of its own.
struct Watch {
  uv_poll_t poll{};
  curl_socket_t fd = CURL_SOCKET_BAD;
  CurlChains::Impl* impl = nullptr;
};

void freeWatch(uv_handle_t* h) { delete static_cast<Watch*>(h->data); }

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* c = static_cast<CurlChains::Chain*>(userp);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head: what came before belonged to an earlier response.
    c->result.body.clear();
    c->result.headEnd.reset();
  } else if (line == "\r\n" || line == "\n") {
    c->result.headEnd = Clock::now();
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* c = static_cast<CurlChains::Chain*>(userp);
  const size_t n = size * count;
  if (c->result.body.size() + n > kMaxBody) return 0;
  c->result.body.append(data, n);
  return n;
}

}  // namespace

struct CurlChains::Impl {
  explicit Impl(uv_loop_t* l) : loop(l) {
    // Only fills the handle in: it cannot fail.
    (void)uv_timer_init(loop, &timer);
    timer.data = this;
    // Without libcurl, or a multi handle that takes these callbacks, `multi`
    // stays null: `start` then refuses every chain and its probe fails.
    if (!net::initCurl()) return;
    CURLM* m = curl_multi_init();
    if (m == nullptr) return;
    if (curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket) != CURLM_OK ||
        curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
        curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onCurlTimer) != CURLM_OK ||
        curl_multi_setopt(m, CURLMOPT_TIMERDATA, this) != CURLM_OK) {
      curl_multi_cleanup(m);
      return;
    }
    multi = m;
  }

  static int onSocket(CURL*, curl_socket_t fd, int action, void* userp, void* socketp) {
    auto* impl = static_cast<Impl*>(userp);
    auto* watch = static_cast<Watch*>(socketp);
    if (action == CURL_POLL_REMOVE) {
      if (watch != nullptr) {
        // Fails only for a socket libcurl does not know, which has no watch.
        (void)curl_multi_assign(impl->multi, fd, nullptr);
        uv_close(handleOf(&watch->poll), freeWatch);
      }
      return 0;
    }
    if (watch == nullptr) {
      watch = new Watch{};
      if (uv_poll_init_socket(impl->loop, &watch->poll, fd) != 0) {
        delete watch;
        // Without a watch the transfer ends at its time-out.
        return 0;
      }
      watch->poll.data = watch;
      watch->fd = fd;
      watch->impl = impl;
      // The socket is the one libcurl is telling us of, so it knows it.
      (void)curl_multi_assign(impl->multi, fd, watch);
    }
    int events = 0;
    if ((action & CURL_POLL_IN) != 0) events |= UV_READABLE;
    if ((action & CURL_POLL_OUT) != 0) events |= UV_WRITABLE;
    // Telling libcurl of a failure here would abort every chain of the loop;
    // an unwatched socket stalls its own transfer only, which its probe's
    // deadline then ends.
    (void)uv_poll_start(&watch->poll, events, onPoll);
    return 0;
  }

  static int onCurlTimer(CURLM*, long timeoutMs, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    // Neither fails on an open timer with a callback.
    if (timeoutMs < 0) {
      (void)uv_timer_stop(&impl->timer);
    } else {
      (void)uv_timer_start(&impl->timer, onTimer, static_cast<std::uint64_t>(timeoutMs), 0);
    }
    return 0;
  }

  static void onPoll(uv_poll_t* handle, int status, int events) {
    auto* watch = static_cast<Watch*>(handle->data);
    int flags = 0;
    if (status < 0) {
      flags = CURL_CSELECT_ERR;
    } else {
      if ((events & UV_READABLE) != 0) flags |= CURL_CSELECT_IN;
      if ((events & UV_WRITABLE) != 0) flags |= CURL_CSELECT_OUT;
    }
    Impl* impl = watch->impl;
    int running = 0;
    // A failure here can only stall the chains; each probe's own deadline
    // then cancels its chain, and what did finish is collected either way.
    (void)curl_multi_socket_action(impl->multi, watch->fd, flags, &running);
    impl->collect();
  }

  static void onTimer(uv_timer_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    int running = 0;
    // As in onPoll: a stall at worst, ended by the probes' deadlines.
    (void)curl_multi_socket_action(impl->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    impl->collect();
  }

  void collect() {
    // Every message is taken before any handle is removed.
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (const auto& [easy, code] : finished) {
      Chain* c = nullptr;
      // Neither fails on a handle of ours: CURLOPT_PRIVATE was set on it,
      // and a transfer with no response leaves the status 0.
      (void)curl_easy_getinfo(easy, CURLINFO_PRIVATE, &c);
      if (c == nullptr) continue;
      c->result.completed = code == CURLE_OK;
      (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &c->result.status);
      std::unique_ptr<Chain> owned = release(c);
      if (owned && owned->done) owned->done(owned->result);
    }
  }

  std::unique_ptr<Chain> release(Chain* c) {
    (void)curl_multi_remove_handle(multi, c->easy);  // in this multi handle: cannot fail
    curl_easy_cleanup(c->easy);
    c->easy = nullptr;
    std::unique_ptr<Chain> owned;
    for (auto& held : chains) {
      if (held.get() == c) {
        owned = std::move(held);
        held = std::move(chains.back());
        chains.pop_back();
        break;
      }
    }
    return owned;
  }

  uv_loop_t* loop;
  CURLM* multi = nullptr;
  uv_timer_t timer{};
  std::vector<std::unique_ptr<Chain>> chains;
};

CurlChains::CurlChains(uv_loop_t* loop) : impl_(std::make_unique<Impl>(loop)) {}

CurlChains::~CurlChains() = default;

Result<CurlChains::Chain*> CurlChains::start(const std::string& url, const std::string& proxy,
                                             long requests, std::chrono::milliseconds timeLeft,
                                             const std::string& caFile, Done done) {
  Impl& impl = *impl_;
  if (impl.multi == nullptr) return Failure{"no libcurl multi handle"};
  if (requests < 1) return Failure{"no request left"};
  if (timeLeft.count() <= 0) return Failure{"no time left"};
  auto chain = std::make_unique<Chain>();
  chain->done = std::move(done);
  chain->easy = curl_easy_init();
  CURL* e = chain->easy;
  if (e == nullptr) return Failure{curl_easy_strerror(CURLE_FAILED_INIT)};
  net::EasyOptions options(e);
  const long ms = curlMilliseconds(timeLeft);
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_PROXY, proxy.c_str());
  options.set(CURLOPT_PRIVATE, chain.get());
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_FRESH_CONNECT, 1L);
  options.set(CURLOPT_FORBID_REUSE, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, ms);
  options.set(CURLOPT_TIMEOUT_MS, ms);
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  // Its first request and the redirects after it.
  options.set(CURLOPT_MAXREDIRS, requests - 1);
  // An empty list overrides NO_PROXY from the environment.
  options.set(CURLOPT_NOPROXY, "");
  options.set(CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) options.set(CURLOPT_CAINFO, caFile.c_str());
  options.set(CURLOPT_USERAGENT, net::kUserAgent);
  options.set(CURLOPT_HEADERFUNCTION, onHeader);
  options.set(CURLOPT_HEADERDATA, chain.get());
  options.set(CURLOPT_WRITEFUNCTION, onBody);
  options.set(CURLOPT_WRITEDATA, chain.get());
  if (!options.ok()) {
    curl_easy_cleanup(e);
    return Failure{options.reason()};
  }
  if (const CURLMcode added = curl_multi_add_handle(impl.multi, e); added != CURLM_OK) {
    curl_easy_cleanup(e);
    return Failure{curl_multi_strerror(added)};
  }
  impl.chains.push_back(std::move(chain));
  return impl.chains.back().get();
}

void CurlChains::cancel(Chain* chain) { impl_->release(chain); }

void CurlChains::shutdown() {
  Impl& impl = *impl_;
  while (!impl.chains.empty()) impl.release(impl.chains.back().get());
  if (impl.multi != nullptr) curl_multi_cleanup(impl.multi);
  impl.multi = nullptr;
  uv_close(handleOf(&impl.timer), nullptr);
}

}  // namespace zulproxy::probe
