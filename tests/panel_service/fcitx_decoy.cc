// A process named "fcitx" that records every SIGCHLD it receives: one line per
// signal, "<sender pid> <steady clock in ms>", in the file named by argv[1].
// With identities after it, it first calls the panel service on the session
// bus once with each (so that it counts among their callers, as an Fcitx 4
// does), keeps that connection and then writes "called". Ends on SIGTERM.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// A call that changes nothing in the scripted panel but makes the caller known.
bool call_as(GDBusConnection* bus, const char* uid) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "com.vexa.panel", "/com/vexa/panel", "com.vexa.panel", "RewriteEngineStat",
      g_variant_new("(sssb)", uid, "decoy.caller", "", FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE,
      20000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  // Before any thread starts: GDBus's thread keeps the signals blocked too.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  (void)!write(fd, "ready\n", 6);
  GDBusConnection* bus = nullptr;
  if (argc > 2) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 1;
    for (int i = 2; i < argc; ++i) {
      if (!call_as(bus, argv[i])) return 1;
    }
    (void)!write(fd, "called\n", 7);
  }
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0 || sig == SIGTERM) break;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    std::string line = std::to_string(info.si_pid) + " " + std::to_string(now) + "\n";
    (void)!write(fd, line.data(), line.size());
  }
  if (bus != nullptr) g_object_unref(bus);
  return 0;
}
