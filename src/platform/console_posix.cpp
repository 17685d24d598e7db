// The console on POSIX: write(2) per piece, read(2) per call, no SIGPIPE.

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace zulproxy::platform {

namespace {

// One write(2) per piece. A short or failed write is not retried: console
// output is best effort.
class FdWriter final : public Writer {
 public:
  void plain(std::string_view piece) override { put(piece); }
  void styled(std::string_view piece) override { put(piece); }

 private:
  static void put(std::string_view piece) {
    if (piece.empty()) return;
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, piece.data(), piece.size());
  }
};

class FdInput final : public InputSource {
 public:
  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }
};

}  // namespace

Writer& prepareStdout() {
  // A reader that went away must not kill the run: the write fails with
  // EPIPE and is ignored like any other console write error.
  ::signal(SIGPIPE, SIG_IGN);
  static FdWriter writer;
  return writer;
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

InputSource& stdinSource() {
  static FdInput input;
  return input;
}

}  // namespace zulproxy::platform
