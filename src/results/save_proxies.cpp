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

std::optional<OutputFile> writeResultFile(const std::filesystem::path& path,
                                          const ProxyList& proxies) {
  auto file = OutputFile::create(path);
  if (!file) return std::nullopt;
  std::string line;
  for (const ProxyInfo& p : proxies) {
    // One write per line; write errors are not reported.
    line.clear();
    appendProxyLine(line, p);
    file->write(line);
  }
  return std::move(*file);
}

void summaryLine(Console& con, const Style& iconStyle, const std::string& fileName,
                 std::size_t count) {
  con.print(iconStyle, "  📁 ");
  con.printf(dimWhite, "%s ", fileName.c_str());
  con.printf(neonGreen, "(%lld proxies)\n", static_cast<long long>(count));
}

}  // namespace

std::string resultTimestamp(const std::tm& local) {
  return formatText("%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void saveProxiesIn(Console& con, const std::filesystem::path& dir, const ProxyList& proxies,
                   std::string_view protocol, const std::tm& local) {
  if (proxies.empty()) return;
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

  // Files stay open until the summary is printed, then close in reverse order.
  std::array<std::optional<OutputFile>, 4> opened;
  opened[0] = writeResultFile(dir / fileName("all"), proxies);
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    if (!b.proxies.empty() && (protocol == "all" || protocol == b.name)) {
      opened[i + 1] = writeResultFile(dir / fileName(b.name), b.proxies);
    }
  }

  con.plain("\n");
  printSectionHeader(con, "SAVED", "Files created successfully!");
  for (const Bucket& b : buckets) {
    if (!b.proxies.empty()) summaryLine(con, *b.iconStyle, fileName(b.name), b.proxies.size());
  }
  summaryLine(con, neonWhite, fileName("all"), proxies.size());

  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    if (*it) (*it)->close();
  }
}

void saveProxies(Console& con, const ProxyList& proxies, std::string_view protocol) {
  if (proxies.empty()) return;
  saveProxiesIn(con, std::filesystem::path(), proxies, protocol, platform::localNow());
}

}  // namespace zulproxy
