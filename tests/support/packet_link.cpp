#include "tests/support/packet_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sockets.h"

namespace reelkite::testing {
namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "packet link: " + what);
}

descriptor checked(int fd, const std::string& what) {
  if (fd < 0) fail(what);
  return descriptor{fd};
}

sockaddr_in ipv4(in_addr_t address, std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) fail("getsockname");
  return ntohs(bound.sin_port);
}

/// 10.77.index.host, in network order.
in_addr_t linkAddress(int index, int host) {
  return htonl((10u << 24) | (77u << 16) | (unsigned(index) << 8) | unsigned(host));
}

std::string dotted(in_addr_t address) {
  char text[INET_ADDRSTRLEN];
  in_addr a{address};
  return ::inet_ntop(AF_INET, &a, text, sizeof text);
}

/// The namespace the calling thread is in, as the system names it.
std::pair<dev_t, ino_t> currentNetwork() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) fail("/proc/thread-self/ns/net");
  return {st.st_dev, st.st_ino};
}

/// The namespaces of the ownNetworks alive: only these get links.
std::mutex ownedLock;
std::set<std::pair<dev_t, ino_t>> owned;  // guarded by ownedLock

/// Writes a setting under /proc/sys for the calling thread's namespace.
void setSysctl(const std::string& path, const std::string& value) {
  std::ofstream file("/proc/sys/" + path);
  file << value;
  if (!file.flush()) throw std::runtime_error("packet link: cannot set /proc/sys/" + path);
}

/// Brings a device of the calling thread's namespace up.
void bringUp(const char* name) {
  const descriptor s = checked(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket");
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0) fail(std::string{"SIOCGIFFLAGS "} + name);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0) fail(std::string{"SIOCSIFFLAGS "} + name);
}

/// What every namespace of a link starts with: loopback up, no
/// reverse-path filter (the link's packets come from 127.0.0.1 on its
/// device when a loopback port is carried across it), and Linux's usual
/// socket buffer limits, whatever this machine's, as they decide how much a
/// stalled transfer holds in flight and so how it behaves.
void prepareNamespace() {
  bringUp("lo");
  setSysctl("net/ipv4/conf/all/rp_filter", "0");
  setSysctl("net/ipv4/conf/default/rp_filter", "0");
  setSysctl("net/ipv4/tcp_rmem", "4096 131072 6291456");
  setSysctl("net/ipv4/tcp_wmem", "4096 16384 4194304");
}

/// Bytes of a request, each piece padded as rtnetlink wants.
class netlinkBytes {
 public:
  void put(const void* data, std::size_t size, std::size_t alignment) {
    if (Size + size > sizeof Bytes) throw std::length_error("packet link: netlink request too long");
    std::memcpy(Bytes + Size, data, size);
    Size = (Size + size + alignment - 1) / alignment * alignment;
  }
  unsigned char* data() { return Bytes; }
  const unsigned char* data() const { return Bytes; }
  std::size_t size() const { return Size; }

 private:
  alignas(nlmsghdr) unsigned char Bytes[256] = {};
  std::size_t Size = 0;
};

/// The attributes of a request to the routing tables.
class routeAttributes {
 public:
  template <class T>
  routeAttributes& add(std::uint16_t type, const T& value) {
    rtattr head{};
    head.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof value));
    head.rta_type = type;
    Bytes.put(&head, sizeof head, 1);
    Bytes.put(&value, sizeof value, RTA_ALIGNTO);
    return *this;
  }
  const netlinkBytes& all() const { return Bytes; }

 private:
  netlinkBytes Bytes;
};

/// Requests to the kernel's routing tables over rtnetlink, each one waited
/// on until the kernel acknowledges it.
class routing {
 public:
  routing() : Fd(checked(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE), "netlink socket")) {}

  /// Sends one request (a fixed header, then attributes); 0 once the kernel
  /// has done it, else the errno it answered.
  template <class Header>
  int request(std::uint16_t type, std::uint16_t flags, const Header& header, const routeAttributes& extra) {
    netlinkBytes message;
    nlmsghdr head{};
    message.put(&head, NLMSG_HDRLEN, 1);
    message.put(&header, sizeof header, NLMSG_ALIGNTO);
    message.put(extra.all().data(), extra.all().size(), 1);
    head.nlmsg_len = static_cast<std::uint32_t>(message.size());
    head.nlmsg_type = type;
    head.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    head.nlmsg_seq = ++Sequence;
    std::memcpy(message.data(), &head, sizeof head);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(Fd.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      fail("netlink send");
    }
    // The answer is one error message carrying the request's number: 0 for done.
    for (;;) {
      alignas(nlmsghdr) unsigned char answer[4096];
      const ssize_t n = ::recv(Fd.get(), answer, sizeof answer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) fail("netlink answer");
      nlmsghdr got{};
      std::memcpy(&got, answer, sizeof got);
      if (got.nlmsg_type != NLMSG_ERROR || got.nlmsg_seq != Sequence) continue;
      nlmsgerr error{};
      std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
      return -error.error;
    }
  }

  /// A rule sending what it matches to a table, at a priority.
  int rule(std::uint16_t type, std::uint32_t priority, std::uint32_t table, const routeAttributes& match = {},
           unsigned char dstLength = 0) {
    fib_rule_hdr header{};
    header.family = AF_INET;
    header.action = FR_ACT_TO_TBL;
    header.dst_len = dstLength;
    routeAttributes a = match;
    a.add(FRA_PRIORITY, priority).add(FRA_TABLE, table);
    const auto flags = type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0;
    return request(type, static_cast<std::uint16_t>(flags), header, a);
  }

 private:
  descriptor Fd;
  std::uint32_t Sequence = 0;
};

void mustSucceed(int error, const std::string& what) {
  if (error != 0) {
    errno = error;
    fail(what);
  }
}

/// Where rules of this file sit: the loopback ports carried across links,
/// then the local table, moved from its place at 0 so they come first.
constexpr std::uint32_t carriedPortsPriority = 10;
constexpr std::uint32_t localPriority = 100;

/// The rule that sends 127.0.0.1:port over TCP to a link's table.
routeAttributes carriedPortMatch(std::uint16_t port) {
  routeAttributes match;
  fib_rule_port_range ports{port, port};
  match.add(FRA_DST, htonl(INADDR_LOOPBACK))
      .add(FRA_IP_PROTO, static_cast<std::uint8_t>(IPPROTO_TCP))
      .add(FRA_DPORT_RANGE, ports);
  return match;
}

/// Runs body on a thread of its own (to be moved into another namespace
/// without moving the caller) and hands its exception back.
template <class Body>
void onThread(Body body) {
  std::exception_ptr failed;
  std::thread t([&]() noexcept {
    try {
      body();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  t.join();
  if (failed) std::rethrow_exception(failed);
}

void enter(int namespaceFd) {
  if (::setns(namespaceFd, CLONE_NEWNET) != 0) fail("setns");
}

descriptor thisNamespace() { return checked(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC), "ns/net"); }

/// A TUN device of the calling thread's namespace at local, its peer at
/// peer, up, and taking packets from 127.0.0.1 (route_localnet).
descriptor makeDevice(const std::string& name, in_addr_t local, in_addr_t peer) {
  descriptor tun = checked(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK), "/dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) fail("TUNSETIFF " + name);

  const descriptor s = checked(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket");
  const sockaddr_in localAddress = ipv4(local);
  const sockaddr_in peerAddress = ipv4(peer);
  std::memcpy(&request.ifr_addr, &localAddress, sizeof localAddress);
  if (::ioctl(s.get(), SIOCSIFADDR, &request) != 0) fail("SIOCSIFADDR " + name);
  std::memcpy(&request.ifr_dstaddr, &peerAddress, sizeof peerAddress);
  if (::ioctl(s.get(), SIOCSIFDSTADDR, &request) != 0) fail("SIOCSIFDSTADDR " + name);
  setSysctl("net/ipv4/conf/" + name + "/route_localnet", "1");
  setSysctl("net/ipv4/conf/" + name + "/rp_filter", "0");
  bringUp(name.c_str());
  return tun;
}

/// Links made by this process so far: each takes the next 10.77.N.0.
std::atomic<int> linksMade{0};

}  // namespace

ownNetwork::ownNetwork() {
  Before = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (Before < 0) {
    Unavailable = std::string{"no network namespaces here: "} + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    Unavailable = std::string{"a network namespace of its own needs root (CAP_SYS_ADMIN): "} + std::strerror(errno);
    return;
  }
  try {
    prepareNamespace();
    routing r;
    mustSucceed(r.rule(RTM_NEWRULE, localPriority, RT_TABLE_LOCAL), "a routing rule");
    mustSucceed(r.rule(RTM_DELRULE, 0, RT_TABLE_LOCAL), "moving the local table's rule");
    const descriptor tun = checked(::open("/dev/net/tun", O_RDWR | O_CLOEXEC), "no TUN devices: /dev/net/tun");
    const std::lock_guard lock{ownedLock};
    owned.insert(currentNetwork());
  } catch (const std::exception& e) {
    Unavailable = e.what();
    ::setns(Before, CLONE_NEWNET);
  }
}

ownNetwork::~ownNetwork() {
  if (Before < 0) return;
  if (!Unavailable) {
    try {
      const std::lock_guard lock{ownedLock};
      owned.erase(currentNetwork());
    } catch (const std::exception&) {
      // Cannot name it: it stays on the list, where nothing else can reach it.
    }
    ::setns(Before, CLONE_NEWNET);
  }
  ::close(Before);
}

struct packetLink::impl {
  /// One direction of the link.
  struct way {
    struct held {
      clock_type::time_point Due;
      std::string Bytes;
    };
    int From = -1;
    int To = -1;
    std::mt19937_64 Random;
    std::mt19937_64 Jitter;  // its own, so that the same packets are lost with jitter or without
    std::atomic<std::uint64_t> Rate{0};
    std::size_t QueueBytes = 0;
    // The mover's alone.
    std::deque<held> Held;
    clock_type::time_point FreeAt;  // when the last packet has left, with a rate
    clock_type::time_point LastDue;
    // With a bounded queue: when each packet waiting (or leaving) is gone,
    // and its size, and the bytes of them all.
    std::deque<std::pair<clock_type::time_point, std::size_t>> Waiting;
    std::size_t Backlog = 0;
    std::atomic<std::uint64_t> Passed{0};
    std::atomic<std::uint64_t> Lost{0};
    std::mutex SeenLock;
    clock_type::duration Longest{0};  // guarded by SeenLock, as the two below
    clock_type::duration Waited{0};
    std::uint64_t Queued = 0;
  };

  /// A connection accepted at the far end and its counterpart to the target.
  struct carried {
    carried(descriptor far, descriptor near) : Far(std::move(far)), Near(std::move(near)) {}
    ~carried() {
      for (std::thread& t : Pumps) t.join();
    }
    carried(const carried&) = delete;
    carried& operator=(const carried&) = delete;
    /// Ends both at once and wakes both pumps; the descriptors stay open
    /// until the pumps are joined.
    void breakOff() noexcept {
      ::shutdown(Far.get(), SHUT_RDWR);
      ::shutdown(Near.get(), SHUT_RDWR);
    }
    descriptor Far;
    descriptor Near;
    std::atomic<int> Running{0};
    std::vector<std::thread> Pumps;
  };

  /// A far listener and its accepting thread.
  struct listener {
    descriptor Socket;
    descriptor Reserved;  // 127.0.0.1 at the same port in the near namespace, kept from others
    std::uint16_t Target = 0;
    std::uint16_t Port = 0;
    std::thread Accepting;
  };

  explicit impl(const linkShape& shape);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  std::uint16_t forward(std::uint16_t targetPort);
  void acceptLoop(listener& l) noexcept;
  void pump(carried& c, int from, int to) noexcept;
  void move() noexcept;
  void take(way& w, std::vector<char>& buffer);
  void countAttempt(std::string_view packet);
  bool segmentToLose(std::string_view packet);
  void deliver(way& w, clock_type::time_point now);

  const linkShape Shape;
  const int Index = linksMade++;
  const std::string NearName = "rkn" + std::to_string(Index);
  const std::string FarName = "rkf" + std::to_string(Index);
  const std::uint32_t Table = 1000 + static_cast<std::uint32_t>(Index);
  descriptor NearNamespace;
  descriptor FarNamespace;
  descriptor NearTun;
  descriptor FarTun;
  descriptor Wake = checked(::eventfd(0, EFD_CLOEXEC), "eventfd");
  routing Routes;  // the near namespace's
  way ToFar;
  way ToNear;
  std::atomic<bool> Stopping{false};
  std::atomic<int> Accepted{0};
  std::atomic<int> Attempts{0};
  std::set<std::uint64_t> Opening;  // the mover's alone: where the SYNs so far came from
  // The mover's alone: how far each connection towards the far end has
  // sent, and the probes lost so far.
  std::map<std::uint64_t, std::uint32_t> SentUpTo;
  int ProbesLost = 0;
  std::atomic<int> Probes{0};
  std::atomic<int> LoseNext{0};  // set by loseNextTowardFar, taken by the mover
  // The mover's alone: the segment being lost, and the resends of it still to lose.
  std::uint64_t LosingFlow = 0;
  std::uint32_t LosingStart = 0;
  int LosingResends = 0;
  std::mutex Lock;
  std::list<listener> Listeners;                // guarded by Lock
  std::list<std::unique_ptr<carried>> Carried;  // guarded by Lock
  std::thread Mover;
};

packetLink::impl::impl(const linkShape& shape) : Shape(shape) {
  if (Index > 255) throw std::logic_error("packet link: no more than 256 links in a process");
  {
    const std::lock_guard lock{ownedLock};
    if (!owned.count(currentNetwork())) {
      throw std::logic_error("packet link: made outside an ownNetwork");
    }
  }
  const in_addr_t near = linkAddress(Index, 1);
  const in_addr_t far = linkAddress(Index, 2);
  NearNamespace = thisNamespace();
  NearTun = makeDevice(NearName, near, far);
  onThread([&] {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
    prepareNamespace();
    FarTun = makeDevice(FarName, far, near);
    FarNamespace = thisNamespace();
  });
  // Loopback ports carried across (forward) are looked up in the link's own
  // table, whose one route leads over the near device.
  routeAttributes route;
  route.add(RTA_TABLE, Table)
      .add(RTA_DST, htonl(INADDR_LOOPBACK))
      .add(RTA_OIF, static_cast<int>(::if_nametoindex(NearName.c_str())))
      .add(RTA_PREFSRC, near);
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = 32;
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  mustSucceed(Routes.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, header, route), "route to the far end");

  ToFar.From = ToNear.To = NearTun.get();
  ToFar.To = ToNear.From = FarTun.get();
  ToFar.Random.seed(shape.Seed);
  ToNear.Random.seed(shape.Seed ^ 0x9e3779b97f4a7c15ULL);
  ToFar.Jitter.seed(shape.Seed + 1);
  ToNear.Jitter.seed((shape.Seed + 1) ^ 0x9e3779b97f4a7c15ULL);
  ToFar.Rate = shape.BytesPerSecond;
  ToNear.Rate = shape.TowardNearBytesPerSecond ? shape.TowardNearBytesPerSecond : shape.BytesPerSecond;
  ToNear.QueueBytes = shape.TowardNearQueueBytes;
  Mover = std::thread([this] { move(); });
}

packetLink::impl::~impl() {
  Stopping = true;
  std::list<listener> listeners;
  std::list<std::unique_ptr<carried>> connections;
  {
    const std::lock_guard lock{Lock};
    listeners.swap(Listeners);
  }
  // Shutting a listening socket down wakes the thread blocked in accept().
  for (listener& l : listeners) ::shutdown(l.Socket.get(), SHUT_RDWR);
  for (listener& l : listeners) l.Accepting.join();
  {
    const std::lock_guard lock{Lock};
    connections.swap(Carried);
  }
  for (const auto& c : connections) c->breakOff();
  connections.clear();  // joins each one's pumps, then closes its sockets
  const std::uint64_t one = 1;
  while (::write(Wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  Mover.join();
  // Left behind, a rule would only point at a table emptied with the near
  // device; removed all the same.
  try {
    for (const listener& l : listeners)
      Routes.rule(RTM_DELRULE, carriedPortsPriority, Table, carriedPortMatch(l.Port), 32);
  } catch (const std::exception&) {
    // The kernel would not hear of it: the rule stays, harmless.
  }
}

std::uint16_t packetLink::impl::forward(std::uint16_t targetPort) {
  listener l;
  l.Target = targetPort;
  // A port free in the near namespace, held there for as long as the far
  // end listens on it, so that 127.0.0.1 at it means the link alone.
  onThread([&] {
    enter(NearNamespace.get());
    l.Reserved = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    const sockaddr_in reserve = ipv4(htonl(INADDR_LOOPBACK));
    if (::bind(l.Reserved.get(), reinterpret_cast<const sockaddr*>(&reserve), sizeof reserve) != 0) fail("bind");
    l.Port = boundPort(l.Reserved.get());
  });
  onThread([&] {
    enter(FarNamespace.get());
    l.Socket = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    // Accepted connections take it over.
    if (!Shape.Congestion.empty() && ::setsockopt(l.Socket.get(), IPPROTO_TCP, TCP_CONGESTION, Shape.Congestion.data(),
                                                  static_cast<socklen_t>(Shape.Congestion.size())) != 0) {
      fail("congestion control " + Shape.Congestion);
    }
    const sockaddr_in any = ipv4(htonl(INADDR_ANY), l.Port);
    if (::bind(l.Socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(l.Socket.get(), SOMAXCONN) != 0) {
      fail("far listener");
    }
  });
  mustSucceed(Routes.rule(RTM_NEWRULE, carriedPortsPriority, Table, carriedPortMatch(l.Port), 32),
              "rule for 127.0.0.1:" + std::to_string(l.Port));
  const std::lock_guard lock{Lock};
  listener& kept = Listeners.emplace_back(std::move(l));
  try {
    kept.Accepting = std::thread([this, &kept] { acceptLoop(kept); });
  } catch (...) {
    Listeners.pop_back();
    throw;  // its rule stays, leading to the link's own table alone
  }
  return kept.Port;
}

void packetLink::impl::acceptLoop(listener& l) noexcept {
  try {
    // The target's connections are made from the near namespace.
    enter(NearNamespace.get());
  } catch (...) {
    return;  // the listener takes connections nobody accepts: they time out, as to a dead host
  }
  for (;;) {
    const int fd = ::accept4(l.Socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (Stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Out of descriptors, say: a moment for some to be freed, not a spin.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    descriptor far{fd};
    ++Accepted;
    try {
      descriptor near = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
      const sockaddr_in target = ipv4(htonl(INADDR_LOOPBACK), l.Target);
      // A refused target closes the far connection, as a server that is gone does.
      if (::connect(near.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) continue;
      noDelay(far.get());
      noDelay(near.get());
      const std::lock_guard lock{Lock};
      std::erase_if(Carried, [](const auto& c) { return c->Running == 0; });
      auto& c = *Carried.emplace_back(std::make_unique<carried>(std::move(far), std::move(near)));
      c.Pumps.reserve(2);
      for (const auto& ends : {std::pair{c.Far.get(), c.Near.get()}, std::pair{c.Near.get(), c.Far.get()}}) {
        ++c.Running;
        try {
          c.Pumps.emplace_back([this, &c, ends] { pump(c, ends.first, ends.second); });
        } catch (...) {
          --c.Running;
          c.breakOff();
          throw;
        }
      }
    } catch (...) {
      // No socket or thread to be had: this connection closes, the link goes on.
    }
  }
}

void packetLink::impl::pump(carried& c, int from, int to) noexcept {
  try {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);  // a close passes on behind the data before it
        break;
      }
      // A reset, or the other way broke: both ends close.
      if (n < 0 || !sendAll(to, {buffer.data(), static_cast<std::size_t>(n)})) {
        c.breakOff();
        break;
      }
    }
  } catch (...) {
    c.breakOff();  // out of memory: the connection fails as a cut link would
  }
  --c.Running;
}

void packetLink::impl::take(way& w, std::vector<char>& buffer) {
  // A bounded batch, so that one busy way cannot hold the other's deliveries up.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(w.From, buffer.data(), buffer.size());
    if (n <= 0) return;  // drained (EAGAIN), or the device went
    // Nothing here speaks IPv6: what the kernel sends of it on its own
    // (router solicitations, say) goes nowhere and costs no draw.
    if ((static_cast<unsigned char>(buffer[0]) >> 4) != 4) continue;
    if (&w == &ToFar) countAttempt({buffer.data(), static_cast<std::size_t>(n)});
    if (&w == &ToFar && segmentToLose({buffer.data(), static_cast<std::size_t>(n)})) {
      ++w.Lost;
      continue;
    }
    const auto now = clock_type::now();
    if (Shape.Loss > 0 && static_cast<double>(w.Random() >> 11) * 0x1.0p-53 < Shape.Loss) {
      ++w.Lost;
      continue;
    }
    if (w.Held.size() >= Shape.QueuePackets) {
      ++w.Lost;
      continue;
    }
    const auto size = static_cast<std::size_t>(n);
    auto leaves = now;
    if (const std::uint64_t rate = w.Rate.load(std::memory_order_relaxed)) {
      if (w.QueueBytes) {
        for (; !w.Waiting.empty() && w.Waiting.front().first <= now; w.Waiting.pop_front()) {
          w.Backlog -= w.Waiting.front().second;
        }
        if (w.Backlog + size > w.QueueBytes) {
          ++w.Lost;  // the tail of a full queue
          continue;
        }
      }
      const auto starts = std::max(w.FreeAt, now);
      const auto sending = std::chrono::duration_cast<clock_type::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
      w.FreeAt = starts + sending;
      leaves = w.FreeAt;
      if (w.QueueBytes) {
        w.Waiting.emplace_back(leaves, size);
        w.Backlog += size;
      }
      const std::lock_guard lock{w.SeenLock};
      w.Longest = std::max(w.Longest, starts - now);
      w.Waited += starts - now;
      ++w.Queued;
    }
    auto due = leaves + Shape.OneWay;
    if (Shape.Jitter.count() > 0) {
      const auto spread = 2 * Shape.Jitter.count() + 1;
      const auto drawn = static_cast<std::int64_t>(w.Jitter() % static_cast<std::uint64_t>(spread));
      due += std::chrono::microseconds{drawn - Shape.Jitter.count()};
      due = std::max(due, w.LastDue);  // in order, as one path keeps them
      w.LastDue = due;
    }
    w.Held.push_back({due, std::string(buffer.data(), size)});
  }
}

void packetLink::impl::countAttempt(std::string_view packet) {
  // An IPv4 header of IHL words, then TCP: ports first, flags at byte 13.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(packet[i]); };
  const std::size_t tcp = (byte(0) & 0x0f) * 4u;
  constexpr unsigned char syn = 0x02, ack = 0x10;
  if (byte(9) != IPPROTO_TCP || packet.size() < tcp + 14 || (byte(tcp + 13) & (syn | ack)) != syn) return;
  std::uint64_t from = 0;  // the source address and port: a SYN sent again names the same
  for (std::size_t i : {12u, 13u, 14u, 15u}) from = from << 8 | byte(i);
  from = from << 16 | (std::uint64_t{byte(tcp)} << 8 | byte(tcp + 1));
  if (Opening.insert(from).second) ++Attempts;
}

bool packetLink::impl::segmentToLose(std::string_view packet) {
  // A request is more than a TLS alert or an HTTP/2 control frame.
  constexpr std::size_t requestBytes = 100;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(packet[i]); };
  const std::size_t tcp = (byte(0) & 0x0f) * 4u;
  if (byte(9) != IPPROTO_TCP || packet.size() < tcp + 20) return false;
  const std::size_t total = std::uint32_t{byte(2)} << 8 | byte(3);
  const std::size_t payload = total - std::min(total, tcp + (byte(tcp + 12) >> 4) * 4u);
  const unsigned char flags = byte(tcp + 13);
  constexpr unsigned char fin = 0x01, syn = 0x02, rst = 0x04;
  std::uint32_t seq = 0;
  for (std::size_t i = 4; i < 8; ++i) seq = seq << 8 | byte(tcp + i);
  std::uint64_t flow = 0;  // source address and port, destination port
  for (std::size_t i : {12u, 13u, 14u, 15u}) flow = flow << 8 | byte(i);
  flow = flow << 16 | (std::uint64_t{byte(tcp)} << 8 | byte(tcp + 1));
  flow = flow << 16 | (std::uint64_t{byte(tcp + 2)} << 8 | byte(tcp + 3));
  const std::uint32_t end = seq + static_cast<std::uint32_t>(payload) + ((flags & (syn | fin)) ? 1 : 0);
  auto [sent, first] = SentUpTo.try_emplace(flow, end);
  // Beyond what was sent already, or before it, by sequence arithmetic.
  const bool fresh = first || static_cast<std::int32_t>(end - sent->second) > 0;
  const bool behind = !first && static_cast<std::int32_t>(sent->second - end) > 0;
  if (fresh) {
    sent->second = end;
    if (payload < requestBytes || (flags & (syn | rst))) return false;
    const int times = LoseNext.exchange(0);
    if (times <= 0) return false;
    LosingFlow = flow;
    LosingStart = seq;
    LosingResends = times - 1;
    return true;
  }
  // A resend starts where the lost segment did or before, and may carry
  // more than it did.
  if (payload > 1 && LosingResends > 0 && flow == LosingFlow && static_cast<std::int32_t>(LosingStart - seq) >= 0 &&
      static_cast<std::int32_t>(end - LosingStart) > 0) {
    --LosingResends;
    return true;
  }
  if (!behind || (flags & (syn | fin | rst)) || payload > 1) return false;
  Probes.fetch_add(1);
  if (ProbesLost >= Shape.LoseProbes) return false;
  ++ProbesLost;
  return true;
}

void packetLink::impl::deliver(way& w, clock_type::time_point now) {
  // Every packet waits the same, so the queue is in order of when each is due.
  while (!w.Held.empty() && w.Held.front().Due <= now) {
    const std::string& bytes = w.Held.front().Bytes;
    if (::write(w.To, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      ++w.Passed;
    } else {
      ++w.Lost;
    }
    w.Held.pop_front();
  }
}

void packetLink::impl::move() noexcept {
  try {
    std::vector<char> buffer(64 * 1024);
    pollfd watched[3] = {{NearTun.get(), POLLIN, 0}, {FarTun.get(), POLLIN, 0}, {Wake.get(), POLLIN, 0}};
    for (;;) {
      const auto now = clock_type::now();
      deliver(ToFar, now);
      deliver(ToNear, now);
      std::optional<clock_type::time_point> next;
      for (const way* w : {&ToFar, &ToNear}) {
        if (!w->Held.empty() && (!next || w->Held.front().Due < *next)) next = w->Held.front().Due;
      }
      timespec wait{};
      if (next) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*next - now, clock_type::duration::zero()))
                .count();
        wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      if (::ppoll(watched, 3, next ? &wait : nullptr, nullptr) < 0 && errno != EINTR) return;
      if (watched[2].revents) return;
      if (watched[0].revents & POLLIN) take(ToFar, buffer);
      if (watched[1].revents & POLLIN) take(ToNear, buffer);
    }
  } catch (...) {
    // Out of memory: the link carries nothing more, as a cut cable.
  }
}

packetLink::packetLink(const linkShape& shape) : Impl(std::make_unique<impl>(shape)) {}

packetLink::~packetLink() = default;

std::string packetLink::nearAddress() const { return dotted(linkAddress(Impl->Index, 1)); }

std::string packetLink::farAddress() const { return dotted(linkAddress(Impl->Index, 2)); }

std::uint16_t packetLink::forward(std::uint16_t targetPort) { return Impl->forward(targetPort); }

serviceHosts packetLink::carry(const serviceHosts& hosts) {
  static constexpr std::string_view loopbackEntry = "::127.0.0.1:";
  serviceHosts out = hosts;
  for (std::string& entry : out.ConnectTo) {
    if (!entry.starts_with(loopbackEntry)) continue;
    const auto port = static_cast<std::uint16_t>(std::stoi(entry.substr(loopbackEntry.size())));
    entry = "::" + farAddress() + ":" + std::to_string(forward(port));
  }
  return out;
}

int packetLink::connections() const { return Impl->Accepted; }

int packetLink::attempts() const { return Impl->Attempts; }

wayCounts packetLink::towardFar() const { return {Impl->ToFar.Passed, Impl->ToFar.Lost}; }

wayCounts packetLink::towardNear() const { return {Impl->ToNear.Passed, Impl->ToNear.Lost}; }

void packetLink::loseNextTowardFar(int times) { Impl->LoseNext.store(times); }

int packetLink::probesTowardFar() const { return Impl->Probes.load(); }

void packetLink::rateTowardNear(std::uint64_t bytesPerSecond) { Impl->ToNear.Rate = bytesPerSecond; }

queueing packetLink::queueTowardNear() {
  using std::chrono::microseconds;
  impl::way& w = Impl->ToNear;
  const std::lock_guard lock{w.SeenLock};
  queueing out;
  out.Longest = std::chrono::duration_cast<microseconds>(w.Longest);
  out.Packets = w.Queued;
  if (w.Queued) out.Mean = std::chrono::duration_cast<microseconds>(w.Waited / w.Queued);
  w.Longest = w.Waited = clock_type::duration{0};
  w.Queued = 0;
  return out;
}

}  // namespace reelkite::testing
