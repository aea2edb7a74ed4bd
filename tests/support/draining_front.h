#pragma once
// A front for the API host that drains its connections on demand, as a
// real one does in a deploy, at a cap of requests per connection or when it
// closes an idle one: it refuses a chosen HTTP/2 stream (REFUSED_STREAM),
// sends a GOAWAY whose last stream lies below it, resets it with another
// code, or closes an HTTP/1.1 connection as its next request arrives. Every
// other request goes on to the fake's plain port with its Host, as
// apiFront's nginx passes it. HTTP/2 is libnghttp2's, TLS OpenSSL's (ALPN
// h2, or http/1.1 alone), HTTP/1.1 Boost.Beast's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake/fake_service.h"

namespace reelkite::testing {

/// What the front does with one request.
enum class frontAction {
  answer,       // passes it on and sends the fake's reply
  refuse,       // HTTP/2: RST_STREAM REFUSED_STREAM, the connection kept
  goAwayBelow,  // HTTP/2: GOAWAY (NO_ERROR) naming the stream before it as the last, then closes
  reset,        // HTTP/2: RST_STREAM INTERNAL_ERROR, the connection kept
  close,        // closes the connection without a word, the request unanswered
};

/// One request as the front met it.
struct drainedRequest {
  int Connection = 0;  // the front's count of connections, from 1
  int Number = 0;      // the request's place on its connection, from 1
  bool Http2 = false;
  std::string Target;  // path and query
  frontAction Action = frontAction::answer;
};

class drainingFront {
 public:
  /// Chooses the action for a request; Action is answer when it is asked.
  using rule = std::function<frontAction(const drainedRequest&)>;

  /// Listens on a free loopback port with the fake's certificate, offering
  /// h2 or HTTP/1.1 alone, and answers everything until a rule is set.
  drainingFront(const fake::fakeService& service, bool http2);
  /// Closes the listener and every connection, and joins its threads.
  ~drainingFront();
  drainingFront(const drainingFront&) = delete;
  drainingFront& operator=(const drainingFront&) = delete;

  std::uint16_t port() const;
  /// Service hosts as service.hosts(), every https host reached at port().
  serviceHosts hosts() const;
  void setRule(rule r);

  /// Every request met so far, in order, and the connections accepted.
  std::vector<drainedRequest> requests() const;
  int connections() const;

 private:
  struct impl;
  std::unique_ptr<impl> Impl;
};

}  // namespace reelkite::testing
