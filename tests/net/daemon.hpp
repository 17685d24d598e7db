#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zulproxy::testing {

/// A server program started by a test, in a process group of its own, with
/// its output in a log file; stopped by its process id when dropped.
class Daemon {
 public:
  /// Starts `argv` and waits (at most 5 s) until 127.0.0.1:`port` accepts.
  Daemon(std::vector<std::string> argv, std::uint16_t port, std::filesystem::path log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// True once the port accepted connections.
  bool ready() const { return ready_; }
  /// What the program printed so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::filesystem::path log_;
};

/// A port on 127.0.0.1 that is free right now.
std::uint16_t freePort();

/// `argv` of a server that detaches itself (forks, leaves its process group
/// and lets its parent exit), run instead by a shell that is pid 1 of a pid
/// namespace of its own: stopping the Daemon ends the namespace, and with it
/// every process of the server.
std::vector<std::string> inOwnPidNamespace(std::vector<std::string> argv);

/// An hpsockd configuration: SOCKS4 and SOCKS5 without authentication on
/// `address`:`port` for clients on loopback, CONNECT to anywhere, working
/// files in `dir` (which the server, as nobody, must be able to write).
std::string hpsockdConf(const std::string& dir, const std::string& address, std::uint16_t port);

}  // namespace zulproxy::testing
