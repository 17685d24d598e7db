// The console on Windows: UTF-16 to consoles, SGR sequences turned into
// text attributes where the console cannot read them, pty pipes told apart.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/console_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "wire/chars.hpp"

namespace zulproxy::platform {

namespace {

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return usable(h) && ::GetConsoleMode(h, &mode) != 0;
}

// One write per piece, so a pty console under Wine gets each escape sequence
// whole. Failures and short writes are ignored, console output is best
// effort. A console gets the piece as UTF-16 (WriteConsoleW): given bytes it
// would read them in its own code page, rarely UTF-8, and break every box
// and tick. Anything else gets the bytes as they are: the program's lines
// end with a bare line feed.
void writeAll(HANDLE out, bool console, std::string_view piece) {
  if (piece.empty() || !usable(out)) return;
  const int size = static_cast<int>(std::min<std::size_t>(piece.size(), INT_MAX / 2));
  DWORD written = 0;
  // A write that fails is dropped, as on POSIX: the console is where it
  // would be said.
  if (console) {
    std::wstring wide(static_cast<std::size_t>(size), L'\0');  // never more units than bytes
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), size, wide.data(), size);
    if (units > 0) ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(units), &written, nullptr);
    return;
  }
  ::WriteFile(out, piece.data(), static_cast<DWORD>(size), &written, nullptr);
}

// SGR colour numbers are BGR-ordered bits (1 red, 2 green, 4 blue); console
// attributes put red and blue the other way round.
WORD foregroundBits(unsigned colour) {
  WORD bits = 0;
  if ((colour & 1U) != 0) bits |= FOREGROUND_RED;
  if ((colour & 2U) != 0) bits |= FOREGROUND_GREEN;
  if ((colour & 4U) != 0) bits |= FOREGROUND_BLUE;
  return bits;
}

constexpr WORD kForegroundMask = 0x000F;

// For a console that does not interpret escape sequences: text between SGR
// sequences is written as is, each sequence becomes a text attribute. Only
// what the styles use is translated (0, 1, 22, 30-37, 90-97); other
// parameters are ignored. Bold and a bright colour both show as
// FOREGROUND_INTENSITY but are kept apart, so that SGR 22 only undoes bold
// and a reset lands exactly on the attributes the console had at start.
class AttributeTranslator {
 public:
  AttributeTranslator(HANDLE out, WORD startAttributes)
      : out_(out), start_(startAttributes), foreground_(startAttributes & kForegroundMask) {}

  void write(std::string_view piece) {
    // A piece's text and attribute changes belong together; interleaved with
    // another piece's, colours would land on the wrong text.
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t textStart = 0;
    std::size_t at = 0;
    while ((at = piece.find('\033', at)) != std::string_view::npos) {
      std::size_t end = at + 1;
      if (end < piece.size() && piece[end] == '[') {
        ++end;
        const std::size_t paramsStart = end;
        while (end < piece.size() && (wire::isDigit(piece[end]) || piece[end] == ';')) ++end;
        if (end < piece.size() && piece[end] == 'm') {
          writeAll(out_, true, piece.substr(textStart, at - textStart));
          apply(piece.substr(paramsStart, end - paramsStart));
          at = end + 1;
          textStart = at;
          continue;
        }
      }
      // Not an SGR sequence: it stays in the text for the console to handle.
      ++at;
    }
    writeAll(out_, true, piece.substr(textStart));
  }

 private:
  // `params` is digits and semicolons; an empty parameter ("ESC[m") is 0.
  void apply(std::string_view params) {
    unsigned value = 0;
    for (std::size_t i = 0; i <= params.size(); ++i) {
      if (i < params.size() && params[i] != ';') {
        if (value < 10000) value = value * 10 + static_cast<unsigned>(params[i] - '0');
        continue;
      }
      applyOne(value);
      value = 0;
    }
    const WORD intensity = bold_ ? FOREGROUND_INTENSITY : 0;
    // Refused, the text keeps the colours it had.
    ::SetConsoleTextAttribute(
        out_, static_cast<WORD>((start_ & ~kForegroundMask) | foreground_ | intensity));
  }

  void applyOne(unsigned p) {
    if (p == 0) {
      foreground_ = start_ & kForegroundMask;
      bold_ = false;
    } else if (p == 1) {
      bold_ = true;
    } else if (p == 22) {
      bold_ = false;
    } else if (p >= 30 && p <= 37) {
      foreground_ = foregroundBits(p - 30);
    } else if (p >= 90 && p <= 97) {
      foreground_ = static_cast<WORD>(foregroundBits(p - 90) | FOREGROUND_INTENSITY);
    }
  }

  std::mutex mutex_;
  HANDLE out_;
  WORD start_;       // as found at start; only the foreground bits are ever changed
  WORD foreground_;  // colour bits, bright ones included
  bool bold_ = false;
};

class ConsoleWriter final : public Writer {
 public:
  explicit ConsoleWriter(HANDLE out) : out_(out) {
    DWORD mode = 0;
    console_ = usable(out_) && ::GetConsoleMode(out_, &mode) != 0;
    // The colour path follows the mode as found, before it is changed
    // below: a console that did not process escape sequences on its own gets
    // its colours as text attributes, which every console understands.
    if (console_ && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
      CONSOLE_SCREEN_BUFFER_INFO info{};
      info.wAttributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
      ::GetConsoleScreenBufferInfo(out_, &info);  // on failure: the usual grey on black
      translator_.emplace(out_, info.wAttributes);
    }
    // The cursor and erase sequences of plain output need the console to
    // interpret them. The mode is left so at exit, like the rest of the run's
    // console state.
    if (console_) {
      // Refused only by a console without escape processing, which the
      // translator above then serves.
      ::SetConsoleMode(out_, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }

  void plain(std::string_view piece) override { writeAll(out_, console_, piece); }

  void styled(std::string_view piece) override {
    if (translator_) {
      translator_->write(piece);
    } else {
      writeAll(out_, console_, piece);
    }
  }

 private:
  HANDLE out_;
  bool console_ = false;
  std::optional<AttributeTranslator> translator_;  // only on a console without escape processing
};

bool isHex(wchar_t c) { return wire::hexValue(c) >= 0; }

bool isDecimal(wchar_t c) { return wire::isDigit(c); }

bool consume(std::wstring_view& s, std::wstring_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::size_t consumeWhile(std::wstring_view& s, bool (*accept)(wchar_t)) {
  std::size_t n = 0;
  while (n < s.size() && accept(s[n])) ++n;
  s.remove_prefix(n);
  return n;
}

// Cygwin and MSYS terminals (mintty and the like) hand a program named pipes
// instead of a console: "\cygwin-<hex>-pty<N>-from-master" or
// "\msys-<hex>-pty<N>-to-master", as the pipe's name reads without its device
// prefix. A further "-..." suffix is tolerated, so a variant of these names
// still counts.
bool isPtyPipeName(std::wstring_view name) {
  if (!consume(name, L"\\cygwin-") && !consume(name, L"\\msys-")) return false;
  if (consumeWhile(name, isHex) == 0) return false;
  if (!consume(name, L"-pty")) return false;
  if (consumeWhile(name, isDecimal) == 0) return false;
  if (!consume(name, L"-from-master") && !consume(name, L"-to-master")) return false;
  return name.empty() || name.front() == L'-';
}

bool isPtyPipe(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO ends in a one-element array; give it room for a long name.
  struct {
    FILE_NAME_INFO info;
    WCHAR more[MAX_PATH];
  } buffer{};
  if (::GetFileInformationByHandleEx(h, FileNameInfo, &buffer, sizeof buffer) == 0) return false;
  const std::size_t length = buffer.info.FileNameLength / sizeof(WCHAR);
  if (length > MAX_PATH) return false;
  return isPtyPipeName(std::wstring_view(buffer.info.FileName, length));
}

// Standard input. A console is read as UTF-16 (ReadConsoleW) and handed on
// as UTF-8, like every other text of the program; read as bytes it would
// come in the console's input code page. Anything else is read as bytes.
class HandleInput final : public InputSource {
 public:
  std::size_t read(char* buffer, std::size_t size) override {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!usable(in) || size == 0) return 0;
    if (isConsole(in)) {
      while (pending_.empty()) {
        if (!readConsole(in)) return 0;
      }
      const std::size_t n = std::min(size, pending_.size());
      pending_.copy(buffer, n);
      pending_.erase(0, n);
      return n;
    }
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD got = 0;
    // A closed pipe (ERROR_BROKEN_PIPE) is the usual end of piped input; it
    // and every other failure read as the end.
    if (::ReadFile(in, buffer, wanted, &got, nullptr) == 0) return 0;
    return got;
  }

 private:
  // One console read (in line mode: up to the end of a typed line) into
  // pending_; false at the end of input or on an error.
  bool readConsole(HANDLE in) {
    wchar_t wide[1024];
    DWORD start = 0;
    if (highSurrogate_ != 0) {
      wide[start++] = highSurrogate_;
      highSurrogate_ = 0;
    }
    DWORD got = 0;
    if (::ReadConsoleW(in, wide + start, static_cast<DWORD>(std::size(wide)) - start, &got,
                       nullptr) == 0 ||
        got == 0) {
      return false;
    }
    int units = static_cast<int>(start + got);
    // The first half of a pair waits for its second half in the next read.
    if (wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF) highSurrogate_ = wide[--units];
    // Ctrl+Z at the start of a line is the console's end of input.
    if (units > 0 && wide[0] == 0x1A) return false;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return units == 0;  // true: nothing yet but half a pair
    pending_.resize(static_cast<std::size_t>(bytes));
    // Cannot fail: the same text, into the room the call above measured.
    ::WideCharToMultiByte(CP_UTF8, 0, wide, units, pending_.data(), bytes, nullptr, nullptr);
    return true;
  }

  std::string pending_;  // read from the console, not yet handed on
  wchar_t highSurrogate_ = 0;
};

}  // namespace

std::unique_ptr<Writer> makeHandleWriter(void* handle) {
  return std::make_unique<ConsoleWriter>(static_cast<HANDLE>(handle));
}

bool isTerminalHandle(void* handle) {
  const auto h = static_cast<HANDLE>(handle);
  if (!usable(h)) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0 || isPtyPipe(h);
}

Writer& prepareStdout() {
  static const std::unique_ptr<Writer> writer = makeHandleWriter(::GetStdHandle(STD_OUTPUT_HANDLE));
  return *writer;
}

bool stdoutIsTerminal() { return isTerminalHandle(::GetStdHandle(STD_OUTPUT_HANDLE)); }

InputSource& stdinSource() {
  static HandleInput input;
  return input;
}

}  // namespace zulproxy::platform
