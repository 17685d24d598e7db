// Runs the real binary with no network: each run is in a network namespace
// of its own, with standard output on a pipe, a file or a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_writer.hpp"
#include "console/style.hpp"
#include "temp_dir.hpp"

namespace zulproxy {
namespace {

using testing::TempDir;

// Where the child's standard output goes. kClosedPipe is a pipe whose reading end the parent also
// closes, so what the program writes has no reader.
enum class Out { kPipe, kPty, kFile, kClosedPipe };

struct RunOptions {
  Out out = Out::kPipe;
  std::string input;  ///< written to standard input, which is then closed
  // Applied after runProgram's own defaults, so an entry for TERM or NO_COLOR wins over them.
  std::vector<std::pair<std::string, std::string>> env;  ///< set in the child
  std::vector<std::string> args;
};

struct RunResult {
  bool isolated = true;  ///< false when no network namespace could be made
  // A program ended by a signal keeps the -1, so a test expecting 0 also rules out a crash.
  int status = -1;       ///< exit status, or -1 when it did not exit normally
  std::string output;
};

// Exit status by which the child tells runProgram that it failed before the program was started.
constexpr int kNoNamespace = 77;
// A whole run that finds nothing, however busy the machine: only a run that
// hangs comes near it.
constexpr auto kRunLimit = std::chrono::seconds(300);

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Collects output until the stream ends, an error comes or the deadline passes, and returns what
// has arrived by then. Each poll gets only the time still left, so a program that keeps trickling
// output cannot stretch the limit.
std::string readAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // end of the pipe, or EIO once the pty's last writer is gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Forks, wires the child's input and output, runs the binary in `cwd` and gathers output and
// status. Failures to set up a pipe or terminal, or to end in time, are reported to the running
// test; a missing namespace only clears `isolated`.
RunResult runProgram(const RunOptions& options, const TempDir& cwd) {
  RunResult result;
  int inPipe[2];
  if (::pipe(inPipe) != 0) ADD_FAILURE() << "pipe";
  int outRead = -1;
  int outWrite = -1;
  TempDir outDir;  // a file output lives outside the working directory
  const std::string outFile = (outDir.path() / "stdout").string();
  if (options.out == Out::kPipe || options.out == Out::kClosedPipe) {
    int p[2];
    if (::pipe(p) != 0) ADD_FAILURE() << "pipe";
    outRead = p[0];
    outWrite = p[1];
  } else if (options.out == Out::kPty) {
    termios raw{};
    ::cfmakeraw(&raw);  // no line-feed translation: the bytes arrive as written
    if (::openpty(&outRead, &outWrite, nullptr, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
  } else {
    outWrite = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The plain call needs privilege. The fallback makes a user namespace as well, inside which an
    // unprivileged process may create the network one.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      ::_exit(kNoNamespace);
    }
    // A new session detaches the child from the terminal the tests themselves were started on.
    if (options.out == Out::kPty) ::setsid();
    ::dup2(inPipe[0], STDIN_FILENO);
    ::dup2(outWrite, STDOUT_FILENO);
    // The originals must go after dup2: a writing end of the input pipe left open here would keep
    // the program from ever seeing the end of its own input.
    closeQuietly(inPipe[0]);
    closeQuietly(inPipe[1]);
    closeQuietly(outRead);
    closeQuietly(outWrite);
    // From here 126 means the directory could not be entered and 127 that the binary could not be
    // started. _exit leaves the buffers and exit handlers copied from the test process alone.
    if (::chdir(cwd.path().c_str()) != 0) ::_exit(126);
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm-256color", 1);
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    // The pointers borrow from `options`, which outlives the execv call; the list must end in a
    // null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZULPROXY_BINARY));
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ZULPROXY_BINARY, argv.data());
    ::_exit(127);
  }

  // The parent has to drop its writing end, or readAll would wait for an end of stream that cannot
  // come while this copy is open.
  closeQuietly(inPipe[0]);
  closeQuietly(outWrite);
  if (options.out == Out::kClosedPipe) {
    // Nobody reads: every console write of the program fails.
    closeQuietly(outRead);
    outRead = -1;
  }
  // The whole input goes in before any output is read, so it has to fit the pipe's buffer; the
  // tests send a few bytes.
  if (!options.input.empty()) {
    [[maybe_unused]] const ssize_t n =
        ::write(inPipe[1], options.input.data(), options.input.size());
  }
  // Closing gives the program end of input once it has read the answers.
  closeQuietly(inPipe[1]);

  // One deadline covers both reading and waiting: time spent in readAll is not granted again
  // below.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  if (outRead >= 0) result.output = readAll(outRead, deadline);
  closeQuietly(outRead);

  int status = 0;
  pid_t waited = 0;
  // Polled rather than blocking, so a program that hangs after closing its output is still caught.
  // File and closed-pipe runs do all their waiting here.
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end within the time limit";
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (result.status == kNoNamespace) result.isolated = false;
  // Read only now that the child has been waited for, so the file is complete.
  if (options.out == Out::kFile) {
    std::ifstream in(outFile, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    result.output = s.str();
  }
  return result;
}

// Clearing the screen does not count: piped output starts with those escapes and is still expected
// to give false.
bool hasSgr(const std::string& text) { return testing::stripSgr(text) != text; }

// A macro because GTEST_SKIP must return from the test itself and `result` must stay visible after
// it.
#define RUN_OR_SKIP(result, options, dir)            \
  const RunResult result = runProgram(options, dir); \
  if (!result.isolated) GTEST_SKIP() << "cannot make a network namespace here"

TEST(EndToEnd, NoNetworkTakesTheNothingFoundPath) {
  for (Out out : {Out::kPipe, Out::kFile}) {
    TempDir cwd;
    RunOptions options;
    options.out = out;
    RUN_OR_SKIP(r, options, cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output.starts_with("\033[H\033[2J")) << r.output.substr(0, 20);
    EXPECT_FALSE(hasSgr(r.output)) << "standard output is not a terminal";
    const std::string countBox = "  │  Scraped 0 unique proxies (duplicates removed)  │\n";
    const std::size_t box = r.output.find(countBox);
    ASSERT_NE(box, std::string::npos);
    // If this box is missing, npos still passes the order check, but the search starting from npos
    // then finds nothing and fails.
    const std::size_t red = r.output.find("  │  No proxies found! Exiting...  │\n");
    EXPECT_GT(red, box);
    EXPECT_NE(r.output.find("Press ENTER to exit...", red), std::string::npos);
    EXPECT_EQ(r.output.find("CHECKING"), std::string::npos);
    EXPECT_TRUE(cwd.files().empty()) << "no file is created";
    // End of input at once: every setting takes its default.
    EXPECT_NE(r.output.find("  ✓ Timeout: 5000ms\n\n"), std::string::npos);
    EXPECT_NE(r.output.find("  ✓ Protocol: ALL PROTOCOLS\n\n"), std::string::npos);
    EXPECT_NE(r.output.find("  ✓ Threads: 500\n"), std::string::npos);
  }
}

// A write to a pipe without readers raises SIGPIPE, which by default kills the process and would
// show as -1 here.
TEST(EndToEnd, OutputNobodyReadsIsIgnored) {
  TempDir cwd;
  RunOptions options;
  options.out = Out::kClosedPipe;
  RUN_OR_SKIP(r, options, cwd);
  EXPECT_EQ(r.status, 0);
}

TEST(EndToEnd, AnswersInOneBlockReachEachPrompt) {
  TempDir cwd;
  RunOptions options;
  options.input = "3000\n3\n1000\n";
  RUN_OR_SKIP(r, options, cwd);
  EXPECT_EQ(r.status, 0);
  // The result follows the prompt's colon directly because a pipe does not echo the typed answer.
  EXPECT_NE(r.output.find(": "
                          "  ✓ Timeout: 3000ms\n\n"),
            std::string::npos);
  EXPECT_NE(r.output.find(": "
                          "  ✓ Protocol: SOCKS5\n\n"),
            std::string::npos);
  EXPECT_NE(r.output.find(": "
                          "  ✓ Threads: 1000\n"),
            std::string::npos);
}

TEST(EndToEnd, ArgumentsChangeNothing) {
  TempDir cwd;
  RunOptions plain;
  plain.input = "200\n1\n2\n";
  RUN_OR_SKIP(a, plain, cwd);
  RunOptions withArgs = plain;
  withArgs.args = {"--help", "-t", "1"};
  // No skip check is needed again: the first run has shown that a namespace can be made.
  const RunResult b = runProgram(withArgs, cwd);
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(a.output, b.output);
}

TEST(EndToEnd, ColourOnATerminalAndTheSwitches) {
  TempDir cwd;
  RunOptions pipeOptions;
  RUN_OR_SKIP(piped, pipeOptions, cwd);

  RunOptions tty;
  tty.out = Out::kPty;
  const RunResult coloured = runProgram(tty, cwd);
  EXPECT_EQ(coloured.status, 0);
  EXPECT_TRUE(coloured.output.starts_with("\033[H\033[2J"));
  EXPECT_NE(coloured.output.find(testing::printed(
                neonGreen, "  │  Scraped 0 unique proxies (duplicates removed)  │\n")),
            std::string::npos);
  EXPECT_NE(
      coloured.output.find(testing::printed(neonRed, "  │  No proxies found! Exiting...  │\n")),
      std::string::npos);
  // Colour may only add sequences: with them stripped, the terminal's bytes equal the piped ones.
  EXPECT_EQ(testing::stripSgr(coloured.output), piped.output);

  const std::vector<std::pair<std::string, std::string>> offSwitches = {{"NO_COLOR", "1"},
                                                                        {"TERM", "dumb"}};
  for (const auto& env : offSwitches) {
    // Replaces the list, so each switch is tried alone.
    tty.env = {env};
    const RunResult plain = runProgram(tty, cwd);
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(hasSgr(plain.output)) << env.first;
    EXPECT_EQ(plain.output, piped.output) << env.first;
  }
  tty.env = {{"NO_COLOR", ""}};
  EXPECT_TRUE(hasSgr(runProgram(tty, cwd).output)) << "an empty NO_COLOR leaves colour on";
}

}  // namespace
}  // namespace zulproxy
