// The program's entry point: the console set up, then one run.

#include <cstdlib>

#include "console/line_reader.hpp"
#include "console/style.hpp"
#include "platform/console.hpp"
#include "run/run_sequence.hpp"

// One interactive run; command-line arguments are ignored. The exit status
// says whether every file the run meant to write was written whole.
int main() {
  zulproxy::Writer& out = zulproxy::platform::prepareStdout();
  const bool colour = zulproxy::colourWanted(std::getenv("NO_COLOR"), std::getenv("TERM"),
                                             zulproxy::platform::stdoutIsTerminal());
  zulproxy::Console con(out, colour);
  zulproxy::LineReader in(zulproxy::platform::stdinSource());
  return zulproxy::runSequence(con, in, zulproxy::programStages());
}
