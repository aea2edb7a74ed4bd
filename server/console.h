#pragma once
// What differs between systems in talking to the user: the arguments and
// console lines.

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace reelkite {

#ifdef _WIN32
/// UTF-8 to UTF-16 and back, for the system's wide-character calls.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

/// The process arguments, program name first, as UTF-8. On Windows they are
/// read from the wide command line, since argv holds them in the ANSI code
/// page; elsewhere argv is taken as it is.
std::vector<std::string> processArguments(int argc, char** argv);

/// Writes UTF-8 text to standard output or standard error and flushes;
/// failures to write are ignored. On a Windows console the text goes out as
/// UTF-16, so it shows whatever the code page; redirected, it stays UTF-8
/// with bare line feeds.
void consoleText(std::FILE* stream, std::string_view text);

/// Writes the parts joined by one blank and a line feed, as consoleText does.
void consoleLine(std::FILE* stream, std::initializer_list<std::string_view> parts);

}  // namespace reelkite
