#pragma once

// Child processes and temporary directories for the scraping benchmarks
// (Linux only). Every wait is bounded; a child past its deadline is killed by
// its PID.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zulproxy::bench {

using Clock = std::chrono::steady_clock;

/// Seconds between two time points, as a double.
double secondsBetween(Clock::time_point from, Clock::time_point to);

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when dropped.
class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix);
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Starts `argv` (argv[0] looked up in PATH) with standard output on
/// `stdoutFd` (-1: /dev/null), standard input on /dev/null and standard
/// error inherited, or on /dev/null when `quiet`; -1 on failure.
pid_t spawnProcess(const std::vector<std::string>& argv, int stdoutFd = -1, bool quiet = false);

/// Waits for `pid` until `deadline`, then kills it (SIGKILL) and reaps it.
/// Returns its exit code, or -1 when it was killed, died of a signal or
/// cannot be waited for.
int waitProcess(pid_t pid, Clock::time_point deadline);

/// Runs `argv` with standard output into a pipe and hands every chunk read
/// to `onChunk`, until the child ends or `deadline`. Returns the exit code as
/// `waitProcess` does.
template <typename OnChunk>
int runReading(const std::vector<std::string>& argv, Clock::time_point deadline, OnChunk&& onChunk);

/// Whether `name` is an executable in PATH.
bool haveProgram(const std::string& name);

namespace detail {
int openPipe(int fds[2]);
/// Reads from `fd` until EOF or `deadline`; false on a time-out.
bool readUntil(int fd, Clock::time_point deadline, void (*call)(void*, const char*, std::size_t),
               void* context);
void closeFd(int fd);
}  // namespace detail

template <typename OnChunk>
int runReading(const std::vector<std::string>& argv, Clock::time_point deadline,
               OnChunk&& onChunk) {
  int fds[2];
  if (detail::openPipe(fds) != 0) return -1;
  const pid_t pid = spawnProcess(argv, fds[1]);
  detail::closeFd(fds[1]);
  if (pid < 0) {
    detail::closeFd(fds[0]);
    return -1;
  }
  auto call = [](void* context, const char* data, std::size_t size) {
    (*static_cast<OnChunk*>(context))(data, size);
  };
  detail::readUntil(fds[0], deadline, call, &onChunk);
  detail::closeFd(fds[0]);
  return waitProcess(pid, deadline);
}

}  // namespace zulproxy::bench
