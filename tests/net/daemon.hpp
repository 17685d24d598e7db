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

}  // namespace zulproxy::testing
