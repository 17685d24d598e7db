#include "net/batch_proxy.hpp"

#include <chrono>
#include <string>

#include "echo_body.hpp"
#include "http_response.hpp"

namespace zulproxy::testing {

using namespace std::chrono_literals;

namespace {

// Longer than any client on a busy machine (or under wine) takes to connect
// or to send its request.
constexpr int kWaitMs = 60000;

}  // namespace

BatchProxy::BatchProxy(std::size_t count) : count_(count) {
  if (!sock::stopPair(stop_)) return;
  listener_ = sock::listenOn(0, false, port_);
  if (listener_ == sock::kNone) return;
  thread_ = std::thread([this] { serve(); });
}

BatchProxy::~BatchProxy() {
  answer.raise();
  if (stop_[1] != sock::kNone) sock::closeSocket(stop_[1]);  // ends every wait of the thread
  if (thread_.joinable()) thread_.join();
  for (const sock::Handle s : clients_) sock::closeSocket(s);
  for (const sock::Handle s : {listener_, stop_[0]}) {
    if (s != sock::kNone) sock::closeSocket(s);
  }
}

void BatchProxy::serve() {
  while (clients_.size() < count_) {
    if (sock::waitReadable(listener_, stop_[0], kWaitMs) != 1) return;
    const sock::Handle s = sock::acceptOne(listener_);
    if (s == sock::kNone) return;
    clients_.push_back(s);
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (sock::waitReadable(s, stop_[0], kWaitMs) != 1) return;
      const long n = sock::receiveSome(s, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }
  asked.raise();
  if (!answer.wait(30s)) return;
  const std::string reply = httpResponse(200, "OK", echoBody("127.0.0.1"));
  // Latest first: the sockets the loop hears of first are then those whose
  // deadlines come last.
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (sock::sendSome(*it, reply.data(), reply.size()) != static_cast<long>(reply.size())) return;
    sock::shutdownSend(*it);
  }
  answered.raise();
}

}  // namespace zulproxy::testing
