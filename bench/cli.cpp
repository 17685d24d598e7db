/*
 * Reads "--name value" pairs into the variables of a flag table and prints the pieces of a report.
 * parseFlags passes the arguments to allTaken, which looks each name up and lets take store the
 * value through the flag's own pointer or callback. The first bad pair ends the scan and brings
 * the usage line, while values stored before it stay changed. Table rows go to standard output,
 * usage and progress to standard error.
 */
#include "cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zulproxy::bench {

std::optional<std::int64_t> parseNumber(const std::string& text, std::int64_t low,
                                        std::int64_t high) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // errno catches numbers too large for strtoll, which clamps them. The two checks on `end` catch
  // text without digits and leftovers such as the x in "12x".
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

namespace {

bool take(const Flag& flag, const std::string& value) {
  if (flag.text) return flag.text(value);
  if (flag.list != nullptr) {
    flag.list->clear();
    std::stringstream in(value);
    std::string item;
    while (std::getline(in, item, ',') && flag.list->size() < 16) {
      const auto number = parseNumber(item, flag.low, flag.high);
      if (!number) return false;
      flag.list->push_back(*number);
    }
    return !flag.list->empty();
  }
  const auto number = parseNumber(value, flag.low, flag.high);
  if (number) *flag.value = *number;
  return number.has_value();
}

bool allTaken(int argc, char** argv, std::span<const Flag> flags) {
  // The program name plus whole pairs makes argc odd, so an even count means a name without its
  // value.
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const auto flag =
        std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return name == f.name; });
    if (flag == flags.end() || !take(*flag, argv[i + 1])) return false;
  }
  return true;
}

}  // namespace

bool parseFlags(int argc, char** argv, std::span<const Flag> flags) {
  if (allTaken(argc, argv, flags)) return true;
  std::string line = std::string("usage: ") + (argc > 0 ? argv[0] : "bench");
  for (const Flag& f : flags) {
    const char* value = f.text ? "TEXT" : f.list != nullptr ? "A,B,..." : "N";
    if (f.value != nullptr && f.low == 0 && f.high == 1) value = "0|1";
    line += std::string(" [") + f.name + " " + value + "]";
  }
  std::fprintf(stderr, "%s (see bench/README.md)\n", line.c_str());
  return false;
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void printCells(const std::vector<int>& widths, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
    // Widths are minimums: a longer cell is printed whole and pushes the rest of its row right.
    std::printf(i == 0 ? "%-*s" : " %*s", widths[i], cells[i].c_str());
  }
  std::printf("\n");
}

void progress(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench: %s...\n", what.c_str());
}

}  // namespace zulproxy::bench
