#pragma once

// The one way the tests and the benchmarks run another process (Linux only).
// Every child dies with the process that started it (SIGKILL on its
// parent's death), and every wait has a deadline past which the child is
// killed by its PID.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zulproxy::testing {

using Clock = std::chrono::steady_clock;

/// Seconds of a duration, as a double.
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// User plus system seconds of a resource use.
double cpuSeconds(const rusage& usage);

/// Where a started program's standard error goes.
enum class ErrorsTo : std::uint8_t {
  kNull,     ///< /dev/null
  kInherit,  ///< the starting process's
  kOut,      ///< wherever standard output goes
};

/// Where a started program's standard streams go (its input is /dev/null)
/// and where it starts.
struct ChildSetup {
  std::filesystem::path out;  ///< standard output, truncated; empty: /dev/null
  int outFd = -1;             ///< standard output onto this descriptor instead
  ErrorsTo errors = ErrorsTo::kNull;
  std::filesystem::path dir;  ///< working directory; empty: the starting process's
  bool ownGroup = false;      ///< a process group of its own, ended whole past the deadline
};

/// How a child ended: its wait status, its resource use (its own children's
/// included) and when it was seen to end.
struct ChildEnd {
  int status = 0;
  rusage usage{};
  Clock::time_point at;

  /// Whether it exited by itself with `code`.
  bool exited(int code) const;
};

/// Forks a child that dies with this process and runs `body`, which must end
/// in an exec or `_exit`; -1 when no process could be made.
pid_t forkChild(const std::function<void()>& body);

/// Starts `argv` (argv[0] looked up in PATH) as `setup` says; -1 on failure.
/// A child that cannot start exits 127 (126 when its set-up fails).
pid_t spawn(const std::vector<std::string>& argv, const ChildSetup& setup = {});

/// Waits for `pid` until `deadline`; past it the child (its group when
/// `group`) is killed, reaped, and nothing is returned.
std::optional<ChildEnd> waitChild(pid_t pid, Clock::time_point deadline, bool group = false);

/// `spawn`, then `waitChild` for at most `limit` after the start.
std::optional<ChildEnd> runChild(const std::vector<std::string>& argv, const ChildSetup& setup,
                                 Clock::duration limit);

/// Whether `name` is an executable file in a directory of PATH.
bool onPath(const std::string& name);

}  // namespace zulproxy::testing
