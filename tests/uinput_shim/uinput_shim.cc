// LD_PRELOAD stand-in for /dev/uinput, for machines whose kernel has none.
//
// open("/dev/uinput") (the service calls open()) returns a descriptor of
// /dev/null; what the program
// then does with it is appended to the log file $VEXA_UINPUT_SHIM_LOG, one
// line per call:
//   open O_WRONLY|O_NONBLOCK|O_CLOEXEC
//   ioctl UI_SET_EVBIT 1 | ioctl UI_SET_KEYBIT 30
//   ioctl UI_DEV_SETUP bus=3 vendor=0x1234 product=0x5678 version=0 ff=0 name=<name>
//   ioctl UI_DEV_CREATE | ioctl UI_DEV_DESTROY
//   event <type> <code> <value> <seconds>.<microseconds>   (one 24-byte write)
//   close
// The control file $VEXA_UINPUT_SHIM_CONTROL (optional, read on every call;
// replace it by rename) holds words "key=value"; when its content changes, the counts start anew:
//   clock=<s>       the real-time clock reads <s> seconds (0 microseconds)
//   step=<s>        and advances by <s> after each read
//   fail_write=<n>  the n-th write to the device fails with EIO
//   short_write=<n> the n-th write transfers 16 of its bytes
//   fail=<what>     "open" or an ioctl name (UI_SET_EVBIT, ...) fails with EIO
//   raise=<what>    SIGTERM is raised to the process at "open" or that ioctl
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using GettimeofdayFn = int (*)(timeval*, void*);
using ClockGettimeFn = int (*)(clockid_t, timespec*);
using TimeFn = time_t (*)(time_t*);

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_device{-1};  // the descriptor handed out for /dev/uinput

// The control file's last content and the counts since it changed.
struct Control {
  char text[256] = {};
  long clock = -1;
  long step = 0;
  long fail_write = 0;
  long short_write = 0;
  char fail[32] = {};
  char raise[32] = {};
  long clock_reads = 0;
  long writes = 0;
};
Control g_control;

int RealOpen(const char* path, int flags, mode_t mode) {
  static const OpenFn real = Real<OpenFn>("open");
  return real(path, flags, mode);
}

ssize_t RealWrite(int fd, const void* data, size_t size) {
  static const WriteFn real = Real<WriteFn>("write");
  return real(fd, data, size);
}

void Word(const char* text, const char* key, char* out, size_t size) {
  const char* at = std::strstr(text, key);
  if (at == nullptr) return;
  at += std::strlen(key);
  size_t n = std::strcspn(at, " \t\n");
  if (n >= size) n = size - 1;
  std::memcpy(out, at, n);
  out[n] = '\0';
}

long Number(const char* text, const char* key, long fallback) {
  const char* at = std::strstr(text, key);
  return at == nullptr ? fallback : std::strtol(at + std::strlen(key), nullptr, 10);
}

// REQUIRES: g_mutex held.
void ReadControl() {
  const char* path = std::getenv("VEXA_UINPUT_SHIM_CONTROL");
  char text[sizeof g_control.text] = {};
  if (path != nullptr) {
    const int fd = RealOpen(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
      const ssize_t n = read(fd, text, sizeof text - 1);
      text[n > 0 ? n : 0] = '\0';
      close(fd);
    }
  }
  if (std::strcmp(text, g_control.text) == 0) return;
  g_control = Control{};
  std::memcpy(g_control.text, text, sizeof text);
  g_control.clock = Number(text, "clock=", -1);
  g_control.step = Number(text, "step=", 0);
  g_control.fail_write = Number(text, "fail_write=", 0);
  g_control.short_write = Number(text, "short_write=", 0);
  Word(text, "fail=", g_control.fail, sizeof g_control.fail);
  Word(text, "raise=", g_control.raise, sizeof g_control.raise);
}

void Log(const char* format, ...) {
  const char* path = std::getenv("VEXA_UINPUT_SHIM_LOG");
  if (path == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  // Opened once: appends from a log opened by the first line.
  static const int fd =
      RealOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) RealWrite(fd, line, static_cast<size_t>(n));
}

// Applies fail= and raise= to `what`; true when the call is to fail.
// REQUIRES: g_mutex held.
bool Injected(const char* what) {
  ReadControl();
  if (std::strcmp(g_control.raise, what) == 0) raise(SIGTERM);
  return std::strcmp(g_control.fail, what) == 0;
}

int OpenDevice(int flags) {
  pthread_mutex_lock(&g_mutex);
  int fd = -1;
  if (Injected("open")) {
    errno = EIO;
  } else {
    fd = RealOpen("/dev/null", O_WRONLY | (flags & O_CLOEXEC), 0);
    g_device = fd;
    Log("open %s%s%s", (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR?",
        (flags & O_NONBLOCK) ? "|O_NONBLOCK" : "", (flags & O_CLOEXEC) ? "|O_CLOEXEC" : "");
  }
  pthread_mutex_unlock(&g_mutex);
  return fd;
}

bool IsDevice(const char* path) { return path != nullptr && std::strcmp(path, "/dev/uinput") == 0; }

mode_t ModeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

const char* IoctlName(unsigned long request) {
  switch (request) {
    case UI_SET_EVBIT:
      return "UI_SET_EVBIT";
    case UI_SET_KEYBIT:
      return "UI_SET_KEYBIT";
    case UI_DEV_SETUP:
      return "UI_DEV_SETUP";
    case UI_DEV_CREATE:
      return "UI_DEV_CREATE";
    case UI_DEV_DESTROY:
      return "UI_DEV_DESTROY";
  }
  return "unknown";
}

int DeviceIoctl(unsigned long request, void* argument) {
  const char* name = IoctlName(request);
  pthread_mutex_lock(&g_mutex);
  const bool fail = Injected(name);
  if (request == UI_SET_EVBIT || request == UI_SET_KEYBIT) {
    // The argument is an int passed through the variadic slot.
    Log("ioctl %s %d", name, static_cast<int>(reinterpret_cast<intptr_t>(argument)));
  } else if (request == UI_DEV_SETUP) {
    const auto* setup = static_cast<const uinput_setup*>(argument);
    Log("ioctl UI_DEV_SETUP bus=%u vendor=0x%04x product=0x%04x version=%u ff=%u name=%.*s",
        setup->id.bustype, setup->id.vendor, setup->id.product, setup->id.version,
        setup->ff_effects_max, static_cast<int>(strnlen(setup->name, sizeof setup->name)),
        setup->name);
  } else {
    Log("ioctl %s 0x%lx", name, request);
  }
  pthread_mutex_unlock(&g_mutex);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return 0;
}

ssize_t DeviceWrite(const void* data, size_t size) {
  pthread_mutex_lock(&g_mutex);
  ReadControl();
  const long n = ++g_control.writes;
  ssize_t written = static_cast<ssize_t>(size);
  if (n == g_control.fail_write) {
    errno = EIO;
    written = -1;
  } else if (n == g_control.short_write && size > 16) {
    written = 16;
  } else if (size == sizeof(input_event)) {
    input_event event;
    std::memcpy(&event, data, sizeof event);
    Log("event %u %u %d %ld.%06ld", event.type, event.code, event.value,
        static_cast<long>(event.input_event_sec), static_cast<long>(event.input_event_usec));
  } else {
    Log("write %zu bytes", size);
  }
  pthread_mutex_unlock(&g_mutex);
  return written;
}

// The controlled clock in seconds, or -1 when the real one runs.
long ControlledSeconds() {
  pthread_mutex_lock(&g_mutex);
  ReadControl();
  long seconds = -1;
  if (g_control.clock >= 0) seconds = g_control.clock + g_control.step * g_control.clock_reads++;
  pthread_mutex_unlock(&g_mutex);
  return seconds;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (IsDevice(path)) return OpenDevice(flags);
  return RealOpen(path, flags, mode);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (fd >= 0 && fd == g_device) return DeviceIoctl(request, argument);
  static const IoctlFn real = Real<IoctlFn>("ioctl");
  return real(fd, request, argument);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  if (fd >= 0 && fd == g_device) return DeviceWrite(data, size);
  return RealWrite(fd, data, size);
}

__attribute__((visibility("default"))) int close(int fd) {
  if (fd >= 0 && fd == g_device) {
    pthread_mutex_lock(&g_mutex);
    g_device = -1;
    Log("close");
    pthread_mutex_unlock(&g_mutex);
  }
  static const CloseFn real = Real<CloseFn>("close");
  return real(fd);
}

__attribute__((visibility("default"))) int gettimeofday(timeval* tv, void* zone) {
  const long seconds = ControlledSeconds();
  if (seconds < 0) {
    static const GettimeofdayFn real = Real<GettimeofdayFn>("gettimeofday");
    return real(tv, zone);
  }
  tv->tv_sec = seconds;
  tv->tv_usec = 0;
  return 0;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* ts) {
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    const long seconds = ControlledSeconds();
    if (seconds >= 0) {
      ts->tv_sec = seconds;
      ts->tv_nsec = 0;
      return 0;
    }
  }
  static const ClockGettimeFn real = Real<ClockGettimeFn>("clock_gettime");
  return real(clock, ts);
}

__attribute__((visibility("default"))) time_t time(time_t* out) {
  const long seconds = ControlledSeconds();
  if (seconds < 0) {
    static const TimeFn real = Real<TimeFn>("time");
    return real(out);
  }
  if (out != nullptr) *out = seconds;
  return seconds;
}

}  // extern "C"
