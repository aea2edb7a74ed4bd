// Moves a program's clocks as a sleep of the machine or a clock set would,
// for tests of the shipped program from outside. Loaded with LD_PRELOAD;
// linked into nothing.
//
//   LD_PRELOAD=libreelkite_clock_shim.so REELKITE_CLOCK_SHIFT=FILE program
//
// While FILE exists it holds two whole numbers of seconds, "WALL BOOT": the
// wall clock (CLOCK_REALTIME and CLOCK_REALTIME_COARSE, gettimeofday, time)
// reads WALL seconds ahead, CLOCK_BOOTTIME BOOT seconds ahead, and every
// other clock, CLOCK_MONOTONIC among them, as it is. After ten minutes
// suspended, Linux shows a program "600 600"; the wall clock set ten
// minutes forward is "600 0". A test writes FILE whole (by a rename) while
// the program is stopped, so that no reading sees half of a change.
//
// Each reading of CLOCK_BOOTTIME while FILE exists appends a byte to
// FILE.read, so that a test can tell when the program has looked.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

char shiftFile[4096];
char readLog[4096 + 8];

__attribute__((constructor)) void findShiftFile() {
  const char* file = std::getenv("REELKITE_CLOCK_SHIFT");
  if (!file || std::strlen(file) >= sizeof shiftFile) return;
  std::strcpy(shiftFile, file);
  std::strcpy(readLog, file);
  std::strcat(readLog, ".read");
}

struct shift {
  bool On = false;
  long Wall = 0;
  long Boot = 0;
};

/// What FILE says now. Leaves errno as it was: a clock that works sets none.
shift currentShift() {
  shift s;
  if (!shiftFile[0]) return s;
  const int saved = errno;
  const int fd = open(shiftFile, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
      char* end = nullptr;
      s.Wall = std::strtol(text, &end, 10);
      s.Boot = std::strtol(end, nullptr, 10);
      s.On = true;
    }
  }
  errno = saved;
  return s;
}

void noteBootRead() {
  const int saved = errno;
  const int fd = open(readLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t written = write(fd, "b", 1);
    (void)written;
    close(fd);
  }
  errno = saved;
}

/// The kernel's own reading, past whatever else is loaded.
int kernelClock(clockid_t clock, timespec* ts) { return static_cast<int>(syscall(SYS_clock_gettime, clock, ts)); }

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) noexcept {
  const int rc = kernelClock(clock, ts);
  if (rc != 0) return rc;
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    ts->tv_sec += currentShift().Wall;
  } else if (clock == CLOCK_BOOTTIME) {
    const shift s = currentShift();
    ts->tv_sec += s.Boot;
    if (s.On) noteBootRead();
  }
  return rc;
}

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict tz) noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  tv->tv_sec = now.tv_sec;  // declared never null
  tv->tv_usec = now.tv_nsec / 1000;
  if (tz) std::memset(tz, 0, sizeof(struct timezone));
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}
