#include "server/console.h"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <io.h>
#else
#include <csignal>
#include <cerrno>
#include <sys/socket.h>
#include <poll.h>
#endif

namespace reelkite {

#ifdef _WIN32
namespace {
// A real console takes UTF-16 so that the text shows whatever the code page;
// redirected output stays UTF-8.
bool writeConsoleWide(std::FILE* stream, const std::string& text) {
  const HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  const int wideLength = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wideLength);
  DWORD written;
  std::fflush(stream);
  WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  return true;
}
}  // namespace
#endif

void consoleLine(std::FILE* stream, std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(part);
  }
  line.push_back('\n');
#ifdef _WIN32
  if (writeConsoleWide(stream, line)) return;
#endif
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ignoreBrokenPipe() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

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
  pollfd pfd{socket, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char byte;
  const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

}  // namespace reelkite
