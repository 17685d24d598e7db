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

/// What the result files came to.
struct SavedFiles {
  bool allFileWhole = true;    ///< the all file holds every working proxy
  bool everyFileWhole = true;  ///< every file meant to be written holds all its lines
};

/// Writes the result files of the working proxies into `dir` (the all file,
/// and each per-protocol file the code allows) and prints the SAVED section.
/// A file that cannot be created, or not written whole, keeps the whole
/// lines it got and its summary line says why, in red, as does the
/// subtitle. An empty list does nothing at all (and nothing failed).
SavedFiles saveProxiesIn(Console& con, const std::filesystem::path& dir, const ProxyList& proxies,
                         std::string_view protocol, const std::tm& local);

/// `saveProxiesIn` for the current working directory and the time now.
SavedFiles saveProxies(Console& con, const ProxyList& proxies, std::string_view protocol);

/// For working proxies that no complete file holds: one red line that says
/// so, then every proxy as a plain "IP:Port" line, for a person to copy or a
/// pipe to catch.
void printUnsaved(Console& con, const ProxyList& proxies);

}  // namespace zulproxy
