#pragma once

// How long the tests give things. A test asserts time only where time is
// what it tests: a peer that works gets a time-out far above what it needs,
// and a test of a time-out uses a peer that never answers and bounds when
// the stage ends, loosely. Both must hold on a machine twenty times slower
// than a quiet one: ThreadSanitizer on a busy build host, or wine.

#include <chrono>

namespace zulproxy::testing {

/// The time-out of probes whose peers answer: far above what any of them
/// needs, so only a fault makes one miss it.
inline constexpr std::chrono::milliseconds kAmpleTimeout{60000};

/// How late past its time-out a probe or a stage may end on a busy machine
/// (under wine on two cores kept busy, a table of silent probes ended 6.3 s
/// late); well below what a time-out that did not fire would take, as every
/// silent peer holds its connection far longer than this.
inline constexpr std::chrono::milliseconds kLateness{20000};

/// How long a silent peer holds a connection it never answers, unless the
/// client leaves first.
inline constexpr std::chrono::milliseconds kSilentHold{120000};

}  // namespace zulproxy::testing
