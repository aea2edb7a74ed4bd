#pragma once
// How every connection to the service and its video servers is made and
// kept: the headers that make a request look like the browser's, the checks
// that find a peer gone without a word, sharing connections between
// transfers, and which failures a request may be sent again after.

#include <curl/curl.h>

#include <chrono>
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
/// network, a laptop waking) is told from a live one, however slow or quiet:
/// a live peer's system acknowledges what is sent to it, a dead one's does
/// not. Nothing here limits a connection whose peer answers.
namespace peerCheck {
/// A connection with nothing to send is probed after this long without a
/// word from the peer...
inline constexpr std::chrono::seconds KeepIdle{10};
/// ...and again after each of these...
inline constexpr std::chrono::seconds KeepInterval{3};
/// ...and given up after this many unanswered probes where the system takes
/// a count (Linux ends it at the first unanswered one, through DeadAfter).
inline constexpr int KeepCount{3};
/// Data sent and not acknowledged for this long ends the connection: a
/// request sent on a connection that died finds out within it.
inline constexpr std::chrono::milliseconds DeadAfter{2000};
}  // namespace peerCheck

/// Has every socket h opens checked for a dead peer as above (keepalive
/// probes and a limit on unacknowledged data: TCP_USER_TIMEOUT on Linux,
/// TCP_MAXRT and the keepalive values through Winsock on Windows). An option
/// the system lacks is left out; the connection is made all the same.
void checkPeers(CURL* h);

/// Has h wait for a connection another transfer of its multi handle is
/// opening rather than open one more, ride it when it multiplexes, and never
/// reuse a connection idle longer than idleLimit.
void shareConnections(CURL* h, std::chrono::seconds idleLimit);

/// The times one transfer's request went out. libcurl sends a request again
/// by itself when the connection it reused died before answering, on
/// whatever connection it finds next, which after a network change may be
/// as dead as the first; a watched transfer is stopped there instead
/// (CURLE_ABORTED_BY_CALLBACK), for its owner to send it on a connection
/// known to be new.
struct sendWatch {
  int Sends = 0;
};

/// Has h count its sends in watch (which must outlive the transfer) and
/// stop at a second.
void watchSends(CURL* h, sendWatch& watch);

/// Whether the transfer h just ended with rc failed because the connection
/// it reused had died, before any byte of an answer arrived: such a request
/// reached nobody who answers, and may go once more on a new connection.
bool diedBeforeAnswer(CURL* h, CURLcode rc, const sendWatch& watch);

}  // namespace reelkite
