#include "net/slow_dns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <stdexcept>

namespace zulproxy::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  Clock::time_point due;
  sockaddr_in to;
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
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot serve DNS on 127.0.0.1:53");
  }
  thread_ = std::thread([this] { serve(); });
}

SlowDns::~SlowDns() {
  ::close(stopPipe_[1]);
  thread_.join();
  ::close(stopPipe_[0]);
  ::close(fd_);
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
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 || fds[1].revents != 0) return;
    while (!waiting.empty() && waiting.front().due <= Clock::now()) {
      const Answer& a = waiting.front();
      ::sendto(fd_, a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a.to),
               sizeof a.to);
      waiting.pop_front();
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buffer[512];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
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
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               fromSize);
    }
  }
}

}  // namespace zulproxy::testing
