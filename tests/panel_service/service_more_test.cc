// The panel service's start-up paths, D-Bus activation and the Fcitx 4 wake-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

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

// Times (ms) of the SIGCHLDs the decoy got from `sender`, or with `others`
// from anyone else (services of other tests on the machine may wake every
// "fcitx" of this user too).
std::vector<long long> decoy_signals(const std::string& file, pid_t sender, bool others = false) {
  std::vector<long long> times;
  std::istringstream in(test_files::read_file(file));
  long long pid = 0, at = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "ready") continue;
    std::istringstream fields(line);
    if (fields >> pid >> at && (pid == sender) != others) times.push_back(at);
  }
  return times;
}

class WakeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WakeTest, OneEventOfAnFcitx4IdentityWakesFcitxFourTimes) {
  std::string record = scratch_file("decoy-" + GetParam() + ".log");
  std::remove(record.c_str());
  Background decoy({VEXA_TEST_FCITX_DECOY, record});
  while (test_files::read_file(record).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PrivateBus bus;
  std::string ini = stage_application(build_paths().scripted_panel);
  ServiceProcess service("libvexa-panel-service-" + GetParam() + ".so", ini);
  BusCaller caller;
  ASSERT_TRUE(caller.wait_for_service());

  // Other modules, and the name in other letters, never wake.
  for (const char* other :
       {"tester#im.module=fcitx5|im.name=vexa", "tester#im.module=FCITX4|im.name=vexa"}) {
    script(caller, signed_identity(other), "script.emit", "1026");
  }
  caller.pump(std::chrono::milliseconds(1500));
  EXPECT_TRUE(decoy_signals(record, service.pid()).empty());

  auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  script(caller, signed_identity("tester#im.module=fcitx4|im.name=vexa"), "script.emit", "1026");
  for (int i = 0; i < 6000 && decoy_signals(record, service.pid()).size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caller.pump(std::chrono::milliseconds(1500));  // and then no more
  auto times = decoy_signals(record, service.pid());
  if (times.size() < 4 && !decoy_signals(record, service.pid(), true).empty()) {
    // A signal still pending merges with the next one: one of ours may have
    // merged with another process's.
    GTEST_SKIP() << "another process signalled the decoy meanwhile";
  }
  ASSERT_EQ(times.size(), 4u);
  // Each kick follows a wait of 250 ms, so the n-th cannot reach the decoy
  // sooner than n times that after the request. The gap between two receipts
  // proves nothing: a loaded machine may let the decoy see one late and the
  // next at once.
  for (size_t n = 0; n < times.size(); ++n) {
    EXPECT_GE(times[n] - start, 240 * static_cast<long long>(n + 1)) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, WakeTest, ::testing::Values("gdbus", "qdbus"));

}  // namespace
}  // namespace vexa::test_panel

namespace vexa::test_panel {
namespace {

TEST(GdbusServiceBusTest, EndsInOrderWhenItsBusGoes) {
  std::string ini = stage_application(build_paths().scripted_panel);
  auto bus = std::make_unique<PrivateBus>();
  ServiceProcess service("libvexa-panel-service-gdbus.so", ini);
  {
    BusCaller caller;
    ASSERT_TRUE(caller.wait_for_service());
  }
  bus.reset();
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
}

}  // namespace
}  // namespace vexa::test_panel
