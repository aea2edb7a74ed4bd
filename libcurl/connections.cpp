#include "libcurl/connections.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock's own headers, whose types it uses.
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace reelkite {

std::vector<std::string> browserHeaders(std::string_view referer) {
  std::vector<std::string> lines{"User-Agent: " + std::string{browserUserAgent}};
  if (!referer.empty()) lines.push_back("Referer: " + std::string{referer});
  lines.emplace_back("Accept:");
  return lines;
}

namespace {

using std::chrono::milliseconds;

#ifdef _WIN32

// Winsock's numbers, where the MinGW headers lack them.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

void watchSocket(curl_socket_t s) noexcept {
  // Every Windows since Vista takes these two times at once; it then gives
  // up after ten unanswered probes, or KeepCount where it takes a count
  // (Windows 10 1703 on).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(milliseconds{peerCheck::KeepIdle}.count());
  values.keepaliveinterval = static_cast<ULONG>(milliseconds{peerCheck::KeepInterval}.count());
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  const DWORD count = peerCheck::KeepCount;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
  // Whole seconds, at least one.
  const DWORD maxRetransmit = static_cast<DWORD>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(peerCheck::DeadAfter).count()));
  setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxRetransmit), sizeof maxRetransmit);
}

#else

void watchSocket(curl_socket_t s) noexcept {
  const int on = 1;
  const int idle = static_cast<int>(peerCheck::KeepIdle.count());
  const int interval = static_cast<int>(peerCheck::KeepInterval.count());
  const int count = peerCheck::KeepCount;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#ifdef TCP_USER_TIMEOUT
  // Also ends a keepalive probe's wait: an idle connection goes at its first
  // unanswered probe.
  const unsigned userTimeout = static_cast<unsigned>(peerCheck::DeadAfter.count());
  setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#endif
}

#endif

int onSocket(void*, curl_socket_t s, curlsocktype purpose) noexcept {
  if (purpose == CURLSOCKTYPE_IPCXN) watchSocket(s);
  return CURL_SOCKOPT_OK;
}

}  // namespace

void checkPeers(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
}

void shareConnections(CURL* h, std::chrono::seconds idleLimit) {
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(idleLimit.count()));
}

namespace {

int onSend(void* user, char*, char*, int, int) noexcept {
  auto* watch = static_cast<sendWatch*>(user);
  return ++watch->Sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

void watchSends(CURL* h, sendWatch& watch) {
  watch.Sends = 0;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onSend);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
}

bool diedBeforeAnswer(CURL* h, CURLcode rc, const sendWatch& watch) {
  long status = 0;
  long headerBytes = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes);
  if (status != 0 || headerBytes != 0) return false;
  // libcurl resends only a request whose reused connection died unanswered.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return watch.Sends > 1;
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: break;
    default: return false;
  }
  // A connection of its own that failed is no kept connection gone stale.
  long opened = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
  return opened == 0;
}

}  // namespace reelkite
