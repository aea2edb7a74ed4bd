/*
 * Serves one accepted connection with blocking calls, so the calling thread is busy until it ends.
 * Each request is turned into a seenRequest, answered by the owner and written by writeReply
 * through a channel that counts the bytes. The loop is a template over the stream, so plain
 * sockets and TLS share it. It ends on a read error or a reply end other than keepOpen, and that
 * result decides whether a TLS stream is shut down in order.
 */
#include "tests/fake/connection.h"

#include <algorithm>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <string>

#include "tests/fake/reply_writer.h"

namespace reelkite::fake {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
// The program sends no request bodies; one that came would end the connection.
using request = http::request<http::empty_body>;

template <class View>
std::string text(const View& view) {
  return std::string(view.data(), view.size());
}

template <class View>
std::string lowerCase(const View& view) {
  std::string lowered = text(view);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

/// "host:port" -> "host"; "[::1]:443" -> "[::1]".
std::string withoutPort(std::string host) {
  // In "[::1]:443" the last colon follows the bracket, so the port is cut. In "[::1]" a bracket
  // follows the last colon, and a bare "::1" has an earlier colon, so both stay whole. An empty
  // host has no colon, so front() is not reached.
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      (host.front() == '[' || host.find(':') == colon))
    host.resize(colon);
  return host;
}

seenRequest toSeen(const request& message) {
  seenRequest seen;
  seen.Method = text(message.method_string());
  seen.Target = text(message.target());
  // "/x?a=1" gives the path "/x" and the query "a=1"; without a question mark the path is the
  // whole target and the query stays empty.
  const auto question = seen.Target.find('?');
  seen.Path = seen.Target.substr(0, question);
  if (question != std::string::npos) seen.Query = seen.Target.substr(question + 1);
  for (const auto& field : message) seen.Headers.emplace(lowerCase(field.name_string()), text(field.value()));
  // Read from the headers just filled in, so it has to come after the loop.
  seen.Host = withoutPort(lowerCase(seen.header("host")));
  return seen;
}

template <class Stream>
class streamChannel final : public replyChannel {
 public:
  streamChannel(Stream& stream, int fd, connectionOwner& owner) : Stream_(stream), Fd(fd), Owner(owner) {}

  bool send(const std::vector<asio::const_buffer>& buffers) override {
    boost::system::error_code error;
    // write returns what went out even when it fails part way, so those bytes are counted too.
    Owner.sent(asio::write(Stream_, buffers, error));
    return !error;
  }
  int socket() const override { return Fd; }

 private:
  Stream& Stream_;
  int Fd;
  connectionOwner& Owner;
};

template <class Stream>
replyEnd serveRequests(Stream& stream, int fd, connectionOwner& owner, std::uint64_t id) {
  // Kept across requests, because a read may take in the start of the next one. The parser is made
  // anew each time, as it handles a single message.
  boost::beast::flat_buffer buffer;
  streamChannel<Stream> channel(stream, fd, owner);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    boost::system::error_code error;
    http::read(stream, buffer, parser, error);
    if (error) return replyEnd::drop;
    seenRequest seen = toSeen(parser.get());
    seen.Connection = id;
    const fakeReply reply = owner.answer(seen);
    const replyEnd end = writeReply(channel, seen, reply, parser.get().keep_alive(), owner.stopping());
    // While stopping, the service itself shuts the sockets down, so a failed write then is not
    // counted as the peer's doing.
    if (end == replyEnd::peerGone && !owner.stopping()) owner.peerAborted();
    if (end != replyEnd::keepOpen) return end;
  }
}

}  // namespace

std::string seenRequest::header(const std::string& lowerName) const {
  auto found = Headers.find(lowerName);
  return found == Headers.end() ? std::string() : found->second;
}

void serveConnection(asio::ip::tcp::socket& socket, asio::ssl::context* tls, connectionOwner& owner, std::uint64_t id) {
  const int fd = socket.native_handle();
  if (tls == nullptr) {
    serveRequests(socket, fd, owner, id);
    return;
  }
  // The stream only refers to the socket, so destroying it leaves the socket open for the caller
  // to close.
  asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, *tls);
  boost::system::error_code error;
  stream.handshake(asio::ssl::stream_base::server, error);
  if (error) return;
  // A clean close tells a client reading to the end of the connection that
  // the body is complete; the peer answers with its own close_notify or closes.
  if (serveRequests(stream, fd, owner, id) == replyEnd::close) stream.shutdown(error);
}

}  // namespace reelkite::fake
