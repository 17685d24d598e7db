// The probe engine: connections, the SOCKS exchanges, the GET and its
// answer, the one deadline queue, and the look at the sockets where the loop
// hears of them late. The bytes are read by the parsers of wire.hpp.

#include "net/probe_loop.hpp"

#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "net/curl_chain.hpp"
#include "net/deadline_queue.hpp"
#include "net/probe_request.hpp"
#include "net/wire.hpp"
#include "platform/sockets.hpp"

namespace zulproxy::net {

namespace {

using Clock = std::chrono::steady_clock;

// Ten requests in all: the first and nine redirects.
constexpr int kMaxRequests = 10;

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

// What a probe keeps of its answer: a head, then a body that may come
// chunked. Most answers fit in the probe's own small buffer; a longer one
// moves into a large one, kept by the loop for the next.
constexpr std::size_t kSmallIn = 2048;
constexpr std::size_t kInSize = kMaxHead + 2 * kMaxBody;

// Where a probe is in its exchange.
enum class Step {
  kConnecting,
  kSocks5Choice,
  kSocks5Reply,
  kSocks4Reply,
  kHead,
  kBody,
  kResolving,  // a redirect's host is looked up for SOCKS4
  kChained,    // libcurl has the rest of the chain (https)
};

struct Probe;

// A look-up of a redirect's host for SOCKS4. It outlives its probe when the
// probe ends while the resolver still runs it.
struct LookUp {
  uv_getaddrinfo_t req{};
  Probe* probe = nullptr;  // null once the probe is done with it
};

// One TCP connection. It outlives the probe that opened it until libuv has
// closed it, and is then reused.
struct Conn {
  uv_tcp_t tcp{};
  uv_connect_t connect{};
  uv_write_t writes[3]{};  // at most three messages: greeting, CONNECT, GET
  int written = 0;
  bool reading = false;
  bool connected = false;  // known to be, from libuv or from a look at the socket
  bool refused = false;    // the connection failed
  Probe* probe = nullptr;  // null once the probe is done with it
  char socks[262]{};       // the SOCKS CONNECT request, while it is being sent
  std::string request;     // the GET, while it is being sent
};

// A probe: passive, advanced by the loop as its connection reports.
struct Probe : DeadlineLink {
  std::uint64_t serial = 0;  // tells this probe from an earlier one on the same object
  bool running = false;
  ProxyKind kind = ProxyKind::kHttp;
  sockaddr_in proxy{};
  ProbeLoop::Done done;
  Clock::time_point start;
  Clock::time_point headEnd;
  Step step = Step::kConnecting;
  Conn* conn = nullptr;
  int requests = 0;                           // sent so far
  const RequestTarget* target = nullptr;      // of the current request
  std::unique_ptr<RequestTarget> redirected;  // a redirect's target, when one is followed
  std::uint32_t socks4Address = 0;            // the current target's
  CurlChains::Chain* chain = nullptr;
  LookUp* lookUp = nullptr;  // while the step is kResolving
  char* in = small;          // what has arrived and is not yet consumed: in `small` or `large`
  std::size_t capacity = kSmallIn;
  std::size_t used = 0;
  std::unique_ptr<char[]> large;
  bool eof = false;
  ResponseHead head;
  std::string body;  // the final body, decoded

  bool runs(std::uint64_t probe) const { return running && serial == probe; }
  std::string_view received() const { return {in, used}; }
  void consume(std::size_t n) {
    std::memmove(in, in + n, used - n);
    used -= n;
  }

  char small[kSmallIn];
};

struct PendingStart {
  ProbeTarget target;
  ProbeLoop::Done done;
};

struct Expiry {
  Probe* probe;
  std::uint64_t serial;
};

// A first-in first-out queue on one vector whose storage is kept: taking
// and adding at the same rate allocates nothing once it has grown.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push(T item) {
    // The taken front is given back before the storage would grow.
    if (head_ > 0 && items_.size() == items_.capacity()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }
  T take() {
    T item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    return item;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

// The socket behind a libuv handle, which is a descriptor or a Windows
// handle.
[[maybe_unused]] platform::SocketHandle socketOf(int fd) { return fd; }
[[maybe_unused]] platform::SocketHandle socketOf(void* handle) {
  return reinterpret_cast<platform::SocketHandle>(handle);
}

// An IPv4 address as a number: a.b.c.d is a << 24 | b << 16 | c << 8 | d.
std::uint32_t numberOf(const sockaddr_in& a) { return ntohl(a.sin_addr.s_addr); }

// Objects made in blocks and handed out one at a time, so a loop of
// thousands of slots makes a few blocks rather than thousands of objects.
// Their members without initialisers (the buffers) are left untouched, so
// their pages are not touched until they are used.
template <class T>
class Store {
 public:
  T* take() {
    if (spare_.empty()) {
      blocks_.emplace_back(new T[kBlock]);
      for (std::size_t i = kBlock; i-- > 0;) spare_.push_back(&blocks_.back()[i]);
    }
    T* t = spare_.back();
    spare_.pop_back();
    return t;
  }
  void give(T* t) { spare_.push_back(t); }
  template <class F>
  void forEach(F f) {
    for (auto& block : blocks_) {
      for (std::size_t i = 0; i < kBlock; ++i) f(block[i]);
    }
  }

 private:
  static constexpr std::size_t kBlock = 64;
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::vector<T*> spare_;
};

bool parseIPv4(const std::string& text, std::uint32_t& address) {
  sockaddr_in a{};
  if (uv_ip4_addr(text.c_str(), 0, &a) != 0) return false;
  address = numberOf(a);
  return true;
}

}  // namespace

struct ProbeLoop::Impl {
  explicit Impl(ProbeSettings s) : settings(std::move(s)) {
    uv_loop_init(&loop);
    uv_async_init(&loop, &async, onAsync);
    async.data = this;
    uv_check_init(&loop, &turn);
    turn.data = this;
    uv_check_start(&turn, onTurn);
    uv_unref(reinterpret_cast<uv_handle_t*>(&turn));
    uv_prepare_init(&loop, &beforePoll);
    beforePoll.data = this;
    uv_prepare_start(&beforePoll, onBeforePoll);
    uv_unref(reinterpret_cast<uv_handle_t*>(&beforePoll));
    uv_idle_init(&loop, &busy);
    busy.data = this;
    uv_timer_init(&loop, &deadlineTimer);
    deadlineTimer.data = this;
    lookAtSockets = settings.lookAtSockets.value_or(platform::completionsLag());
    uv_timer_init(&loop, &lookTimer);
    lookTimer.data = this;
    if (lookAtSockets) {
      uv_timer_start(&lookTimer, onLook, kLookEveryMs, kLookEveryMs);
      // The look alone keeps the loop no longer alive than its probes do.
      uv_unref(reinterpret_cast<uv_handle_t*>(&lookTimer));
    }
    if (auto parsed = parseTarget(settings.url)) echo = std::move(*parsed);
    writeRequest(echo, true, echoToProxy);
    writeRequest(echo, false, echoInTunnel);
    haveSocks4Address =
        settings.socks4Address && parseIPv4(*settings.socks4Address, echoSocks4Address);
  }

  ~Impl() {
    probes.forEach([this](Probe& p) {
      if (p.running) end(p);
    });
    if (chains) chains->shutdown();
    uv_walk(
        &loop,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    chains.reset();
    uv_loop_close(&loop);
  }

  // --- Starting ---------------------------------------------------------------

  void start(const ProbeTarget& target, Done done) {
    pending.push({target, std::move(done)});
    keepTurning();
  }

  void begin(const ProbeTarget& target, Done done) {
    Probe& p = *probes.take();
    ++p.serial;
    p.running = true;
    p.done = std::move(done);
    p.kind = target.kind;
    p.requests = 0;
    p.target = &echo;
    p.socks4Address = echoSocks4Address;
    p.chain = nullptr;
    shrink(p);
    p.eof = false;
    p.start = Clock::now();
    addDeadline(p);
    const bool usable = !echo.host.empty() && !echo.https &&
                        (target.kind != ProxyKind::kSocks4 || haveSocks4Address) &&
                        uv_ip4_addr(target.ip.c_str(), target.port, &p.proxy) == 0;
    if (!usable) return fail(p);
    connect(p);
  }

  // Opens the connection for the probe's next request.
  void connect(Probe& p) {
    Conn* c = conns.take();
    uv_tcp_init(&loop, &c->tcp);
    c->tcp.data = c;
    c->probe = &p;
    c->written = 0;
    c->connected = false;
    c->refused = false;
    p.conn = c;
    p.step = Step::kConnecting;
    shrink(p);
    p.eof = false;
    if (uv_tcp_connect(&c->connect, &c->tcp, reinterpret_cast<const sockaddr*>(&p.proxy),
                       onConnect) != 0) {
      return fail(p);
    }
    // Watched for reading from the start, the socket is registered with the
    // poller once, for both directions; where libuv reads only connected
    // streams (Windows), reading starts with the connection.
    c->reading = uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead) == 0;
  }

  static Conn* connOf(uv_handle_t* h) { return static_cast<Conn*>(h->data); }

  static platform::SocketHandle socketOf(const Conn& c) {
    uv_os_fd_t fd{};
    uv_fileno(reinterpret_cast<const uv_handle_t*>(&c.tcp), &fd);
    return net::socketOf(fd);
  }

  static void onConnect(uv_connect_t* req, int status) {
    Conn* c = connOf(reinterpret_cast<uv_handle_t*>(req->handle));
    Probe* p = c->probe;
    if (p == nullptr) return;
    Impl* impl = self(c);
    if (status < 0) {
      // No connection was made, so none is left to reset.
      c->refused = true;
      return impl->fail(*p);
    }
    if (!c->reading) {
      if (uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead) != 0) {
        return impl->fail(*p);
      }
      c->reading = true;
    }
    // A look at the socket may have found it connected first.
    if (!c->connected) impl->connected(*p);
  }

  // The connection is made: the first message goes out.
  void connected(Probe& p) {
    Conn* c = p.conn;
    c->connected = true;
    switch (p.kind) {
      case ProxyKind::kHttp:
        p.step = Step::kHead;
        sendRequest(p);
        break;
      case ProxyKind::kSocks5:
        p.step = Step::kSocks5Choice;
        send(p, kSocks5Greeting.data(), kSocks5Greeting.size());
        break;
      case ProxyKind::kSocks4: {
        p.step = Step::kSocks4Reply;
        const std::size_t n = socks4Connect(p.socks4Address, p.target->port, c->socks);
        send(p, c->socks, n);
        break;
      }
    }
    // Bytes may have come with the connection already (a proxy that does
    // not wait for the request).
    if (p.runs(p.serial) && p.used > 0) advance(p);
  }

  // Every handle's data is its connection; the loop is found from there.
  static Impl* self(Conn* c) { return static_cast<Impl*>(c->tcp.loop->data); }

  // The GET: in absolute form to an HTTP proxy, in origin form through a tunnel.
  void sendRequest(Probe& p) {
    const bool toProxy = p.kind == ProxyKind::kHttp;
    const std::string* bytes = toProxy ? &echoToProxy : &echoInTunnel;
    if (p.target != &echo) {
      writeRequest(*p.target, toProxy, p.conn->request);
      bytes = &p.conn->request;
    }
    ++p.requests;
    send(p, bytes->data(), bytes->size());
  }

  void send(Probe& p, const char* data, std::size_t size) {
    Conn* c = p.conn;
    if (size == 0 || c->written == static_cast<int>(std::size(c->writes))) return fail(p);
    if (lookAtSockets) {
      // Where the loop hears of its own writes late, a message goes out
      // straight away: it is small, and the socket's buffer takes it whole.
      // A failed send fails the probe; its reason has no one to hear it.
      const auto sent = platform::sendNow(socketOf(*c), data, size);
      if (!sent || !c->reading) {
        if (!sent || sent->value_or(0) != size) fail(p);
        return;
      }
      const std::size_t n = sent->value_or(0);
      data += n;
      size -= n;
      if (size == 0) return;
    }
    uv_buf_t buf = uv_buf_init(const_cast<char*>(data), static_cast<unsigned>(size));
    if (uv_write(&c->writes[c->written++], reinterpret_cast<uv_stream_t*>(&c->tcp), &buf, 1,
                 onWrite) != 0) {
      fail(p);
    }
  }

  static void onWrite(uv_write_t* req, int status) {
    Conn* c = connOf(reinterpret_cast<uv_handle_t*>(req->handle));
    if (status < 0 && c->probe != nullptr) self(c)->fail(*c->probe);
  }

  static void onAlloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
    Conn* c = connOf(h);
    Probe* p = c->probe;
    if (p == nullptr) {
      *buf = uv_buf_init(nullptr, 0);
      return;
    }
    if (p->used == p->capacity && p->in == p->small) self(c)->enlarge(*p);
    // No room left: the read reports UV_ENOBUFS, and the answer is too long.
    *buf = uv_buf_init(p->in + p->used, static_cast<unsigned>(p->capacity - p->used));
  }

  void enlarge(Probe& p) {
    if (spareLarge.empty()) {
      // Left uninitialised: only the bytes that arrive touch its pages.
      p.large.reset(new char[kInSize]);
    } else {
      p.large = std::move(spareLarge.back());
      spareLarge.pop_back();
    }
    std::memcpy(p.large.get(), p.small, p.used);
    p.in = p.large.get();
    p.capacity = kInSize;
  }

  // Back to the probe's own buffer, the large one kept for another.
  void shrink(Probe& p) {
    if (p.large) spareLarge.push_back(std::move(p.large));
    p.in = p.small;
    p.capacity = kSmallIn;
    p.used = 0;
  }

  static void onRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
    Conn* c = connOf(reinterpret_cast<uv_handle_t*>(s));
    Probe* p = c->probe;
    if (p == nullptr || n == 0) return;
    Impl* impl = self(c);
    if (n > 0) {
      p->used += static_cast<std::size_t>(n);
    } else if (n == UV_EOF) {
      p->eof = true;
      uv_read_stop(s);
    } else {
      // A reset, or an answer longer than the probe keeps.
      return impl->fail(*p);
    }
    if (p->step != Step::kConnecting) impl->advance(*p);
  }

  // --- The exchange -----------------------------------------------------------

  // Moves the probe on as far as the bytes it has allow.
  void advance(Probe& p) {
    const std::uint64_t serial = p.serial;
    while (p.runs(serial)) {
      switch (p.step) {
        case Step::kSocks5Choice: {
          const Parsed got = parseSocks5Choice(p.received());
          if (got.state != Parse::kDone) return waitOrFail(p, got.state);
          p.consume(got.length);
          const std::size_t n = socks5Connect(socksHost(*p.target), p.target->port, p.conn->socks);
          p.step = Step::kSocks5Reply;
          send(p, p.conn->socks, n);
          break;
        }
        case Step::kSocks5Reply:
        case Step::kSocks4Reply: {
          const Parsed got = p.step == Step::kSocks5Reply ? parseSocks5Reply(p.received())
                                                          : parseSocks4Reply(p.received());
          if (got.state != Parse::kDone) return waitOrFail(p, got.state);
          p.consume(got.length);
          p.step = Step::kHead;
          sendRequest(p);
          break;
        }
        case Step::kHead: {
          const HeadParse got = parseResponseHead(p.received());
          if (got.state != Parse::kDone) return waitOrFail(p, got.state);
          const ResponseHead& head = got.head;
          if (head.status < 200) {
            // An interim answer; 101 would switch to a protocol never asked for.
            if (head.status == 101) return fail(p);
            p.consume(head.length);
            break;
          }
          p.headEnd = Clock::now();
          if (isRedirect(head.status) && !head.location.empty()) {
            return redirect(p, head.location);
          }
          if (head.status != 200) {
            // No other status can make the proxy work: the body is not needed.
            p.head = head;
            p.body.clear();
            return complete(p);
          }
          p.head = head;
          p.head.location = {};
          p.consume(head.length);
          p.step = Step::kBody;
          break;
        }
        case Step::kBody:
          return readBody(p);
        case Step::kConnecting:
        case Step::kResolving:
        case Step::kChained:
          return;
      }
    }
  }

  // A parse that is not done: failed, or waiting for bytes that can still come.
  void waitOrFail(Probe& p, Parse state) {
    if (state == Parse::kFailed || p.eof) fail(p);
  }

  void readBody(Probe& p) {
    switch (p.head.body) {
      case BodyKind::kNone:
        p.body.clear();
        return complete(p);
      case BodyKind::kLength:
        if (p.head.contentLength > kMaxBody) return fail(p);
        if (p.used < p.head.contentLength) return waitOrFail(p, Parse::kNeedMore);
        p.body.assign(p.in, static_cast<std::size_t>(p.head.contentLength));
        return complete(p);
      case BodyKind::kChunked: {
        p.body.resize(kMaxBody);
        const ChunkedParse got = decodeChunked(p.received(), {p.body.data(), p.body.size()});
        if (got.state != Parse::kDone) return waitOrFail(p, got.state);
        p.body.resize(got.decoded);
        return complete(p);
      }
      case BodyKind::kUntilClose:
        if (p.used > kMaxBody) return fail(p);
        if (!p.eof) return;
        p.body.assign(p.in, p.used);
        return complete(p);
    }
  }

  void redirect(Probe& p, std::string_view location) {
    if (p.requests >= kMaxRequests) return fail(p);
    auto next = resolveLocation(*p.target, location);
    if (!next) return fail(p);
    closeConn(p);
    if (!p.redirected) p.redirected = std::make_unique<RequestTarget>();
    *p.redirected = std::move(*next);
    p.target = p.redirected.get();
    if (p.target->https) return handOver(p);
    if (p.kind == ProxyKind::kSocks4) return lookUp(p);
    connect(p);
  }

  // SOCKS4 names its target by address: a redirect's host is looked up here.
  void lookUp(Probe& p) {
    const std::string host(socksHost(*p.target));
    if (parseIPv4(host, p.socks4Address)) return connect(p);
    if (haveSocks4Address && equalsIgnoringCase(host, echo.host)) {
      p.socks4Address = echoSocks4Address;
      return connect(p);
    }
    auto* l = new LookUp{};
    l->req.data = l;
    l->probe = &p;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    p.step = Step::kResolving;
    if (uv_getaddrinfo(&loop, &l->req, onLookedUp, host.c_str(), nullptr, &hints) != 0) {
      delete l;
      return fail(p);
    }
    p.lookUp = l;
  }

  static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x | 0x20) == (y | 0x20);
           });
  }

  static void onLookedUp(uv_getaddrinfo_t* req, int status, addrinfo* result) {
    std::unique_ptr<LookUp> l(static_cast<LookUp*>(req->data));
    if (l->probe == nullptr) return uv_freeaddrinfo(result);
    Probe& p = *l->probe;
    p.lookUp = nullptr;
    const addrinfo* found = nullptr;
    for (const addrinfo* ai = status == 0 ? result : nullptr; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        found = ai;
        break;
      }
    }
    Impl* impl = static_cast<Impl*>(req->loop->data);
    if (found == nullptr) {
      impl->fail(p);
    } else {
      p.socks4Address = numberOf(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
      impl->connect(p);
    }
    uv_freeaddrinfo(result);
  }

  // The chain goes on in libcurl, which speaks TLS, with what is left of
  // the probe's time and requests.
  void handOver(Probe& p) {
    if (!chains) chains = std::make_unique<CurlChains>(&loop);
    const LoopTime now = loopNow();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        p.due > now ? p.due - now : LoopTime(0));
    char address[INET_ADDRSTRLEN] = {};
    uv_ip4_name(&p.proxy, address, sizeof address);
    const char* scheme = p.kind == ProxyKind::kSocks4   ? "socks4://"
                         : p.kind == ProxyKind::kSocks5 ? "socks5h://"
                                                        : "http://";
    const std::string proxy =
        scheme + std::string(address) + ":" + std::to_string(ntohs(p.proxy.sin_port));
    const std::uint64_t serial = p.serial;
    p.step = Step::kChained;
    const auto started =
        chains->start(p.target->url, proxy, kMaxRequests - p.requests, left, settings.caFile,
                      [this, &p, serial](ChainResult& r) { chainDone(p, serial, r); });
    // A chain that cannot start fails its probe; the verdict keeps no reason.
    if (!started) return fail(p);
    p.chain = *started;
  }

  void chainDone(Probe& p, std::uint64_t serial, ChainResult& r) {
    if (!p.runs(serial)) return;
    p.chain = nullptr;
    ProbeOutcome out;
    out.completed = r.completed;
    out.status = r.status;
    out.body.swap(r.body);
    if (r.headEnd) out.toHead = *r.headEnd - p.start;
    end(p);
    report(p, out);
  }

  // --- Ending -----------------------------------------------------------------

  void complete(Probe& p) {
    ProbeOutcome out;
    out.completed = true;
    out.status = p.head.status;
    out.toHead = p.headEnd - p.start;
    out.body.swap(p.body);
    end(p);
    report(p, out);
    // The next probe on this object appends into the same storage.
    if (!p.running) p.body.swap(out.body);
  }

  void fail(Probe& p) {
    end(p);
    report(p, ProbeOutcome{});
  }

  // Lets go of everything the probe holds; the object is free again.
  void end(Probe& p) {
    deadlines.remove(p);
    closeConn(p);
    if (p.chain != nullptr) chains->cancel(p.chain);
    p.chain = nullptr;
    if (p.lookUp != nullptr) {
      // libuv's few resolver threads serve every loop of the process: a
      // look-up still queued is dropped, and one already running cannot be
      // stopped, so it finishes and its answer is thrown away. Either way
      // the callback comes, and frees it.
      p.lookUp->probe = nullptr;
      uv_cancel(reinterpret_cast<uv_req_t*>(&p.lookUp->req));
      p.lookUp = nullptr;
    }
    p.running = false;
    ++p.serial;
    shrink(p);
    probes.give(&p);
  }

  void report(Probe& p, const ProbeOutcome& out) {
    Done done = std::move(p.done);
    p.done = nullptr;
    done(out);
  }

  void closeConn(Probe& p) {
    Conn* c = p.conn;
    if (c == nullptr) return;
    p.conn = nullptr;
    c->probe = nullptr;
    // The probe is decided by now, so the reset cannot spoil an answer, and
    // the port is free again at once instead of staying in TIME_WAIT.
    auto* h = reinterpret_cast<uv_handle_t*>(&c->tcp);
    if (c->refused || uv_tcp_close_reset(&c->tcp, onClosed) != 0) uv_close(h, onClosed);
  }

  static void onClosed(uv_handle_t* h) {
    Conn* c = connOf(h);
    self(c)->conns.give(c);
  }

  // --- Deadlines --------------------------------------------------------------

  LoopTime loopNow() const { return LoopTime(uv_now(&loop)); }

  void addDeadline(Probe& p) {
    const bool first = deadlines.front() == nullptr;
    // A time-out is positive, and the loop's clock reads far below 2^63 ms:
    // the sum does not wrap.
    const auto timeout = std::max(settings.timeout, std::chrono::milliseconds(0));
    deadlines.push(p, loopNow() + std::chrono::duration_cast<LoopTime>(timeout));
    if (first) armDeadlines();
  }

  // A probe that ends early leaves the timer set for its deadline; the timer
  // then finds nothing due and is set for the next.
  void armDeadlines() {
    const DeadlineLink* first = deadlines.front();
    if (first == nullptr) return;
    const LoopTime now = loopNow();
    uv_timer_start(&deadlineTimer, onDeadlines, first->due > now ? (first->due - now).count() : 0,
                   0);
  }

  // Runs in the timer phase; the probes are ended after the next read of
  // the sockets (the check phase), so what had arrived by now counts.
  static void onDeadlines(uv_timer_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    const LoopTime now = impl->loopNow();
    bool any = false;
    while (DeadlineLink* d = impl->deadlines.front()) {
      if (d->due > now) break;
      auto* p = static_cast<Probe*>(d);
      impl->deadlines.remove(*p);
      impl->expired.push({p, p->serial});
      any = true;
    }
    if (any) impl->keepTurning();
    impl->armDeadlines();
  }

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

  void expireSome() {
    for (std::size_t i = 0; i < kExpiriesPerTurn && !expired.empty(); ++i) {
      const Expiry e = expired.take();
      Probe& p = *e.probe;
      if (!p.runs(e.serial)) continue;
      // Where the loop hears of arrived bytes late, the socket itself is
      // read once more: an answer that was there in time counts.
      if (lookAtSockets) lastLook(p);
      if (p.runs(e.serial)) fail(p);
    }
  }

  // Reads what has reached the probe's socket and moves the probe on.
  void lastLook(Probe& p) {
    if (p.conn == nullptr || !p.conn->connected) return;
    const platform::SocketHandle socket = socketOf(*p.conn);
    while (p.used < kInSize) {
      if (p.used == p.capacity && p.in == p.small) enlarge(p);
      const auto got = platform::receiveNow(socket, p.in + p.used, p.capacity - p.used);
      // Nothing yet, or a failed read: what did arrive decides, and the
      // deadline that brought the probe here ends it otherwise.
      if (!got || !got->has_value()) break;
      if (**got == 0) {
        p.eof = true;
        break;
      }
      p.used += **got;
    }
    advance(p);
  }

  // Where completions lag, the sockets of every waiting probe are looked at
  // together, now and then: a connection made, or an answer arrived, moves
  // its probe on although the loop has not been told yet.
  static void onLook(uv_timer_t* handle) {
    auto* impl = static_cast<Impl*>(handle->data);
    impl->lookAll();
  }

  void lookAll() {
    looks.clear();
    looked.clear();
    for (DeadlineLink* d = deadlines.front(); d != nullptr; d = d->next) {
      auto* p = static_cast<Probe*>(d);
      if (p->conn == nullptr || p->step == Step::kResolving || p->step == Step::kChained) continue;
      looks.push_back({socketOf(*p->conn), !p->conn->connected});
      looked.push_back({p, p->serial});
    }
    // A refused look changes nothing: the loop's own completions and the
    // deadlines still move every probe on.
    if (looks.empty() || !platform::lookAtSockets(looks)) return;
    for (std::size_t i = 0; i < looks.size(); ++i) {
      Probe& p = *looked[i].probe;
      if (!p.runs(looked[i].serial) || p.conn == nullptr) continue;
      const platform::SocketLook& l = looks[i];
      if (l.failed) {
        fail(p);
      } else if (l.ready && !p.conn->connected) {
        connected(p);
      } else if (l.ready) {
        lastLook(p);
      }
    }
  }

  void startSome() {
    if (pending.empty()) return;
    // The clocks of the probes started now read the time as it is, not as
    // it was when the loop woke.
    uv_update_time(&loop);
    for (std::size_t i = 0; i < kStartsPerTurn && !pending.empty(); ++i) {
      PendingStart s = pending.take();
      begin(s.target, std::move(s.done));
    }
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
    auto active = [](const auto& h) {
      return uv_is_active(reinterpret_cast<const uv_handle_t*>(&h)) != 0;
    };
    auto dueSoon = [&](const uv_timer_t& t) {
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
    if (wakeOnPost.load()) uv_async_send(&async);
  }

  ProbeSettings settings;
  bool lookAtSockets = false;
  uv_timer_t lookTimer{};
  std::vector<platform::SocketLook> looks;  // kept from look to look
  std::vector<Expiry> looked;
  RequestTarget echo;
  std::uint32_t echoSocks4Address = 0;
  bool haveSocks4Address = false;
  uv_loop_t loop{};
  uv_async_t async{};
  uv_check_t turn{};
  uv_prepare_t beforePoll{};
  uv_idle_t busy{};
  uv_timer_t deadlineTimer{};
  DeadlineQueue deadlines;
  Fifo<Expiry> expired;  // due, to be ended after the next read
  Fifo<PendingStart> pending;
  Store<Probe> probes;
  Store<Conn> conns;
  std::string echoToProxy;  // the first request's bytes, the same for every probe
  std::string echoInTunnel;
  std::unique_ptr<CurlChains> chains;  // made when a chain first leads to https
  std::mutex postMutex;
  std::atomic<bool> hasPosted{false};
  std::atomic<bool> wakeOnPost{true};
  std::vector<std::function<void()>> posted;
  std::vector<std::function<void()>> postedScratch;
  std::vector<std::unique_ptr<char[]>> spareLarge;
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

ProbeLoop::ProbeLoop(ProbeSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  impl_->loop.data = impl_.get();
}
ProbeLoop::~ProbeLoop() = default;

void ProbeLoop::start(const ProbeTarget& target, Done done) {
  impl_->start(target, std::move(done));
}
void ProbeLoop::post(std::function<void()> fn) { impl_->post(std::move(fn)); }
void ProbeLoop::run() { uv_run(&impl_->loop, UV_RUN_DEFAULT); }
void ProbeLoop::stop() { uv_stop(&impl_->loop); }

}  // namespace zulproxy::net
