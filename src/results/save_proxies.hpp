#pragma once

// The result files: the working proxies by protocol, named by the local time.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "console/style.hpp"
#include "state/proxy_info.hpp"

namespace zulproxy {

/// "2025-03-07_09-05-03": the local time as used in result file names.
std::string resultTimestamp(const std::tm& local);

/// Writes the result files of the working proxies into `dir` (the all file,
/// and each per-protocol file the code allows) and prints the SAVED section.
/// Files that cannot be created are skipped in silence. An empty list does
/// nothing at all.
void saveProxiesIn(Console& con, const std::filesystem::path& dir, const ProxyList& proxies,
                   std::string_view protocol, const std::tm& local);

/// `saveProxiesIn` for the current working directory and the time now.
void saveProxies(Console& con, const ProxyList& proxies, std::string_view protocol);

}  // namespace zulproxy
