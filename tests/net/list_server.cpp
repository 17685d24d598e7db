#include "net/list_server.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "net/certificates.hpp"

extern char** environ;

namespace zulproxy::testing {

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

ListServer::ListServer() {
  const std::string d = dir_.path().string();
  std::filesystem::create_directory(dir_.path() / "files");
  if (!makeSignedCertificate(dir_.path(), "lists.test", "DNS:lists.test,DNS:mirror.test") ||
      !run("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
           " -keyout other.key -out other.pem -days 2 -subj /CN=lists.test"
           " -addext subjectAltName=DNS:lists.test 2>/dev/null")) {
    error_ = "openssl could not make the certificates";
    return;
  }

  int out[2];
  if (::pipe(out) != 0) {
    error_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = std::string(ZULPROXY_TEST_SOURCE_DIR) + "/net/list_server.py";
  std::vector<std::string> args = {"python3",       script,         d + "/files",
                                   d + "/srv.pem",  d + "/srv.key", d + "/other.pem",
                                   d + "/other.key"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    pid_ = 0;
    ::close(out[0]);
    error_ = "python3 not found";
    return;
  }

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "PORTS %d %d", &trusted_, &untrusted_) != 2) {
    error_ = "the list server did not start: \"" + line + "\"";
  }
}

ListServer::~ListServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ListServer::writeFile(const std::string& name, const std::string& body) const {
  std::ofstream(dir_.path() / "files" / name, std::ios::binary) << body;
}

}  // namespace zulproxy::testing
