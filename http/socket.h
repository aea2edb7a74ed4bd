#pragma once
// Watching a connection's socket while a reply waits.

#include <boost/asio/ip/tcp.hpp>

namespace reelkite {

/// True when the peer has closed the connection (an orderly end or a reset),
/// without consuming any data it sent.
bool peerClosed(boost::asio::ip::tcp::socket::native_handle_type socket);

}  // namespace reelkite
