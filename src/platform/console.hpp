#pragma once

// The process's console: standard output as a writer, whether it is a
// terminal, and standard input.

#include <cstddef>

#include "console/line_reader.hpp"
#include "console/writer.hpp"

namespace zulproxy::platform {

/// Prepares the process's console once, before any output: on Windows it
/// fixes the colour output path and turns on escape-sequence processing; on
/// POSIX it makes a closed standard output an ignorable write error instead
/// of a fatal signal. Returns the writer for standard output.
Writer& prepareStdout();

/// Whether standard output is a terminal (on Windows: a console, or a Cygwin
/// or MSYS pseudo-terminal pipe).
bool stdoutIsTerminal();

/// Standard input, read with one system read per call.
InputSource& stdinSource();

}  // namespace zulproxy::platform
