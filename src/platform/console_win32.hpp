#pragma once

#include <memory>

#include "console/writer.hpp"

// Windows only: the pieces behind prepareStdout() and stdoutIsTerminal(),
// for any output handle. A handle is a Windows HANDLE, passed as void* so
// that including this header does not pull in <windows.h>.
namespace zulproxy::platform {

/// A writer to `handle`, set up as prepareStdout() sets up standard output:
/// on a console whose mode lacks virtual-terminal processing the styled
/// pieces' SGR sequences become text attributes (a reset restores the
/// attributes found now); on a console the mode gains processed output and
/// virtual-terminal processing (old mode OR 5). Every other handle gets
/// each piece unchanged, in one write. The handle stays the caller's.
std::unique_ptr<Writer> makeHandleWriter(void* handle);

/// Whether `handle` is a terminal: a console (its mode can be read) or a
/// Cygwin or MSYS pseudo-terminal pipe.
bool isTerminalHandle(void* handle);

}  // namespace zulproxy::platform
