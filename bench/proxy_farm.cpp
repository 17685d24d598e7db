/*
 * Simulates many proxies in one forked child while the parent reads its counters over pipes.
 * startFarm opens the listeners, builds the corpus on their ports and passes both to
 * FarmProcess::start, which forks. The child's FarmLoop accepts connections, finds the proxy by
 * the address the client dialled, feeds the bytes through scanClient and replies as the proxy's
 * kind demands. One pipe carries requests to the child and the other brings back FarmStats;
 * closing the first ends the loop, which then sends a last snapshot. The loop has one thread, so
 * its state needs no locks.
 */
#include "proxy_farm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "cli.hpp"
#include "echo_body.hpp"
#include "platform/fd_limit.hpp"

namespace zulproxy::bench {

// Snapshots travel as raw bytes; both ends agree on the layout because the child is a fork of the
// same program.
static_assert(std::is_trivially_copyable_v<FarmStats>);
static_assert(sizeof(FarmStats) <= PIPE_BUF, "a snapshot must cross the pipe in one write");

namespace {

// Returns a bound socket that is not yet listening, or -1. With `reuse`, old connections lingering
// in TIME_WAIT on the port do not block the bind; without it the bind is the stricter test of
// whether the port is free.
int bindWildcard(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (reuse) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The steady clock keeps deadlines and timers right when the wall clock is changed.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t keyOf(std::uint32_t address, std::uint16_t port) {
  return (std::uint64_t{address} << 16) | port;
}

// Adds user and system time: 1.25 s and 0.5 s give 1750000.
std::int64_t cpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// The echo service's answer, the way the real endpoint shapes it.
std::string echoAnswer(const std::string& origin) {
  const std::string body = testing::echoBody(origin);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// What a tunnelling proxy sends for CONNECT (the peer checker's probe): the
// tunnel is up, and the echo service's answer comes through it.
std::string tunnelAnswer(const std::string& origin) {
  // There is no length header for the body, so the client learns its end from the close that
  // follows in answer.
  return "HTTP/1.0 200 Connection established\r\n\r\n" + testing::echoBody(origin);
}

// Keeps pointers into the corpus and a reference to the listeners, so both must outlive the loop
// and the corpus must not be resized meanwhile.
class FarmLoop {
 public:
  FarmLoop(const std::vector<FarmProxy>& corpus, const std::vector<int>& listeners, int control,
           int reply, std::int64_t endMs, const ClientRules& rules)
      : listeners_(listeners), control_(control), reply_(reply), endMs_(endMs), rules_(rules) {
    for (const FarmProxy& p : corpus) {
      // Refusing proxies are left out because they are never accepted for. If two entries share an
      // endpoint, emplace keeps the first.
      if (p.kind != Behaviour::kRefuse) byEndpoint_.emplace(keyOf(p.address, p.port), &p);
    }
  }

  // Returns the child's exit status: 1 when epoll fails, 0 after an ordinary end.
  int run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return 1;
    for (const int fd : listeners_) {
      if (!watch(fd, Role::kListener)) return 1;
    }
    if (!watch(control_, Role::kControl)) return 1;

    constexpr int kBatch = 1024;
    epoll_event events[kBatch];
    while (!stopping_ && nowMs() < endMs_) {
      int wait = 1000;
      if (!timers_.empty()) {
        // Sleeps until the earliest timer, but at most a second so that endMs_ is checked
        // regularly. A timer due in 40 ms gives 40, an overdue one gives 0.
        wait = static_cast<int>(std::clamp<std::int64_t>(timers_.top().dueMs - nowMs(), 0, 1000));
      }
      const int n = ::epoll_wait(epoll_, events, kBatch, wait);
      // An interrupted wait leaves n at -1, so the event loop below is skipped and the timers
      // still run.
      if (n < 0 && errno != EINTR) return 1;
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(events[i].data.u64);
        switch (roleOf(fd)) {
          case Role::kListener:
            acceptFrom(fd);
            break;
          case Role::kControl:
            readControl();
            break;
          case Role::kConnection:
            readFrom(fd);
            break;
        }
      }
      fireTimers(nowMs());
    }
    // stop in the parent reads this snapshot after closing the control pipe.
    sendStats();
    return 0;
  }

 private:
  enum class Role : std::uint8_t { kConnection, kListener, kControl };

  // One slot per descriptor number, reused by later connections. An answer needs both requestSeen
  // and due, whichever comes last: due is true from the start for kAnswer, set by the timer for
  // kDelay and left false for kSilent.
  struct Conn {
    bool open = false;
    bool requestSeen = false;
    bool due = false;
    const FarmProxy* proxy = nullptr;
    ClientScan scan;
    // Goes up at each close and is not reset on accept, so a timer from an earlier connection on
    // the same descriptor can be told apart.
    std::uint32_t generation = 0;
  };

  struct Timer {
    std::int64_t dueMs;
    int fd;
    std::uint32_t generation;
    // Used with std::greater, this puts the earliest deadline on top of the queue.
    bool operator>(const Timer& other) const { return dueMs > other.dueMs; }
  };

  // Growing the vector moves its elements, so a Conn reference does not survive a call for a
  // larger descriptor. Calls for the same descriptor, as from readFrom into grant, leave it valid.
  Conn& conn(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= conns_.size()) conns_.resize(index + 1024);
    return conns_[index];
  }

  // roles_ reaches only as far as the highest listener or control descriptor; numbers beyond it
  // are connections.
  Role roleOf(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    return index < roles_.size() ? roles_[index] : Role::kConnection;
  }

  // Watching is level-triggered: input left unread is reported again by the next wait, which is
  // why the accept and read loops may stop early.
  bool watch(int fd, Role role) {
    const auto index = static_cast<std::size_t>(fd);
    if (role != Role::kConnection) {
      if (index >= roles_.size()) roles_.resize(index + 1, Role::kConnection);
      roles_[index] = role;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void acceptFrom(int listener) {
    // Bounded per wake-up; what is left in the backlog wakes the loop again.
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ++stats_.errors;
        return;
      }
      sockaddr_in local{};
      socklen_t len = sizeof local;
      const FarmProxy* proxy = nullptr;
      // On a wildcard listener the accepted socket's local address is the one the client dialled,
      // so a single listener can stand for many loopback proxies.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        const auto it =
            byEndpoint_.find(keyOf(ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)));
        if (it != byEndpoint_.end()) proxy = it->second;
      }
      // Listeners are on the wildcard address: anything not in the corpus,
      // and so anything not on loopback, is dropped at once.
      if (proxy == nullptr || !watch(fd, Role::kConnection)) {
        if (proxy == nullptr)
          ++stats_.unknown;
        else
          ++stats_.errors;
        ::close(fd);
        continue;
      }
      Conn& c = conn(fd);
      c.open = true;
      c.proxy = proxy;
      // The slot may hold the state of an earlier connection, so the scan and both flags are set
      // afresh.
      c.scan = ClientScan::start(proxy->label);
      c.requestSeen = false;
      c.due = proxy->kind == Behaviour::kAnswer;
      ++stats_.accepted[static_cast<int>(proxy->kind)];
      ++stats_.acceptedByLabel[static_cast<int>(proxy->label)];
      ++stats_.open;
      stats_.peakOpen = std::max(stats_.peakOpen, stats_.open);
      // The delay runs from the accept, not from the request; a request that comes after it is
      // answered at once.
      if (proxy->kind == Behaviour::kDelay) {
        timers_.push(Timer{nowMs() + proxy->delayMs, fd, c.generation});
      }
    }
  }

  // Reads at most 16 times 4096 bytes, 64 KiB, per wake-up so that one busy client cannot hold up
  // the others.
  void readFrom(int fd) {
    Conn& c = conn(fd);
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return close(fd);
      if (n < 0) {
        // Leaves the loop rather than the method, so the check for a due answer below still runs.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // A client that gives up closes with a reset: that ends the
        // connection like an orderly close.
        if (errno != ECONNRESET) ++stats_.errors;
        return close(fd);
      }
      // A silent proxy never answers, whatever comes.
      if (c.proxy->kind == Behaviour::kSilent) continue;
      std::string_view rest(buf, static_cast<std::size_t>(n));
      // One read can hold several messages, such as a SOCKS5 greeting with the request behind it,
      // and one message can span reads. Each step takes a part, and the scan kept in c carries
      // over.
      while (!rest.empty()) {
        const ClientStep step = scanClient(c.scan, rest, rules_);
        c.scan = step.scan;
        rest.remove_prefix(step.taken);
        if (step.event == ClientEvent::kWrong) {
          ++stats_.wrongBytes[static_cast<int>(c.proxy->label)];
          return close(fd);
        }
        if (step.event == ClientEvent::kRequest) c.requestSeen = true;
        if (!grant(fd, step.event)) return close(fd);
      }
    }
    // Checked after reading, not at kRequest, because closing a socket with unread input sends a
    // reset that can cost the client its answer.
    if (c.requestSeen && c.due) answer(fd);
  }

  // The proxy's reply to a completed SOCKS message, sent at once, with the
  // proxy's own address as the bound one. False when it could not be sent.
  bool grant(int fd, ClientEvent event) {
    const FarmProxy& p = *conn(fd).proxy;
    const auto a = p.address;
    const char address[] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                            static_cast<char>(a >> 8), static_cast<char>(a)};
    const char port[] = {static_cast<char>(p.port >> 8), static_cast<char>(p.port)};
    // The longest reply is SOCKS5's, 4 + 4 + 2 = 10 bytes. SOCKS4's takes 8 and puts the port
    // before the address.
    char reply[10];
    std::size_t length = 0;
    const auto put = [&](std::string_view bytes) {
      std::memcpy(reply + length, bytes.data(), bytes.size());
      length += bytes.size();
    };
    switch (event) {
      case ClientEvent::kSocks5Method:
        // Lengths are given explicitly because the literals contain zero bytes, at which a plain
        // string conversion would stop.
        put({"\x05\x00", 2});
        break;
      case ClientEvent::kSocks5Reply:
        put({"\x05\x00\x00\x01", 4});
        put({address, 4});
        put({port, 2});
        break;
      case ClientEvent::kSocks4Reply:
        put({"\x00\x5a", 2});
        put({port, 2});
        put({address, 4});
        break;
      default:
        return true;
    }
    if (::send(fd, reply, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) return true;
    ++stats_.errors;
    return false;
  }

  void answer(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char origin[INET_ADDRSTRLEN] = "127.0.0.1";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      ::inet_ntop(AF_INET, &peer.sin_addr, origin, sizeof origin);
    }
    const Conn& c = conn(fd);
    const std::string text = c.scan.connectMethod ? tunnelAnswer(origin) : echoAnswer(origin);
    // A fresh loopback socket takes a few hundred bytes in one go.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(text.size())) {
      ++stats_.answered;
      ++stats_.answeredByLabel[static_cast<int>(c.proxy->label)];
    } else {
      ++stats_.errors;
    }
    close(fd);
  }

  void close(int fd) {
    Conn& c = conn(fd);
    // A second call does nothing, so the open count and the generation change once per connection.
    if (!c.open) return;
    c.open = false;
    ++c.generation;
    --stats_.open;
    ::close(fd);
  }

  // Closing a connection does not remove its timer, so stale ones are dropped here. If descriptor
  // 9 was accepted at generation 3 and closed, its slot is at 4 and the old timer no longer
  // matches, even when a new client has the number.
  void fireTimers(std::int64_t now) {
    while (!timers_.empty() && timers_.top().dueMs <= now) {
      const Timer t = timers_.top();
      timers_.pop();
      Conn& c = conn(t.fd);
      if (!c.open || c.generation != t.generation) continue;
      // Stays set when no request has come yet; readFrom then answers as soon as one does.
      c.due = true;
      if (c.requestSeen) answer(t.fd);
    }
  }

  void readControl() {
    char buf[64];
    const ssize_t n = ::read(control_, buf, sizeof buf);
    if (n <= 0) {
      // End of file means that no write end is left, through stop or the parent's death.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) stopping_ = true;
      return;
    }
    // Each 's' gets its own snapshot, even when several arrive in one read, so replies stay paired
    // with requests.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 's') sendStats();
    }
  }

  void sendStats() {
    stats_.cpuUs = cpuMicros();
    // SIGPIPE is ignored in the child, so a vanished reader shows up here as a failed write and
    // ends the loop.
    if (::write(reply_, &stats_, sizeof stats_) != static_cast<ssize_t>(sizeof stats_)) {
      stopping_ = true;
    }
  }

  const std::vector<int>& listeners_;
  int control_;
  int reply_;
  std::int64_t endMs_;
  ClientRules rules_;
  int epoll_ = -1;
  bool stopping_ = false;
  std::unordered_map<std::uint64_t, const FarmProxy*> byEndpoint_;
  std::vector<Conn> conns_;
  std::vector<Role> roles_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  FarmStats stats_;
};

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

// `before` must be the earlier snapshot of the same farm, since the unsigned counters would wrap
// otherwise.
FarmStats operator-(const FarmStats& after, const FarmStats& before) {
  FarmStats d = after;
  for (int k = 0; k < kBehaviours; ++k) d.accepted[k] -= before.accepted[k];
  for (int k = 0; k < kLabels; ++k) {
    d.acceptedByLabel[k] -= before.acceptedByLabel[k];
    d.answeredByLabel[k] -= before.answeredByLabel[k];
    d.wrongBytes[k] -= before.wrongBytes[k];
  }
  d.answered -= before.answered;
  d.unknown -= before.unknown;
  d.errors -= before.errors;
  d.cpuUs -= before.cpuUs;
  return d;
}

// Connections counted as unknown are not included.
std::uint64_t acceptedTotal(const FarmStats& stats) {
  std::uint64_t total = 0;
  for (const std::uint64_t n : stats.accepted) total += n;
  return total;
}

FarmListeners openListeners(int count, std::uint16_t firstPort, std::uint16_t lastPort) {
  FarmListeners result;
  // An int counter lets lastPort be 65535; a 16-bit one would wrap to 0 and never end the loop.
  for (int port = firstPort; port <= lastPort && static_cast<int>(result.fds.size()) < count;
       ++port) {
    const int fd = bindWildcard(static_cast<std::uint16_t>(port), true);
    if (fd < 0) continue;
    // Listening before the farm is forked: a connection made before the
    // farm's loop runs waits in the backlog instead of being refused.
    if (::listen(fd, 4096) != 0) {
      ::close(fd);
      continue;
    }
    // Both vectors grow together, so fds[i] listens on ports[i].
    result.fds.push_back(fd);
    result.ports.push_back(static_cast<std::uint16_t>(port));
  }
  return result;
}

std::vector<std::uint16_t> findClosedPorts(int count, std::uint16_t firstPort,
                                           std::uint16_t lastPort) {
  std::vector<std::uint16_t> ports;
  for (int port = firstPort; port <= lastPort && static_cast<int>(ports.size()) < count; ++port) {
    const int fd = bindWildcard(static_cast<std::uint16_t>(port), false);
    if (fd < 0) continue;
    ::close(fd);
    ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

std::optional<FarmProcess> FarmProcess::start(const std::vector<FarmProxy>& corpus,
                                              FarmListeners& listeners,
                                              std::chrono::seconds lifetime,
                                              const ClientRules& rules) {
  int control[2];
  int reply[2];
  // Close-on-exec keeps the pipe ends out of programs started later. One holding the control
  // pipe's write end would stop the farm from seeing its end of file.
  if (::pipe2(control, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(reply, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return std::nullopt;
  }
  // The child drops the parent's pipe ends for the same reason, as its own copy of control[1]
  // would hide the end of file. It leaves through _exit, so the parent's exit handlers and
  // buffered output are not run a second time.
  const pid_t pid = forkChild([&] {
    ::signal(SIGPIPE, SIG_IGN);
    ::close(control[1]);
    ::close(reply[0]);
    platform::raiseOpenFileLimit();
    FarmLoop loop(corpus, listeners.fds, control[0], reply[1], nowMs() + lifetime.count() * 1000,
                  rules);
    ::_exit(loop.run());
  });
  ::close(control[0]);
  ::close(reply[1]);
  // Only the parent's copies close, whether or not the fork worked. Were they kept, clients would
  // go on queueing in the backlog after the farm had ended.
  closeAll(listeners.fds);
  if (pid < 0) {
    ::close(control[1]);
    ::close(reply[0]);
    return std::nullopt;
  }
  return FarmProcess(pid, control[1], reply[0]);
}

FarmProcess::FarmProcess(FarmProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      control_(std::exchange(other.control_, -1)),
      reply_(std::exchange(other.reply_, -1)) {}

FarmProcess::~FarmProcess() { stop(); }

// Gathers one whole snapshot from possibly partial reads. Each wait lasts up to 3 seconds, and a
// timeout, an error or an early end of file gives nullopt.
std::optional<FarmStats> FarmProcess::readStats() {
  FarmStats stats;
  auto* bytes = reinterpret_cast<char*>(&stats);
  std::size_t got = 0;
  for (int i = 0; i < 16 && got < sizeof stats; ++i) {
    pollfd p{reply_, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return std::nullopt;
    const ssize_t n = ::read(reply_, bytes + got, sizeof stats - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof stats) return std::nullopt;
  return stats;
}

std::optional<FarmStats> FarmProcess::stats() {
  if (pid_ < 0) return std::nullopt;
  const char ask = 's';
  if (::write(control_, &ask, 1) != 1) return std::nullopt;
  return readStats();
}

std::optional<FarmStats> FarmProcess::stop() {
  if (pid_ < 0) return std::nullopt;
  ::close(control_);  // the farm's signal to end
  control_ = -1;
  std::optional<FarmStats> last = readStats();
  waitChild(pid_, Clock::now() + std::chrono::seconds(3));
  ::close(reply_);
  reply_ = -1;
  pid_ = -1;
  return last;
}

std::optional<Farm> startFarm(const CorpusMix& mix, std::uint64_t seed, const ClientRules& rules) {
  // Ports are settled first because the corpus is built on the ones actually obtained. Fewer than
  // 32 listeners or 8 closed ports will do, but not none.
  FarmListeners listeners = openListeners(32, 21000, 21999);
  std::vector<std::uint16_t> closed = findClosedPorts(8, 23000, 23999);
  std::vector<FarmProxy> corpus = makeCorpus(mix, listeners.ports, closed, seed);
  if (listeners.ports.empty() || closed.empty() || corpus.empty()) {
    std::fprintf(stderr, "bench: could not lay out the farm (%zu listeners, %zu closed ports)\n",
                 listeners.ports.size(), closed.size());
    // FarmListeners holds plain descriptors that nothing closes by itself. Past this point
    // FarmProcess::start closes them, also when it fails.
    closeAll(listeners.fds);
    return std::nullopt;
  }
  std::optional<FarmProcess> process =
      FarmProcess::start(corpus, listeners, std::chrono::minutes(30), rules);
  if (!process) {
    std::fprintf(stderr, "bench: could not start the farm\n");
    return std::nullopt;
  }
  // The port list is still whole here, since closeAll clears only the descriptors.
  return Farm{std::move(corpus), std::move(listeners.ports), std::move(closed),
              std::move(*process)};
}

}  // namespace zulproxy::bench
