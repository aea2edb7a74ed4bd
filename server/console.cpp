/*
 * Turns the process arguments into UTF-8 strings and writes UTF-8 text to C streams, with a
 * separate Windows branch because the console and command line there are read and written as
 * UTF-16. In that branch arguments pass through narrow on the way in, and console text through
 * widen on the way out. consoleLine builds the whole line first and hands it to consoleText in one
 * call, so flushing and the choice of output path stay in one place.
 */
#include "server/console.h"

#include <algorithm>
#include <string>

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>
#endif

namespace reelkite {

#ifdef _WIN32

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // Called without a buffer, this returns the number of UTF-16 units needed, and the second call
  // fills exactly that many. The size is passed explicitly, so no terminator is counted. Empty
  // text has to return earlier because the system call fails on a length of zero.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

std::vector<std::string> processArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  // The pointers and their strings share one block, so a single call frees both, once narrow has
  // copied them.
  LocalFree(wide);
  return args;
}

void consoleText(std::FILE* stream, std::string_view text) {
  if (stream != stdout && stream != stderr) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  std::fflush(stream);  // whatever the C runtime still holds goes first
  const HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  // This succeeds for a console handle and fails for a file or a pipe, which is how the two paths
  // are told apart.
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = widen(text);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      // A long text goes out in pieces: 40000 units are asked for as 16384, 16384 and 7232 if each
      // write is complete. A write that reports zero units ends the loop, which would otherwise
      // spin.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16 * 1024));
      if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) return;
      done += written;
    }
    return;
  }
  // A file or a pipe: the bytes unchanged, past the C runtime's text mode,
  // which would turn each line feed into a carriage return and a line feed.
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(handle, text.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

#else

std::vector<std::string> processArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void consoleText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

#endif

void consoleLine(std::FILE* stream, std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (const std::string_view part : parts) {
    // The blank goes before each part but the first, so "a" and "b" give "a b", and an empty part
    // still gets its blank.
    if (!first) line.push_back(' ');
    first = false;
    line.append(part);
  }
  line.push_back('\n');
  consoleText(stream, line);
}

}  // namespace reelkite
