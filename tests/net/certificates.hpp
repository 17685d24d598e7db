#pragma once

#include <filesystem>
#include <string>

namespace zulproxy::testing {

/// Makes in `dir`, with the openssl command, a throw-away authority (ca.pem,
/// ca.key) and a server key and certificate it signed (srv.key, srv.pem) for
/// `commonName` and `altNames` (a subjectAltName value, such as
/// "DNS:localhost,IP:127.0.0.1"), valid for two days; false when openssl
/// failed.
bool makeSignedCertificate(const std::filesystem::path& dir, const std::string& commonName,
                           const std::string& altNames);

}  // namespace zulproxy::testing
