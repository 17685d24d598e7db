#include "net/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/child.hpp"
#include "net/peers.hpp"

namespace zulproxy::testing {

namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Daemon::Daemon(std::vector<std::string> argv, std::uint16_t port, std::filesystem::path log)
    : log_(std::move(log)) {
  ChildSetup setup;
  setup.out = log_;
  setup.errors = ErrorsTo::kOut;
  // A group of its own, so servers that fork workers are stopped whole.
  setup.ownGroup = true;
  // A name without a slash is looked up on PATH (scripts/test-servers.sh).
  pid_ = spawn(argv, setup);
  if (pid_ < 0) {
    std::ofstream(log_) << "cannot start " << argv[0] << ": " << std::strerror(errno) << "\n";
    return;
  }
  // Until it accepts: squid alone takes a second on a quiet machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port)) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // Past the grace the whole group is killed and reaped.
  waitChild(pid_, Clock::now() + 3s, true);
}

std::string Daemon::output() const {
  std::ifstream in(log_);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint16_t freePort() { return closedPort(); }

std::vector<std::string> inOwnPidNamespace(std::vector<std::string> argv) {
  // The shell starts the server, and ends at once (and the namespace with
  // it) when that fails or when the Daemon's SIGTERM arrives; pid 1 gets
  // only the signals it has a handler for.
  const char* shell = "trap 'exit 0' TERM; \"$@\" || exit; while :; do sleep 1 & wait $!; done";
  std::vector<std::string> wrapped = {"unshare", "--pid", "--fork", "--kill-child", "--", "sh",
                                      "-c",      shell,   "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string hpsockdConf(const std::string& dir, const std::string& address, std::uint16_t port) {
  // Method 254 is hpsockd's SOCKS4; 0 is SOCKS5 without authentication.
  std::ostringstream conf;
  conf << "daemon {\n"
       << "  listen-address { " << address << "; };\n"
       << "  port " << port << ";\n"
       << "  directory \"" << dir << "\";\n"
       << "  negotiate-file \"negotiate\";\n"
       << "  user \"nobody\";\n"
       << "};\n"
       << "route { { default 127.0.0.1 }; };\n"
       << "method-list {\n"
       << "  { number 0; name \"noAuth\"; internal; flags 0; };\n"
       << "  { number 254; name \"v4\"; internal; flags 0; };\n"
       << "};\n"
       << "client-method { { src { 127/8; }; method { \"v4\"; \"noAuth\"; }; }; };\n"
       << "client {\n"
       << "  permit connect { src { 127/8; }; };\n"
       << "  deny { };\n"
       << "};\n";
  return conf.str();
}

}  // namespace zulproxy::testing
