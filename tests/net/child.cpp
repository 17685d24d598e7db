#include "net/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace zulproxy::testing {

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool ChildEnd::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

pid_t forkChild(const std::function<void()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above.
  if (::getppid() != parent) ::_exit(1);
  body();
  ::_exit(1);
}

namespace {

// Opens `file` (or /dev/null) onto descriptor `target`; the descriptor it
// was opened on does not outlive the exec.
bool openOnto(const std::filesystem::path& file, int flags, int target) {
  const int fd = ::open(file.empty() ? "/dev/null" : file.c_str(), flags | O_CLOEXEC, 0600);
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return fd >= 0 && ::dup2(fd, target) == target;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = forkChild([&] {
    if (setup.ownGroup) ::setpgid(0, 0);
    const bool streams =
        openOnto({}, O_RDONLY, 0) &&
        (setup.outFd >= 0 ? ::dup2(setup.outFd, 1) == 1
                          : openOnto(setup.out, O_WRONLY | O_CREAT | O_TRUNC, 1)) &&
        (setup.errors == ErrorsTo::kInherit ||
         (setup.errors == ErrorsTo::kOut ? ::dup2(1, 2) == 2 : openOnto({}, O_WRONLY, 2)));
    if (!streams || (!setup.dir.empty() && ::chdir(setup.dir.c_str()) != 0)) ::_exit(126);
    ::execvp(args[0], args.data());
    // Said where the child's errors go (a server's log would be empty),
    // with no allocation between the fork and the exit.
    const std::string_view parts[] = {"cannot start ", args[0], "\n"};
    for (const std::string_view part : parts) {
      if (::write(2, part.data(), part.size()) < 0) break;
    }
    ::_exit(127);
  });
  // The group is made on both sides of the fork, so that it exists by the
  // time anyone may end it, however late the child runs; once the child has
  // made it itself (or exec'd), this call fails, which changes nothing.
  if (pid > 0 && setup.ownGroup) ::setpgid(pid, pid);
  return pid;
}

std::optional<ChildEnd> waitChild(pid_t pid, Clock::time_point deadline, bool group) {
  ChildEnd end;
  for (;;) {
    const pid_t done = ::wait4(pid, &end.status, WNOHANG, &end.usage);
    if (done == pid) {
      end.at = Clock::now();
      return end;
    }
    if ((done < 0 && errno != EINTR) || Clock::now() > deadline) break;
    ::usleep(2000);
  }
  // A child that is not (yet) a group's leader is ended by itself.
  if (!group || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  ::wait4(pid, &end.status, 0, &end.usage);
  return std::nullopt;
}

std::optional<ChildEnd> runChild(const std::vector<std::string>& argv, const ChildSetup& setup,
                                 Clock::duration limit) {
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, setup);
  if (pid < 0) return std::nullopt;
  return waitChild(pid, start + limit, setup.ownGroup);
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace zulproxy::testing
