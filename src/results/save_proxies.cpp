// Writing the result files and printing the SAVED section.

#include "results/save_proxies.hpp"

#include <array>
#include <optional>

#include "console/blocks.hpp"
#include "console/text_format.hpp"
#include "platform/file.hpp"
#include "platform/local_time.hpp"

namespace zulproxy {

namespace {

using platform::OutputFile;

struct Bucket {
  ProxyProtocol protocol;
  std::string_view name;  ///< the label in the file name
  const Style* iconStyle;
  ProxyList proxies;
};

// One result file as written: the whole lines it holds and, when that is not
// every line it was given, why. Open until `finish`.
struct ResultFile {
  bool meant = false;  ///< the code asked for this file
  std::optional<OutputFile> file;
  std::size_t lines = 0;
  std::string failure;

  bool whole() const { return meant && failure.empty(); }

  // Synced first: only what is on disk is known to be in the file.
  void finish() {
    if (!file) return;
    auto synced = file->sync();
    auto closed = file->close();
    if (failure.empty() && !synced) failure = synced.reason();
    if (failure.empty() && !closed) failure = closed.reason();
  }
};

ResultFile writeResultFile(const std::filesystem::path& path, const ProxyList& proxies) {
  ResultFile out;
  out.meant = true;
  auto created = OutputFile::create(path);
  if (!created) {
    out.failure = created.reason();
    return out;
  }
  OutputFile& file = out.file.emplace(std::move(*created));
  std::string line;
  for (const ProxyInfo& p : proxies) {
    // One write per line; the first that fails ends the file, cut back to
    // its last whole line.
    line.clear();
    appendProxyLine(line, p);
    const std::uint64_t before = file.size();
    if (auto wrote = file.write(line); !wrote) {
      out.failure = wrote.reason();
      if (file.size() != before) {
        if (auto cut = file.cutTo(before); !cut) out.failure += "; " + cut.reason();
      }
      break;
    }
    ++out.lines;
  }
  return out;
}

void summaryLine(Console& con, const Style& iconStyle, const std::string& fileName,
                 std::size_t count, const ResultFile& result) {
  con.print(iconStyle, "  📁 ");
  con.printf(dimWhite, "%s ", fileName.c_str());
  if (!result.meant || result.whole()) {
    con.printf(neonGreen, "(%lld proxies)\n", static_cast<long long>(count));
  } else if (!result.file) {
    con.printf(neonRed, "(not created: %s)\n", result.failure.c_str());
  } else {
    con.printf(neonRed, "(incomplete, %lld of %lld proxies: %s)\n",
               static_cast<long long>(result.lines), static_cast<long long>(count),
               result.failure.c_str());
  }
}

}  // namespace

std::string resultTimestamp(const std::tm& local) {
  return formatText("%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

SavedFiles saveProxiesIn(Console& con, const std::filesystem::path& dir, const ProxyList& proxies,
                         std::string_view protocol, const std::tm& local) {
  if (proxies.empty()) return {};
  const std::string timestamp = resultTimestamp(local);

  std::array<Bucket, 3> buckets = {{
      {ProxyProtocol::kHttp, "http", &neonCyan, {}},
      {ProxyProtocol::kSocks4, "socks4", &neonYellow, {}},
      {ProxyProtocol::kSocks5, "socks5", &neonPink, {}},
  }};
  for (const ProxyInfo& p : proxies) {
    const ProxyProtocol kind = protocolOf(p.Protocol);
    for (Bucket& b : buckets) {
      if (b.protocol == kind) b.proxies.push_back(p);
    }
  }

  auto fileName = [&](std::string_view label) {
    return "working_" + std::string(label) + "_" + timestamp + ".txt";
  };

  // The all file, then one per bucket.
  std::array<ResultFile, 4> files;
  files[0] = writeResultFile(dir / fileName("all"), proxies);
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    if (!b.proxies.empty() && (protocol == "all" || protocol == b.name)) {
      files[i + 1] = writeResultFile(dir / fileName(b.name), b.proxies);
    }
  }
  // Closed in reverse order before the summary, so it can say how each
  // file came out.
  SavedFiles saved;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    it->finish();
    if (it->meant && !it->whole()) saved.everyFileWhole = false;
  }
  saved.allFileWhole = files[0].whole();

  con.plain("\n");
  if (saved.everyFileWhole) {
    printSectionHeader(con, "SAVED", "Files created successfully!");
  } else {
    printSectionHeader(con, "SAVED", "Some files could not be written in full!", neonRed);
  }
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    if (!b.proxies.empty()) {
      summaryLine(con, *b.iconStyle, fileName(b.name), b.proxies.size(), files[i + 1]);
    }
  }
  summaryLine(con, neonWhite, fileName("all"), proxies.size(), files[0]);
  return saved;
}

SavedFiles saveProxies(Console& con, const ProxyList& proxies, std::string_view protocol) {
  if (proxies.empty()) return {};
  return saveProxiesIn(con, std::filesystem::path(), proxies, protocol, platform::localNow());
}

void printUnsaved(Console& con, const ProxyList& proxies) {
  con.plain("\n");
  con.printf(neonRed, "  ✗ No file holds all %lld working proxies; here they are:\n",
             static_cast<long long>(proxies.size()));
  std::string lines;
  for (const ProxyInfo& p : proxies) appendProxyLine(lines, p);
  con.plain(lines);
}

}  // namespace zulproxy
