#pragma once

// The IPv4 TCP sockets of this machine as Linux lists them in /proc/net/tcp,
// for the tests and the bench that look for sockets left in TIME_WAIT.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zulproxy::testing {

/// One line of the table. Addresses are "AABBCCDD:PPPP" as the kernel prints
/// them: the address word in the machine's byte order, then the port.
struct TcpSocket {
  std::string local;
  std::string remote;
  std::string state;  ///< two hex digits; "06" is TIME_WAIT

  bool timeWait() const { return state == "06"; }
  /// The remote address's octets, first octet first (on a little-endian
  /// machine, the word's lowest byte).
  std::uint32_t remoteOctet(int index) const {
    const auto word = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
    return (word >> (8 * index)) & 0xffu;
  }
};

/// Every socket of /proc/net/tcp; empty where it cannot be read.
inline std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  for (std::size_t n = 0; n < 10000000 && std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string slot;
    TcpSocket s;
    if (fields >> slot >> s.local >> s.remote >> s.state && s.remote.size() >= 13) {
      sockets.push_back(std::move(s));
    }
  }
  return sockets;
}

}  // namespace zulproxy::testing
