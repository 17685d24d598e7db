/*
 * Prepares a directory with certificates, a configuration and a document root, then runs nginx
 * over it so that files placed under www are served over TLS on a free port. start checks the
 * tools and fills the directory first, because the constructor writes the configuration and
 * launches the server straight away, and it tests readiness last. put and url then take the same
 * relative name, so what one writes the other addresses.
 */
#include "nginx_lists.hpp"

#include <cstdio>
#include <fstream>

#include "cli.hpp"
#include "net/certificates.hpp"

namespace zulproxy::bench {

namespace {

// Keeps each path inside dir, so the run touches none of the system's nginx files. "daemon off"
// makes nginx stay the process that was launched, which is what lets its holder stop it by PID.
void writeNginxConfig(const std::filesystem::path& dir, int port) {
  const std::string d = dir.string();
  std::ofstream conf(dir / "nginx.conf");
  conf << "daemon off;\n"
       << "worker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << d << "/tmp/body;\n"
       << "  proxy_temp_path " << d << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << d << "/tmp/scgi;\n"
       << "  default_type text/plain;\n"
       << "  sendfile on;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << " ssl;\n"
       << "    server_name localhost;\n"
       << "    ssl_certificate " << d << "/srv.pem;\n"
       << "    ssl_certificate_key " << d << "/srv.key;\n"
       << "    root " << d
       << "/www;\n"
       // Files already gzip-coded, served as such: the scrape bench's bombs.
       << "    location /bombs/ { add_header Content-Encoding gzip; }\n"
       << "  }\n"
       << "}\n";
}

}  // namespace

std::unique_ptr<NginxLists> NginxLists::start(const std::filesystem::path& dir) {
  for (const char* tool : {"nginx", "openssl"}) {
    if (!onPath(tool)) {
      std::fprintf(stderr,
                   "bench: the lists need %s on PATH (nginx: PATH=\"$(bash "
                   "scripts/test-servers.sh):$PATH\")\n",
                   tool);
      return nullptr;
    }
  }
  // nginx's workers read the files as another user.
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::string altNames = "DNS:localhost,IP:127.0.0.1";
  for (const char* host : kListHosts) altNames += std::string(",DNS:") + host;
  if (!testing::makeSignedCertificate(dir, "localhost", altNames)) {
    std::fprintf(stderr, "bench: openssl could not make the certificates\n");
    return nullptr;
  }
  fs::create_directories(dir / "www");
  // nginx makes the last folder of each temporary path itself but not its parent, so tmp has to
  // exist before the launch.
  fs::create_directories(dir / "tmp");
  auto server = std::make_unique<NginxLists>(dir, testing::freePort());
  if (!server->nginx_->ready()) {
    std::fprintf(stderr, "bench: nginx did not start: %s\n", server->nginx_->output().c_str());
    return nullptr;
  }
  return server;
}

NginxLists::NginxLists(const std::filesystem::path& dir, std::uint16_t port)
    : dir_(dir), port_(port) {
  // The file must be on disk before the next statement, since nginx reads it on starting.
  writeNginxConfig(dir_, port_);
  nginx_ = std::make_unique<testing::Daemon>(
      std::vector<std::string>{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(),
                               "-e", (dir_ / "error.log").string()},
      port_, dir_ / "nginx.out");
}

// A failure to make the folders is not reported on its own: opening the file then fails too, which
// leaves the stream bad and the result false. For "a/b.txt" the folder www/a is made.
bool NginxLists::put(const std::string& name, std::string_view body) const {
  const std::filesystem::path file = www() / name;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  return static_cast<bool>(out);
}

// The name goes in unescaped, so it has to be a valid URL path already.
std::string NginxLists::url(const std::string& name, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/" + name;
}

}  // namespace zulproxy::bench
