#include "server/app.h"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "libcurl/tls.h"
#include "relay/relay.h"
#include "resolve/formats.h"
#include "server/console.h"
#include "server/index.h"
#include "server/process.h"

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
         handleIndex(w, req);
         // The page is about to be used: the connection for its first
         // paste gets opened now, while the user reads it. The page is out
         // first, as the ping's answer is: warm() may wait while the start-up
         // thread still parses the trusted certificates (on Linux; on
         // Windows, Windows judges each chain and nothing is parsed).
         if (requestPath(req) == "/") client.warm();
       }},
  }));
}

void run(const options& opts, const runSettings& settings) {
  try {
    // Parsing the trusted certificates (a CA bundle; nothing on Windows
    // unless a CA file is given) takes a while; the first request to
    // the service or download waits for it only if it comes that early.
    std::thread([caFile = settings.Hosts.CaFile] { loadTrust(caFile); }).detach();
  } catch (const std::exception&) {
    // Then the first connection loads them.
  }
  // Threads that nobody joins use what is built here until the process
  // ends: the watchdog the liveness; each connection's thread the route
  // table, the client and the liveness it reaches, and the io_context below
  // its socket. So nothing built here is ever destroyed: run() does not
  // return, and every way out of it ends the process in place, as a quit
  // does. Whatever is added for those threads lives by the same rule.
  const apiClient client{settings.Hosts};
  liveness alive;
  const handler handle = appHandler(client, alive, settings.Relay);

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
    endProcess(1);
  }

  const auto local = acceptor->local_endpoint();
  const std::string address = "http://" + local.address().to_string() + ":" + std::to_string(local.port());
  consoleLine(stdout, {"Reelkite 已启动：", address});
  consoleLine(stdout, {"关闭浏览器页面或按 Ctrl+C 即可退出。"});

  alive.touch();  // idle time counts from start-up
  try {
    std::thread([&alive, idle = settings.Idle] { watchIdle(alive, idle); }).detach();
  } catch (const std::exception&) {
    // Without a watchdog the program still serves; the quit button and
    // Ctrl+C still end it.
  }
  if (!opts.NoBrowser && settings.OpenBrowser) settings.OpenBrowser(address);

  const std::string error = serve(*acceptor, handle, [](const std::string& line) { consoleLine(stderr, {line}); });
  // Accepting has failed for good. Connections accepted before may still be
  // on their threads: they end with the process, as on a quit.
  consoleLine(stderr, {error});
  endProcess(0);
}

}  // namespace reelkite
