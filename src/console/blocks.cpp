// The framed text blocks: section headers, boxes and input titles.

#include "console/blocks.hpp"

#include <string>

#include "console/text_format.hpp"

namespace zulproxy {

namespace {
constexpr std::string_view kDash = "─";
}

void printSectionHeader(Console& con, std::string_view title, std::string_view subtitle,
                        const Style& subtitleStyle) {
  const std::string titleText(title);
  const std::string subtitleText(subtitle);
  con.plain("\n");
  con.print(neonCyan, "  ┌─");
  con.printf(neonPink, "[ %s ]", titleText.c_str());
  // The rule is counted in bytes of the title; a title over 50 bytes simply
  // gets no dashes.
  con.println(neonCyan, repeatText(kDash, 50 - static_cast<long long>(title.size())));
  con.printf(subtitleStyle, "  │ %s\n", subtitleText.c_str());
  con.println(neonCyan, "  └" + repeatText(kDash, 60));
  con.plain("\n");
}

void printBox(Console& con, std::string_view message, const Style& style) {
  const std::string rule = repeatText(kDash, static_cast<long long>(message.size()) + 6);
  const std::string text(message);
  con.printf(style, "  ╭%s╮\n", rule.c_str());
  con.printf(style, "  │  %s  │\n", text.c_str());
  con.printf(style, "  ╰%s╯\n", rule.c_str());
}

void printInputSection(Console& con, std::string_view title) {
  con.print(neonPink, "  ◆ ");
  con.println(neonWhite, title);
  con.println(dimCyan, "  " + repeatText(kDash, 40));
}

}  // namespace zulproxy
