/*
 * Makes what a benchmark run is fed: a CA bundle, a body file and the config text of two nginx
 * servers. The config functions only join strings; nothing here starts a server. The relay's
 * upstreamPort has to be the video server's port, and its caFile has to vouch for that server's
 * certificate under host.
 */
#include "bench/peers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tests/fake/fake_service.h"

namespace reelkite::bench {

std::string caBundle(const testing::scratchDir& dir, const std::string& testCa) {
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
  const std::string all((std::istreambuf_iterator<char>(system)), std::istreambuf_iterator<char>());
  return dir.write("bundle.pem", all + "\n" + testCa);
}

// One 1 MiB block is reused, so memory stays flat: 2,500,000 bytes go out as 1,048,576, 1,048,576
// and 402,848.
void writeGeneratedFile(const std::string& path, std::uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - at);
    for (std::uint64_t i = 0; i < n; ++i) block[i] = static_cast<char>(fake::generatedByte(at + i));
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
  // A failed open or write also leaves the stream failed, so this one test covers both.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string videoServerConfig(std::uint16_t port, const std::string& root, const std::string& cert,
                              const std::string& key) {
  return "  keepalive_requests 100000;\n  output_buffers 4 128k;\n  server {\n    listen 127.0.0.1:" +
         std::to_string(port) + " ssl http2;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
         ";\n    ssl_protocols TLSv1.3;\n    root " + root + ";\n  }\n";
}

std::string relayPeerConfig(std::uint16_t port, std::uint16_t upstreamPort, const std::string& host,
                            const std::string& caFile) {
  // proxy_pass names an IP address, so host is given separately for SNI and the certificate check.
  // nginx accepts a busy size from one buffer, 64k, to below all eight less one, 448k; 128k fits.
  return "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
         ";\n    location / {\n      proxy_pass https://127.0.0.1:" + std::to_string(upstreamPort) +
         ";\n      proxy_http_version 1.1;\n      proxy_set_header Host " + host +
         ";\n      proxy_set_header Connection \"\";\n      proxy_ssl_server_name on;\n      proxy_ssl_name " + host +
         ";\n      proxy_ssl_verify on;\n      proxy_ssl_trusted_certificate " + caFile +
         ";\n      proxy_ssl_protocols TLSv1.3;\n      proxy_buffering on;\n      proxy_buffer_size 64k;\n"
         "      proxy_buffers 8 64k;\n      proxy_busy_buffers_size 128k;\n      proxy_max_temp_file_size 0;\n"
         "      proxy_read_timeout 1h;\n    }\n  }\n";
}

}  // namespace reelkite::bench
