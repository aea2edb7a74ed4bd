#include "server/app.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <exception>
#include <thread>

#include "relay/relay.h"
#include "resolve/formats.h"
#include "resolve/tls.h"
#include "server/console.h"
#include "server/index.h"

namespace reelkite {

namespace net = boost::asio;

handler appHandler(const apiClient& client, liveness& alive) {
  return localOnly(routeTable({
      {"/api/parse", [&client](reply& w, const request& req) { handleParse(client, w, req); }},
      {"/api/dl",
       [&client, &alive](reply& w, const request& req) { handleDownload(client, alive.downloads(), w, req); }},
      {"/api/ping",
       [&client, &alive](reply& w, const request& req) {
         handlePing(alive, w, req);
         client.warm();  // while the page is open, its connection stays ready
       }},
      {"/api/quit", handleQuit},
      {"/",
       [&client](reply& w, const request& req) {
         // The page is about to be used: the connection for its first
         // paste gets opened now, while the user reads it.
         if (requestPath(req) == "/") client.warm();
         handleIndex(w, req);
       }},
  }));
}

int run(const options& opts, const runSettings& settings) {
  shareOneHeap();  // before any thread starts
  raiseOpenFileLimit();
  try {
    // Parsing the trusted certificates takes a while; the first request to
    // the service or download waits for it only if it comes that early.
    std::thread([caFile = settings.Hosts.CaFile] { loadTrust(caFile); }).detach();
  } catch (const std::exception&) {
    // Then the first connection loads them.
  }
  const apiClient client{settings.Hosts};
  // Shared with the watchdog, which runs on until the process ends.
  const auto alive = std::make_shared<liveness>();
  const handler handle = appHandler(client, *alive);

  net::io_context io;
  std::optional<net::ip::tcp::acceptor> acceptor;
  std::string failure;
  for (const unsigned short port : settings.Ports) {
    try {
      acceptor.emplace(listen(io, "127.0.0.1", port));
      break;
    } catch (const boost::system::system_error& e) {
      failure = e.what();
    }
  }
  if (!acceptor) {
    consoleLine(stderr, {"无法启动本地服务：", failure});
    return 1;
  }

  const auto local = acceptor->local_endpoint();
  const std::string address = "http://" + local.address().to_string() + ":" + std::to_string(local.port());
  consoleLine(stdout, {"Reelkite 已启动：", address});
  consoleLine(stdout, {"关闭浏览器页面或按 Ctrl+C 即可退出。"});

  alive->touch();  // idle time counts from start-up
  try {
    std::thread([alive, idle = settings.Idle] { watchIdle(*alive, idle); }).detach();
  } catch (const std::exception&) {
    // Without a watchdog the program still serves; the quit button and
    // Ctrl+C still end it.
  }
  if (!opts.NoBrowser && settings.OpenBrowser) settings.OpenBrowser(address);

  const std::string error = serve(*acceptor, handle, [](const std::string& line) { consoleLine(stderr, {line}); });
  consoleLine(stderr, {error});
  return 0;
}

}  // namespace reelkite
