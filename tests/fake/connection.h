#pragma once
// One accepted connection of the fake service: the TLS handshake when it is
// a TLS one, then requests read and answered in turn while keep-alive lasts.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tests/fake/fake_service.h"

namespace reelkite::fake {

/// What a connection needs from the service it belongs to.
class connectionOwner {
 public:
  /// Records request and returns the reply to it; may block.
  virtual fakeReply answer(const seenRequest& request) = 0;
  /// Counts bytes written to a peer.
  virtual void sent(std::size_t bytes) = 0;
  /// Counts a reply the peer did not wait for.
  virtual void peerAborted() = 0;
  /// Set once the service is shutting down.
  virtual const std::atomic<bool>& stopping() const = 0;

 protected:
  ~connectionOwner() = default;
};

/// Serves socket until the peer goes, a reply ends the connection or the
/// service stops; tls is null for plain HTTP. Leaves closing socket to the
/// caller, having sent a TLS close_notify first where the reply ended cleanly.
/// Its requests carry `id` as the connection they came on.
void serveConnection(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context* tls, connectionOwner& owner,
                     std::uint64_t id);

}  // namespace reelkite::fake
