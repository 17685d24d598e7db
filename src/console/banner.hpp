#pragma once

// The opening banner.

#include <array>
#include <string_view>

#include "console/style.hpp"

namespace zulproxy {

/// The six art rows of the banner: ZUL PROXY in block letters with a
/// box-drawing shadow, 74 one-column characters each.
extern const std::array<std::string_view, 6> kBannerArt;
extern const std::string_view kBannerSubtitle;
extern const std::string_view kBannerCredit;
extern const std::string_view kBannerContact;

/// The opening banner: 17 lines, a framed block with three-colour rules.
void printBanner(Console& con);

}  // namespace zulproxy
