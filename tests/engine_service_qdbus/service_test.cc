// The Qt D-Bus engine service as a process: the real host and plug-in on a
// private bus. What only this service does (its start-up, its statuses, its
// watch of the name) is checked here; what both engine D-Bus services share
// runs in the suite over both.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::test_service::PrivateBus;
using vexa::test_service::ServiceProcess;

// Upper bound handed to each wait here (name watch, D-Bus call, process exit). A passing wait ends
// as soon as its condition holds, so only a failing one costs the full 60 s.
constexpr auto kSafetyNet = 60s;

// Its result goes to the service as --ini. The plug-in path is split into folder and file name
// because the staging helper takes them separately.
std::string stage() {
  return vexa::test_service::stage_application(
      VEXA_TEST_HOST, fs::path(VEXA_TEST_QDBUS_SERVICE).parent_path(),
      {fs::path(VEXA_TEST_QDBUS_SERVICE).filename()}, "engine.ini",
      "[runtime]\ntype = inner\n[qdbus]\ncheck_proc_status_vmrss_size = false\n");
}

// A plain GDBus caller of com.vexa.engine on the test's bus.
class Caller {
 public:
  Caller() {
    // A private context lets wait_for_owner() iterate this caller's events without running
    // whatever else is attached to the default one.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~Caller() {
    // The connection stays null when the bus could not be reached, and g_object_unref does not
    // accept null.
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_context_unref(context_);
  }

  // Waits for the name to have an owner (`owned`) or none.
  bool wait_for_owner(bool owned) {
    // GLib delivers the watch callbacks to the context that is thread-default when the watch is
    // made, so it must be pushed first; the loop below iterates that same context.
    g_main_context_push_thread_default(context_);
    struct State {
      bool want, reached = false;
    } state{owned};
    // The watch first reports the present state, so a name already as wanted ends the wait too.
    // With owned = true and no service yet, the vanished handler computes false || !true and
    // leaves reached false; the later appeared handler sets it.
    guint watch = g_bus_watch_name_on_connection(
        connection_, "com.vexa.engine", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer s) {
          auto* st = static_cast<State*>(s);
          st->reached = st->reached || st->want;
        },
        [](GDBusConnection*, const gchar*, gpointer s) {
          auto* st = static_cast<State*>(s);
          st->reached = st->reached || !st->want;
        },
        &state, nullptr);
    bool expired = false;
    // The iteration below blocks until a source is ready. Without this timer, a name that never
    // changes would hang the test.
    GSource* net =
        g_timeout_source_new_seconds(static_cast<guint>(std::chrono::seconds(kSafetyNet).count()));
    g_source_set_callback(
        net,
        [](gpointer e) -> gboolean {
          *static_cast<bool*>(e) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(net, context_);
    while (!state.reached && !expired) g_main_context_iteration(context_, TRUE);
    // After expiry the source is already destroyed, and destroying it again is harmless because
    // our reference lasts until the unref. Otherwise it must go now, as it points at a local
    // variable.
    g_source_destroy(net);
    g_source_unref(net);
    g_bus_unwatch_name(watch);
    g_main_context_pop_thread_default(context_);
    return state.reached;
  }

  // Clear(uid): its reply code, or the D-Bus error's name in `error`.
  std::optional<int> clear(const std::string& uid, std::string* error = nullptr) {
    GError* failure = nullptr;
    // The expected type "(i)" turns any other reply shape into an error, so the unpacking below
    // can rely on one integer. The call consumes the floating argument tuple.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "com.vexa.engine", "/com/vexa/engine", "com.vexa.engine", "Clear",
        g_variant_new("(s)", uid.c_str()), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(kSafetyNet).count()), nullptr, &failure);
    if (reply == nullptr) {
      if (error != nullptr && failure != nullptr) {
        // Null for failures without a D-Bus name, such as GLib's own timeout; the message is
        // reported then.
        gchar* name = g_dbus_error_get_remote_error(failure);
        *error = name != nullptr ? name : failure->message;
        g_free(name);
      }
      g_clear_error(&failure);
      return std::nullopt;
    }
    int code = 0;
    g_variant_get(reply, "(i)", &code);
    g_variant_unref(reply);
    return code;
  }

 private:
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// Without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM (a QCoreApplication
// needs none), the service serves and ends with 0 on SIGTERM.
std::map<std::string, std::string> headless() {
  return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
}

TEST(QdbusEngineServiceTest, SecondInstanceEndsWithOneAndTheFirstKeepsServing) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string ini = stage();
  ServiceProcess first(VEXA_TEST_HOST, "--type=qdbus", "--ini=" + ini, headless());
  Caller caller;
  ASSERT_TRUE(caller.wait_for_owner(true)) << first.output();
  // Started only after the first owns the name; otherwise either process could win it.
  ServiceProcess second(VEXA_TEST_HOST, "--type=qdbus", "--ini=" + ini);
  EXPECT_EQ(second.wait_exit(kSafetyNet), 1) << second.output();
  // Status 1 also means that no bus was reachable, so the message pins down the cause.
  EXPECT_NE(second.output().find("register service failed"), std::string::npos) << second.output();
  // Any reply counts as served, whatever its code.
  EXPECT_TRUE(caller.clear("tester#im.module=fcitx5|im.name=vexa").has_value()) << first.output();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(kSafetyNet), 0) << first.output();
}

TEST(QdbusEngineServiceTest, RefusesCallersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ServiceProcess service(VEXA_TEST_HOST, "--type=qdbus", "--ini=" + stage());
  Caller caller;
  ASSERT_TRUE(caller.wait_for_owner(true)) << service.output();
  // --print-reply makes dbus-send wait for the answer, without which no refusal would be seen.
  // Matching the error's name keeps a failed setpriv from passing as one.
  const std::string out = vexa::test_service::run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/dbus-send",
       "--print-reply", "--dest=com.vexa.engine", "/com/vexa/engine", "com.vexa.engine.Clear",
       "string:tester#im.module=fcitx5|im.name=vexa"});
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
  // This user's callers are still served.
  EXPECT_TRUE(caller.clear("tester#im.module=fcitx5|im.name=vexa").has_value()) << service.output();
}

TEST(QdbusEngineServiceTest, LosingTheBusEndsWithTwo) {
  auto bus = std::make_unique<PrivateBus>();
  ASSERT_TRUE(bus->ok());
  ServiceProcess service(VEXA_TEST_HOST, "--type=qdbus", "--ini=" + stage());
  {
    // Scoped so that the connection is released before the bus ends: GLib's shared bus connections
    // exit the process on close by default, which would kill the test itself.
    Caller caller;
    ASSERT_TRUE(caller.wait_for_owner(true)) << service.output();
  }
  bus.reset();
  // Status 2 sets a bus lost while serving apart from a failed start, which gives 1; the wait
  // above proved the service was already up.
  EXPECT_EQ(service.wait_exit(kSafetyNet), 2) << service.output();
}

TEST(QdbusEngineServiceTest, WithoutABusEndsWithOne) {
  ServiceProcess service(VEXA_TEST_HOST, "--type=qdbus", "--ini=" + stage(),
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=vexa-test-no-such-bus"}});
  EXPECT_EQ(service.wait_exit(kSafetyNet), 1) << service.output();
}

}  // namespace
