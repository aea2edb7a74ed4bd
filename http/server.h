#pragma once
// The loopback HTTP server: one thread per connection, the host guard and
// the route table. It knows requests and replies, nothing of what they carry.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace reelkite {

using handler = std::function<void(reply&, const request&)>;

struct route {
  std::string Path;  // "/" catches every path no other route names
  handler Handle;
};

/// Picks the route for the request's path (the query plays no part): an
/// exact path, else the "/" route.
handler routeTable(std::vector<route> routes);

/// Admits requests addressed to 127.0.0.1 or localhost, refuses others with 403.
handler localOnly(handler guarded);

/// Refuses with 403 a request a browser sent on behalf of another page: a
/// Sec-Fetch-Site other than same-origin or none, or an Origin other than
/// "http://" and the request's own host. A request with neither is admitted.
handler ownPageOnly(handler guarded);

/// Opens a listener on address:port; throws boost::system::system_error.
boost::asio::ip::tcp::acceptor listen(boost::asio::io_context& io, std::string_view address, unsigned short port);

/// Serves one connection to its end: reads each request, hands it to the
/// handler and writes the reply. A handler's exception becomes a 500 when
/// nothing was sent yet and closes the connection in any case.
void serveConnection(boost::asio::ip::tcp::socket socket, const handler& handle);

/// Accepts and serves connections until accepting fails for good; returns
/// the error's text. A failure that may pass (no descriptors left, say) is
/// retried after a growing pause, and told to `trouble` in a line each time.
std::string serve(boost::asio::ip::tcp::acceptor& acceptor, handler handle,
                  const std::function<void(const std::string&)>& trouble);

}  // namespace reelkite
