/*
 * Launches child programs with posix_spawnp, polls them against steady-clock deadlines and makes
 * uniquely named scratch directories. A pid returned by spawnProcess has to reach waitProcess,
 * which reaps the child. The detail functions carry the pipe of runReading: the parent closes its
 * write end after the spawn, readUntil passes chunks on until end of file or the deadline, and
 * waitProcess then collects the exit code.
 */
#include "scrape_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

extern char** environ;

namespace zulproxy::bench {

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

BenchDir::BenchDir(const std::string& prefix) {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (prefix + std::to_string(rd()));
    // False means the directory already exists, so another number is drawn; path_ is set only for
    // a directory made here, which is what lets the destructor delete it whole.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

BenchDir::~BenchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

pid_t spawnProcess(const std::vector<std::string>& argv, int stdoutFd, bool quiet) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    // The copy on descriptor 1 survives the exec, while the pipe's own descriptors are
    // close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitProcess(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a child that has already ended still yields its exit code when the
    // deadline is past.
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool haveProgram(const std::string& name) {
  // The name is passed as the shell's $0, so spaces or quotes in it are not parsed as script.
  const pid_t pid = spawnProcess({"sh", "-c", "command -v \"$0\" >/dev/null", name});
  return pid > 0 && waitProcess(pid, Clock::now() + std::chrono::seconds(10)) == 0;
}

namespace detail {

int openPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

void closeFd(int fd) { close(fd); }

bool readUntil(int fd, Clock::time_point deadline, void (*call)(void*, const char*, std::size_t),
               void* context) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Milliseconds are truncated: 0.4 ms left counts as 0 and ends the read, while 2500 ms left
    // polls for 1000 and computes the rest again.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    call(context, buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace detail

}  // namespace zulproxy::bench
