/*
 * Runs a Python HTTPS server as a child process and learns its two ports from a line it prints
 * into a pipe. The constructor makes the certificates, opens the pipe, starts the child and reads
 * that line, in this order; a step that fails leaves its message in error_ and ends the set-up.
 */
#include "net/list_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "net/certificates.hpp"
#include "net/child.hpp"

namespace zulproxy::testing {

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

ListServer::ListServer() {
  const std::string d = dir_.path().string();
  std::filesystem::create_directory(dir_.path() / "files");
  // Both certificates name lists.test, so a client that rejects the second does so over its
  // issuer, not its name.
  if (!makeSignedCertificate(dir_.path(), "lists.test", "DNS:lists.test,DNS:mirror.test") ||
      !run("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
           " -keyout other.key -out other.pem -days 2 -subj /CN=lists.test"
           " -addext subjectAltName=DNS:lists.test 2>/dev/null")) {
    error_ = "openssl could not make the certificates";
    return;
  }

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the server, which holds only the copy
  // made on its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  const std::string script = std::string(ZULPROXY_TEST_SOURCE_DIR) + "/net/list_server.py";
  ChildSetup setup;
  setup.outFd = out[1];
  setup.errors = ErrorsTo::kInherit;
  pid_ = spawn({"python3", script, d + "/files", d + "/srv.pem", d + "/srv.key", d + "/other.pem",
                d + "/other.key"},
               setup);
  ::close(out[1]);
  if (pid_ < 0) {
    pid_ = 0;
    ::close(out[0]);
    error_ = "python3 could not be started";
    return;
  }

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The short poll lets the loop check its deadline again while the server is silent.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // A server that exits early closes the last write end, so the read returns 0 and the wait ends
    // at once.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Both numbers must parse: "PORTS 4001 4002" sets the trusted port to 4001 and the other to
  // 4002.
  if (std::sscanf(line.c_str(), "PORTS %d %d", &trusted_, &untrusted_) != 2) {
    error_ = "the list server did not start: \"" + line + "\"";
  }
}

ListServer::~ListServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitChild(pid_, Clock::now() + std::chrono::seconds(10));
  }
}

void ListServer::writeFile(const std::string& name, const std::string& body) const {
  std::ofstream(dir_.path() / "files" / name, std::ios::binary) << body;
}

}  // namespace zulproxy::testing
