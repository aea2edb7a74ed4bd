/*
 * Runs nginx as a child process on configs generated into a scratch folder, and reads its access
 * log back. An apiFront writes the fake's certificate and key, builds an http block around them,
 * hands it to an nginxProcess and returns only once the port accepts. Its requests() later parses
 * the very fields apiFrontConfig puts in log_format, so the two have to change together. The
 * scratch folder has to outlive the front, whose log lies in it.
 */
#include "tests/support/nginx.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/app_server.h"
#include "tests/support/wait.h"

namespace reelkite::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

scratchDir::scratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "reelkite-scratch-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern holds the
  // real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
  Path = pattern;
}

scratchDir::~scratchDir() {
  // With an error code, remove_all reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(Path, ignored);
}

std::string scratchDir::write(const std::string& name, const std::string& content) const {
  const std::string file = Path + "/" + name;
  // A name may hold folders, as "api-front-40123/server.pem" does, and ofstream creates none.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  // Small writes stay in the stream's buffer, so a full disk may show only at the flush.
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
  return file;
}

bool listening(std::uint16_t port) {
  asio::io_context io;
  return waitFor(
      [&io, port] {
        // Each try takes a new socket and drops it at once. Against nginx, the successful one uses
        // up a connection serial number, so the first logged Connection need not be 1.
        tcp::socket s{io};
        boost::system::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), port}, ec);
        return !ec;
      },
      std::chrono::seconds(10));
}

nginxProcess::nginxProcess(const scratchDir& dir, const std::string& name, const std::string& httpBlock)
    : Folder(dir.path() + "/" + name) {
  std::filesystem::create_directories(Folder);
  // Everything nginx would write goes to its own folder: no system paths touched.
  const std::string config = "daemon off;\nmaster_process off;\npid " + Folder + "/nginx.pid;\nerror_log " + Folder +
                             "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                             "  client_body_temp_path " +
                             Folder + "/body;\n  proxy_temp_path " + Folder + "/proxy;\n  fastcgi_temp_path " + Folder +
                             "/fastcgi;\n  uwsgi_temp_path " + Folder + "/uwsgi;\n  scgi_temp_path " + Folder +
                             "/scgi;\n" + httpBlock + "}\n";
  // With no daemon and no master, the process started is the one that serves, so pid() names it.
  // The -e option covers errors met before the config's own error_log is read.
  const std::string file = dir.write(name + ".conf", config);
  Process =
      std::make_unique<childProcess>(std::vector<std::string>{nginxBinary, "-c", file, "-e", Folder + "/error.log"});
}

namespace {

std::string apiFrontConfig(std::uint16_t port, std::uint16_t upstreamPort, bool h2, const std::string& cert,
                           const std::string& key, const std::string& log) {
  const std::string listen = "127.0.0.1:" + std::to_string(port) + (h2 ? " ssl http2" : " ssl");
  // The emptied Connection header lets the upstream keepalive work, and $host passes the name on
  // without its port.
  return "  log_format front '$connection $connection_requests $server_protocol $request_uri';\n"
         // Kept-alive connections to the fake: a request to the front costs
         // the fake no connection of its own, as a real service's inside is.
         "  upstream fake {\n    server 127.0.0.1:" +
         std::to_string(upstreamPort) +
         ";\n    keepalive 16;\n  }\n"
         "  server {\n    listen " +
         listen + ";\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
         ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    keepalive_timeout 75s;\n    access_log " + log +
         " front;\n    location / {\n      if ($arg_bvid = \"" + std::string{frontResetBvid} +
         "\") {\n        return 444;\n      }\n      proxy_pass http://fake;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_set_header Host $host;\n"
         // Each piece of a reply goes on as it comes; a held reply is held here too.
         "      proxy_buffering off;\n      proxy_read_timeout 1h;\n      proxy_send_timeout 1h;\n    }\n  }\n";
}

}  // namespace

apiFront::apiFront(const scratchDir& dir, const fake::fakeService& service, protocols offered)
    : Base(service.hosts()), Port(closedPort()) {
  // The port keeps fronts sharing one folder apart: 40123 gives api-front-40123/ and
  // api-front-40123.conf.
  const std::string name = "api-front-" + std::to_string(Port);
  const std::string cert = dir.write(name + "/server.pem", service.certificates().ServerCertPem);
  const std::string key = dir.write(name + "/server.key", service.certificates().ServerKeyPem);
  Nginx = std::make_unique<nginxProcess>(dir, name,
                                         apiFrontConfig(Port, service.plainPort(), offered == protocols::h2AndHttp11,
                                                        cert, key, dir.path() + "/" + name + "/access.log"));
  if (!listening(Port)) throw std::runtime_error("the API front did not start (see " + Nginx->folder() + ")");
}

serviceHosts apiFront::hosts(std::uint16_t port) const {
  serviceHosts hosts = Base;
  for (std::string& entry : hosts.ConnectTo) {
    if (entry.starts_with("::")) entry = "::127.0.0.1:" + std::to_string(port);
  }
  return hosts;
}

std::vector<frontRequest> apiFront::requests() const {
  std::vector<frontRequest> out;
  std::ifstream log(Nginx->folder() + "/access.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    frontRequest r;
    // A line with fewer than four fields is skipped, and a log that cannot be opened gives an
    // empty list.
    if (fields >> r.Connection >> r.Number >> r.Protocol >> r.Target) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace reelkite::testing
