#pragma once

// The seam every console byte passes: a writer of pieces, swapped for a
// capturing one in tests.

#include <string_view>

namespace zulproxy {

/// Where console bytes go. Every call is one piece, to be written at once and
/// unbuffered; failures are ignored. Pieces from the three style operations
/// arrive through `styled` so a console without escape-sequence support can
/// turn their SGR sequences into text attributes; everything else is `plain`.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void plain(std::string_view piece) = 0;
  virtual void styled(std::string_view piece) = 0;
};

}  // namespace zulproxy
