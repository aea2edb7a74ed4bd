#include "server/browser.h"

#include "server/console.h"

#ifdef _WIN32
#include <windows.h>
#include <string>
#include <vector>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
extern char** environ;
#endif

namespace reelkite {

#ifdef _WIN32

void openBrowser(const std::string& address) {
  // The full path from the system directory: never a rundll32 from the
  // current directory. The child also starts in the system directory, so
  // nothing it loads is looked up in ours.
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const std::wstring directory(system, length);
  const std::wstring program = directory + L"\\rundll32.exe";
  std::wstring command = L"rundll32 url.dll,FileProtocolHandler \"" + widen(address) + L"\"";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return;

  // Only the null device is handed down: sockets are inheritable on Windows,
  // and a launcher holding the listener would keep the port after we end.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* const attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  HANDLE inherited[] = {null};
  const bool limited = size != 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  if (limited && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                           sizeof inherited, nullptr, nullptr)) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.c_str(),
                       &startup.StartupInfo, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }
  if (limited) DeleteProcThreadAttributeList(attributes);
  CloseHandle(null);
}

#else

namespace {
// The launcher's full path from PATH; relative entries (the current directory
// among them) are never searched.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string{dir} + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}
}  // namespace

void openBrowser(const std::string& address) {
#ifdef __APPLE__
  const char* launcher = "open";
#else
  const char* launcher = "xdg-open";
#endif
  const std::string program = findOnPath(launcher);
  if (program.empty()) return;
  // The launcher gets the null device as 0 to 2 and nothing else of ours:
  // whatever we hold above 2 is closed in the child, so no socket or file
  // needs to be opened close-on-exec for it. A browser the launcher starts
  // may outlive us, and with our listener it would keep the port.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
#if defined(__APPLE__)
  ready = ready && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT) == 0;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#else
#error "the browser's launcher would inherit every descriptor: close those above 2 in the child"
#endif
  char* const argv[] = {const_cast<char*>(launcher), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid;
  const int rc = ready ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reap the launcher when it ends, without making anyone wait for it.
  try {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the launcher stays unreaped, which costs nothing else.
  }
}

#endif

}  // namespace reelkite
