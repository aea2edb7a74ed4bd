/*
 * Turns a planned reply into bytes on a replyChannel, with its delays, chunk pauses and cuts.
 * writeReply waits first, then sends the head as one text and the body as slices; both kinds of
 * pause go through waitWatchingPeer, which watches the socket and the stop flag. A wait or send
 * that ends early becomes a replyEnd at once, and nothing more is written after it.
 */
#include "tests/fake/reply_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "tests/fake/reply_body.h"

namespace reelkite::fake {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// How often a wait looks at the peer and at the stop flag.
constexpr milliseconds watchStep{20};

enum class waitOutcome { elapsed, peerGone, stopped };

/// Waits for duration, returning early when the peer closes or resets the
/// connection or the service stops.
waitOutcome waitWatchingPeer(int fd, milliseconds duration, const std::atomic<bool>& stopping) {
  const auto deadline = steady_clock::now() + duration;
  for (;;) {
    if (stopping) return waitOutcome::stopped;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return waitOutcome::elapsed;
    // Rounding up keeps a last fraction of a millisecond from becoming a zero timeout, which would
    // make the loop spin: 0.3 ms left polls for 1 ms, 45 ms left for 20 ms.
    const auto step = std::clamp(std::chrono::ceil<milliseconds>(left), milliseconds{1}, watchStep);
    // POLLRDHUP: the peer's FIN arrived, even with unread bytes ahead of it.
    pollfd watched{fd, POLLRDHUP, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(step.count()));
    // An interrupted poll just goes round again; the deadline is fixed, so signals don't lengthen
    // the wait.
    if (ready < 0 && errno != EINTR) return waitOutcome::peerGone;
    if (ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
      return stopping ? waitOutcome::stopped : waitOutcome::peerGone;
  }
}

// Only for waits that ended early: elapsed would come out as peerGone.
replyEnd endOf(waitOutcome outcome) { return outcome == waitOutcome::stopped ? replyEnd::stopped : replyEnd::peerGone; }

bool sameName(std::string_view a, std::string_view b) {
  // With both ends given, names of different length compare unequal. The casts matter because
  // tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool names(const fakeReply& reply, std::string_view name) {
  return std::any_of(reply.Headers.begin(), reply.Headers.end(),
                     [name](const auto& header) { return sameName(header.first, name); });
}

std::string statusLine(unsigned status) {
  namespace http = boost::beast::http;
  auto reason = http::obsolete_reason(http::int_to_status(status));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (http::int_to_status(status) == http::status::unknown)
    line += "Unknown";
  else
    line.append(reason.data(), reason.size());
  return line + "\r\n";
}

std::string headOf(const fakeReply& reply, const replyBody& body, bool closing) {
  std::string head = statusLine(body.Status);
  auto add = [&head](std::string_view name, std::string_view value) {
    // An empty value goes out as "Name:" with nothing after it, as some servers send it.
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  };
  // The reply's own headers go out first and unchanged, and each suppresses the planned or
  // computed one of the same name. A reply can thus announce a Content-Length that differs from
  // its body.
  for (const auto& [name, value] : reply.Headers) add(name, value);
  for (const auto& [name, value] : body.Headers)
    if (!names(reply, name)) add(name, value);
  if (!reply.NoLength && !names(reply, "content-length")) add("Content-Length", std::to_string(body.Length));
  if (closing && !names(reply, "connection")) add("Connection", "close");
  return head + "\r\n";
}

bool sendText(replyChannel& out, const std::string& text) { return out.send({boost::asio::buffer(text)}); }

/// Sends body bytes [0, limit) in ChunkSize pieces, pausing ChunkDelay between them.
replyEnd sendBody(replyChannel& out, const replyBody& body, std::uint64_t limit, const fakeReply& reply,
                  const std::atomic<bool>& stopping) {
  // A ChunkSize of 0 would send nothing per round and never end the loop.
  const std::size_t chunk = std::max<std::size_t>(reply.ChunkSize, 1);
  std::vector<boost::asio::const_buffer> pieces;
  for (std::uint64_t sent = 0; sent < limit;) {
    // No pause before the first piece: 10 bytes in chunks of 4 go out as 4, 4 and 2, with two
    // pauses.
    if (sent > 0 && reply.ChunkDelay > milliseconds::zero()) {
      auto waited = waitWatchingPeer(out.socket(), reply.ChunkDelay, stopping);
      if (waited != waitOutcome::elapsed) return endOf(waited);
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - sent));
    pieces.clear();
    body.slice(sent, count, pieces);
    if (!out.send(pieces)) return stopping ? replyEnd::stopped : replyEnd::peerGone;
    sent += count;
  }
  // Here keepOpen means only that all bytes went out; writeReply decides about the connection.
  return replyEnd::keepOpen;
}

}  // namespace

replyEnd writeReply(replyChannel& out, const seenRequest& request, const fakeReply& reply, bool keepAlive,
                    const std::atomic<bool>& stopping) {
  if (reply.Delay > milliseconds::zero()) {
    auto waited = waitWatchingPeer(out.socket(), reply.Delay, stopping);
    if (waited != waitOutcome::elapsed) return endOf(waited);
  }
  const replyBody body = replyBody::plan(request, reply);
  // Without a length, only the end of the connection tells the client where the body ends.
  const bool closing = reply.NoLength || !keepAlive;
  // While corked, the kernel holds back partial segments, so the head can share a segment with the
  // first body bytes; uncorking flushes the rest.
  const auto cork = [&out, &reply](int on) {
    if (reply.Burst) ::setsockopt(out.socket(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  };
  cork(1);
  if (!sendText(out, headOf(reply, body, closing))) return stopping ? replyEnd::stopped : replyEnd::peerGone;
  if (request.Method == "HEAD") {
    cork(0);
    return closing ? replyEnd::close : replyEnd::keepOpen;
  }

  const std::uint64_t length = body.Length;
  // The head has already announced the full length, so the client can notice the cut. A CutAfter
  // equal to the length is no cut: the whole body goes out and the connection ends normally.
  const bool cut = reply.CutAfter && *reply.CutAfter < length;
  const replyEnd sent = sendBody(out, body, cut ? *reply.CutAfter : length, reply, stopping);
  cork(0);
  if (sent != replyEnd::keepOpen) return sent;
  if (cut) return replyEnd::drop;
  return closing ? replyEnd::close : replyEnd::keepOpen;
}

}  // namespace reelkite::fake
