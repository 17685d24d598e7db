#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace zulproxy::testing {

/// The HTTPS list server of list_server.py, started by a test in a
/// directory of its own and stopped by its process id when dropped. It
/// serves the files written with `writeFile` on two listeners: one with a
/// certificate for lists.test and mirror.test from a throw-away authority
/// made here with the openssl command, one with a self-signed certificate
/// for lists.test.
class ListServer {
 public:
  ListServer();
  ~ListServer();
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  /// Empty once both listeners are up; what went wrong otherwise.
  const std::string& error() const { return error_; }
  /// The listener whose certificate the authority of `caFile` signed.
  int trustedPort() const { return trusted_; }
  /// The listener with the self-signed certificate.
  int untrustedPort() const { return untrusted_; }
  /// The throw-away authority, as a CA file.
  std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }
  /// The self-signed certificate: as a CA file, one that signed neither
  /// listener's certificate.
  std::filesystem::path otherCertificate() const { return dir_.path() / "other.pem"; }
  /// Writes a file the server serves.
  void writeFile(const std::string& name, const std::string& body) const;

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int trusted_ = 0;
  int untrusted_ = 0;
  std::string error_;
};

}  // namespace zulproxy::testing
