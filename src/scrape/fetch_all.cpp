// The source downloads: one libcurl multi handle, every transfer at once.

#include "scrape/fetch_all.hpp"

#include <curl/curl.h>

#include <memory>

#include "net/curl_global.hpp"
#include "net/curl_options.hpp"
#include "net/user_agent.hpp"
#include "state/result.hpp"

namespace zulproxy {

namespace {

struct Download {
  std::size_t index = 0;
  std::size_t maxDecoded = 0;
  std::size_t decoded = 0;
  const FetchSink* sink = nullptr;
  bool refused = false;
  CURL* easy = nullptr;
};

std::size_t takePiece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const std::size_t n = size * count;
  download->decoded += n;
  if (download->decoded > download->maxDecoded ||
      !download->sink->onPiece(download->index, std::string_view(data, n))) {
    download->refused = true;
    return 0;  // ends the transfer with a write error
  }
  return n;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool configure(Download& d, const std::string& url, const FetchSettings& settings) {
  net::EasyOptions options(d.easy);
  const long timeLimit = static_cast<long>(settings.timeLimit.count());
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_PRIVATE, &d);
  options.set(CURLOPT_WRITEFUNCTION, takePiece);
  options.set(CURLOPT_WRITEDATA, &d);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_TIMEOUT_MS, timeLimit);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, timeLimit);
  // An empty proxy string turns off the proxy variables of the environment.
  options.set(CURLOPT_PROXY, "");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  // Nine redirects make ten requests; a redirect in answer to the tenth fails.
  options.set(CURLOPT_MAXREDIRS, 9L);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  options.set(CURLOPT_USERAGENT, net::kUserAgent);
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Schannel also checks revocation, and by default fails the handshake when
  // a certificate's revocation server cannot be reached (offline, blocked by
  // a firewall or a captive portal). Best effort, as browsers do: only a
  // certificate known to be revoked fails. The chain itself is verified as
  // before. Other TLS back ends ignore this bit.
  options.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!settings.caFile.empty()) options.set(CURLOPT_CAINFO, settings.caFile.c_str());
  // Debian's libcurl looks in a bundle file and in a hashed directory; with
  // the directory set it cannot cache the parsed store and parses the whole
  // bundle again for every handshake. The bundle holds every certificate of
  // the directory, so the directory is left out whenever there is a bundle.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!settings.caFile.empty() || (info != nullptr && info->cainfo != nullptr)) {
    options.setIfKnown(CURLOPT_CAPATH, nullptr);
  }
  return options.ok();
}

}  // namespace

void fetchAll(const std::vector<std::string>& urls, const FetchSettings& settings,
              const FetchSink& sink) {
  if (const Result<void> started = net::initCurl(); !started) throw FatalError(started.reason());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw FatalError("libcurl cannot start: no multi handle");
  // HTTP/1.1 only: every transfer gets a connection of its own at once,
  // however many share a host. These restate libcurl's defaults for
  // HTTP/1.1, so a refusal (an older libcurl without the option) changes
  // nothing.
  (void)curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  (void)curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  (void)curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);

  std::vector<Download> downloads(urls.size());
  std::size_t running = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Download& d = downloads[i];
    d.index = i;
    d.maxDecoded = settings.maxDecoded;
    d.sink = &sink;
    d.easy = curl_easy_init();
    if (d.easy == nullptr) {
      sink.onEnd(i, false);
      continue;
    }
    if (!configure(d, urls[i], settings) ||
        curl_multi_add_handle(multi.get(), d.easy) != CURLM_OK) {
      curl_easy_cleanup(d.easy);
      d.easy = nullptr;
      sink.onEnd(i, false);
      continue;
    }
    ++running;
  }

  // Each transfer carries its own time limit, so this loop ends by itself.
  while (running > 0) {
    int stillRunning = 0;
    if (curl_multi_perform(multi.get(), &stillRunning) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      Download* d = nullptr;
      // Neither fails: the handle is one of ours, in this multi handle, and
      // CURLOPT_PRIVATE was set on it.
      (void)curl_easy_getinfo(easy, CURLINFO_PRIVATE, &d);
      (void)curl_multi_remove_handle(multi.get(), easy);
      curl_easy_cleanup(easy);
      --running;
      if (d == nullptr) continue;
      d->easy = nullptr;
      sink.onEnd(d->index, result == CURLE_OK && !d->refused);
    }
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Only when the multi handle itself failed: these never ended.
  for (Download& d : downloads) {
    if (d.easy == nullptr) continue;
    (void)curl_multi_remove_handle(multi.get(), d.easy);  // added above: cannot fail
    curl_easy_cleanup(d.easy);
    sink.onEnd(d.index, false);
  }
}

}  // namespace zulproxy
