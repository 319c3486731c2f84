// The panel service's start-up paths, D-Bus activation and the Fcitx 4 wake-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "file_text.h"
#include "harness.h"

namespace vexa::test_panel {
namespace {

namespace fs = std::filesystem;

std::string scratch_file(const std::string& name) {
  return std::string(getenv("VEXA_TEST_SCRATCH")) + "/" + name;
}

int script(BusCaller& caller, const std::string& uid, const std::string& key,
           const std::string& value) {
  return caller.call_ret("RewriteEngineStat",
                         g_variant_new("(sssb)", uid.c_str(), key.c_str(), value.c_str(), 0));
}

// Nobody could ever reach a service without a bus: both plug-ins end with 1
// instead of staying behind.
TEST(QtServiceStartTest, EndsWithOneWithoutABus) {
  std::string ini = stage_application(build_paths().scripted_panel);
  for (const char* plugin : {"libvexa-panel-service-qdbus.so", "libvexa-panel-service-gdbus.so"}) {
    ServiceProcess service(plugin, ini,
                           {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=vexa-test-no-such-bus"}});
    EXPECT_EQ(service.wait_exit(), 1) << plugin << "\n" << service.output();
  }
}

TEST(QtServiceStartTest, EndsWithAnErrorWhenTheNameIsTaken) {
  PrivateBus bus;
  BusCaller owner;
  GVariant* reply = g_dbus_connection_call_sync(
      owner.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "com.vexa.panel", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      25000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  std::string ini = stage_application(build_paths().scripted_panel);
  ServiceProcess service("libvexa-panel-service-qdbus.so", ini);
  int status = service.wait_exit();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_NE(service.output().find("register service failed "), std::string::npos)
      << service.output();
}

// The activation file as shipped, pointed at the staged application folder.
std::string stage_activation_file(const std::string& dir) {
  std::string text = test_files::read_file(VEXA_TEST_ACTIVATION_FILE);
  std::string app = getenv("VEXA_APP_DIR");
  for (auto at = text.find("@VEXA_APP_DIR@"); at != std::string::npos;
       at = text.find("@VEXA_APP_DIR@")) {
    text.replace(at, 14, app);
  }
  test_files::write_file(dir + "/com.vexa.panel.service", text);
  return dir;
}

pid_t owner_pid(BusCaller& caller) {
  GVariant* reply = g_dbus_connection_call_sync(
      caller.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "com.vexa.panel"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
  if (reply == nullptr) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST(ActivationTest, TheFirstKeyStartsTheServiceAndIsAnswered) {
  std::remove(record_path().c_str());
  stage_application(build_paths().scripted_panel);
  // The activated service inherits the daemon's environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VEXA_SCRIPTED_PANEL_LOG", record_path().c_str(), 1);
  PrivateBus bus(stage_activation_file(scratch_file("services")));
  BusCaller caller;
  std::string uid = signed_identity("tester#im.module=fcitx5|im.name=vexa");
  std::string error;
  EXPECT_EQ(caller.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 65u), &error), 0)
      << error;
  EXPECT_EQ(count_records("\tkey_down\t65"), 1u);
  pid_t pid = owner_pid(caller);
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  // Not our child: wait until it is gone (safety net).
  for (int i = 0; i < 6000 && kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(kill(pid, 0), 0);
}

// Without a display the service writes one line and ends with status 69
// (EX_UNAVAILABLE) before it takes its name, whether started by hand or by
// D-Bus activation, never with Qt's abort.
TEST(ActivationTest, WithoutADisplayTheServiceSaysSoOnceAndEnds) {
  std::string ini = stage_application(build_paths().scripted_panel);
  {
    PrivateBus bus;
    ServiceProcess service("libvexa-panel-service-gdbus.so", ini,
                           {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}});
    EXPECT_EQ(service.wait_exit(), 69) << service.output();
    const std::string out = service.output();
    EXPECT_NE(out.find("cannot open the display (DISPLAY is not set)"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  // The activated service inherits the daemon's environment: no display.
  const char* platform = getenv("QT_QPA_PLATFORM");
  const std::string saved_platform = platform ? platform : "";
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  {
    PrivateBus bus(stage_activation_file(scratch_file("services-nodisplay")));
    BusCaller caller;
    std::string uid = signed_identity("tester#im.module=fcitx5|im.name=vexa");
    std::string error;
    EXPECT_EQ(caller.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 65u), &error), INT_MIN);
    EXPECT_NE(error.find("exited with status 69"), std::string::npos) << error;
  }
  if (!saved_platform.empty()) setenv("QT_QPA_PLATFORM", saved_platform.c_str(), 1);
}

// Times (ms) of the SIGCHLDs a decoy got from `sender`.
std::vector<long long> decoy_signals(const std::string& file, pid_t sender) {
  std::vector<long long> times;
  std::istringstream in(test_files::read_file(file));
  long long pid = 0, at = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> pid >> at && pid == sender) times.push_back(at);
  }
  return times;
}

class LifetimeTest : public ::testing::TestWithParam<std::string> {};

// The service ends once the last front-end that used it has left the bus,
// after a grace (a front-end that comes back within it keeps the service:
// front_ends_test.cc); the hotkey service, which reads settings from the
// panel, holds it not.
TEST_P(LifetimeTest, EndsAGraceAfterItsLastFrontEndLeft) {
  PrivateBus bus;
  std::string ini = stage_application(build_paths().scripted_panel);
  ServiceProcess service("libvexa-panel-service-" + GetParam() + ".so", ini);
  const std::string uid = signed_identity("tester#im.module=fcitx5|im.name=vexa");
  // This process plays the hotkey service: it owns the name on one
  // connection and calls the panel on another.
  BusCaller hotkey_name, hotkey;
  ASSERT_TRUE(hotkey.wait_for_service());
  GVariant* reply = g_dbus_connection_call_sync(
      hotkey_name.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "com.vexa.hotkey", 4u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_NE(hotkey.call_ret("CheckWindowVirtual", g_variant_new("(s)", uid.c_str())), INT_MIN);
  // Front-ends: processes of their own that call and stay on the bus.
  auto front_end = [&](const std::string& name) {
    const std::string log = scratch_file("lifetime-" + name + "-" + GetParam() + ".log");
    std::remove(log.c_str());
    auto process =
        std::make_unique<Background>(std::vector<std::string>{VEXA_TEST_FCITX_DECOY, log, uid});
    for (int i = 0; i < 6000 && test_files::read_file(log).find("called") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(test_files::read_file(log).find("called"), std::string::npos) << name;
    return process;
  };
  auto first = front_end("first");
  auto next = front_end("next");
  first.reset();
  // A grace (3 s) and more: still there for the front-end that stays.
  EXPECT_EQ(service.wait_exit(std::chrono::milliseconds(4500)), -1) << service.output();
  const auto left = std::chrono::steady_clock::now();
  next.reset();
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
  EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(2900));
}

INSTANTIATE_TEST_SUITE_P(Plugins, LifetimeTest, ::testing::Values("gdbus", "qdbus"));

class WakeTest : public ::testing::TestWithParam<std::string> {};

// Events of an Fcitx 4 identity wake the processes named "fcitx" that called
// with it, once for a run of events, 250 ms later; other identities' events
// and other processes named "fcitx" get nothing.
TEST_P(WakeTest, EventsOfAnFcitx4IdentityWakeItsCallerOnce) {
  PrivateBus bus;
  std::string ini = stage_application(build_paths().scripted_panel);
  ServiceProcess service("libvexa-panel-service-" + GetParam() + ".so", ini);
  BusCaller caller;
  ASSERT_TRUE(caller.wait_for_service());
  const std::string fcitx4 = signed_identity("tester#im.module=fcitx4|im.name=vexa");
  const std::vector<std::string> others = {signed_identity("tester#im.module=fcitx5|im.name=vexa"),
                                           signed_identity("tester#im.module=FCITX4|im.name=vexa")};

  // The caller calls with every identity; the bystander never calls.
  std::string called = scratch_file("decoy-caller-" + GetParam() + ".log");
  std::string stood = scratch_file("decoy-bystander-" + GetParam() + ".log");
  std::remove(called.c_str());
  std::remove(stood.c_str());
  Background bystander({VEXA_TEST_FCITX_DECOY, stood});
  Background fcitx({VEXA_TEST_FCITX_DECOY, called, fcitx4, others[0], others[1]});
  for (int i = 0; i < 6000; ++i) {
    if (test_files::read_file(called).find("called") != std::string::npos &&
        !test_files::read_file(stood).empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(test_files::read_file(called).find("called"), std::string::npos);

  for (const std::string& other : others) script(caller, other, "script.emit", "1026");
  caller.pump(std::chrono::milliseconds(1500));
  EXPECT_TRUE(decoy_signals(called, service.pid()).empty());

  auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  for (int i = 0; i < 3; ++i) script(caller, fcitx4, "script.emit", "1026");
  for (int i = 0; i < 6000 && decoy_signals(called, service.pid()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caller.pump(std::chrono::milliseconds(1500));  // and then no more
  auto times = decoy_signals(called, service.pid());
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - start, 240);
  EXPECT_TRUE(decoy_signals(stood, service.pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Plugins, WakeTest, ::testing::Values("gdbus", "qdbus"));

}  // namespace
}  // namespace vexa::test_panel

namespace vexa::test_panel {
namespace {

class ServiceBusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceBusTest, EndsInOrderWhenItsBusGoes) {
  std::string ini = stage_application(build_paths().scripted_panel);
  auto bus = std::make_unique<PrivateBus>();
  ServiceProcess service("libvexa-panel-service-" + GetParam() + ".so", ini);
  {
    BusCaller caller;
    ASSERT_TRUE(caller.wait_for_service());
  }
  bus.reset();
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
}

INSTANTIATE_TEST_SUITE_P(Plugins, ServiceBusTest, ::testing::Values("gdbus", "qdbus"));

}  // namespace
}  // namespace vexa::test_panel
