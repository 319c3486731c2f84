// The hotkey host at the end of a session: its X server and its session bus
// end together (killed, in either order), and the host ends in order each
// time, neither hanging nor aborting, and without an error line: that is
// what every logout does. Every round has its own Xvfb and dbus-daemon.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"

namespace {

constexpr int kNetMs = 30000;  // safety net of every wait

// A program whose first line on `fd` 3 is what we wait for (Xvfb's display
// number, dbus-daemon's address).
struct Announcing {
  pid_t pid = -1;
  std::string line;
};

Announcing start_announcing(std::vector<std::string> args) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 3);  // dup2 clears close-on-exec on the copy
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  Announcing out;
  out.pid = pid;
  pollfd waiting = {p[0], POLLIN, 0};
  char c = 0;
  while (poll(&waiting, 1, kNetMs) == 1 && read(p[0], &c, 1) == 1 && c != '\n') out.line += c;
  close(p[0]);
  return out;
}

void reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Whether `name` gets an owner on the bus at `address` within the net.
bool wait_for_owner(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    ADD_FAILURE() << "no connection to " << address << ": " << error->message;
    g_error_free(error);
    return false;
  }
  bool owned = false;
  for (int waited = 0; !owned && waited < kNetMs; waited += 20) {
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kNetMs, nullptr,
        nullptr);
    if (reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has != FALSE;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

// The exit status of `pid` (128 + signal for a signal death), or -1 when it
// did not end within the net (then it is killed).
int wait_exit(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p = {fd, POLLIN, 0};
  const bool ended = poll(&p, 1, kNetMs) == 1;
  close(fd);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HotkeyTeardown, TheHostEndsWhenTheDisplayAndTheBusEndTogether) {
  vexa::test_service::stage_application(VEXA_TEST_HOTKEY_HOST, VEXA_TEST_LIBRARY_DIR,
                                        {"libvexa-hotkey.so"}, "hotkey.ini", "");
  const std::string host = std::string(std::getenv("VEXA_APP_DIR")) + "/bin/vexa-hotkey-service";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Announcing x = start_announcing(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    const Announcing bus =
        start_announcing({"dbus-daemon", "--session", "--nofork", "--print-address=3"});
    if (x.line.empty() || bus.line.empty()) {
      reap(x.pid);
      reap(bus.pid);
      FAIL() << "Xvfb or dbus-daemon did not start (both must be installed)";
    }
    const std::string log = vexa::test_service::scratch() + "/" +
                            vexa::test_service::next_name("hotkey-teardown-") + ".log";
    const pid_t pid = vexa::test_service::spawn(
        {host}, {{"DISPLAY", ":" + x.line}, {"DBUS_SESSION_BUS_ADDRESS", bus.line}}, log);
    ASSERT_GT(pid, 0);
    const bool up = wait_for_owner(bus.line, "com.vexa.hotkey");
    // Both at once; which one goes first alternates.
    const pid_t first = round % 2 == 0 ? x.pid : bus.pid;
    const pid_t second = round % 2 == 0 ? bus.pid : x.pid;
    kill(first, SIGKILL);
    kill(second, SIGKILL);
    const int status = wait_exit(pid);
    reap(x.pid);
    reap(bus.pid);
    ASSERT_TRUE(up) << read_text(log);
    ASSERT_EQ(status, 0) << "-1: still running; 134: aborted\n" << read_text(log);
    const std::string text = read_text(log);
    ASSERT_EQ(text.find("ERROR:"), std::string::npos) << "a logout is no error\n" << text;
  }
}

}  // namespace
