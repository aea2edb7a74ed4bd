// The fake's life: two listeners, a thread per connection, the record of
// requests and aborts, and an orderly stop.

#include "tests/fake/fake_service.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <exception>
#include <thread>

#include "tests/fake/certificate.h"
#include "tests/fake/connection.h"

namespace reelkite::fake {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// With the older protocols switched off, TLS 1.2 and newer remain. Certificate and key are loaded
// from memory.
asio::ssl::context serverContext(const testCertificates& certificates) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  context.use_certificate_chain(asio::buffer(certificates.ServerCertPem));
  context.use_private_key(asio::buffer(certificates.ServerKeyPem), asio::ssl::context::pem);
  return context;
}

// Port 0 lets the system pick a free port, which is read back from the listener afterwards. Bound
// to loopback, it can't be reached from other machines.
tcp::acceptor loopbackListener(asio::io_context& io, std::uint16_t port) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

fakeReply notFound(const seenRequest&) {
  fakeReply reply;
  reply.Status = 404;
  reply.Body = "no responder set";
  return reply;
}

fakeReply failure(const std::string& why) {
  fakeReply reply;
  reply.Status = 500;
  reply.Body = "the responder threw: " + why;
  return reply;
}

}  // namespace

// Runs the listeners and connection threads. Lock guards the responder, the request record, the
// abort count and the connection tables; Sent and Stopping are atomic and can be read without it.
// Members are initialized in declaration order, and that matters: the certificates feed the CA
// file and the TLS context, and the listeners are bound before their ports are read.
struct fakeService::impl final : connectionOwner {
  impl(std::uint16_t tlsPort, std::uint16_t plainPort);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  fakeReply answer(const seenRequest& request) override;
  void peerAborted() override;
  void sent(std::size_t bytes) override { Sent += bytes; }
  const std::atomic<bool>& stopping() const override { return Stopping; }

  void acceptLoop(tcp::acceptor& acceptor, bool tls);
  void startConnection(tcp::socket socket, bool tls);
  void runConnection(std::uint64_t id, tcp::socket& socket, bool tls);
  void joinFinished();

  const testCertificates Certificates = makeTestCertificates();
  const tempFile CaFile{"reelkite-test-ca-", ".pem", Certificates.CaPem};
  asio::io_context Io;  // never run: every operation here is blocking
  asio::ssl::context Tls = serverContext(Certificates);
  tcp::acceptor TlsListener;
  tcp::acceptor PlainListener;
  const std::uint16_t TlsPort = TlsListener.local_endpoint().port();
  const std::uint16_t PlainPort = PlainListener.local_endpoint().port();
  std::atomic<bool> Stopping{false};
  std::atomic<std::uint64_t> Sent{0};

  mutable std::mutex Lock;
  mutable std::condition_variable AbortCounted;
  // Shared, so that a reply in progress keeps its responder alive when respond installs another.
  std::shared_ptr<const responder> Responder = std::make_shared<const responder>(notFound);
  std::vector<seenRequest> Seen;
  int Aborted = 0;
  std::uint64_t NextId = 0;
  std::map<std::uint64_t, int> OpenSockets;  // connection id -> socket, until it is closed
  std::map<std::uint64_t, std::thread> Connections;
  std::vector<std::uint64_t> Finished;  // connections whose thread is done, to be joined

  // Last, so that everything they use exists before they start.
  std::thread TlsAccepting{[this] { acceptLoop(TlsListener, true); }};
  std::thread PlainAccepting{[this] { acceptLoop(PlainListener, false); }};
};

fakeService::impl::impl(std::uint16_t tlsPort, std::uint16_t plainPort)
    : TlsListener(loopbackListener(Io, tlsPort)), PlainListener(loopbackListener(Io, plainPort)) {}

fakeService::impl::~impl() {
  {
    // startConnection checks the flag under the same lock, so no connection is registered once
    // this is set.
    std::lock_guard lock(Lock);
    Stopping = true;
  }
  // Shutting a listening socket down wakes the thread blocked in accept().
  ::shutdown(TlsListener.native_handle(), SHUT_RDWR);
  ::shutdown(PlainListener.native_handle(), SHUT_RDWR);
  // With both accepting threads gone, nothing else adds to Connections or joins from it below.
  TlsAccepting.join();
  PlainAccepting.join();

  // The shutdown wakes threads blocked on their sockets. They are joined without the lock, since
  // runConnection takes it at its end and would otherwise never finish. A responder still running
  // is waited for as well.
  std::map<std::uint64_t, std::thread> running;
  {
    std::lock_guard lock(Lock);
    for (const auto& [id, fd] : OpenSockets) ::shutdown(fd, SHUT_RDWR);
    running.swap(Connections);
  }
  for (auto& [id, thread] : running) thread.join();
}

void fakeService::impl::acceptLoop(tcp::acceptor& acceptor, bool tls) {
  for (;;) {
    tcp::socket socket(Io);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    // Tested before error, because the listener's shutdown shows up as an accept error; the other
    // way round, the loop would go on for ever.
    if (Stopping) return;
    if (error) continue;  // e.g. a client that gave up before it was taken
    // Replies go out as a header write and body writes: without this, Nagle
    // and the client's delayed ACK hold each reply back for tens of milliseconds.
    socket.set_option(tcp::no_delay(true), error);
    // Finished threads are collected whenever a new connection comes, so they don't pile up over a
    // long run; the last ones wait for the destructor.
    joinFinished();
    startConnection(std::move(socket), tls);
  }
}

void fakeService::impl::startConnection(tcp::socket socket, bool tls) {
  // Held until the thread is in Connections. A connection that ends at once has to wait for the
  // lock in runConnection, so its id can't reach Finished before its entry exists.
  std::lock_guard lock(Lock);
  if (Stopping) return;
  // Ids count up from 0, so NextId is also the number of connections so far: after ids 0, 1 and 2
  // it is 3, which connections() returns.
  const std::uint64_t id = NextId++;
  OpenSockets.emplace(id, socket.native_handle());
  Connections.emplace(
      id, std::thread([this, id, tls, socket = std::move(socket)]() mutable { runConnection(id, socket, tls); }));
}

void fakeService::impl::runConnection(std::uint64_t id, tcp::socket& socket, bool tls) {
  serveConnection(socket, tls ? &Tls : nullptr, *this, id);
  // Closed under the lock, so that stopping never shuts down a reused descriptor.
  std::lock_guard lock(Lock);
  OpenSockets.erase(id);
  boost::system::error_code ignored;
  socket.close(ignored);
  // A thread can't join itself, so it leaves its id for joinFinished or the destructor.
  Finished.push_back(id);
}

// Both accepting threads call this; clearing Finished under the lock gives each id to one of them.
// The joins come after the lock is released, so other connections aren't held up.
void fakeService::impl::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(Lock);
    for (std::uint64_t id : Finished) {
      if (auto found = Connections.find(id); found != Connections.end()) {
        done.push_back(std::move(found->second));
        Connections.erase(found);
      }
    }
    Finished.clear();
  }
  for (auto& thread : done) thread.join();
}

fakeReply fakeService::impl::answer(const seenRequest& request) {
  std::shared_ptr<const responder> respond;
  {
    std::lock_guard lock(Lock);
    // Recorded before the responder runs, so requests() shows a request whose reply is still
    // pending.
    Seen.push_back(request);
    respond = Responder;
  }
  // Called without the lock, so responders for several connections run side by side, and one may
  // block or call the fake's own methods. An exception leaving the connection's thread would end
  // the process, so it becomes a 500 reply.
  try {
    return (*respond)(request);
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("an exception that is no std::exception");
  }
}

void fakeService::impl::peerAborted() {
  std::lock_guard lock(Lock);
  ++Aborted;
  AbortCounted.notify_all();
}

fakeService::fakeService() : fakeService(0, 0) {}

fakeService::fakeService(std::uint16_t tlsPort, std::uint16_t plainPort)
    : Impl(std::make_unique<impl>(tlsPort, plainPort)) {}

fakeService::~fakeService() = default;

// Applies to requests answered from now on; a reply already under way finishes with the responder
// it picked up.
void fakeService::respond(responder r) {
  auto shared = std::make_shared<const responder>(std::move(r));
  std::lock_guard lock(Impl->Lock);
  Impl->Responder = std::move(shared);
}

std::uint16_t fakeService::tlsPort() const { return Impl->TlsPort; }

std::uint16_t fakeService::plainPort() const { return Impl->PlainPort; }

// Sends the client's connections here whatever host it asks for. With plain port 8001 and TLS port
// 8002, b23.tv on port 80 goes to 8001 and everything else to 8002. The specific entry must come
// first, or the catch-all would take b23.tv too.
serviceHosts fakeService::hosts() const {
  serviceHosts hosts;
  // libcurl takes the first entry that matches; an empty host and port match anything.
  hosts.ConnectTo = {"b23.tv:80:127.0.0.1:" + std::to_string(plainPort()), "::127.0.0.1:" + std::to_string(tlsPort())};
  // The file is removed with the fake, so the path is good only while this object lives.
  hosts.CaFile = Impl->CaFile.path();
  return hosts;
}

const testCertificates& fakeService::certificates() const { return Impl->Certificates; }

std::vector<seenRequest> fakeService::requests() const {
  std::lock_guard lock(Impl->Lock);
  return Impl->Seen;
}

// Empties the record only; connection ids, the byte count and the abort count run on.
void fakeService::clearRequests() {
  std::lock_guard lock(Impl->Lock);
  Impl->Seen.clear();
}

int fakeService::connections() const {
  std::lock_guard lock(Impl->Lock);
  return static_cast<int>(Impl->NextId);
}

std::uint64_t fakeService::bytesSent() const { return Impl->Sent; }

int fakeService::abortedByPeer() const {
  std::lock_guard lock(Impl->Lock);
  return Impl->Aborted;
}

// Compares the total since the fake was made, so it returns true at once if n aborts were counted
// before the call, and false if the timeout passes first.
bool fakeService::waitAbortedByPeer(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(Impl->Lock);
  return Impl->AbortCounted.wait_for(lock, timeout, [&] { return Impl->Aborted >= n; });
}

}  // namespace reelkite::fake
