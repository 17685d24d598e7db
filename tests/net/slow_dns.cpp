#include "net/slow_dns.hpp"

#include <cctype>
#include <deque>
#include <stdexcept>

#include "net/peer_socket.hpp"

namespace zulproxy::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  Clock::time_point due;
  std::string to;  // the asker's address
  std::string bytes;
};

// The question's name in lower case and the question's end, or nothing for
// a query this server does not read (compressed or cut short).
bool readQuestion(const std::string& q, std::string& name, std::size_t& end) {
  std::size_t at = 12;
  name.clear();
  while (at < q.size()) {
    const auto length = static_cast<unsigned char>(q[at++]);
    if (length == 0) {
      end = at + 4;  // type and class
      return end <= q.size();
    }
    if (length > 63 || at + length > q.size()) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
    }
    at += length;
  }
  return false;
}

}  // namespace

SlowDns::SlowDns(std::set<std::string> slowNames, std::chrono::milliseconds delay,
                 std::set<std::string> fastNames)
    : slowNames_(std::move(slowNames)), fastNames_(std::move(fastNames)), delay_(delay) {
  fd_ = sock::udpOn(53);
  if (fd_ == sock::kNone || !sock::stopPair(stop_)) {
    if (fd_ != sock::kNone) sock::closeSocket(fd_);
    throw std::runtime_error("cannot serve DNS on 127.0.0.1:53");
  }
  thread_ = std::thread([this] { serve(); });
}

SlowDns::~SlowDns() {
  sock::closeSocket(stop_[1]);
  thread_.join();
  sock::closeSocket(stop_[0]);
  sock::closeSocket(fd_);
}

std::multiset<std::string> SlowDns::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void SlowDns::serve() {
  std::deque<Answer> waiting;  // in the order they fall due: one delay for all
  for (;;) {
    int wait = -1;
    if (!waiting.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(waiting.front().due - Clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    const int ready = sock::waitReadable(fd_, stop_[0], wait);
    if (ready < 0) return;
    while (!waiting.empty() && waiting.front().due <= Clock::now()) {
      sock::sendTo(fd_, waiting.front().bytes, waiting.front().to);
      waiting.pop_front();
    }
    if (ready == 0) continue;
    char buffer[512];
    std::string from;
    const long n = sock::receiveFrom(fd_, buffer, sizeof buffer, from);
    if (n < 12) continue;
    const std::string query(buffer, static_cast<std::size_t>(n));
    std::string name;
    std::size_t end = 0;
    if (!readQuestion(query, name, end)) continue;
    {
      std::lock_guard lock(mutex_);
      asked_.insert(name);
    }
    // The header with the query's id, one question and its answer, if any.
    std::string reply = query.substr(0, end);
    const bool slow = slowNames_.contains(name);
    const bool known = (slow || fastNames_.contains(name)) && query[end - 3] == 1;  // type A
    reply[2] = static_cast<char>(0x81);                 // answer, recursion desired
    reply[3] = static_cast<char>(known ? 0x80 : 0x83);  // recursion available; no such name
    reply.replace(4, 8, std::string("\0\1\0\0\0\0\0\0", 8));
    if (known) {
      reply[7] = 1;
      reply += std::string("\xC0\x0C\0\1\0\1\0\0\0\x3C\0\4\x7F\0\0\1", 16);
    }
    if (slow && known) {
      waiting.push_back({Clock::now() + delay_, from, reply});
    } else {
      sock::sendTo(fd_, reply, from);
    }
  }
}

}  // namespace zulproxy::testing
