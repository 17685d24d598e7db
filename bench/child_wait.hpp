#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace zulproxy::bench {

/// How a child process ended: its wait status, its resource use (its
/// children's included) and when it was seen to end.
struct ChildEnd {
  int status = 0;
  rusage usage{};
  std::chrono::steady_clock::time_point at;
};

/// Waits for `pid`, looking every `every`, until `deadline`. Past it the
/// child is killed (with its process group when `group`), reaped, and
/// nothing is returned.
inline std::optional<ChildEnd> waitChild(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                         std::chrono::microseconds every, bool group = false) {
  ChildEnd end;
  while (true) {
    if (::wait4(pid, &end.status, WNOHANG, &end.usage) == pid) {
      end.at = std::chrono::steady_clock::now();
      return end;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    ::usleep(static_cast<useconds_t>(every.count()));
  }
  ::kill(group ? -pid : pid, SIGKILL);
  ::wait4(pid, &end.status, 0, &end.usage);
  return std::nullopt;
}

}  // namespace zulproxy::bench
