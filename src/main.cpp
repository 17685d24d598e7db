// The program's entry point: the console set up, then one run.

#include <cstdlib>

#include "console/line_reader.hpp"
#include "console/style.hpp"
#include "platform/console.hpp"
#include "run/run_sequence.hpp"

// One interactive run; command-line arguments are ignored.
int main() {
  zulproxy::Writer& out = zulproxy::platform::prepareStdout();
  const bool colour = zulproxy::colourWanted(std::getenv("NO_COLOR"), std::getenv("TERM"),
                                             zulproxy::platform::stdoutIsTerminal());
  zulproxy::Console con(out, colour);
  zulproxy::LineReader in(zulproxy::platform::stdinSource());
  zulproxy::runSequence(con, in, zulproxy::programStages());
  return 0;
}
