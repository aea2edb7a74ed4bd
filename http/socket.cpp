#include "http/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#endif

namespace reelkite {

bool peerClosed(boost::asio::ip::tcp::socket::native_handle_type socket) {
#ifdef _WIN32
  WSAPOLLFD pfd{};
  pfd.fd = socket;
  pfd.events = POLLRDNORM;
  if (WSAPoll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char byte;
  const int n = recv(socket, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
#else
  // POLLRDHUP (Linux): the peer's FIN even behind bytes not yet read, such
  // as a pipelined request, which the peek below would never get past.
#ifdef POLLRDHUP
  constexpr short hangUp = POLLRDHUP;
#else
  constexpr short hangUp = 0;
#endif
  pollfd pfd{socket, static_cast<short>(POLLIN | hangUp), 0};
  if (poll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL | hangUp)) return true;
  char byte;
  const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

}  // namespace reelkite
