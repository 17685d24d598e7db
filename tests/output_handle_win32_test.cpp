// Windows output handles that are not a console: which of them count as a
// terminal, and that the writer hands pipes and files every byte unchanged.
// (A real console is tested by console_pty_win32_test.cpp, on a pty.)

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/console_win32.hpp"
#include "temp_dir.hpp"

namespace zulproxy {
namespace {

// Closes a handle when dropped.
class Owned {
 public:
  explicit Owned(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Owned() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A hex number of this process, so that parallel test runs use different
// pipe names while keeping the shape of a terminal's pipe name.
std::string processHex() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(::GetCurrentProcessId()));
  return buf;
}

TEST(OutputHandle, WhichHandlesAreTerminals) {
  const std::string hex = processHex();
  struct Case {
    std::string pipeName;  // under \\.\pipe\ .
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"msys-" + hex + "-pty0-to-master", true},
      {"cygwin-" + hex + "-pty12-from-master", true},
      {"msys-" + hex + "-pty3-to-master-nat", true},  // a suffix after a dash is tolerated
      {"msys-" + hex + "-pty0-to-masterx", false},
      {"msys-" + hex + "-pty-to-master", false},  // no terminal number
      {"msys--pty0-to-master", false},            // no hex part
      {"cygwin-" + hex + "-tty0-from-master", false},
      {"mingw-" + hex + "-pty0-to-master", false},
      {"zulproxy-" + hex + "-output", false},
  };
  for (const Case& c : cases) {
    const std::wstring path = L"\\\\.\\pipe\\" + widen(c.pipeName);
    const Owned server(::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND,
                                          PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(server.valid()) << c.pipeName << ": error " << ::GetLastError();
    const Owned client(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(client.valid()) << c.pipeName << ": error " << ::GetLastError();
    EXPECT_EQ(platform::isTerminalHandle(client.get()), c.terminal) << c.pipeName;
  }

  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  const Owned r(readEnd);
  const Owned w(writeEnd);
  EXPECT_FALSE(platform::isTerminalHandle(w.get())) << "an anonymous pipe";

  testing::TempDir dir;
  const Owned file(::CreateFileW((dir.path() / "out").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  EXPECT_FALSE(platform::isTerminalHandle(file.get())) << "a file";

  const Owned nul(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(nul.valid());
  EXPECT_FALSE(platform::isTerminalHandle(nul.get())) << "a character device that is no console";
  EXPECT_FALSE(platform::isTerminalHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(platform::isTerminalHandle(nullptr));
}

// What the program writes around its coloured text: SGR sequences, the
// cursor and erase sequences, box drawing in UTF-8 and bare line feeds.
struct Piece {
  bool styled;
  std::string bytes;
};
const std::vector<Piece> kPieces = {
    {false, "\033[H\033[2J"},
    {true, "\033[96;1m"},
    {true, "  \xe2\x94\x8c\xe2\x94\x80"},
    {true, "\033[0m"},
    {true, "\033[92;1m  \xe2\x9c\x93 Threads: 500\033[0;22m\n"},
    {false, "\n"},
    {false, "\033[7A\033[J"},
    {true, "\033[36m\xe2\x94\x80\033[0m\r\n"},
    {false, "\033[2K\r"},
};

std::string joined() {
  std::string all;
  for (const Piece& p : kPieces) all += p.bytes;
  return all;
}

void writeAll(Writer& w) {
  for (const Piece& p : kPieces) p.styled ? w.styled(p.bytes) : w.plain(p.bytes);
}

TEST(OutputHandle, PipeGetsEveryByteUnchanged) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));  // room for it all
  const Owned r(readEnd);
  {
    const Owned w(writeEnd);
    writeAll(*platform::makeHandleWriter(w.get()));
  }
  std::string got;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(r.get(), buf, sizeof buf, &n, nullptr) != 0 && n > 0) got.append(buf, n);
  EXPECT_EQ(got, joined());
}

TEST(OutputHandle, FileGetsEveryByteUnchanged) {
  testing::TempDir dir;
  {
    const Owned file(::CreateFileW((dir.path() / "out").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    writeAll(*platform::makeHandleWriter(file.get()));
    DWORD mode = 0;
    EXPECT_EQ(::GetConsoleMode(file.get(), &mode), 0) << "a file has no console mode to change";
  }
  EXPECT_EQ(dir.read("out"), joined());
}

}  // namespace
}  // namespace zulproxy
