#include "server/app.h"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "relay/relay.h"
#include "resolve/formats.h"
#include "libcurl/tls.h"
#include "server/console.h"
#include "server/index.h"

namespace reelkite {

namespace net = boost::asio;

handler appHandler(const apiClient& client, liveness& alive, const relaySettings& relay, handler quit) {
  // The page is for any navigation; the routes that act answer our own page,
  // the address bar and download tools, never another site's page.
  return localOnly(routeTable({
      {"/api/parse", ownPageOnly([&client](reply& w, const request& req) { handleParse(client, w, req); })},
      {"/api/dl", ownPageOnly([&client, &alive, relay](reply& w, const request& req) {
         handleDownload(client, relay, alive.downloads(), w, req);
       })},
      {"/api/ping", ownPageOnly([&client, &alive](reply& w, const request& req) {
         handlePing(alive, w, req);
         client.warm();  // while the page is open, its connection stays ready
       })},
      {"/api/quit", ownPageOnly(std::move(quit))},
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
  const handler handle = appHandler(client, *alive, settings.Relay);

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
