// The Wayland backend against a stand-in kglobalaccel on a private bus, and
// the choice of backend by the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_kglobalaccel.h"
#include "hotkey_manager.h"
#include "press_log.h"
#include "registry.h"
#include "service_harness.h"

namespace vexa::helper {
namespace {

using vexa::test_hotkey::FakeKGlobalAccel;
using vexa::test_hotkey::PressLog;
using vexa::test_service::PrivateBus;
using Strings = std::vector<std::string>;

// X11 is chosen when WAYLAND_DISPLAY is unset or the session type is exactly "x11". The comparison
// is case-sensitive: "X11" with a Wayland display still gives the Wayland backend.
TEST(CreateHotkeyManagerTest, ChoosesTheBackendByTheSession) {
  struct {
    const char* wayland;
    const char* session;
    bool x11;
  } cases[] = {
      {nullptr, nullptr, true},      {nullptr, "wayland", true},      {"wayland-0", "x11", true},
      {"wayland-0", nullptr, false}, {"wayland-0", "wayland", false}, {"wayland-0", "X11", false},
  };
  for (const auto& c : cases) {
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    c.session ? setenv("XDG_SESSION_TYPE", c.session, 1) : unsetenv("XDG_SESSION_TYPE");
    std::unique_ptr<IHotkeyManager> manager(createHotkeyManager());
    EXPECT_EQ(dynamic_cast<X11HotkeyManager*>(manager.get()) != nullptr, c.x11)
        << (c.wayland ? c.wayland : "-") << " " << (c.session ? c.session : "-");
    // Both casts are checked, so a null manager or one of some third type fails in either case.
    EXPECT_EQ(dynamic_cast<WaylandHotkeyManager*>(manager.get()) != nullptr, !c.x11);
  }
  // The environment belongs to the whole process, so it is cleared for the tests that follow.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

TEST(KdeShortcutTest, ParsesOnlyCtrlShiftLetters) {
  struct {
    const char* text;
    int code;  // 0: not supported
  } cases[] = {
      {"Ctrl+Shift+A", 0x06000041},
      {"Ctrl+Shift+Z", 0x0600005A},
      {"Ctrl+Shift+a", 0},
      {"Shift+Ctrl+A", 0},
      {"Ctrl+Alt+A", 0},
      {"Ctrl+Shift+1", 0},
      {"Ctrl+Shift+", 0},
      {"", 0},
      {"Ctrl+Shift+AB", 0},
  };
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_EQ(kde::parse_shortcut(c.text, code), c.code != 0) << c.text;
    if (c.code != 0) {
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
}

class KdeHotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(kde_.ok());
    ASSERT_TRUE(manager_.init());
  }
  // Takes the next recorded press and fails the test if there is none. It uses EXPECT because
  // gtest's ASSERT does not compile in a function that returns a value.
  std::string fired() {
    std::string id;
    EXPECT_TRUE(PressLog::instance().next(id));
    return id;
  }

  // The order of these members matters. The fake connects in its constructor to the bus named in
  // the environment, so the bus comes first; destruction runs the other way, the manager first and
  // the bus last.
  PrivateBus bus_;
  FakeKGlobalAccel kde_;
  WaylandHotkeyManager manager_;
};

TEST_F(KdeHotkeyTest, RegistersPressesAndCleansUp) {
  ASSERT_TRUE(manager_.bind("shot", "Ctrl+Shift+A", PressLog::record));
  const std::string action = "com_vexa|shot|Ctrl+Shift+A|/component/com_vexa";
  // One bind makes three calls in this order. The two setShortcutKeys calls differ only in their
  // last argument, 8 and then 2.
  EXPECT_EQ(kde_.calls(), (Strings{"doRegister " + action,
                                   "setShortcutKeys " + action + " [([100663361, 0, 0, 0],)] 8",
                                   "setShortcutKeys " + action + " [([100663361, 0, 0, 0],)] 2"}));
  // A spoofed signal calls nothing; the owner's does.
  kde_.spoof("com_vexa", "shot");
  kde_.press("other_component", "shot");
  kde_.press("com_vexa", "unbound");
  // The press that counts is sent last, after a wrong sender, a wrong component and an unbound id.
  // Had one of those fired, its entry would come ahead of this one or be left over in untaken().
  kde_.press("com_vexa", "shot");
  EXPECT_EQ(fired(), "shot");
  EXPECT_TRUE(PressLog::instance().untaken().empty());

  // Rebinding the id unregisters the old shortcut first.
  kde_.clear();
  ASSERT_TRUE(manager_.bind("shot", "Ctrl+Shift+B", PressLog::record));
  // An ASSERT, because the next line reads the first element.
  ASSERT_FALSE(kde_.calls().empty());
  EXPECT_EQ(kde_.calls()[0], "unregister com_vexa|shot");
  std::string shortcut;
  ASSERT_TRUE(HotkeyRegistry::instance().shortcut_of("shot", shortcut));
  EXPECT_EQ(shortcut, "Ctrl+Shift+B");

  // An unregister answered false keeps the binding.
  kde_.answer_unregister(false);
  // The registry must agree with the service: the entry stays while the service says no and goes
  // once it says yes.
  EXPECT_FALSE(manager_.unbind("shot", "Ctrl+Shift+B"));
  EXPECT_TRUE(HotkeyRegistry::instance().shortcut_of("shot", shortcut));
  kde_.answer_unregister(true);
  EXPECT_TRUE(manager_.unbind("shot", "Ctrl+Shift+B"));
  EXPECT_FALSE(HotkeyRegistry::instance().shortcut_of("shot", shortcut));

  kde_.clear();
  EXPECT_TRUE(manager_.cleanup());
  // "shot" is already unbound and the list was cleared, so cleanup is expected to make this single
  // call.
  EXPECT_EQ(kde_.calls(), Strings{"cleanUp"});
  EXPECT_FALSE(manager_.bind("late", "Ctrl+Shift+C", PressLog::record));
}

// Calls answered while the listener takes signals: each answer reaches its
// call (a listener that took messages off the queue itself lost some).
TEST_F(KdeHotkeyTest, AnswersReachTheirCallsWhileSignalsArrive) {
  ASSERT_TRUE(manager_.bind("busy", "Ctrl+Shift+A", PressLog::record));
  std::atomic<bool> done{false};
  // These presses name a foreign component, so they load the listener with signals but run no
  // callback.
  std::thread presses([&] {
    while (!done) kde_.press("other_component", "busy");
  });
  for (int i = 0; i < 40; ++i) {
    // Starts with B on top of the A bound above, so each turn changes the shortcut and has to
    // unregister the old one first. The last turn, i = 39, is odd and leaves A, which the unbind
    // at the end names.
    ASSERT_TRUE(manager_.bind("busy", i % 2 ? "Ctrl+Shift+A" : "Ctrl+Shift+B", PressLog::record))
        << i;
  }
  done = true;
  presses.join();
  EXPECT_TRUE(manager_.unbind("busy", "Ctrl+Shift+A"));
}

TEST_F(KdeHotkeyTest, UnsupportedShortcutsBindNothing) {
  // One text has a lower-case letter, one the wrong modifier and one no modifier at all.
  for (const char* text : {"Ctrl+Shift+a", "Alt+A", "F5"}) {
    EXPECT_FALSE(manager_.bind("odd", text, PressLog::record)) << text;
  }
  std::string shortcut;
  EXPECT_FALSE(HotkeyRegistry::instance().shortcut_of("odd", shortcut));
}

}  // namespace
}  // namespace vexa::helper

namespace vexa::helper {
namespace {

// The entry points over the Wayland backend: the manager is made once, and
// nothing binds without it or after cleanup.
TEST(HotkeyEntryPointsTest, KeepTheFirstManagerAndRefuseAfterCleanup) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  FakeKGlobalAccel kde;
  ASSERT_TRUE(kde.ok());
  // The entry points share one manager per process, so this check needs that no earlier test has
  // called hotkey_init.
  EXPECT_FALSE(hotkey_bind("entry", "Ctrl+Shift+L", PressLog::record));  // no manager yet
  EXPECT_FALSE(hotkey_cleanup());
  // The variable is only needed while hotkey_init chooses the backend; the binding below works
  // with it unset again.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ASSERT_TRUE(hotkey_init());
  ASSERT_TRUE(hotkey_init());
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(hotkey_bind("entry", "Ctrl+Shift+L", PressLog::record));
  const Strings calls = kde.calls();
  // rfind with position 0 tests for a prefix. The second hotkey_init also returned true, but it
  // must not have added a manager that registers the shortcut again.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("doRegister", 0) == 0; }),
            1);  // one manager registered it
  EXPECT_FALSE(hotkey_unbind("not-bound"));
  EXPECT_TRUE(hotkey_unbind("entry"));
  EXPECT_TRUE(hotkey_cleanup());
  // Cleanup is final for the process: the same bind that worked above is now refused.
  EXPECT_FALSE(hotkey_bind("entry", "Ctrl+Shift+L", PressLog::record));
}

}  // namespace
}  // namespace vexa::helper
