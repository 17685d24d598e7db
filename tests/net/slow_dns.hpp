#pragma once

// A DNS server of the tests' own on 127.0.0.1:53 (UDP), which the sandbox's
// resolv.conf names (and, for wine, the Windows tests' namespace): it
// answers A queries for chosen names late, as a slow resolver would, chosen
// others at once, and every other name at once with "no such name".

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/peer_socket.hpp"

namespace zulproxy::testing {

class SlowDns {
 public:
  /// Answers each of `slowNames` (lower case, no final dot) with 127.0.0.1,
  /// `delay` after its query came, and each of `fastNames` with 127.0.0.1
  /// at once. Throws when port 53 cannot be had.
  SlowDns(std::set<std::string> slowNames, std::chrono::milliseconds delay,
          std::set<std::string> fastNames = {});
  /// Stops at once, answering nothing more.
  ~SlowDns();
  SlowDns(const SlowDns&) = delete;
  SlowDns& operator=(const SlowDns&) = delete;

  /// The names asked for so far, in lower case.
  std::multiset<std::string> asked() const;

 private:
  void serve();

  std::set<std::string> slowNames_;
  std::set<std::string> fastNames_;
  std::chrono::milliseconds delay_;
  sock::Handle fd_ = sock::kNone;
  sock::Handle stop_[2] = {sock::kNone, sock::kNone};
  mutable std::mutex mutex_;
  std::multiset<std::string> asked_;
  std::thread thread_;
};

}  // namespace zulproxy::testing
