/*
 * Builds a two-step chain by running openssl in one directory: a self-signed authority first, then
 * a server certificate that this authority signs.
 */
#include "net/certificates.hpp"

#include <cstdlib>
#include <fstream>

namespace zulproxy::testing {

bool makeSignedCertificate(const std::filesystem::path& dir, const std::string& commonName,
                           const std::string& altNames) {
  const std::string cd = "cd '" + dir.string() + "' && openssl ";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const auto run = [](const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
  };
  // Closed before openssl reads it.
  if (!(std::ofstream(dir / "san.cnf") << "subjectAltName=" << altNames << "\n")) return false;
  // The order matters, since the last command reads the ca.pem, ca.key and srv.csr that the first
  // two leave behind. The alternative names come from san.cnf at signing.
  return run(cd + "req -x509 " + ec +
             "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Throw-away test CA'") &&
         run(cd + "req " + ec + "-keyout srv.key -out srv.csr -subj '/CN=" + commonName + "'") &&
         run(cd +
             "x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
             " -out srv.pem -days 2 -extfile san.cnf");
}

}  // namespace zulproxy::testing
