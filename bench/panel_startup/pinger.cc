// The benchmark's pinger: a cheap call to Fcitx 5 (its controller's
// CurrentInputMethod) about every millisecond on a plain sd-bus connection,
// with no thread of its own that could delay the measure, each followed by
// one to the bus daemon itself (GetId): what the bus and the scheduler alone
// cost in the same moments. Protocol on its standard streams: it writes
// "ready"; a "start" line starts the measure; when its input closes it
// writes the longest answer of Fcitx 5 and of the bus daemon since "start",
// in ms.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// 1 for a line, 0 at the end of the input, -1 while nothing came within
// `timeout_ms`.
int ReadLine(int timeout_ms, char* line, size_t size) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return -1;
  const ssize_t n = read(STDIN_FILENO, line, size - 1);
  if (n <= 0) return 0;
  line[n] = '\0';
  return 1;
}

// One call without arguments; `worst` keeps the longest answer.
int Ping(sd_bus* bus, const char* name, const char* path, const char* interface, const char* method,
         double& worst) {
  const double t = NowMs();
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, name, path, interface, method, &error, &reply, "");
  const double took = NowMs() - t;
  if (r < 0) std::fprintf(stderr, "pinger: %s failed: %s\n", method, std::strerror(-r));
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (took > worst) worst = took;
  return r;
}

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "pinger: no session bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  if (ReadLine(-1, line, sizeof line) != 1 || std::strncmp(line, "start", 5) != 0) return 1;
  double worst = 0, worst_bus = 0;
  for (;;) {
    if (Ping(bus, "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1",
             "CurrentInputMethod", worst) < 0 ||
        Ping(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
             worst_bus) < 0) {
      return 1;
    }
    if (ReadLine(1, line, sizeof line) == 0) break;
  }
  std::printf("%.3f %.3f\n", worst, worst_bus);
  sd_bus_unref(bus);
  return 0;
}
