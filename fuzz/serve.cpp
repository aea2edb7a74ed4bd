// The whole way of a request through the server: bytes off a real socket,
// the HTTP parser, the host guard, the API routes' guard against other
// sites' pages, the routes and the replies they write, with the service and
// the video servers answered by the fake in this process. A handler that
// throws (a reply that cannot be written, say) is a finding here, not a 500.
//
// Input: the bytes a browser sends on one connection, sent whole, then the
// sending side is shut.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "fuzz/support.h"
#include "http/server.h"
#include "server/app.h"
#include "tests/fake/fake_service.h"
#include "tests/fake/fixtures.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace reelkite;

// Small files, quickly: the fixture's slow video server would only make
// the fuzzer wait. Ranges are honoured by the fake.
fake::fakeReply answer(const fake::seenRequest& req) {
  fake::fakeReply r = fake::fixtureReply(req);
  if (r.GeneratedSize) {
    r.GeneratedSize = 4096;
    r.ChunkDelay = {};
  }
  return r;
}

// A handler that throws aborts the run, so that libFuzzer keeps the input.
handler strict(handler inner) {
  return [inner = std::move(inner)](reply& w, const request& req) {
    try {
      inner(w, req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "handler threw: %s\n", e.what());
      std::abort();
    }
  };
}

struct world {
  world() : Client(Service.hosts()), Acceptor(listen(Io, "127.0.0.1", 0)) {
    Service.respond(answer);
    // The program's routes, but a quit that only answers: the real one ends the process.
    Handle = strict(appHandler(Client, Alive, {}, [](reply& w, const request&) { w.send(204); }));
    // The page's keep-warm request, made once here and answered before any
    // input: served later, it would go on after the reply, and the process
    // could end in the middle of its TLS handshake with the fake.
    Client.warm();
    for (int i = 0; i < 2000 && Service.requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  fake::fakeService Service;
  apiClient Client;
  liveness Alive;
  net::io_context Io;
  tcp::acceptor Acceptor;
  handler Handle;
};

// libFuzzer's timer signal is for the thread that runs the inputs: every
// other thread is started with it blocked, and so are the threads those
// start, as the program never sees it. Only the harness's own calls below
// can be cut short by it, and they carry on.
template <class Start>
auto withoutTimerSignal(Start start) {
  sigset_t timer;
  sigset_t before;
  sigemptyset(&timer);
  sigaddset(&timer, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &timer, &before);
  auto started = start();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

world& theWorld() {
  // Serving threads of the fake outlive any exit.
  static auto* const w = withoutTimerSignal([] { return new world; });
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  world& w = theWorld();
  w.Service.clearRequests();
  boost::system::error_code ec;
  tcp::socket browser{w.Io};
  // A connect cut short goes on in the background: ask again until it is done.
  browser.connect(w.Acceptor.local_endpoint(), ec);
  while (ec == net::error::interrupted || ec == net::error::already_started) {
    ec = {};
    browser.connect(w.Acceptor.local_endpoint(), ec);
  }
  FUZZ_CHECK(!ec || ec == net::error::already_connected);
  tcp::socket accepted{w.Io};
  do {
    ec = {};
    w.Acceptor.accept(accepted, ec);
  } while (ec == net::error::interrupted);
  FUZZ_CHECK(!ec);
  std::thread serving = withoutTimerSignal([&w, &accepted] {
    return std::thread([&w, socket = std::move(accepted)]() mutable { serveConnection(std::move(socket), w.Handle); });
  });

  // Written on its own thread: a reply larger than the socket's buffers
  // must be read while the request is still going out.
  std::thread sending = withoutTimerSignal([&browser, data, size] {
    return std::thread([&browser, data, size] {
      boost::system::error_code ignored;
      net::write(browser, net::buffer(data, size), ignored);
      browser.shutdown(tcp::socket::shutdown_send, ignored);
    });
  });
  // To the end: the server closes when it is done.
  std::string replies;
  do {
    ec = {};
    net::read(browser, net::dynamic_buffer(replies), ec);
  } while (ec == net::error::interrupted);
  sending.join();
  serving.join();
  FUZZ_CHECK(ec == net::error::eof || ec == net::error::connection_reset);
  FUZZ_CHECK(size == 0 || replies.empty() || replies.rfind("HTTP/1.", 0) == 0);
  return 0;
}
