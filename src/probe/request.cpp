// URL parsing, redirect resolution and the GET request of a probe.

#include "probe/request.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "net/curl_global.hpp"
#include "net/user_agent.hpp"

namespace zulproxy::probe {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  CurlText got;
  if (curl_url_get(u, which, &got.text, flags) != CURLUE_OK || got.text == nullptr) {
    return std::nullopt;
  }
  return std::string(got.text);
}

std::optional<RequestTarget> targetOf(CURLU* u) {
  const auto scheme = part(u, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  // The fragment is the client's own business and never goes out.
  if (curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  auto host = part(u, CURLUPART_HOST);
  const auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto url = part(u, CURLUPART_URL);
  auto path = part(u, CURLUPART_PATH);
  if (!host || host->empty() || !port || !url || !path) return std::nullopt;
  RequestTarget t;
  t.https = *scheme == "https";
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  t.port = static_cast<std::uint16_t>(value);
  t.host = std::move(*host);
  t.url = std::move(*url);
  t.origin = path->empty() ? "/" : std::move(*path);
  if (const auto query = part(u, CURLUPART_QUERY)) t.origin += "?" + *query;
  return t;
}

}  // namespace

std::optional<RequestTarget> parseTarget(std::string_view url) {
  // Without libcurl no URL can be read, and the probe fails like one with a
  // URL that cannot be.
  if (!net::initCurl()) return std::nullopt;
  Url u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return targetOf(u.get());
}

std::optional<RequestTarget> resolveLocation(const RequestTarget& base, std::string_view location) {
  // Without libcurl no URL can be read, and the probe fails like one with a
  // URL that cannot be.
  if (!net::initCurl()) return std::nullopt;
  Url u(curl_url());
  const std::string text(location);
  // As libcurl follows a Location: spaces and other bytes a URL may not
  // hold are percent-encoded rather than refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return targetOf(u.get());
}

std::string_view socksHost(const RequestTarget& target) {
  std::string_view host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

void writeRequest(const RequestTarget& target, bool toProxy, std::string& out) {
  out.clear();
  out += "GET ";
  out += toProxy ? target.url : target.origin;
  out += " HTTP/1.1\r\nHost: ";
  out += target.host;
  if (target.port != (target.https ? 443 : 80)) {
    char port[8];
    const auto [end, ec] = std::to_chars(port, port + sizeof port, target.port);
    out += ':';
    out.append(port, end);
  }
  out += "\r\nUser-Agent: ";
  out += net::kUserAgent;
  out += "\r\nAccept: */*\r\n";
  if (toProxy) out += "Proxy-Connection: Keep-Alive\r\n";
  out += "\r\n";
}

}  // namespace zulproxy::probe
