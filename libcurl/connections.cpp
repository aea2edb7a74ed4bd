#include "libcurl/connections.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock's own headers, whose types it uses.
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace reelkite {

std::vector<std::string> browserHeaders(std::string_view referer) {
  std::vector<std::string> lines{"User-Agent: " + std::string{browserUserAgent}};
  if (!referer.empty()) lines.push_back("Referer: " + std::string{referer});
  lines.emplace_back("Accept:");
  return lines;
}

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::chrono::milliseconds ackLimit(const linkTimes& link) {
  microseconds timeout = link.Retransmit;
  if (timeout.count() <= 0 && link.RoundTrip.count() > 0) {
    // As a system sets it from a steady round trip: the trip and a margin
    // of at least its own length or 200 ms.
    timeout = link.RoundTrip + std::max<microseconds>(link.RoundTrip, milliseconds{200});
  }
  if (timeout.count() <= 0) return peerCheck::AckAtMost;
  const auto limit = std::chrono::ceil<milliseconds>(timeout * peerCheck::AckTimeouts);
  return std::clamp<milliseconds>(limit, peerCheck::AckAtLeast, peerCheck::AckAtMost);
}

namespace {

// What became of a connection at the transport level.
enum class fate { alive, failed, closedByPeer, unknown };

// What a connection's system tells of its link right now.
struct linkNow {
  linkTimes Link;              // as the sender of its own data
  bool Unacknowledged = true;  // some of that data waits for its acknowledgement (so where untold)
  microseconds Receiving{0};   // the round trip of data arriving lately; 0 when none arrives
};

#ifdef _WIN32

// Winsock's numbers and TCP_INFO_v0 (Windows 10 1703 on), where the MinGW
// headers, set for older Windows, leave them out.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif
struct tcpInfoV0 {
  int State;  // TCPSTATE: 0 closed, 4 established, 7 close-wait
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};
constexpr int tcpStateClosed = 0;
constexpr int tcpStateCloseWait = 7;

bool tcpInfo(curl_socket_t s, tcpInfoV0& info) noexcept {
  DWORD version = 0;
  DWORD returned = 0;
  return WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) == 0 &&
         returned >= sizeof info - sizeof info.SynRetrans;
}

linkNow measured(curl_socket_t s) noexcept {
  tcpInfoV0 info{};
  if (!tcpInfo(s, info)) return {};
  // Windows tells the round trip of its own data only, not of data arriving.
  return {{microseconds{info.RttUs}, microseconds{0}}, info.BytesInFlight > 0, microseconds{0}};
}

void setKeepalive(curl_socket_t s, std::chrono::seconds idle) noexcept {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(milliseconds{idle}.count());
  values.keepaliveinterval = static_cast<ULONG>(milliseconds{peerCheck::KeepInterval}.count());
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

void setAckLimit(curl_socket_t s, milliseconds limit) noexcept {
  // Whole seconds, rounded up.
  const DWORD seconds = static_cast<DWORD>(std::chrono::ceil<std::chrono::seconds>(limit).count());
  setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

void watchSocket(curl_socket_t s) noexcept {
  // Every Windows since Vista takes the two times; it then gives up after
  // ten unanswered probes, or KeepCount where it takes a count (Windows 10
  // 1703 on). No TCP_MAXRT yet: it would bound the SYN's retries too.
  setKeepalive(s, peerCheck::KeepIdle);
  const DWORD count = peerCheck::KeepCount;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
}

fate socketFate(curl_socket_t s) noexcept {
  tcpInfoV0 info{};
  if (tcpInfo(s, info)) {
    if (info.State == tcpStateClosed) return fate::failed;
    if (info.State == tcpStateCloseWait) return fate::closedByPeer;
    return fate::alive;
  }
  // Without TCP_INFO: a socket whose keepalive gave up reads as failed.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  if (select(0, &readable, nullptr, nullptr, &now) != 1) return fate::unknown;
  char byte = 0;
  const int got = recv(s, &byte, 1, MSG_PEEK);
  if (got == 0) return fate::closedByPeer;
  if (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return fate::failed;
  return fate::unknown;
}

int closeSocket(curl_socket_t s) noexcept { return closesocket(s); }

#else

// Data that arrived this many milliseconds ago or less arrives lately.
constexpr unsigned receivingLately = 2000;

linkNow measured(curl_socket_t s) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  // The timeout as the round trip sets it, before any backing off: a
  // connection whose data goes unacknowledged doubles it at each resend,
  // and a limit that followed that would never end a dead one.
  microseconds timeout{info.tcpi_rto};
  if (info.tcpi_backoff > 0) {
    timeout = std::max<microseconds>(milliseconds{200}, microseconds{info.tcpi_rtt + 4 * info.tcpi_rttvar});
  }
  linkNow now{{microseconds{info.tcpi_rtt}, timeout}, info.tcpi_unacked > 0, microseconds{0}};
  // A download's own data is its request alone; what it receives, through
  // the line's queue, it times by the timestamps the sender echoes.
  if (info.tcpi_last_data_recv < receivingLately && info.tcpi_rcv_rtt > 0) {
    now.Receiving = microseconds{info.tcpi_rcv_rtt};
  }
  return now;
}

void setKeepalive(curl_socket_t s, std::chrono::seconds idle) noexcept {
  const int seconds = static_cast<int>(idle.count());
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

void setAckLimit(curl_socket_t s, milliseconds limit) noexcept {
#ifdef TCP_USER_TIMEOUT
  // Linux also ends a probed quiet connection once this has passed since
  // the peer's last word and a probe is unanswered: never less than the
  // window, then, for a connection that is not waiting for an answer.
  const unsigned ms = static_cast<unsigned>(limit.count());
  setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#else
  (void)s;
  (void)limit;
#endif
}

void watchSocket(curl_socket_t s) noexcept {
  const int on = 1;
  const int interval = static_cast<int>(peerCheck::KeepInterval.count());
  const int count = peerCheck::KeepCount;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setKeepalive(s, peerCheck::KeepIdle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // No TCP_USER_TIMEOUT yet: it would bound the SYN's retries too.
}

fate socketFate(curl_socket_t s) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return fate::unknown;
  if (info.tcpi_state == TCP_CLOSE) return fate::failed;  // timed out or reset
  if (info.tcpi_state == TCP_CLOSE_WAIT) return fate::closedByPeer;
  return fate::alive;
}

int closeSocket(curl_socket_t s) noexcept { return close(s); }

#endif

// The limits of a connection whose request waits for its answer: its data
// judged by the link, no probe for a while.
void awaitAnswer(curl_socket_t s, milliseconds ack) noexcept {
  setAckLimit(s, ack);
  setKeepalive(s, peerCheck::AnswerWait);
}

// Those of one whose request was acknowledged and waits only for its
// answer: probed late, given up after every probe, not at the first lost
// one (Linux applies the limit on unacknowledged data to probes too).
void awaitAnswerOnly(curl_socket_t s) noexcept {
  setAckLimit(s, peerCheck::AnswerWindow);
  setKeepalive(s, peerCheck::AnswerWait);
}

// Those of a connection that answered and may go quiet: probed soon, given
// up after the probes, not at the first lost one.
void keepQuiet(curl_socket_t s) noexcept {
  setAckLimit(s, peerCheck::KeepWindow);
  setKeepalive(s, peerCheck::KeepIdle);
}

// Whether the TLS connection h is on agreed on HTTP/2.
bool negotiatedHttp2(CURL* h) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return false;
  }
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &chosen, &length);
  return length == 2 && std::memcmp(chosen, "h2", 2) == 0;
}

// The numeric form of an address as libcurl reports it, and its port.
bool addressOf(const sockaddr_storage& a, std::string& ip, long& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return false;
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return false;
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

// Every socket libcurl opened for the service and its video servers and has
// not closed, and what became of those it closed lately.
class registry {
 public:
  static registry& get() {
    // Never destroyed: libcurl may close a socket during the process's exit.
    static registry* const r = new registry;
    return *r;
  }

  void opened(curl_socket_t s) {
    const std::lock_guard hold{Lock};
    entry e;
    e.Id = ++LastId;
    Open[s] = std::move(e);
  }

  int closed(curl_socket_t s) noexcept {
    try {
      const std::lock_guard hold{Lock};
      if (const auto found = Open.find(s); found != Open.end()) {
        Recent[RecentNext] = {found->second.Id, socketFate(s), found->second.Http2, found->second.GoAwayLast};
        RecentNext = (RecentNext + 1) % Recent.size();
        Open.erase(found);
      }
    } catch (...) {
      // Closed all the same; what became of it is not known.
    }
    return closeSocket(s);
  }

  // A request about to go out on the connection at these addresses: which
  // it is, whether it answered before, and the limits it gets until its
  // answer begins.
  void sending(CURL* h, sendWatch& watch, const char* peerIp, long peerPort, long localPort) {
    const std::lock_guard hold{Lock};
    const auto found = find(peerIp, peerPort, localPort);
    watch.Socket = CURL_SOCKET_BAD;
    watch.SocketConnection = 0;
    if (found == Open.end()) return;
    entry& e = found->second;
    if (negotiatedHttp2(h)) e.Http2 = true;
    ++e.Requests;
    if (watch.Sends == 1) {
      watch.Connection = e.Id;
      watch.Kept = e.Answered;
      watch.Http2 = e.Http2;
      // A client's streams are numbered 1, 3, 5... in the order it opens them.
      watch.Stream = e.Http2 ? 2 * e.Requests - 1 : 0;
    }
    watch.Socket = found->first;
    watch.SocketConnection = e.Id;
    linkTimes link = measured(found->first).Link;
    if (link.RoundTrip.count() <= 0) {
      // What the system does not tell, the handshake does: the TCP connect
      // took one round trip (more when a SYN was lost, which only errs long).
      curl_off_t lookup = 0, connected = 0;
      long opened = 0;
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
      curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      const curl_off_t connects = connected - lookup;
      if (opened > 0 && connects > 0 && e.Handshake.count() == 0) e.Handshake = microseconds{connects};
      link.RoundTrip = e.Handshake;
    }
    e.Limits = limits::awaitingAck;
    e.AckLimit = std::max(ackLimit(link), lineLimit());
    awaitAnswer(found->first, e.AckLimit);
  }

  // A request still waiting for its answer: the limit follows its
  // connection's link, and the line's, as they are now, and never drops;
  // once what it sent is acknowledged, only the answer is waited for.
  void waiting(const sendWatch& watch) {
    const std::lock_guard hold{Lock};
    const auto found = Open.find(watch.Socket);
    if (found == Open.end() || found->second.Id != watch.SocketConnection) return;
    entry& e = found->second;
    const linkNow now = measured(found->first);
    if (!now.Unacknowledged) {
      if (e.Limits != limits::awaitingAnswer) awaitAnswerOnly(found->first);
      e.Limits = limits::awaitingAnswer;
      return;
    }
    const milliseconds limit = std::max({e.AckLimit, ackLimit(now.Link), lineLimit()});
    if (e.Limits == limits::awaitingAck && limit == e.AckLimit) return;
    e.Limits = limits::awaitingAck;
    e.AckLimit = limit;
    awaitAnswer(found->first, limit);
  }

  // A transfer that ended without an answer leaves its connection, where it
  // is kept, with a quiet connection's limits.
  void endedUnanswered(const sendWatch& watch) {
    const std::lock_guard hold{Lock};
    const auto found = Open.find(watch.Socket);
    if (found == Open.end() || found->second.Id != watch.SocketConnection) return;
    found->second.Limits = limits::quiet;
    found->second.AckLimit = milliseconds{0};
    keepQuiet(found->first);
  }

  void answered(const sendWatch& watch, bool http2) {
    const std::lock_guard hold{Lock};
    const auto found = Open.find(watch.Socket);
    if (found == Open.end() || found->second.Id != watch.SocketConnection) return;
    found->second.Answered = true;
    found->second.Http2 = found->second.Http2 || http2;
    found->second.Limits = limits::quiet;
    found->second.AckLimit = milliseconds{0};
    keepQuiet(found->first);
  }

  // The peer's GOAWAY on the connection a transfer went on.
  void goAway(const sendWatch& watch, std::int64_t lastStream) {
    const std::lock_guard hold{Lock};
    const auto found = Open.find(watch.Socket);
    if (found == Open.end() || found->second.Id != watch.SocketConnection) return;
    found->second.GoAwayLast = lastStream;
  }

  // The last stream of the connection's GOAWAY, open or closed; none before one.
  std::optional<std::int64_t> goAwayLast(std::uint64_t id) {
    if (id == 0) return std::nullopt;
    const std::lock_guard hold{Lock};
    std::int64_t last = -1;
    for (const auto& [s, e] : Open) {
      if (e.Id == id) last = e.GoAwayLast;
    }
    for (const ended& r : Recent) {
      if (r.Id == id) last = r.GoAwayLast;
    }
    if (last < 0) return std::nullopt;
    return last;
  }

  // What became of the connection: now, when it is open, or when it was closed.
  fate fateOf(std::uint64_t id, bool& http2) {
    if (id == 0) return fate::unknown;
    const std::lock_guard hold{Lock};
    for (const auto& [s, e] : Open) {
      if (e.Id == id) {
        http2 = e.Http2;
        return socketFate(s);
      }
    }
    for (const ended& r : Recent) {
      if (r.Id == id) {
        http2 = r.Http2;
        return r.Fate;
      }
    }
    return fate::unknown;
  }

  bool lostOne() {
    const std::lock_guard hold{Lock};
    bool lost = false;
    for (auto& [s, e] : Open) {
      if (!e.Answered || e.Reported) continue;
      if (socketFate(s) == fate::failed) {
        e.Reported = true;
        lost = true;
      }
    }
    return lost;
  }

 private:
  enum class limits { quiet, awaitingAck, awaitingAnswer };
  struct entry {
    std::uint64_t Id = 0;
    bool Answered = false;
    bool Http2 = false;
    bool Reported = false;  // found dead and told
    std::int64_t Requests = 0;  // sent on it so far
    std::int64_t GoAwayLast = -1;  // the last stream of the peer's GOAWAY; -1 before one
    limits Limits = limits::quiet;
    milliseconds AckLimit{0};  // in force while awaitingAck
    microseconds Handshake{0};
    // Learned at its first request; a socket's addresses stay.
    std::string PeerIp;
    long PeerPort = -1;
    long LocalPort = -1;
  };
  struct ended {
    std::uint64_t Id = 0;
    fate Fate = fate::unknown;
    bool Http2 = false;
    std::int64_t GoAwayLast = -1;
  };

  // What data may wait for its acknowledgement on the line the program's
  // connections share, from those receiving lately: a download that fills
  // the line's queue measures it, where a connection quiet until its
  // request knows only the round trip before the queue.
  milliseconds lineLimit() noexcept {
    milliseconds limit{0};
    for (const auto& [s, e] : Open) {
      const linkNow now = measured(s);
      if (now.Receiving.count() > 0) limit = std::max(limit, ackLimit({now.Receiving, microseconds{0}}));
    }
    return limit;
  }

  std::map<curl_socket_t, entry>::iterator find(const char* peerIp, long peerPort, long localPort) {
    for (auto it = Open.begin(); it != Open.end(); ++it) {
      entry& e = it->second;
      if (e.LocalPort < 0) {
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        std::string ignored;
        if (getsockname(it->first, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(it->first, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            !addressOf(local, ignored, e.LocalPort) || !addressOf(peer, e.PeerIp, e.PeerPort)) {
          e.LocalPort = -1;
          continue;
        }
      }
      if (e.LocalPort == localPort && e.PeerPort == peerPort && e.PeerIp == peerIp) return it;
    }
    return Open.end();
  }

  std::mutex Lock;
  std::uint64_t LastId = 0;
  std::map<curl_socket_t, entry> Open;
  std::array<ended, 64> Recent{};
  std::size_t RecentNext = 0;
};

int onSocket(void*, curl_socket_t s, curlsocktype purpose) noexcept {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  watchSocket(s);
  try {
    registry::get().opened(s);
  } catch (...) {
    // Untracked, it is never taken for a kept connection.
  }
  return CURL_SOCKOPT_OK;
}

int onClose(void*, curl_socket_t s) noexcept { return registry::get().closed(s); }

}  // namespace

void checkPeers(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
}

void shareConnections(CURL* h, std::chrono::seconds idleLimit) {
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(idleLimit.count()));
}

namespace {

int onSend(void* user, char* peerIp, char*, int peerPort, int localPort) noexcept {
  auto* watch = static_cast<sendWatch*>(user);
  if (++watch->Sends > 1) return CURL_PREREQFUNC_ABORT;
  try {
    registry::get().sending(watch->Handle, *watch, peerIp, peerPort, localPort);
  } catch (...) {
    // Then the connection keeps the limits it had.
  }
  return CURL_PREREQFUNC_OK;
}

// Called as the transfer moves; the first time an answer has begun, its
// connection is one that answers.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* watch = static_cast<sendWatch*>(user);
  if (watch->Answered || watch->Socket == CURL_SOCKET_BAD) return 0;
  long headerBytes = 0;
  curl_easy_getinfo(watch->Handle, CURLINFO_HEADER_SIZE, &headerBytes);
  if (headerBytes == 0) {
    try {
      registry::get().waiting(*watch);
    } catch (...) {
      // Then the connection keeps the limits it had.
    }
    return 0;
  }
  watch->Answered = true;
  long version = 0;
  curl_easy_getinfo(watch->Handle, CURLINFO_HTTP_VERSION, &version);
  try {
    registry::get().answered(*watch, version == CURL_HTTP_VERSION_2_0);
  } catch (...) {
    // Then the connection keeps the limits it had.
  }
  return 0;
}

// libcurl tells of a GOAWAY only in its running commentary; it reaches the
// transfer that read it.
int onCommentary(CURL*, curl_infotype type, char* text, std::size_t length, void* user) noexcept {
  if (type != CURLINFO_TEXT) return 0;
  const auto last = goAwayLastStream({text, length});
  if (!last) return 0;
  try {
    registry::get().goAway(*static_cast<sendWatch*>(user), *last);
  } catch (...) {
    // Then its streams are taken as processed.
  }
  return 0;
}

}  // namespace

sendWatch::~sendWatch() { settle(); }

void sendWatch::settle() noexcept {
  if (!Answered && Socket != CURL_SOCKET_BAD) {
    try {
      registry::get().endedUnanswered(*this);
    } catch (...) {
      // Then the connection keeps the limits it had.
    }
  }
  Socket = CURL_SOCKET_BAD;
}

void watchSends(CURL* h, sendWatch& watch) {
  watch.settle();
  watch.Sends = 0;
  watch.Connection = 0;
  watch.Kept = false;
  watch.Answered = false;
  watch.Http2 = false;
  watch.Stream = 0;
  watch.SocketConnection = 0;
  watch.Handle = h;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onSend);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

std::optional<std::int64_t> goAwayLastStream(std::string_view line) {
  if (line.find("GOAWAY, error=") == std::string_view::npos) return std::nullopt;
  constexpr std::string_view key = "last_stream=";
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint32_t last = 0;  // a stream identifier: 31 bits
  const char* from = line.data() + at + key.size();
  if (std::from_chars(from, line.data() + line.size(), last).ec != std::errc{} || last > 0x7fffffffu) {
    return std::nullopt;
  }
  return last;
}

void watchGoAway(CURL* h, sendWatch& watch) {
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onCommentary);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &watch);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
}

resend whyResend(CURL* h, CURLcode rc, const sendWatch& watch) {
  long status = 0;
  long headerBytes = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes);
  if (rc == CURLE_OK || status != 0 || headerBytes != 0) return resend::no;
  // A stream above the last of a GOAWAY: the server says it never began it,
  // whatever libcurl made of its end (a refusal, or a framing error when no
  // other stream was left).
  if (watch.Http2 && watch.Stream > 0) {
    const auto last = registry::get().goAwayLast(watch.Connection);
    if (last && watch.Stream > *last) return resend::notProcessed;
  }
  bool libcurlWentAgain = false;
  switch (rc) {
    // libcurl went to send it again, which only follows a failure of the
    // connection or a stream the server refused: the connection tells which.
    case CURLE_ABORTED_BY_CALLBACK:
      if (watch.Sends < 2) return resend::no;
      libcurlWentAgain = true;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: break;
    default: return resend::no;  // a stream reset, a timeout, a refusal of TLS...
  }
  bool http2 = watch.Http2;
  const fate f = registry::get().fateOf(watch.Connection, http2);
  // Over HTTP/2 libcurl goes again for a stream the server refused
  // (REFUSED_STREAM), on any connection, or for a reused connection that
  // failed below it: a connection that did not fail refused it.
  if (http2 && libcurlWentAgain && f != fate::failed) return resend::notProcessed;
  if (!watch.Kept) return resend::no;
  switch (f) {
    case fate::failed: return resend::connectionDied;
    // An HTTP/2 server closes after its GOAWAY; an HTTP/1.1 one that closed
    // a kept connection as the request went out never read it.
    case fate::closedByPeer: return http2 ? resend::no : resend::connectionDied;
    case fate::alive: return resend::no;
    // A system that tells nothing of its sockets: the error alone.
    case fate::unknown: return resend::connectionDied;
  }
  return resend::no;
}

bool lostKeptConnection() {
  try {
    return registry::get().lostOne();
  } catch (...) {
    return false;
  }
}

}  // namespace reelkite
