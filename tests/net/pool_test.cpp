// The check pool on loopback inside the sandbox: counters, the returned list,
// success.txt and the panel, with purpose-built proxies.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "capture_writer.hpp"
#include "check/check_pool.hpp"
#include "check/success_log.hpp"
#include "console/final_stats.hpp"
#include "console/line_reader.hpp"
#include "console/style.hpp"
#include "flag.hpp"
#include "net/fakes.hpp"
#include "net/peers.hpp"
#include "results/save_proxies.hpp"
#include "run/run_sequence.hpp"
#include "state/run_state.hpp"
#include "temp_dir.hpp"
#include "test_time.hpp"
#include "text_input.hpp"

namespace zulproxy {
namespace {

using namespace testing;

// Every peer of these tests answers or closes: none comes near it.
constexpr auto kTimeout = kAmpleTimeout;

struct Counters {
  std::int64_t checked, working, dead;
  static Counters now() { return {totalChecked.load(), totalWorking.load(), totalDead.load()}; }
  Counters operator-(const Counters& o) const {
    return {checked - o.checked, working - o.working, dead - o.dead};
  }
};

std::string address(const ProxyInfo& p) { return p.IP + ":" + p.Port; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A mixed list whose working entries are known: distinct 127.0.x.y
// addresses, all reaching the peers, which listen on every local address.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest()
      : good(echoingProxy()),
        webServer(answeringProxy(httpResponse(200, "OK", "<html>hello</html>"))),
        socks5(socks5Proxy()),
        socks4(socks4OnlyProxy()),
        closed(std::to_string(closedPort())) {
    int n = 0;
    auto add = [&](const Peer* peer, const std::string& port, const char* label, bool works) {
      ++n;
      const std::string ip = "127.0." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 2);
      list.push_back({ip, peer ? peer->portText() : port, label, 0});
      if (works) expected.push_back(address(list.back()));
    };
    for (int i = 0; i < 12; ++i) {
      add(&good, "", "http", true);
      add(&webServer, "", "http", false);
      add(&socks5, "", "socks5", true);
      add(&socks4, "", "socks4", true);
      add(&socks4, "", "socks5", false);  // a SOCKS4-only server listed as socks5
      add(nullptr, closed, "http", false);
    }
    list.push_back({"300.1.2.3", good.portText(), "http", 0});
    list.push_back({"127.0.0.1", "70000", "http", 0});
  }

  EchoServer echo;
  Peer good, webServer, socks5, socks4;
  std::string closed;
  ProxyList list;
  std::vector<std::string> expected;  // addresses of the working ones, in list order
  TempDir dir;
};

TEST_F(PoolTest, CountersListAndLogAgree) {
  struct Case {
    std::int64_t threads;
    bool ordered;
  };
  // One slot keeps list order; more slots than proxies change nothing else.
  const Case cases[] = {{1, true}, {5, false}, {64, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    CapturedConsole cc(false);
    const Counters before = Counters::now();
    const ProxyList working = checkProxiesIn(cc.con, dir.path(), list, kTimeout, c.threads).working;
    const Counters delta = Counters::now() - before;

    EXPECT_EQ(delta.checked, static_cast<std::int64_t>(list.size()));
    EXPECT_EQ(delta.working + delta.dead, delta.checked);
    EXPECT_EQ(delta.working, static_cast<std::int64_t>(working.size()));

    std::vector<std::string> got;
    for (const ProxyInfo& p : working) {
      got.push_back(address(p));
      EXPECT_GE(p.Speed, 1) << address(p);
      EXPECT_LT(p.Speed, kTimeout.count()) << address(p);
    }
    const std::vector<std::string> logged = lines(dir.read("success.txt"));
    EXPECT_EQ(logged, got) << "the log has the list's lines, in the order found";
    if (c.ordered) {
      EXPECT_EQ(got, expected);
    } else {
      std::vector<std::string> sorted = got, want = expected;
      std::sort(sorted.begin(), sorted.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted, want);
    }
  }
}

// Captures what the console writes and counts the panel's draws (each
// erases below the cursor) as they happen, for a peer to wait on.
class DrawCounter final : public Writer {
 public:
  void plain(std::string_view piece) override {
    note(piece);
    capture.plain(piece);
  }
  void styled(std::string_view piece) override {
    note(piece);
    capture.styled(piece);
  }

  CaptureWriter capture;
  Flag fourthDraw;

 private:
  void note(std::string_view piece) {
    if (piece.find("\033[J") != std::string_view::npos && ++draws_ == 4) fourthDraw.raise();
  }
  std::atomic<int> draws_{0};
};

TEST_F(PoolTest, PanelWhileCheckingAndFinalCounts) {
  using Clock = std::chrono::steady_clock;
  DrawCounter out;
  Console con(out, false);
  // One slow proxy keeps the stage busy until the ticker has drawn four
  // times (at 0, 200, 400 and 600 ms on a quiet machine).
  std::atomic<Clock::time_point> answeredAt{};
  Peer slow([&](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    out.fourthDraw.wait(kTimeout / 2);
    answeredAt = Clock::now();
    c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
  });
  const auto start = Clock::now();
  checkProxiesIn(con, dir.path(), ProxyList{{"127.0.0.1", slow.portText(), "http", 0}}, kTimeout,
                 10);
  const auto end = Clock::now();
  const auto took = end - start;

  const std::string text = out.capture.text();
  // Every draw erases once; only the ticker's first stays where the cursor
  // is, and the rest, the final one too, move up over the draw before.
  std::size_t draws = 0;
  for (std::size_t at = 0; (at = text.find("\033[J", at)) != std::string::npos; ++at) ++draws;
  std::size_t later = 0;
  for (std::size_t at = 0; (at = text.find("\033[6A\033[J", at)) != std::string::npos; ++at)
    ++later;
  EXPECT_TRUE(text.starts_with("\033[J\n")) << "the first draw moves up nothing";
  EXPECT_EQ(later + 1, draws);
  // The ticker's four draws the peer waited for, then the final one after
  // the pause; the ticker waits 200 ms after each draw, however long the
  // stage takes on a busy machine.
  EXPECT_GE(draws, 5u);
  EXPECT_LE(draws, static_cast<std::size_t>(took / 200ms) + 2) << "a draw every 200 ms, not more";
  EXPECT_GE(end - answeredAt.load(), 100ms) << "the 100 ms pause before the final draw";

  const auto all = out.capture.lines();
  ASSERT_GE(all.size(), 7u);
  // The final panel, then the empty line.
  EXPECT_EQ(all.back(), "");
  EXPECT_EQ(out.capture.pieces.back().bytes, "\n");
  const std::string& counts = all[all.size() - 5];
  const std::string& rate = all[all.size() - 4];
  const std::string& bar = all[all.size() - 3];
  EXPECT_NE(counts.find("✓ WORKING: " + std::to_string(totalWorking.load())), std::string::npos)
      << counts;
  EXPECT_NE(counts.find("✗ DEAD: " + std::to_string(totalDead.load())), std::string::npos);
  EXPECT_NE(counts.find("◎ TOTAL: 1 "), std::string::npos) << counts;
  EXPECT_NE(rate.find("⟳ CHECKED: " + std::to_string(totalChecked.load())), std::string::npos)
      << rate;
  EXPECT_NE(bar.find(times("█", 30)), std::string::npos) << bar;
}

TEST_F(PoolTest, FolderNamedSuccessTxtGivesTheRedLineAndTheSameResults) {
  std::filesystem::create_directory(dir.path() / "success.txt");
  CapturedConsole cc(true);
  const Counters before = Counters::now();
  const CheckedProxies found = checkProxiesIn(cc.con, dir.path(), list, kTimeout, 8);
  const ProxyList& working = found.working;
  const Counters delta = Counters::now() - before;
  EXPECT_FALSE(found.logged) << "a success.txt that could not be created holds nothing";

  const auto all = spans(cc.writer);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].style, neonRed.start);
  EXPECT_TRUE(all[0].text.starts_with("  ✗ Could not create success.txt: ")) << all[0].text;
  EXPECT_EQ(all[0].text, "  ✗ Could not create success.txt: Is a directory\n");
  EXPECT_TRUE(all[0].text.ends_with("\n"));
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const Span& s) { return s.text.find("Could not") != std::string::npos; }),
      1);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "success.txt"));

  std::vector<std::string> got;
  for (const ProxyInfo& p : working) got.push_back(address(p));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(delta.checked, static_cast<std::int64_t>(list.size()));
  EXPECT_EQ(delta.working, static_cast<std::int64_t>(want.size()));
}

TEST_F(PoolTest, OldSuccessLogIsEmptiedEvenWhenNothingWorks) {
  std::ofstream(dir.path() / "success.txt") << "9.9.9.9:9999\n8.8.8.8:8888\n";
  CapturedConsole cc(false);
  const ProxyList dead = {{"127.0.0.1", closed, "http", 0},
                          {"127.0.0.2", webServer.portText(), "http", 0}};
  const CheckedProxies none = checkProxiesIn(cc.con, dir.path(), dead, kTimeout, 4);
  EXPECT_TRUE(none.working.empty());
  EXPECT_TRUE(none.logged);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "success.txt"));
  EXPECT_EQ(dir.read("success.txt"), "");
}

TEST_F(PoolTest, HitIsInTheLogBeforeItsSlotTakesTheNextProxy) {
  std::string seen;
  std::mutex seenMutex;
  const auto logPath = dir.path() / "success.txt";
  Peer watcher([&](PeerConnection& c) {
    {
      std::ifstream in(logPath);
      std::lock_guard lock(seenMutex);
      seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    serveEcho(c);
  });
  const ProxyList two = {{"127.0.0.2", good.portText(), "http", 0},
                         {"127.0.0.3", watcher.portText(), "http", 0}};
  CapturedConsole cc(false);
  checkProxiesIn(cc.con, dir.path(), two, kTimeout, 1);
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen, "127.0.0.2:" + good.portText() + "\n");
}

TEST_F(PoolTest, EachProbeOnAFreshConnection) {
  Peer keepAlive(keepAliveProxy());
  const ProxyInfo p{"127.0.0.1", keepAlive.portText(), "http", 0};
  CapturedConsole cc(false);
  EXPECT_EQ(checkProxiesIn(cc.con, dir.path(), ProxyList{p, p, p}, kTimeout, 1).working.size(), 3u);
  const auto got = keepAlive.received();
  ASSERT_EQ(got.size(), 3u) << "no connection serves a second probe";
  for (const std::string& r : got) {
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n') > 0, true);
    EXPECT_EQ(r.find("GET ", 1), std::string::npos) << "one request per connection: " << r;
  }
}

// The echoing HTTP proxy and the SOCKS5 proxy of ForkedPeers, both served
// by one thread: an epoll loop over every connection, the listeners and a
// descriptor whose close ends it. A thread for each of thousands of
// connections at once is slow to start under ThreadSanitizer on a busy
// machine, slow enough to miss any time-out; these cost no thread each.
class EventPeers {
 public:
  EventPeers() {
    http_ = listenOn(httpPort);
    socks5_ = listenOn(socks5Port);
  }
  ~EventPeers() {
    for (auto& [fd, conn] : conns_) ::close(fd);
    if (http_ >= 0) ::close(http_);
    if (socks5_ >= 0) ::close(socks5_);
  }
  EventPeers(const EventPeers&) = delete;
  EventPeers& operator=(const EventPeers&) = delete;

  bool ok() const { return http_ >= 0 && socks5_ >= 0; }

  // Serves until `stop` is readable (its other end written or closed).
  void serve(int stop) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    watch(ep, http_, EPOLLIN);
    watch(ep, socks5_, EPOLLIN);
    watch(ep, stop, EPOLLIN);
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(ep, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      bool stopping = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop) {
          stopping = true;
        } else if (fd == http_ || fd == socks5_) {
          acceptAll(ep, fd, fd == socks5_);
        } else {
          step(ep, fd);
        }
      }
      if (stopping) break;
    }
    ::close(ep);
  }

  std::uint16_t httpPort = 0;
  std::uint16_t socks5Port = 0;

 private:
  enum Stage { kGreeting, kConnect, kRequest, kClosing };
  struct Conn {
    Stage stage;
    std::string in, out;
  };

  static int listenOn(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // every 127.x.y.z of the sandbox
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
  }

  static void watch(int ep, int fd, std::uint32_t what) {
    epoll_event e{};
    e.events = what;
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }

  void acceptAll(int ep, int listener, bool socks5) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // EAGAIN: none left for now
      conns_[fd] = Conn{socks5 ? kGreeting : kRequest, {}, {}};
      watch(ep, fd, EPOLLIN);
    }
  }

  // Reads what came, answers what is complete, and closes the connection
  // once its answer is out or the client left.
  void step(int ep, int fd) {
    Conn& c = conns_[fd];
    char buffer[4096];
    bool open = true;
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        c.in.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      open = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
    if (open) open = advance(fd, c);
    while (open && !c.out.empty()) {
      const ssize_t sent = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          epoll_event e{};
          e.events = EPOLLIN | EPOLLOUT;
          e.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
          return;
        }
        open = false;
      } else {
        c.out.erase(0, static_cast<std::size_t>(sent));
      }
    }
    if (!open || c.stage == kClosing) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      conns_.erase(fd);
    }
  }

  // The SOCKS5 greeting and CONNECT (RFC 1928, no authentication), then the
  // request the echo endpoint answers; false when the bytes make no sense.
  static bool advance(int fd, Conn& c) {
    if (c.stage == kGreeting) {
      if (c.in.size() < 2 || c.in.size() < 2u + static_cast<unsigned char>(c.in[1])) return true;
      c.in.erase(0, 2u + static_cast<unsigned char>(c.in[1]));
      c.out += std::string{'\x05', '\x00'};
      c.stage = kConnect;
    }
    if (c.stage == kConnect) {
      if (c.in.size() < 5) return true;
      const auto type = static_cast<unsigned char>(c.in[3]);
      const std::size_t size = type == 0x01   ? 10
                               : type == 0x04 ? 22
                               : type == 0x03 ? 7u + static_cast<unsigned char>(c.in[4])
                                              : 0;
      if (size == 0) return false;
      if (c.in.size() < size) return true;
      c.in.erase(0, size);
      c.out += std::string{'\x05', '\x00', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01', '\x00',
                           '\x50'};
      c.stage = kRequest;
    }
    if (c.stage == kRequest) {
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return c.in.size() < 65536;
      const std::string line = requestLine(c.in);
      if (line.starts_with("GET /ip ") || line.starts_with("GET http://httpbin.org/ip ")) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        char origin[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, origin, sizeof origin);
        c.out += httpResponse(200, "OK", echoBody(origin), "Content-Type: application/json\r\n");
      } else {
        c.out += httpResponse(404, "Not Found", "not here\n");
      }
      c.stage = kClosing;
    }
    return true;
  }

  int http_ = -1;
  int socks5_ = -1;
  std::map<int, Conn> conns_;
};

// An echoing HTTP proxy and a SOCKS5 proxy in a child process, so that the
// descriptors of their side of each connection do not count against the
// stage's limit, as a real proxy's would not.
class ForkedPeers {
 public:
  ForkedPeers() {
    int ports[2] = {-1, -1};
    int hold[2] = {-1, -1};
    if (::pipe(ports) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      {
        EventPeers peers;
        const std::uint16_t got[2] = {peers.httpPort, peers.socks5Port};
        if (peers.ok() &&
            ::write(ports[1], got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
          // Until the test closes its end, or ends.
          peers.serve(hold[0]);
        }
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::uint16_t got[2] = {0, 0};
    if (pid_ > 0 && ::read(ports[0], got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
      http = got[0];
      socks5 = got[1];
    }
    ::close(ports[0]);
  }
  ~ForkedPeers() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForkedPeers(const ForkedPeers&) = delete;
  ForkedPeers& operator=(const ForkedPeers&) = delete;

  std::uint16_t http = 0;
  std::uint16_t socks5 = 0;

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

// `count` proxies on distinct loopback addresses under `prefix`, taking
// turns between the forked HTTP and SOCKS5 proxies.
ProxyList peerList(const ForkedPeers& peers, int count, const std::string& prefix) {
  ProxyList list;
  for (int i = 0; i < count; ++i) {
    const std::string ip = prefix + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    list.push_back({ip, std::to_string(i % 2 == 0 ? peers.http : peers.socks5),
                    i % 2 == 0 ? "http" : "socks5", 0});
  }
  return list;
}

// Enough slots for the stage to spread them over several loops (on a
// machine with several hardware threads), every proxy answering at once:
// each is found exactly once, logged in the order returned, and counted.
// Two thousand connections come at once to two peers that start a thread
// for each, slow under ThreadSanitizer: the time-out leaves them room.
TEST(PoolManySlots, EveryProxyAnsweringAtOnceIsFoundOnce) {
  ForkedPeers peers;
  ASSERT_NE(peers.http, 0) << "the proxies' process did not start";
  const ProxyList many = peerList(peers, 2400, "127.1.");
  TempDir dir;
  CapturedConsole cc(false);
  const Counters before = Counters::now();
  const ProxyList working = checkProxiesIn(cc.con, dir.path(), many, kAmpleTimeout, 2000).working;
  const Counters delta = Counters::now() - before;

  std::vector<std::string> got;
  for (const ProxyInfo& p : working) got.push_back(address(p));
  EXPECT_EQ(lines(dir.read("success.txt")), got);
  std::vector<std::string> want;
  for (const ProxyInfo& p : many) want.push_back(address(p));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(delta.checked, 2400);
  EXPECT_EQ(delta.working, 2400);
  EXPECT_EQ(delta.dead, 0);
}

// Run by its own CTest entry under `ulimit -n 256`: a thread setting far
// above what the descriptors allow must still find every working proxy.
TEST(PoolUnderFdLimit, EveryWorkingProxyIsFound) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max > 256)
    GTEST_SKIP() << "run under ulimit -n 256 (hard limit " << lim.rlim_max << ")";

  ForkedPeers peers;
  ASSERT_NE(peers.http, 0) << "the proxies' process did not start";
  const ProxyList many = peerList(peers, 600, "127.0.");
  TempDir dir;
  CapturedConsole cc(false);
  const ProxyList working = checkProxiesIn(cc.con, dir.path(), many, kAmpleTimeout, 5000).working;
  EXPECT_EQ(working.size(), many.size());
  EXPECT_EQ(lines(dir.read("success.txt")).size(), many.size());
}

// A folder of the test's own that a real file system makes hard to write
// to, mounted in the sandbox's private mount namespace and unmounted when
// dropped.
class BrokenFolder {
 public:
  enum Kind {
    kReadOnly,  ///< a read-only bind mount of an empty folder
    kFull,      ///< a tmpfs whose one page is taken: no free block
    kFills,     ///< a tmpfs of one free page, which fills part-way through a run
  };
  explicit BrokenFolder(Kind kind) {
    const char* at = dir_.path().c_str();
    if (kind == kReadOnly) {
      mounted_ = ::mount(at, at, nullptr, MS_BIND, nullptr) == 0;
      ok_ =
          mounted_ && ::mount(nullptr, at, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
      return;
    }
    mounted_ = ::mount("tmpfs", at, "tmpfs", 0, "size=4k") == 0;
    ok_ = mounted_;
    if (ok_ && kind == kFull) {
      std::ofstream(dir_.path() / "filler", std::ios::binary) << std::string(4096, 'x');
      ok_ = std::filesystem::file_size(dir_.path() / "filler") == 4096;
    }
  }
  ~BrokenFolder() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  BrokenFolder(const BrokenFolder&) = delete;
  BrokenFolder& operator=(const BrokenFolder&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string read(const std::string& name) const { return dir_.read(name); }
  // Gives the full tmpfs its page back.
  void freeUp() { std::filesystem::remove(dir_.path() / "filler"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  bool ok_ = false;
};

using testing::TextInput;

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size())
    ++n;
  return n;
}

// The proxy lines of a file: it must end on a whole line, and no line may
// be there twice.
std::vector<std::string> wholeLines(const std::string& text, const std::string& what) {
  EXPECT_TRUE(text.empty() || text.ends_with("\n")) << what << " ends on a torn line";
  const std::vector<std::string> out = lines(text);
  EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), out.size())
      << what << " holds a line twice";
  return out;
}

// Whole runs but for the scraping, with the real check and save stages in a
// folder that cannot take their files: the failure is said, the exit status
// is 1, no file holds a torn or a wrong line, and every working proxy is in
// a file or on the console.
TEST(PoolOnDisk, NothingLostAndNoFailureCalledSuccess) {
  ForkedPeers peers;
  ASSERT_NE(peers.http, 0) << "the proxies' process did not start";
  const ProxyList many = peerList(peers, 400, "127.2.");
  std::set<std::string> want;
  for (const ProxyInfo& p : many) want.insert(address(p));
  std::tm when{};
  when.tm_year = 125;
  when.tm_mday = 1;
  const std::string stamp = resultTimestamp(when);

  struct Case {
    const char* name;
    BrokenFolder::Kind kind;
    std::string redLine;  ///< the success log's one red line
    bool someLogged;      ///< success.txt holds part of the list
  };
  const std::string noSpace = std::strerror(ENOSPC);
  const Case cases[] = {
      {"read-only folder", BrokenFolder::kReadOnly,
       "  ✗ Could not create success.txt: " + std::string(std::strerror(EROFS)) + "\n", false},
      {"no free block", BrokenFolder::kFull, "  ✗ Could not write success.txt: " + noSpace + "\n",
       false},
      {"fills part-way", BrokenFolder::kFills, "  ✗ Could not write success.txt: " + noSpace + "\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokenFolder folder(c.kind);
    ASSERT_TRUE(folder.ok()) << std::strerror(errno);
    Stages stages;
    stages.scrape = [&](Console&, std::string_view) { return many; };
    stages.check = [&](Console& con, const ScrapedProxies& proxies, std::chrono::milliseconds timeout,
                       std::int64_t threads) {
      return checkProxiesIn(con, folder.path(), proxies, timeout, threads);
    };
    stages.save = [&](Console& con, const ProxyList& proxies, std::string_view protocol) {
      return saveProxiesIn(con, folder.path(), proxies, protocol, when);
    };
    stages.finalStats = printFinalStats;
    CapturedConsole cc(false);
    // An ample time-out: every proxy of the list works.
    TextInput answers("60000\n4\n200\n\n");
    LineReader in(answers);
    EXPECT_EQ(runSequence(cc.con, in, stages), 1);

    const std::string text = cc.writer.text();
    EXPECT_EQ(occurrences(text, "success.txt: "), 1u) << "one red line for the success log";
    EXPECT_NE(text.find(c.redLine), std::string::npos) << text.substr(0, 2000);
    // The panel went on below the line, to the final counts.
    const std::string finalCounts = "✓ WORKING: " + std::to_string(totalWorking.load()) + " ";
    ASSERT_NE(text.rfind(finalCounts), std::string::npos);
    EXPECT_LT(text.find(c.redLine), text.rfind(finalCounts));
    EXPECT_EQ(text.find("Files created successfully!"), std::string::npos);
    EXPECT_NE(text.find("  │ Some files could not be written in full!\n"), std::string::npos);

    std::set<std::string> kept;
    std::vector<std::string> logged;
    if (c.kind != BrokenFolder::kReadOnly) {
      logged = wholeLines(folder.read("success.txt"), "success.txt");
      EXPECT_EQ(!logged.empty(), c.someLogged) << logged.size() << " lines logged";
      EXPECT_LT(logged.size(), many.size());
      for (const std::string& l : logged) {
        EXPECT_EQ(want.count(l), 1u) << l << " in success.txt is no working proxy";
        kept.insert(l);
      }
      for (const char* label : {"all", "http", "socks5"}) {
        const std::string name = std::string("working_") + label + "_" + stamp + ".txt";
        for (const std::string& l : wholeLines(folder.read(name), name)) {
          EXPECT_EQ(want.count(l), 1u) << l << " in " << name;
          kept.insert(l);
        }
      }
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "nothing can be created";
    }
    // The list on the console: every working proxy, after the SAVED lines.
    const std::string head = "  ✗ No file holds all 400 working proxies; here they are:\n";
    const std::size_t listed = text.find(head);
    ASSERT_NE(listed, std::string::npos);
    EXPECT_GT(listed, text.find("[ SAVED ]"));
    const std::size_t end = text.find("\n\n", listed + head.size());
    const std::vector<std::string> printedList =
        wholeLines(text.substr(listed + head.size(), end - listed - head.size() + 1),
                   "the list on the console");
    EXPECT_EQ(std::set<std::string>(printedList.begin(), printedList.end()), want);
    kept.insert(printedList.begin(), printedList.end());
    EXPECT_EQ(kept, want) << "every working proxy is in a file or on the console";
  }
}

// The success log on a disk with no free block: the lines stay queued, the
// first failure is given once, and once the disk frees up they are written
// with the next batch, whole and in order, so the log ends complete.
TEST(PoolOnDisk, SuccessLogWritesWhatWaitedOnceTheDiskFreesUp) {
  BrokenFolder folder(BrokenFolder::kFull);
  ASSERT_TRUE(folder.ok()) << std::strerror(errno);
  auto opened = SuccessLog::open(folder.path() / "success.txt");
  ASSERT_TRUE(opened.ok()) << opened.reason();
  SuccessLog& log = **opened;
  std::atomic<int> tried{0};
  log.append({"1.1.1.1", "80", "http", 5}, [&] { ++tried; });
  log.append({"2.2.2.2", "8080", "http", 5}, [&] { ++tried; });
  log.drain();
  EXPECT_EQ(tried.load(), 2) << "each slot goes on once its line was tried";
  EXPECT_EQ(folder.read("success.txt"), "");
  EXPECT_EQ(log.takeFirstFailure(), std::optional<std::string>(std::strerror(ENOSPC)));
  EXPECT_EQ(log.takeFirstFailure(), std::nullopt) << "said once";

  folder.freeUp();
  log.append({"3.3.3.3", "3128", "http", 5}, [&] { ++tried; });
  log.drain();
  EXPECT_EQ(tried.load(), 3);
  EXPECT_EQ(folder.read("success.txt"), "1.1.1.1:80\n2.2.2.2:8080\n3.3.3.3:3128\n");
  EXPECT_TRUE(log.close().ok());
  EXPECT_EQ(log.takeFirstFailure(), std::nullopt);
}

// A write that fills the disk part-way through a line: the torn piece is cut
// off, and close says the log is not complete.
TEST(PoolOnDisk, SuccessLogIsCutBackToItsLastWholeLine) {
  BrokenFolder folder(BrokenFolder::kFills);
  ASSERT_TRUE(folder.ok()) << std::strerror(errno);
  auto opened = SuccessLog::open(folder.path() / "success.txt");
  ASSERT_TRUE(opened.ok()) << opened.reason();
  SuccessLog& log = **opened;
  // 10200 bytes in lines of 17, appended at once: 4096 fit, which ends
  // inside a line.
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(100 + i);
    log.append({"127.0.0." + std::to_string(10 + i % 10), "1" + n + "0", "http", 1}, nullptr);
  }
  const Result<void> closed = log.close();
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(closed.reason(), std::strerror(ENOSPC));
  const std::string text = folder.read("success.txt");
  EXPECT_FALSE(text.empty()) << "the lines that fit are kept";
  EXPECT_LT(text.size(), 4096u);
  wholeLines(text, "success.txt");
}

// A result file on a disk that fills part-way through it keeps the whole
// lines that fit, and its summary line says how many, in red; the per-
// protocol file after it gets none.
TEST(PoolOnDisk, ResultFileFilledPartWayKeepsItsWholeLines) {
  BrokenFolder folder(BrokenFolder::kFills);
  ASSERT_TRUE(folder.ok()) << std::strerror(errno);
  ProxyList proxies;
  for (int i = 0; i < 400; ++i) {
    proxies.push_back({"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                       std::to_string(1000 + i), "socks5", 3});
  }
  std::tm when{};
  when.tm_year = 125;
  when.tm_mday = 1;
  const std::string stamp = resultTimestamp(when);
  CapturedConsole cc(false);
  const SavedFiles saved = saveProxiesIn(cc.con, folder.path(), proxies, "all", when);
  EXPECT_FALSE(saved.allFileWhole);
  EXPECT_FALSE(saved.everyFileWhole);

  const std::vector<std::string> kept =
      wholeLines(folder.read("working_all_" + stamp + ".txt"), "the all file");
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), proxies.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], address(proxies[i]));
  EXPECT_EQ(folder.read("working_socks5_" + stamp + ".txt"), "");
  const std::string noSpace = std::strerror(ENOSPC);
  const std::vector<std::string> all = cc.writer.lines();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "  📁 working_all_" + stamp + ".txt (incomplete, " +
                          std::to_string(kept.size()) + " of 400 proxies: " + noSpace + ")"),
            all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "  📁 working_socks5_" + stamp +
                          ".txt (incomplete, 0 of 400 proxies: " + noSpace + ")"),
            all.end());
}

}  // namespace
}  // namespace zulproxy
