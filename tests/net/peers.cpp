/*
 * Runs scripted servers: an acceptor thread takes connections and gives each its own worker
 * thread, which runs the handler on a PeerConnection. Received bytes go both to the connection's
 * pending_ buffer, which the reads consume, and to a record that outlives the connection. The
 * peer's mutex_ guards the worker list and the records, including their contents. Closing the stop
 * pipe's write end makes waits fail, so handlers return and the destructor can join.
 */
#include "net/peers.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zulproxy::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline must give 0, not a negative number, which poll takes as no limit: 5 ms late
// yields 0, not -5.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// False covers time-out, stop, error and end of stream alike. Only the record needs the lock,
// since other threads copy it; pending_ is used by the connection's own thread.
bool PeerConnection::fill(Clock::time_point deadline) {
  if (sock::waitReadable(fd_, stopFd_, msUntil(deadline)) != 1) return false;
  char buffer[4096];
  const long got = sock::receiveSome(fd_, buffer, sizeof buffer);
  if (got <= 0) return false;
  {
    std::lock_guard lock(*recordMutex_);
    record_->append(buffer, static_cast<std::size_t>(got));
  }
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// One deadline spans all the fills, so trickling bytes cannot extend it. With n = 8, 5 bytes
// pending and 10 more arriving, 8 go out and 7 stay; on failure out is untouched and the bytes
// stay pending.
bool PeerConnection::readExact(std::size_t n, std::string& out, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < n) {
    if (!fill(deadline)) return false;
  }
  out.append(pending_, 0, n);
  pending_.erase(0, n);
  return true;
}

bool PeerConnection::readUntil(std::string_view marker, std::string& out,
                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Byte by byte, so what follows the marker stays for the next read.
  while (out.size() < 65536) {
    // Tested on the whole of out, before any read, so a marker split across two receives is still
    // found.
    if (out.ends_with(marker)) return true;
    if (pending_.empty() && !fill(deadline)) return false;
    out += pending_.front();
    pending_.erase(0, 1);
  }
  return false;
}

bool PeerConnection::write(std::string_view data) {
  while (!data.empty()) {
    const std::size_t size = piece_ == 0 ? data.size() : std::min(piece_, data.size());
    const long n = sock::sendSome(fd_, data.data(), size);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    // No pause follows the last piece: 10 bytes in pieces of 4 go as 4, 4 and 2 with two pauses.
    if (piece_ != 0 && !data.empty()) {
      // The pause doubles as a check for the peer being stopped.
      if (sock::waitReadable(stopFd_, stopFd_, static_cast<int>(pause_.count())) != 0) {
        return false;
      }
    }
  }
  return true;
}

void PeerConnection::writeInPieces(std::size_t size, std::chrono::milliseconds pause) {
  piece_ = size;
  pause_ = pause;
  // Nagle's algorithm could otherwise merge small pieces into one segment.
  if (size != 0) sock::setNoDelay(fd_);
}

void PeerConnection::resetOnClose() { sock::setAbortiveClose(fd_); }

void PeerConnection::waitForClose(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    pending_.clear();
  } while (fill(deadline));
}

std::string PeerConnection::remoteAddress() const { return sock::remoteAddress(fd_); }

Peer::Peer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
  // Any address: in the sandbox that is loopback, where every 127.x.y.z
  // reaches us, so a test can list many distinct proxies.
  listenFd_ = sock::listenOn(port, true, port_);
  if (listenFd_ == sock::kNone || !sock::stopPair(stopPipe_)) {
    throw std::runtime_error("peer cannot listen on port " + std::to_string(port));
  }
  // Started last, because the loop uses both the listener and the stop pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Peer::~Peer() {
  // Closing the pipe's write end wakes every wait on its read end.
  sock::closeSocket(stopPipe_[1]);
  // Joined before the workers are collected, so no new one can appear afterwards.
  acceptor_.join();
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(workers_);
  }
  // Joined without the lock: a worker may still need mutex_ to record bytes, and would never
  // finish.
  for (Worker& w : all) w.thread.join();
  sock::closeSocket(listenFd_);
  sock::closeSocket(stopPipe_[0]);
}

void Peer::acceptLoop() {
  for (;;) {
    const int ready = sock::waitReadable(listenFd_, stopPipe_[0], -1);
    if (ready < 0) return;
    if (ready == 0) continue;
    const sock::Handle fd = sock::acceptOne(listenFd_);
    if (fd == sock::kNone) continue;
    // Takes mutex_ itself, so it runs before the lock below.
    reapFinished();
    std::lock_guard lock(mutex_);
    // Held by pointer so the string stays put while records_ grows and the worker appends to it.
    records_.push_back(std::make_unique<std::string>());
    std::string* record = records_.back().get();
    // A list element keeps its address when others come and go or when it is spliced, so the
    // thread's reference to w stays valid.
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, &w, fd, record] {
      PeerConnection conn(fd, stopPipe_[0], record, &mutex_);
      handler_(conn);
      sock::closeSocket(fd);
      w.finished = true;
    });
  }
}

void Peer::reapFinished() {
  std::list<Worker> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The iterator moves on first, because splice takes this node into the other list.
      auto here = it++;
      if (here->finished) done.splice(done.end(), workers_, here);
    }
  }
  for (Worker& w : done) w.thread.join();
}

std::size_t Peer::connections() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::vector<std::string> Peer::received() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(*r);
  return out;
}

std::uint16_t closedPort() {
  std::uint16_t port = 0;
  const sock::Handle s = sock::listenOn(0, false, port);
  if (s != sock::kNone) sock::closeSocket(s);
  return port;
}

std::string requestLine(std::string_view head) {
  return std::string(head.substr(0, head.find("\r\n")));
}

std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    // On a last line without CRLF, find gives npos and substr stops at the end of head.
    const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    // The colon must follow the name directly, so "Host" does not match "Hostname:"; the size test
    // also keeps the indexing in range.
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
  }
  return "";
}

void serveEcho(PeerConnection& conn) {
  std::string head;
  if (!conn.readUntil("\r\n\r\n", head)) return;
  const std::string line = requestLine(head);
  // Accepts the path form sent to a server and the absolute form sent to an HTTP proxy.
  if (line.starts_with("GET /ip ") || line.starts_with("GET http://httpbin.org/ip ")) {
    // As httpbin does behind forwarding proxies: the chain, then the peer.
    const std::string forwarded = headerValue(head, "X-Forwarded-For");
    const std::string origin =
        forwarded.empty() ? conn.remoteAddress() : forwarded + ", " + conn.remoteAddress();
    conn.write(httpResponse(200, "OK", echoBody(origin), "Content-Type: application/json\r\n"));
  } else {
    conn.write(httpResponse(404, "Not Found", "not here\n"));
  }
}

}  // namespace zulproxy::testing
