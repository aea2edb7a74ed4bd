#pragma once
// A distant network below TCP: IP packets held and lost between the test's
// own network namespace and a far one, so that the kernels at both ends
// measure the long round trip themselves, see the losses and retransmit, as
// over a real path. Where tcp_link.h relays bytes, and so ends the
// program's TCP on loopback, this carries the program's own segments.
//
// Linux only, and root's: network namespaces and TUN devices (/dev/net/tun).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "resolve/service.h"

namespace reelkite::testing {

/// The calling thread in a network namespace of its own, its loopback up
/// and ready for packet links, for as long as this lives; then back where
/// it was. Only that thread moves: the threads and child processes it starts
/// meanwhile are in the namespace with it (and stay there), those started
/// before are not, and a socket stays in the namespace it was made in. A
/// test makes one first, before anything that listens or connects, so that
/// it goes last. Linux's usual socket buffer limits hold there (tcp_rmem,
/// tcp_wmem), whatever the machine's, as they decide how much a stalled
/// transfer holds in flight.
class ownNetwork {
 public:
  /// Moves the thread; never throws. Without root, network namespaces or
  /// /dev/net/tun it stays or comes back, and says why (unavailable()).
  ownNetwork();
  ~ownNetwork();
  ownNetwork(const ownNetwork&) = delete;
  ownNetwork& operator=(const ownNetwork&) = delete;

  /// Nothing when the thread moved; otherwise why not, for a test to skip with.
  const std::optional<std::string>& unavailable() const { return Unavailable; }

 private:
  int Before = -1;  // the namespace it came from
  std::optional<std::string> Unavailable;
};

/// What a packetLink does to the packets that cross it.
struct linkShape {
  /// Each packet is held this long, each way: the round trip is twice it.
  std::chrono::microseconds OneWay{0};
  /// The share of packets dropped, each way, drawn independently.
  double Loss = 0;
  /// The drops come from a generator seeded with this, one per way, so a
  /// run drops the same packets as the last as far as its timing allows.
  std::uint64_t Seed = 1;
  /// Each way's rate, a packet leaving only when the last has; 0 for none.
  std::uint64_t BytesPerSecond = 0;
  /// Packets held at most each way, in flight and waiting to leave; more
  /// are dropped as a full queue drops them.
  std::size_t QueuePackets = 8192;
  /// The far end's congestion control, which paces what it sends across;
  /// empty for the machine's default. The near end keeps the machine's
  /// default whatever is chosen here: a namespace other than the machine's
  /// own may only make one of net.ipv4.tcp_allowed_congestion_control its
  /// default, while a socket of root's, as the far listener is, may take
  /// any the kernel has.
  std::string Congestion{};
  /// The first this many keepalive probes towards the far end are lost, as
  /// a lossy link loses some: segments of at most one byte that lie before
  /// what their connection has sent already.
  int LoseProbes = 0;
  /// The line's bottleneck towards the near end, where a download arrives,
  /// as a modem, a cable head-end or a mobile cell holds it: its rate,
  /// which takes BytesPerSecond's place that way when set (and may move
  /// later: packetLink::rateTowardNear)...
  std::uint64_t TowardNearBytesPerSecond = 0;
  /// ...and its drop-tail queue: the bytes waiting to leave, the one leaving
  /// included, at most this many; a packet that would make them more is
  /// dropped. 0 for no bound but QueuePackets.
  std::size_t TowardNearQueueBytes = 0;
  /// Each packet's one-way delay varies this much either side of OneWay,
  /// drawn evenly, each way; a packet still never overtakes the one before.
  std::chrono::microseconds Jitter{0};
};

/// The bytes a queue holds that takes this long to drain at this rate.
constexpr std::size_t queueBytes(std::uint64_t bytesPerSecond, std::chrono::milliseconds drain) {
  return static_cast<std::size_t>(bytesPerSecond * static_cast<std::uint64_t>(drain.count()) / 1000);
}

/// How long the packets of one way waited in the bottleneck's queue, behind
/// those before them, not counting their own time on the line.
struct queueing {
  std::chrono::microseconds Longest{0};
  std::chrono::microseconds Mean{0};
  std::uint64_t Packets = 0;
};

/// Packets one way of a packetLink has passed on and dropped so far.
struct wayCounts {
  std::uint64_t Passed = 0;
  std::uint64_t Lost = 0;
};

/// A point-to-point link between the namespace of the thread that makes it
/// (one of an ownNetwork, so that the machine's own network is never
/// touched) and a far namespace of its own, which only the link's listeners
/// live in. Each side has a TUN device: the near end at nearAddress(), the
/// far end at farAddress(), 10.77.N.1 and 10.77.N.2 for the process's Nth
/// link. A thread moves each IP packet from one device to the other as the
/// shape says, in order each way; packets other than IPv4 are dropped.
/// Several links may share a near namespace.
class packetLink {
 public:
  /// Makes the far namespace, both devices and the thread between them;
  /// throws std::logic_error when the calling thread is not in an
  /// ownNetwork's namespace, std::system_error when the system refuses.
  explicit packetLink(const linkShape& shape);
  /// Stops listening, closes every carried connection, stops moving
  /// packets and removes the devices; the far namespace goes with them.
  ~packetLink();
  packetLink(const packetLink&) = delete;
  packetLink& operator=(const packetLink&) = delete;

  /// Dotted addresses of the two ends, "10.77.N.1" and "10.77.N.2".
  std::string nearAddress() const;
  std::string farAddress() const;

  /// A port listening at the far end whose connections are carried on,
  /// byte for byte, to 127.0.0.1:targetPort in the near namespace; a
  /// refused target closes them. The far kernel's TCP (Nagle off) ends
  /// the connection from across the link, as a far server's would. The
  /// same port at 127.0.0.1, dialled from the near namespace, crosses the
  /// link to it too, so a program given only a port on loopback (a test
  /// server's --service) is reached across it; nothing in the near
  /// namespace gets that port meanwhile. Throws std::system_error.
  std::uint16_t forward(std::uint16_t targetPort);

  /// The hosts with each "::127.0.0.1:PORT" entry of ConnectTo (every https
  /// host, reached at PORT) sent across the link instead: "::FAR:F" with F
  /// forward(PORT). Other entries stay as they are.
  serviceHosts carry(const serviceHosts& hosts);

  /// Connections accepted at the far end so far, over every forward.
  int connections() const;
  /// Connections the near end has tried to open across the link so far,
  /// whether or not they were made: each SYN from a new address and port,
  /// lost on the way or not (a SYN sent again is not counted again).
  int attempts() const;

  /// Packets from the near end to the far one, and back.
  wayCounts towardFar() const;
  wayCounts towardNear() const;

  /// The next segment towards the far end that carries 100 bytes or more
  /// of new data (a request, not a TLS alert, an HTTP/2 control frame or a
  /// probe) is lost, and so are its first times - 1 resends.
  void loseNextTowardFar(int times = 1);
  /// Keepalive probes towards the far end so far, lost or passed.
  int probesTowardFar() const;

  /// The rate towards the near end from now on, 0 for none; packets already
  /// waiting keep the times they were given.
  void rateTowardNear(std::uint64_t bytesPerSecond);
  /// What the packets towards the near end waited since the last call (or
  /// since the link was made), with a rate that way; then counts afresh.
  queueing queueTowardNear();

 private:
  struct impl;
  std::unique_ptr<impl> Impl;
};

}  // namespace reelkite::testing
