// Downloads through Schannel from tests/net/list_server.py, which
// scripts/test-windows starts with two listeners: one whose certificate our
// authority signed and names a revocation list on a port where nothing
// listens (every revocation check of it ends "offline"), and one with a
// self-signed certificate. The script passes them through the environment:
//   ZULPROXY_TLS_TRUSTED_URL, ZULPROXY_TLS_UNTRUSTED_URL  the same file on each
//   ZULPROXY_TLS_BODY                                     the file's text
//   ZULPROXY_TLS_CA                                       our authority
// The authority is given as a CA file, since wine's Schannel verifies nothing
// by itself; with a CA file libcurl builds and checks the chain, revocation
// included, through the system's chain engine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scrape/fetch_all.hpp"

namespace zulproxy {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(TlsWin32, TheChainIsVerifiedWhileTheRevocationServerIsOutOfReach) {
  const std::string body = env("ZULPROXY_TLS_BODY");
  const std::string ca = env("ZULPROXY_TLS_CA");
  ASSERT_FALSE(body.empty() || ca.empty()) << "run by scripts/test-windows, which serves them";
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"certificate of the trusted authority", env("ZULPROXY_TLS_TRUSTED_URL"), body},
      {"self-signed certificate", env("ZULPROXY_TLS_UNTRUSTED_URL"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.url.empty());
    FetchSettings settings;
    settings.caFile = ca;
    settings.timeLimit = std::chrono::milliseconds(20000);
    std::string pieces;
    std::optional<std::string> got;
    FetchSink sink;
    sink.onPiece = [&](std::size_t, std::string_view piece) {
      pieces.append(piece);
      return true;
    };
    sink.onEnd = [&](std::size_t, bool whole) {
      if (whole) got = pieces;
    };
    fetchAll({c.url}, settings, sink);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace zulproxy
