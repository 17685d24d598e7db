#pragma once

// Framed text blocks the run prints between its stages and prompts.

#include <string_view>

#include "console/style.hpp"

namespace zulproxy {

/// A stage header of five lines: an empty line, the titled rule, the
/// subtitle (in `subtitleStyle`), the closing rule and another empty line.
void printSectionHeader(Console& con, std::string_view title, std::string_view subtitle,
                        const Style& subtitleStyle = dimWhite);

/// A three-line box around `message`, every line in `style`.
void printBox(Console& con, std::string_view message, const Style& style);

/// The two-line title above a settings prompt.
void printInputSection(Console& con, std::string_view title);

}  // namespace zulproxy
