#pragma once
// A distant service on loopback: a relay that holds what crosses it for a
// while each way, and counts the connections made through it.

#include <chrono>
#include <cstdint>
#include <memory>

namespace reelkite::testing {

/// A TCP link on 127.0.0.1 that forwards every connection to a target port
/// on 127.0.0.1, holding each piece of data for `oneWay` in each direction.
/// A new connection's first bytes towards the target also wait out the
/// handshake a real link would cost (one round trip from connecting), and a
/// close or half-close passes on in order behind the data before it.
/// Linux only: a dropped connection's silence is a socket filter.
class tcpLink {
 public:
  /// Listens on 127.0.0.1 at a port of the system's choosing; throws
  /// std::system_error when it cannot.
  explicit tcpLink(std::uint16_t targetPort, std::chrono::microseconds oneWay = {});
  /// Stops accepting, closes every connection (dropping what it still
  /// holds) and joins its threads.
  ~tcpLink();
  tcpLink(const tcpLink&) = delete;
  tcpLink& operator=(const tcpLink&) = delete;

  /// The port it listens on.
  std::uint16_t port() const;
  /// Connections accepted so far.
  int connections() const;

  /// Drops every open connection as a network that changed under them does:
  /// from now on nothing crosses them either way, and neither end hears a
  /// close or a reset. What reaches the link's ends of them is discarded
  /// unanswered, not even acknowledged, so the peers' systems see a peer
  /// that went silent. Connections made afterwards pass as before.
  void dropSilently();

 private:
  struct impl;
  std::unique_ptr<impl> Impl;
};

}  // namespace reelkite::testing
