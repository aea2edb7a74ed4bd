#pragma once
// How every connection to the service and its video servers is made and
// kept: the headers that make a request look like the browser's, the checks
// that find a peer gone without a word, sharing connections between
// transfers, and which failures a request may be sent again after.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkite {

/// The User-Agent of every request to the service and its video servers.
inline constexpr std::string_view browserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

/// The header lines a browser's request carries: its User-Agent, the
/// Referer unless it is empty, and no Accept of libcurl's own.
std::vector<std::string> browserHeaders(std::string_view referer);

/// How a peer that went away without closing (a VPN switched, another
/// network, a laptop waking) is told from a live one, however slow, lossy or
/// quiet: a live peer's system acknowledges what is sent to it and answers
/// probes, a dead one's does not. Each connection is judged by its own link:
/// what a request may wait for its acknowledgement follows the round trip
/// the connection's system measured.
namespace peerCheck {
/// A connection with nothing to send is probed after this long without a
/// word from the peer...
inline constexpr std::chrono::seconds KeepIdle{5};
/// ...and again after each of these...
inline constexpr std::chrono::seconds KeepInterval{2};
/// ...and given up once this many probes in a row went unanswered.
inline constexpr int KeepCount{5};
/// So a quiet connection whose peer stopped answering ends this long after
/// its last word; data sent and not acknowledged for as long ends it too.
inline constexpr std::chrono::seconds KeepWindow = KeepIdle + KeepCount * KeepInterval;
/// While a request waits for its answer, its connection is probed only
/// after this long without a word...
inline constexpr std::chrono::seconds AnswerWait{20};
/// ...and, once the request is acknowledged, given up only when every probe
/// went unanswered: a lost probe costs nothing.
inline constexpr std::chrono::seconds AnswerWindow = AnswerWait + KeepCount * KeepInterval;
/// The data of a request may wait for its acknowledgement this many of its
/// connection's retransmission timeouts (the system sends it again after
/// one, three and seven of them)...
inline constexpr int AckTimeouts{5};
/// ...never less than this...
inline constexpr std::chrono::milliseconds AckAtLeast{2000};
/// ...and never more than a quiet connection's window.
inline constexpr std::chrono::milliseconds AckAtMost{KeepWindow};
}  // namespace peerCheck

/// What a connection's system measured of its link; zero where it tells nothing.
struct linkTimes {
  std::chrono::microseconds RoundTrip{0};
  std::chrono::microseconds Retransmit{0};  // the retransmission timeout in force
};

/// How long a request's data may wait for its acknowledgement on such a
/// link: AckTimeouts retransmission timeouts (estimated from the round trip
/// where the system tells none) within [AckAtLeast, AckAtMost]; AckAtMost
/// when nothing of the link is known.
std::chrono::milliseconds ackLimit(const linkTimes& link);

/// Has every socket h opens checked for a dead peer (keepalive probes, and
/// a limit on unacknowledged data set per request: TCP_USER_TIMEOUT on Linux,
/// TCP_MAXRT through Winsock) and kept track of, for the rules below. The
/// connect itself is left to the connect limit: a lost SYN is sent again.
/// An option the system lacks is left out; the connection is made all the same.
void checkPeers(CURL* h);

/// Has h wait for a connection another transfer of its multi handle is
/// opening rather than open one more, ride it when it multiplexes, and never
/// reuse a connection idle longer than idleLimit.
void shareConnections(CURL* h, std::chrono::seconds idleLimit);

/// One transfer's sends and the connection they went on. libcurl sends a
/// request again by itself when the connection it reused died before
/// answering, on whatever connection it finds next, which after a network
/// change may be as dead as the first; a watched transfer is stopped there
/// instead (CURLE_ABORTED_BY_CALLBACK), for its owner to send it on a
/// connection known to be new. When it goes (or is watched afresh), a
/// transfer that ended without an answer gives its connection back a quiet
/// connection's limits.
struct sendWatch {
  sendWatch() = default;
  ~sendWatch();
  sendWatch(const sendWatch&) = delete;
  sendWatch& operator=(const sendWatch&) = delete;
  /// Done with the connection of the latest send: see above.
  void settle() noexcept;

  int Sends = 0;
  std::uint64_t Connection = 0;  // the first send's; 0 when it is not known
  bool Kept = false;             // that connection had carried an answer before
  bool Answered = false;         // an answer to this transfer has begun
  bool Http2 = false;            // that connection speaks HTTP/2...
  std::int64_t Stream = 0;       // ...and this was the stream the first send opened; 0 when not known
  // Set by watchSends: the transfer, and the latest send's connection.
  CURL* Handle = nullptr;
  curl_socket_t Socket = CURL_SOCKET_BAD;
  std::uint64_t SocketConnection = 0;
};

/// Has h count its sends in watch (which must outlive the transfer), stop at
/// a second, and give its connection the limits of a request waiting for
/// its answer until the answer begins, those of a quiet connection after.
/// While it waits, the limit on unacknowledged data follows the link as it
/// is now (its connection's round trip, and that of the program's
/// connections receiving through the same line, whose queue a download may
/// fill), and never drops; once all it sent is acknowledged, the limit is
/// AnswerWindow. Takes h's progress callback.
void watchSends(CURL* h, sendWatch& watch);

/// Has the transfer h learn of a GOAWAY its connection gets (libcurl's
/// commentary, which this turns on and takes), for whyResend.
void watchGoAway(CURL* h, sendWatch& watch);

/// The last stream a line of libcurl's commentary names for a GOAWAY
/// ("...GOAWAY, error=E, last_stream=N", N at most 2^31 - 1); nothing for
/// any other line.
std::optional<std::int64_t> goAwayLastStream(std::string_view line);

/// Why a transfer that ended without any byte of an answer may go once more.
enum class resend {
  no,
  /// The kept connection it went on had died: the connection had carried an
  /// answer before this request (it was not opened for it or beside it), and
  /// it ended at the transport level (timed out, reset, or closed by the
  /// peer under an HTTP/1.1 request). The request reached nobody who
  /// answers; the connections idle as long may be as dead.
  connectionDied,
  /// An HTTP/2 server said it never processed the stream: it refused it
  /// (REFUSED_STREAM), or the stream lay above the last of its GOAWAY. The
  /// connection may be live, and so may the others.
  notProcessed,
};

/// Whether, and why, the transfer h that just ended with rc may go once
/// more, on a new or another live connection. Any other failure (a stream
/// reset or a GOAWAY of a live server that named the stream, a timeout, a
/// refusal of TLS...) is the answer.
resend whyResend(CURL* h, CURLcode rc, const sendWatch& watch);

/// Whether a connection that had carried an answer has been found dead
/// while it sat idle (its probes went unanswered) since the last call.
bool lostKeptConnection();

}  // namespace reelkite
