#pragma once

// What every benchmark's command line and report share: "--name value"
// options read through one table, and the number formats of the tables.

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/child.hpp"

namespace zulproxy::bench {

// Child processes are run as the tests run theirs.
using testing::ChildEnd;
using testing::ChildSetup;
using testing::Clock;
using testing::cpuSeconds;
using testing::ErrorsTo;
using testing::forkChild;
using testing::onPath;
using testing::runChild;
using testing::seconds;
using testing::spawn;
using testing::waitChild;

/// A whole number from `low` to `high`, and nothing else.
std::optional<std::int64_t> parseNumber(const std::string& text, std::int64_t low = 1,
                                        std::int64_t high = INT64_MAX);

/// One "--name value" option: a number from `low` to `high` into `value`,
/// up to 16 of them separated by commas into `list`, or any text handed to
/// `text` (which says whether it was good).
struct Flag {
  Flag(const char* n, std::int64_t* v, std::int64_t lo = 1, std::int64_t hi = INT64_MAX)
      : name(n), value(v), low(lo), high(hi) {}
  Flag(const char* n, std::vector<std::int64_t>* l) : name(n), list(l) {}
  Flag(const char* n, std::function<bool(const std::string&)> t) : name(n), text(std::move(t)) {}

  const char* name;
  std::int64_t* value = nullptr;
  std::int64_t low = 1;
  std::int64_t high = INT64_MAX;
  std::vector<std::int64_t>* list = nullptr;
  std::function<bool(const std::string&)> text;
};

/// Reads argv[1..] as "--name value" pairs through `flags`; false, once a
/// usage line built from `flags` is on standard error, on an unknown name, a
/// missing value or one its flag does not take.
bool parseFlags(int argc, char** argv, std::span<const Flag> flags);

/// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);

/// One line of a table: the first cell left-aligned, the rest right-aligned.
void printCells(const std::vector<int>& widths, const std::vector<std::string>& cells);

/// Progress on standard error, after what the report has so far.
void progress(const std::string& what);

}  // namespace zulproxy::bench
