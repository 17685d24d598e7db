// The opening banner's text and its drawing.

#include "console/banner.hpp"

#include <string>

namespace zulproxy {

// Prints a framed opening banner through the console object it is given. The constants hold the
// text, two helpers draw the horizontal rules and the empty framed rows, and printBanner calls
// them from top to bottom. Each framed row is built from several prints, of which the last ends
// the line, so the order of calls is the layout.
const std::array<std::string_view, 6> kBannerArt = {
    "    ███████╗██╗   ██╗██╗      ██████╗ ██████╗  ██████╗ ██╗  ██╗██╗   ██╗  ",
    "    ╚══███╔╝██║   ██║██║      ██╔══██╗██╔══██╗██╔═══██╗╚██╗██╔╝╚██╗ ██╔╝  ",
    "      ███╔╝ ██║   ██║██║      ██████╔╝██████╔╝██║   ██║ ╚███╔╝  ╚████╔╝   ",
    "     ███╔╝  ██║   ██║██║      ██╔═══╝ ██╔══██╗██║   ██║ ██╔██╗   ╚██╔╝    ",
    "    ███████╗╚██████╔╝███████╗ ██║     ██║  ██║╚██████╔╝██╔╝ ██╗   ██║     ",
    "    ╚══════╝ ╚═════╝ ╚══════╝ ╚═╝     ╚═╝  ╚═╝ ╚═════╝ ╚═╝  ╚═╝   ╚═╝     ",
};

const std::string_view kBannerSubtitle =
    "         ⚡ SCRAPER & CHECKER ⚡  |  🌐 100+ APIs  |  🔥 Premium";
const std::string_view kBannerCredit = "                     by Quorvaline";
const std::string_view kBannerContact =
    "      @quorvaline - @zulproxy_dev - https://t.me/zulproxy_news";

namespace {

// Columns between the side borders. The colour bounds 22 and 44 and the fixed paddings of 32 and 4
// are worked out from 66, so they must change with it.
constexpr int kInnerWidth = 66;

// Every cell of a gradient rule is its own print, so each carries its own
// colour: 22 cells cyan, 22 purple, 22 blue.
void gradientRule(Console& con, std::string_view left, std::string_view right) {
  con.print(gradientCyan, left);
  for (int cell = 0; cell < kInnerWidth; ++cell) {
    const Style& style = cell < 22 ? gradientCyan : cell < 44 ? gradientPurple : gradientBlue;
    con.print(style, "═");
  }
  con.println(gradientBlue, right);
}

void blankFramedLine(Console& con) {
  con.print(gradientCyan, "  ║");
  con.plain(std::string(kInnerWidth, ' '));
  con.println(gradientBlue, "║");
}

}  // namespace

void printBanner(Console& con) {
  // Paired with the art by index: a row added there needs a style here too.
  static const std::array<const Style*, 6> rowStyles = {
      &neonCyan, &gradientPurple, &neonPink, &gradientPurple, &neonCyan, &gradientBlue};
  con.plain("\n");
  gradientRule(con, "  ╔", "╗");
  blankFramedLine(con);
  for (std::size_t i = 0; i < kBannerArt.size(); ++i) {
    con.print(gradientCyan, "  ║");
    con.print(*rowStyles[i], kBannerArt[i]);
    // Padding is counted in bytes, so the multi-byte art rows never get any.
    const long long padding = kInnerWidth - static_cast<long long>(kBannerArt[i].size());
    // Tested while still signed: a row over 66 bytes gives a negative count, which as a size would
    // be enormous.
    if (padding > 0) con.plain(std::string(static_cast<std::size_t>(padding), ' '));
    con.println(gradientBlue, "║");
  }
  blankFramedLine(con);
  con.print(gradientCyan, "  ║");
  con.print(neonYellow, kBannerSubtitle);
  con.println(gradientBlue, "║");
  blankFramedLine(con);
  con.print(gradientCyan, "  ║");
  con.print(neonPink, kBannerCredit);
  // The credit fills 34 columns, and 34 + 32 = 66.
  con.plain(std::string(32, ' '));
  con.println(gradientBlue, "║");
  con.print(gradientCyan, "  ║");
  con.print(dimCyan, kBannerContact);
  // 62 columns of text and 4 spaces reach 66; a changed text needs a new count.
  con.plain(std::string(4, ' '));
  con.println(gradientBlue, "║");
  blankFramedLine(con);
  gradientRule(con, "  ╚", "╝");
  con.plain("\n");
}

}  // namespace zulproxy
