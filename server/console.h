#pragma once
// What differs between systems, kept small: the arguments, console lines,
// ending the process and its limits.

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

/// Ends the process at once with the given status: streams flushed, no
/// destructors run, other threads cut off.
[[noreturn]] void endProcess(int status);

/// A peer that went away must never end the process.
void ignoreBrokenPipe();

/// Lets the process hold as many descriptors as the system allows it (the
/// soft open-file limit raised to the hard one, on Linux): a server without
/// time limits keeps one per idle connection.
void raiseOpenFileLimit();

/// Has every thread allocate from one heap (glibc; elsewhere nothing). glibc
/// gives threads that allocate at the same time heaps of their own, and what
/// a connection's thread frees stays in its heap for the threads that happen
/// to use it next: each new relay would fault in fresh pages while the
/// memory an ended one freed sat elsewhere.
void shareOneHeap();

}  // namespace reelkite
