// The hotkey library on a real X server and session bus: XTest press to
// callback, ExecuteID round trip, and the wake-ups of its threads per idle
// second. Goals: p99 <= 5 ms for both round trips; no wake-ups while idle.
//
// Run under a display and a session bus of your own, for example
//   xvfb-run -a dbus-run-session -- build/bin/vexa-hotkey-bench
// clang-format off
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <dbus/dbus.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "percentiles.h"
#include "vexa/hotkey/hotkey.h"

namespace {

using vexa::bench_dbus::micros_since;

// Guards g_presses and pairs with g_cv: the hotkey callback counts under it while a benchmark
// thread sleeps until the count is high enough.
std::mutex g_mutex;
std::condition_variable g_cv;
int g_presses = 0;  // guarded by g_mutex

void on_press(const char*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_presses;
  g_cv.notify_all();
}

// Here count is a running total since process start, not a number of new presses. The predicate is
// checked before sleeping, so a press that lands before the call is not lost. Returns false after
// 60 seconds.
bool wait_presses(int count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, std::chrono::seconds(60), [&] { return g_presses >= count; });
}

// Waits until the service thread owns its name.
bool wait_for_service() {
  // A private connection, because libdbus forbids closing a shared one; it must be closed before
  // its last reference is dropped.
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, nullptr);
  if (c == nullptr) return false;
  // Subscribed before the first ownership check, so a name claimed between that check and the wait
  // still produces a signal.
  dbus_bus_add_match(c,
                     "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                     "arg0='com.vexa.hotkey'",
                     nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool owned = false;
  while (!(owned = dbus_bus_name_has_owner(c, "com.vexa.hotkey", nullptr)) &&
         std::chrono::steady_clock::now() < deadline) {
    // The ownership query may already have read the signal into the queue, leaving nothing to wake
    // this call; the one-second limit then bounds the delay before the next check.
    dbus_connection_read_write(c, 1000);  // returns early on the owner change
    while (DBusMessage* m = dbus_connection_pop_message(c)) dbus_message_unref(m);
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return owned;
}

// hotkey_init once for the process (the library keeps its first manager).
bool ready(benchmark::State& state) {
  // Evaluated once, stopping at the first step that fails. The result is kept, so after a failure
  // later benchmarks skip without retrying. Binding comes last because it needs the manager
  // running.
  static const bool ok = std::getenv("DISPLAY") != nullptr &&
                         std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr &&
                         vexa::helper::hotkey_init() && wait_for_service() &&
                         vexa::helper::hotkey_bind("bench", "Ctrl+Shift+F9", on_press);
  if (!ok) state.SkipWithError("needs DISPLAY and a session bus (xvfb-run -a dbus-run-session)");
  return ok;
}

void BM_XTestPressToCallback(benchmark::State& state) {
  if (!ready(state)) return;
  Display* keys = XOpenDisplay(nullptr);
  // Modifiers come first so that F9 goes down while Ctrl and Shift are held; the release loop
  // walks the array backwards.
  const KeyCode codes[] = {XKeysymToKeycode(keys, XK_Control_L), XKeysymToKeycode(keys, XK_Shift_L),
                           XKeysymToKeycode(keys, XK_F9)};
  std::vector<double> samples;
  int expected = 0;
  {
    // g_presses is never reset, so the target starts from the current total: after 2000 earlier
    // presses the first iteration waits for 2001.
    std::lock_guard<std::mutex> lock(g_mutex);
    expected = g_presses;
  }
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the server plays the
    // events without pausing.
    for (KeyCode c : codes) XTestFakeKeyEvent(keys, c, True, CurrentTime);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(keys, codes[i], False, CurrentTime);
    // Xlib buffers requests; without the flush the events could stay in this process while the
    // wait below runs out.
    XFlush(keys);
    if (!wait_presses(++expected)) state.SkipWithError("no callback");
    samples.push_back(micros_since(begin));
  }
  XCloseDisplay(keys);
  vexa::bench_dbus::report(state, samples);
}
// Wall time is used because the thread sleeps while waiting, which CPU time would miss.
BENCHMARK(BM_XTestPressToCallback)->Iterations(2000)->UseRealTime();

void BM_ExecuteIDRoundTrip(benchmark::State& state) {
  if (!ready(state)) return;
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, nullptr);
  std::vector<double> samples;
  const char* id = "bench";
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    DBusMessage* m = dbus_message_new_method_call("com.vexa.hotkey", "/com/vexa/hotkey",
                                                  "com.vexa.hotkey", "ExecuteID");
    // libdbus takes the address of the char pointer for a string argument, hence the id variable.
    dbus_message_append_args(m, DBUS_TYPE_STRING, &id, DBUS_TYPE_INVALID);
    // Blocks for up to 25 seconds; a timeout and an error reply both give null.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 25000, nullptr);
    samples.push_back(micros_since(begin));
    if (reply == nullptr) state.SkipWithError("no reply");
    // Sending does not take over the caller's reference, so request and reply are each released
    // here.
    dbus_message_unref(m);
    if (reply != nullptr) dbus_message_unref(reply);
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  vexa::bench_dbus::report(state, samples);
}
BENCHMARK(BM_ExecuteIDRoundTrip)->Iterations(2000)->UseRealTime();

// Context switches of every thread of this process but the calling one.
long other_threads_switches() {
  long total = 0;
  const std::string self = std::to_string(gettid());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    // Skips the dot entries and the calling thread, whose own sleep would otherwise count as a
    // wake-up.
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        // For "voluntary_ctxt_switches:\t150" the colon is at index 23, so parsing starts at 24,
        // skips the tab and adds 150.
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  closedir(dir);
  return total;
}

// The kernel counters are cumulative, so each iteration takes the difference across a one-second
// sleep. Every other thread of the process is included, not just those of the hotkey library.
void BM_IdleWakeupsPerSecond(benchmark::State& state) {
  if (!ready(state)) return;
  long wakeups = 0;
  for (auto _ : state) {
    const long before = other_threads_switches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wakeups += other_threads_switches() - before;
  }
  // Each iteration sleeps one second, so dividing by iterations gives a rate: 10 switches over 5
  // iterations report 2.
  state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / state.iterations();
}
BENCHMARK(BM_IdleWakeupsPerSecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
