#pragma once
// What differs between systems, kept small: console lines, ending the
// process, and telling whether the browser closed its connection.

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace reelkite {

/// Writes the parts joined by one blank and a line feed, then flushes;
/// failures to write are ignored.
void consoleLine(std::FILE* stream, std::initializer_list<std::string_view> parts);

/// Ends the process at once with the given status: streams flushed, no
/// destructors run, other threads cut off.
[[noreturn]] void endProcess(int status);

/// A peer that went away must never end the process.
void ignoreBrokenPipe();

/// True when the peer has closed the connection (an orderly end or a reset),
/// without consuming any data it sent.
bool peerClosed(boost::asio::ip::tcp::socket::native_handle_type socket);

}  // namespace reelkite
