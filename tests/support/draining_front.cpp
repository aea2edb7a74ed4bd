/*
 * Ends TLS for an HTTPS client, takes each request over HTTP/2 or HTTP/1.1 and lets a settable
 * rule choose whether it is answered, refused, reset or met with a closing connection. One thread
 * accepts and starts a thread per connection, which handles its requests in turn with blocking
 * calls. Both protocols ask decide, which records the request and runs the rule; answered requests
 * are fetched from the fake's plain port by passOn and sent back. One mutex guards what these
 * threads share with the test's calls. Destruction shuts the sockets down to wake the blocked
 * threads, then joins them.
 */
#include "tests/support/draining_front.h"

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace reelkite::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using tlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// The 502 stays when curl can't be set up or the transfer fails, so the client still gets a reply.
struct passedReply {
  long Status = 502;
  std::string Body;
};

// curl's write callback. It may run several times for one body, so it appends; returning fewer
// bytes than were given would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The fake's reply to the request, asked at its plain port with the Host.
passedReply passOn(std::uint16_t plainPort, const std::string& method, const std::string& target,
                   const std::string& host) {
  passedReply out;
  CURL* h = curl_easy_init();
  if (!h) return out;
  const std::string url = "http://127.0.0.1:" + std::to_string(plainPort) + target;
  // curl keeps a pointer to this list instead of copying it, so it is freed only after the
  // transfer.
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // HEAD is the one method passed on as such; without this curl would wait for a body that never
  // comes. Other methods go out as a plain GET.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.Body);
  // Also bounds how long the destructor can wait for a thread in here, as shutting the client's
  // socket does not interrupt this call.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.Status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

// ALPN callback: picks the one protocol this front offers if the client lists it too. Without a
// match the handshake still goes on with nothing chosen, and serve then speaks HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void* arg) {
  // Wire format: a length byte, then the name. The lists are static because the chosen pointer may
  // point into them after this returns. The "- 1" below drops the literal's closing NUL, so h2
  // counts 3 bytes and http/1.1 counts 9.
  static const unsigned char h2[] = "\x02h2";
  static const unsigned char http11[] = "\x08http/1.1";
  const bool http2 = *static_cast<const bool*>(arg);
  const unsigned char* ours = http2 ? h2 : http11;
  const unsigned int length = http2 ? sizeof h2 - 1 : sizeof http11 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, ours, length, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct drainingFront::impl {
  impl(const fake::fakeService& service, bool http2) : Base(service.hosts()), Plain(service.plainPort()), Http2(http2) {
    Tls.use_certificate_chain(asio::buffer(service.certificates().ServerCertPem));
    Tls.use_private_key(asio::buffer(service.certificates().ServerKeyPem), asio::ssl::context::pem);
    // OpenSSL keeps the address of Http2 and reads it in each handshake, so this object must not
    // move while it serves.
    SSL_CTX_set_alpn_select_cb(Tls.native_handle(), selectProtocol, &Http2);
    Acceptor.open(tcp::v4());
    // Port 0 lets the system choose; the real number is known only after the bind and is read back
    // below.
    Acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    Acceptor.listen();
    Port = Acceptor.local_endpoint().port();
    // Started last, since accept uses the listening socket, the TLS context and the members under
    // the lock at once.
    Accepting = std::thread([this] { accept(); });
  }

  ~impl() {
    {
      // Shutdown wakes threads blocked in accept or a read but leaves the descriptors to their
      // owners, which close them. Stopping covers a connection accepted just before: accept sees
      // it under the same lock and starts no thread.
      const std::lock_guard hold{Lock};
      Stopping = true;
      ::shutdown(Acceptor.native_handle(), SHUT_RDWR);
      for (const int fd : Open) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, which serve needs to close its socket. The accepting thread goes
    // first, so that Serving can no longer grow while it is walked.
    Accepting.join();
    for (std::thread& t : Serving) t.join();
  }

  void accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket{Io};
      Acceptor.accept(socket, ec);
      const std::lock_guard hold{Lock};
      if (ec || Stopping) return;
      // Connections are numbered from 1 in order of acceptance, before the handshake, so one that
      // fails its handshake counts too.
      const int number = ++Connections;
      Open.push_back(socket.native_handle());
      Serving.emplace_back([this, number, s = std::move(socket)]() mutable { serve(number, std::move(s)); });
    }
  }

  void serve(int number, tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      tlsStream stream{std::move(socket), Tls};
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        const unsigned char* chosen = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &chosen, &length);
        if (length == 2 && std::memcmp(chosen, "h2", 2) == 0) {
          serveHttp2(number, stream);
        } else {
          serveHttp11(number, stream);
        }
      }
      // Closed under the lock, so that the destructor never shuts a number
      // the system has since given to another socket.
      const std::lock_guard hold{Lock};
      Open.erase(std::remove(Open.begin(), Open.end(), fd), Open.end());
      stream.next_layer().close(ec);
    }
  }

  // Runs the rule under the lock, so a rule must not call setRule, requests or connections on this
  // front: it would deadlock. The request is recorded before anything is sent, so a client that
  // has its reply will find it in requests().
  frontAction decide(drainedRequest r) {
    const std::lock_guard hold{Lock};
    r.Action = Rule ? Rule(r) : frontAction::answer;
    Seen.push_back(r);
    return r.Action;
  }

  void serveHttp11(int number, tlsStream& stream) {
    // Outlives the loop because a read may take in bytes of the next request, which the next turn
    // must start from.
    boost::beast::flat_buffer buffer;
    for (int n = 1;; ++n) {
      boost::system::error_code ec;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      const std::string target{req.target()};
      // Over HTTP/1.1 every action but an answer closes the connection.
      if (decide({number, n, false, target}) != frontAction::answer) return;
      const passedReply passed =
          passOn(Plain, std::string{req.method_string()}, target, std::string{req[http::field::host]});
      http::response<http::string_body> res{static_cast<http::status>(passed.Status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = passed.Body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // One HTTP/2 connection: requests as nghttp2 hands them over, answered
  // in turn.
  struct h2Connection {
    // One stream's request, and its reply body while that is being sent. Sent is how much of Body
    // nghttp2 has taken so far.
    struct request {
      std::string Method, Path, Authority;
      std::string Body;
      std::size_t Sent = 0;
    };
    impl* Front = nullptr;
    int Number = 0;
    int Requests = 0;
    nghttp2_session* Session = nullptr;
    // A map, as its entries stay in place while other streams come and go: readBody holds a
    // pointer to one between calls.
    std::map<std::int32_t, request> Streams;
    bool CloseNow = false;
    bool CloseAfterSending = false;
  };

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<h2Connection*>(user);
    // Trailers are HEADERS frames too, but of another category; without this check they would wipe
    // the request already gathered.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->Streams[frame->hd.stream_id] = {};
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
    auto* c = static_cast<h2Connection*>(user);
    const auto found = c->Streams.find(frame->hd.stream_id);
    if (found == c->Streams.end()) return 0;
    const std::string_view key{reinterpret_cast<const char*>(name), nameLength};
    const std::string text{reinterpret_cast<const char*>(value), valueLength};
    if (key == ":method") found->second.Method = text;
    if (key == ":path") found->second.Path = text;
    if (key == ":authority") found->second.Authority = text;
    return 0;
  }

  // nghttp2 calls this while sending, until the EOF flag is set. A body of 40000 bytes with room
  // for 16384 each time goes as 16384, 16384 and 7232, the last with the flag. An empty body gives
  // 0 and the flag at once.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* r = static_cast<h2Connection::request*>(source->ptr);
    const std::size_t n = std::min(length, r->Body.size() - r->Sent);
    std::memcpy(out, r->Body.data() + r->Sent, n);
    r->Sent += n;
    if (r->Sent == r->Body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<h2Connection*>(user);
    // A request is complete at END_STREAM, which sits on HEADERS when there is no body and on the
    // last DATA frame otherwise. Only then is it decided, once.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    const std::int32_t id = frame->hd.stream_id;
    const auto found = c->Streams.find(id);
    if (found == c->Streams.end()) return 0;
    h2Connection::request& r = found->second;
    switch (c->Front->decide({c->Number, ++c->Requests, true, r.Path})) {
      case frontAction::answer: {
        // Blocks the whole connection: its other streams wait until the fake has replied.
        const passedReply passed = passOn(c->Front->Plain, r.Method, r.Path, r.Authority);
        r.Body = r.Method == "HEAD" ? std::string{} : passed.Body;
        const std::string status = std::to_string(passed.Status);
        const std::string length = std::to_string(passed.Body.size());
        // The result only points into its arguments, so both must live until the submit call,
        // where nghttp2 copies them.
        const auto pair = [](const char* name, const std::string& value) {
          return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.c_str())), std::strlen(name),
                            value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string type = "application/json";
        const nghttp2_nv headers[] = {pair(":status", status), pair("content-length", length),
                                      pair("content-type", type)};
        nghttp2_data_provider body{};
        // The entry must outlast the sending of the body; it is erased only in onStreamClose.
        body.source.ptr = &r;
        body.read_callback = readBody;
        // Only queues the reply; the bytes leave in the next send() of serveHttp2. With no body
        // provider, as for HEAD, the header frame itself ends the stream.
        nghttp2_submit_response(session, id, headers, std::size(headers), r.Method == "HEAD" ? nullptr : &body);
        break;
      }
      // REFUSED_STREAM tells the client that the request was not processed and may be sent again;
      // INTERNAL_ERROR below gives no such promise. Both end this stream alone and keep the
      // connection.
      case frontAction::refuse: nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM); break;
      case frontAction::reset: nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR); break;
      case frontAction::goAwayBelow:
        // Client streams have odd numbers, so id - 2 is the one before: for stream 5 the GOAWAY
        // names 3, which tells the client that 5 was not processed.
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
        c->CloseAfterSending = true;
        break;
      case frontAction::close: c->CloseNow = true; break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    static_cast<h2Connection*>(user)->Streams.erase(id);
    return 0;
  }

  void serveHttp2(int number, tlsStream& stream) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    h2Connection c;
    c.Front = this;
    c.Number = number;
    const int made = nghttp2_session_server_new(&c.Session, callbacks, &c);
    // The session has its own copy of the callbacks by now, so they can go whether or not it was
    // made.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return;
    const nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    nghttp2_submit_settings(c.Session, NGHTTP2_FLAG_NONE, &settings, 1);
    // Writes out all that nghttp2 has queued. Each block is valid only until the next mem_send, so
    // it is written in full first. False means that the connection is of no more use.
    const auto send = [&] {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c.Session, &data);
        if (n < 0) return false;
        if (n == 0) return true;
        boost::system::error_code ec;
        asio::write(stream, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        if (ec) return false;
      }
    };
    std::uint8_t buffer[16384];
    // Sending comes first, so that the settings leave before the first read and a queued GOAWAY is
    // written before CloseAfterSending ends the loop.
    while (send() && !c.CloseAfterSending &&
           (nghttp2_session_want_read(c.Session) || nghttp2_session_want_write(c.Session))) {
      boost::system::error_code ec;
      const std::size_t n = stream.read_some(asio::buffer(buffer), ec);
      // The callbacks run inside mem_recv and may set CloseNow; leaving here skips send(), so
      // replies still queued are dropped with the connection.
      if (ec || nghttp2_session_mem_recv(c.Session, buffer, n) < 0 || c.CloseNow) break;
    }
    nghttp2_session_del(c.Session);
  }

  serviceHosts Base;
  std::uint16_t Plain = 0;
  bool Http2 = false;
  std::uint16_t Port = 0;
  // Never run: the sockets use blocking calls alone. It stands before Acceptor, which needs it for
  // its whole life.
  asio::io_context Io;
  asio::ssl::context Tls{asio::ssl::context::tls_server};
  tcp::acceptor Acceptor{Io};
  std::thread Accepting;

  // Guards Rule, Seen, Connections, Stopping and Open. The members above it that the serving
  // threads read are set before the first thread starts.
  mutable std::mutex Lock;
  rule Rule;
  std::vector<drainedRequest> Seen;
  int Connections = 0;
  bool Stopping = false;
  // Descriptors of the connections being served, kept only to shut them down; the sockets belong
  // to their threads.
  std::vector<int> Open;
  std::vector<std::thread> Serving;
};

drainingFront::drainingFront(const fake::fakeService& service, bool http2)
    : Impl(std::make_unique<impl>(service, http2)) {}

drainingFront::~drainingFront() = default;

std::uint16_t drainingFront::port() const { return Impl->Port; }

// The fake's hosts with the catch-all entry, whose host and port are empty, pointed at this front.
// Entries that name a host stay as they are.
serviceHosts drainingFront::hosts() const {
  serviceHosts hosts = Impl->Base;
  for (std::string& entry : hosts.ConnectTo) {
    if (entry.starts_with("::")) entry = "::127.0.0.1:" + std::to_string(Impl->Port);
  }
  return hosts;
}

// Applies to requests decided from now on, also on connections already open.
void drainingFront::setRule(rule r) {
  const std::lock_guard hold{Impl->Lock};
  Impl->Rule = std::move(r);
}

std::vector<drainedRequest> drainingFront::requests() const {
  const std::lock_guard hold{Impl->Lock};
  return Impl->Seen;
}

int drainingFront::connections() const {
  const std::lock_guard hold{Impl->Lock};
  return Impl->Connections;
}

}  // namespace reelkite::testing
