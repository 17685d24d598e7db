#pragma once

// Proxy lists served over HTTPS on 127.0.0.1 by nginx, the way the tests run
// their servers: a throw-away authority and a certificate for localhost,
// 127.0.0.1 and the names of kListHosts (openssl), nginx with its own configuration, pid, log and
// temporary paths, in the foreground, stopped by its PID when dropped. The
// tests' own list server (tests/net/list_server.hpp) is a small Python one
// for a few short lists; the benchmarks serve 108 large ones at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "net/daemon.hpp"

namespace zulproxy::bench {

/// Names the certificate covers besides localhost and 127.0.0.1, for runs
/// whose hosts file maps them to 127.0.0.1 (bench/scrape-hosts.sh).
inline constexpr const char* kListHosts[] = {"raw.zulproxy.test", "download.zulproxy.test",
                                             "api.zulproxy.test"};

class NginxLists {
 public:
  /// nginx serving the files under `dir`/www; nothing, with a line on
  /// standard error, when nginx or openssl is missing or will not start.
  static std::unique_ptr<NginxLists> start(const std::filesystem::path& dir);

  NginxLists(const std::filesystem::path& dir, std::uint16_t port);
  NginxLists(const NginxLists&) = delete;
  NginxLists& operator=(const NginxLists&) = delete;

  /// Where the files go: `name` is served at `url(name)`.
  std::filesystem::path www() const { return dir_ / "www"; }
  std::string url(const std::string& name) const { return url(name, "127.0.0.1"); }
  /// The same file's address with `host` in place of 127.0.0.1.
  std::string url(const std::string& name, const std::string& host) const;
  /// Writes `body` as the file `name` (its folders made); false when it
  /// could not.
  bool put(const std::string& name, std::string_view body) const;
  /// The authority the server's certificate is signed by.
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  std::unique_ptr<testing::Daemon> nginx_;
};

}  // namespace zulproxy::bench
