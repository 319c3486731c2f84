// Many identities through the D-Bus panel services with the real in-process
// panel and engines from the engine service: a panel whose windows never show
// starts no thread in the service (its key flow binds the identity's hotkeys
// once a window shows), live panels stay under the bound however many
// identities call, and a released panel asked for again is set up as at first
// use. The hotkey service holds every call it gets, so a binding thread stays
// (and counts) for as long as its panel lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "harness.h"
#include "hotkey_bus.h"

namespace vexa::test_panel {
namespace {

using vexa::keyflow::testing::HotkeyRecorder;

constexpr int kWaitMs = 60000;
// What the resident memory may grow by while 25 panels replace one another
// (a panel takes somewhat less than 1 MiB: kept, they would take 20 MiB).
constexpr size_t kGrowthKib = 8 * 1024;

// VmRSS of the process in KiB, 0 when unknown.
size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The service's threads but GLib's shared worker pool ("pool-..."), which
// GLib starts for some of its own calls and ends after a while idle, and
// the lanes' workers ("keyed-worker"), as many as calls happened to overlap.
size_t own_thread_count(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind("pool", 0) != 0 && name != "keyed-worker";
  }
  return n;
}

// Whether freed memory is kept back from reuse (AddressSanitizer's
// quarantine), so that resident memory says nothing about panels kept.
constexpr bool kFreedMemoryQuarantined =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

std::string identity(int i) { return "u" + std::to_string(i) + "#im.module=fcitx5|im.name=vexa"; }

class ManyIdentitiesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ManyIdentitiesTest, PanelsWhoseWindowsNeverShowStartNoThread) {
  namespace fs = std::filesystem;
  const std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  PrivateBus bus(stage_engine_activation(ENGINE_SERVICE_HOST,
                                         fs::path(ENGINE_SERVICE_GDBUS).parent_path(), "gdbus"));
  HotkeyRecorder hotkeys;
  ASSERT_TRUE(hotkeys.ok());
  hotkeys.Hold(true);
  ServiceProcess service("libvexa-panel-service-" + GetParam() + ".so", ini);
  BusCaller caller;
  ASSERT_TRUE(caller.wait_for_service()) << service.output();
  const pid_t pid = service.pid();
  auto set_up = [&](int i) {
    return caller.call_ret("RewriteEngineStat",
                           g_variant_new("(sssb)", signed_identity(identity(i)).c_str(),
                                         "config_chinese_punctuation", "true", TRUE));
  };
  auto show = [&](int i) {
    return caller.call_ret("Show",
                           g_variant_new("(ss)", signed_identity(identity(i)).c_str(), "status"));
  };

  // What the process shares comes with the first two identities: the first
  // has the process's own engine, the second is the first of the engine
  // service.
  ASSERT_EQ(set_up(0), 0) << service.output();
  ASSERT_EQ(set_up(1), 0) << service.output();
  const size_t threads = own_thread_count(pid);

  // A window shown binds the identity's hotkeys: its thread waits for the answer,
  // and the process's owner watch follows the hotkey service's name.
  constexpr int kShown = 2;
  ASSERT_EQ(show(kShown), 0);
  ASSERT_TRUE(hotkeys.WaitForCalls(1, kWaitMs)) << service.output();
  EXPECT_EQ(own_thread_count(pid), threads + 2);

  // Far more identities than the bound of live panels: the shown one goes
  // (its thread joined), and the rest start no thread. Past the bound, a new
  // panel replaces an old one, so the second half leaves the memory as it is.
  constexpr int kIdentities = 50;
  int next = kShown + 1;
  for (; next <= kShown + kIdentities / 2; ++next) ASSERT_EQ(set_up(next), 0) << next;
  EXPECT_EQ(own_thread_count(pid), threads);
  const size_t memory = resident_kib(pid);
  for (; next <= kShown + kIdentities; ++next) ASSERT_EQ(set_up(next), 0) << next;
  EXPECT_EQ(own_thread_count(pid), threads);
  if (!kFreedMemoryQuarantined) {
    EXPECT_LT(resident_kib(pid), memory + kGrowthKib);
  }

  // Asked for again, the released panel is set up as at first use: its
  // window binds the hotkeys once more.
  ASSERT_EQ(show(kShown), 0);
  ASSERT_TRUE(hotkeys.WaitForCalls(2, kWaitMs)) << service.output();
  EXPECT_EQ(hotkeys.Calls(), (std::vector<std::string>{identity(kShown), identity(kShown)}));
  hotkeys.Hold(false);
}

size_t error_lines(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("ERROR"); at != std::string::npos; at = text.find("ERROR", at + 1)) {
    ++n;
  }
  return n;
}

// An identity that gets no panel (no such input method, a name that is not
// safe, no valid signature) is named in one error line, however often it
// calls.
TEST_P(ManyIdentitiesTest, RefusedIdentitiesWriteOneErrorLineEach) {
  const std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  PrivateBus bus;
  ServiceProcess service("libvexa-panel-service-" + GetParam() + ".so", ini);
  BusCaller caller;
  ASSERT_TRUE(caller.wait_for_service()) << service.output();
  // Answered by the fallback panel.
  auto calls = [&](const std::string& uid) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(caller.call_ret("Show", g_variant_new("(ss)", uid.c_str(), "status")), -2);
    }
  };
  ASSERT_EQ(caller.call_ret("Show",
                            g_variant_new("(ss)", signed_identity(identity(0)).c_str(), "status")),
            0)
      << service.output();
  for (const std::string& uid : {signed_identity("u1#im.module=fcitx5|im.name=missing"),
                                 signed_identity("u2#im.module=fcitx5|im.name=.."), identity(3)}) {
    SCOPED_TRACE(uid);
    const size_t before = error_lines(service.output());
    calls(uid);
    const size_t after = error_lines(service.output());
    EXPECT_EQ(after, before + 1) << service.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ManyIdentitiesTest, ::testing::Values("gdbus", "qdbus"));

}  // namespace
}  // namespace vexa::test_panel
