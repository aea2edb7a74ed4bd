#include "tests/support/tcp_link.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sockets.h"

namespace reelkite::testing {
namespace {

using clock_type = std::chrono::steady_clock;

descriptor newSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "tcp link: socket");
  return descriptor{fd};
}

/// What one read took in, to be written once it is due; no bytes stands for
/// the end of what the sender sends.
struct piece {
  clock_type::time_point Due;
  std::string Bytes;
};

/// One way through a connection: its reader takes what arrives on From, its
/// writer hands each piece to To when due.
struct direction {
  int From = -1;
  int To = -1;
  clock_type::time_point NotBefore;  // nothing read is due before this plus the delay

  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<piece> Waiting;
  bool Stopped = false;  // torn down: the writer leaves, what waits is dropped
  bool Broken = false;   // To took no more: what still arrives is dropped
  bool Dropped = false;  // silenced: the reader and writer leave without a word
};

// Has the system discard every packet that arrives for fd before TCP sees
// it: nothing is acknowledged, answered or reset.
void discardArrivals(int fd) {
  sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog program{1, &dropAll};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    throw std::system_error(errno, std::generic_category(), "tcp link: SO_ATTACH_FILTER");
  }
}

// Waits, a second at most, until everything written to fd has been
// acknowledged by its peer.
void settle(int fd) {
  for (int i = 0; i < 200; ++i) {
    tcp_info info{};
    socklen_t length = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return;
    if (info.tcpi_unacked == 0 && queued == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

struct tcpLink::impl {
  struct connection {
    connection(descriptor client, descriptor target) : Client(std::move(client)), Target(std::move(target)) {}
    ~connection() {
      for (std::thread& t : Threads) t.join();
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    /// Ends both ways at once and wakes every thread of the connection. The
    /// descriptors stay open until its threads are joined, so no thread
    /// ever uses a number the system has handed out again.
    void breakOff() noexcept {
      ::shutdown(Client.get(), SHUT_RDWR);
      ::shutdown(Target.get(), SHUT_RDWR);
      for (direction* d : {&Up, &Down}) {
        {
          const std::lock_guard lock{d->Lock};
          d->Stopped = true;
        }
        d->Changed.notify_all();
      }
    }

    /// Silences both ways (tcpLink::dropSilently). The sockets stay open
    /// until the link goes, as a close would send a FIN.
    void silence() {
      for (direction* d : {&Up, &Down}) {
        {
          const std::lock_guard lock{d->Lock};
          d->Dropped = true;
          d->Waiting.clear();
        }
        d->Changed.notify_all();
      }
      // What the link's ends had sent before is let be acknowledged first:
      // left unacknowledged, their systems would send it again and again
      // towards the peers, which no network that went away does.
      settle(Client.get());
      settle(Target.get());
      discardArrivals(Client.get());
      discardArrivals(Target.get());
      Silenced = true;
      // Wakes the readers; a shutdown of the reading side alone sends nothing.
      ::shutdown(Client.get(), SHUT_RD);
      ::shutdown(Target.get(), SHUT_RD);
    }

    descriptor Client;
    descriptor Target;
    std::atomic<bool> Silenced{false};
    direction Up;                 // client to target
    direction Down;               // target to client
    std::atomic<int> Running{0};  // threads not yet done
    std::vector<std::thread> Threads;
  };

  impl(std::uint16_t targetPort, std::chrono::microseconds oneWay);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void acceptLoop();
  void start(descriptor client);
  void reap();
  void read(connection& c, direction& d);
  void write(connection& c, direction& d);

  const std::uint16_t TargetPort;
  const clock_type::duration OneWay;
  const descriptor Listener = newSocket();
  std::uint16_t Port = 0;
  std::atomic<bool> Stopping{false};
  std::atomic<int> Accepted{0};
  std::mutex ConnectionsLock;
  std::list<std::unique_ptr<connection>> Connections;  // guarded by ConnectionsLock
  // Last, so that everything it uses exists before it starts.
  std::thread Accepting;
};

tcpLink::impl::impl(std::uint16_t targetPort, std::chrono::microseconds oneWay)
    : TargetPort(targetPort), OneWay(oneWay) {
  const sockaddr_in here = ipv4("127.0.0.1", 0);
  if (::bind(Listener.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 ||
      ::listen(Listener.get(), SOMAXCONN) != 0) {
    throw std::system_error(errno, std::generic_category(), "tcp link: listen");
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(Listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  Port = ntohs(bound.sin_port);
  Accepting = std::thread([this] { acceptLoop(); });
}

tcpLink::impl::~impl() {
  Stopping = true;
  // Shutting a listening socket down wakes the thread blocked in accept().
  ::shutdown(Listener.get(), SHUT_RDWR);
  Accepting.join();
  const std::lock_guard lock{ConnectionsLock};
  for (const auto& c : Connections) c->breakOff();
  Connections.clear();  // joins each connection's threads, then closes its sockets
}

void tcpLink::impl::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(Listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (Stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Out of descriptors, say: a moment for some to be freed, not a spin.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    descriptor client{fd};
    ++Accepted;
    try {
      reap();
      start(std::move(client));
    } catch (...) {
      // No socket or thread to be had: this connection closes, the link goes on.
    }
  }
}

void tcpLink::impl::start(descriptor client) {
  descriptor target = newSocket();
  const sockaddr_in there = ipv4("127.0.0.1", TargetPort);
  // A refused target closes the client's connection, as it is gone.
  if (::connect(target.get(), reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) return;
  noDelay(client.get());
  noDelay(target.get());

  const std::lock_guard lock{ConnectionsLock};
  auto& c = *Connections.emplace_back(std::make_unique<connection>(std::move(client), std::move(target)));
  // The client's connect() returned at once here; over a real link its first
  // bytes would leave after the handshake's round trip.
  const auto accepted = clock_type::now();
  c.Up.From = c.Down.To = c.Client.get();
  c.Up.To = c.Down.From = c.Target.get();
  c.Up.NotBefore = accepted + 2 * OneWay;
  c.Down.NotBefore = accepted;
  c.Threads.reserve(4);
  const auto launch = [&c](auto body) {
    ++c.Running;
    try {
      c.Threads.emplace_back(body);
    } catch (...) {
      --c.Running;
      c.breakOff();
      throw;
    }
  };
  launch([this, &c] { read(c, c.Up); });
  launch([this, &c] { write(c, c.Up); });
  launch([this, &c] { read(c, c.Down); });
  launch([this, &c] { write(c, c.Down); });
}

void tcpLink::impl::reap() {
  // A connection whose four threads are done has nothing left to pass on;
  // a silenced one stays open until the link goes.
  const std::lock_guard lock{ConnectionsLock};
  std::erase_if(Connections, [](const auto& c) { return c->Running == 0 && !c->Silenced; });
}

void tcpLink::impl::read(connection& c, direction& d) {
  try {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(d.From, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      {
        const std::lock_guard lock{d.Lock};
        if (d.Dropped) break;  // silenced: what came is discarded, nothing passes on
      }
      // A reset ends this way as a close does: the other side learns it from a close.
      piece p{std::max(clock_type::now(), d.NotBefore) + OneWay,
              n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string{}};
      {
        const std::lock_guard lock{d.Lock};
        if (!d.Stopped && !d.Broken) d.Waiting.push_back(std::move(p));
      }
      d.Changed.notify_one();
      if (n <= 0) break;
    }
  } catch (...) {
    c.breakOff();  // out of memory: the connection fails as a cut link would
  }
  --c.Running;
}

void tcpLink::impl::write(connection& c, direction& d) {
  try {
    for (;;) {
      piece p;
      {
        std::unique_lock lock{d.Lock};
        while (!d.Stopped && !d.Dropped && (d.Waiting.empty() || d.Waiting.front().Due > clock_type::now())) {
          if (d.Waiting.empty()) {
            d.Changed.wait(lock);
          } else {
            d.Changed.wait_until(lock, d.Waiting.front().Due);
          }
        }
        if (d.Stopped || d.Dropped) break;
        p = std::move(d.Waiting.front());
        d.Waiting.pop_front();
      }
      if (p.Bytes.empty()) {
        ::shutdown(d.To, SHUT_WR);
        break;
      }
      if (!sendAll(d.To, p.Bytes)) {
        {
          const std::lock_guard lock{d.Lock};
          d.Broken = true;
          d.Waiting.clear();
        }
        // Nothing more can be delivered this way: wake the reader, which
        // ends when what it has been sent runs out.
        ::shutdown(d.From, SHUT_RD);
        break;
      }
    }
  } catch (...) {
    c.breakOff();
  }
  --c.Running;
}

tcpLink::tcpLink(std::uint16_t targetPort, std::chrono::microseconds oneWay)
    : Impl(std::make_unique<impl>(targetPort, oneWay)) {}

tcpLink::~tcpLink() = default;

std::uint16_t tcpLink::port() const { return Impl->Port; }

int tcpLink::connections() const { return Impl->Accepted; }

void tcpLink::dropSilently() {
  const std::lock_guard lock{Impl->ConnectionsLock};
  for (const auto& c : Impl->Connections) {
    if (!c->Silenced) c->silence();
  }
}

}  // namespace reelkite::testing
