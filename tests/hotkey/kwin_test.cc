// The Wayland backend against KWin's own kglobalaccel: run_in_kwin.sh starts
// a headless kwin_wayland on a private session bus, where KWin serves
// "org.kde.kglobalaccel"; the shortcut is pressed through KWin's fake input
// (the key driver that VEXA_TEST_KWIN_KEYS names), as a keyboard would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "hotkey_manager.h"
#include "press_log.h"
#include "registry.h"

namespace vexa::helper {
namespace {

using vexa::test_hotkey::PressLog;

// Types the keys through the driver; true when every key was sent.
bool Press(const char* keys) {
  const std::string command = std::string(std::getenv("VEXA_TEST_KWIN_KEYS")) + " " + keys;
  return std::system(command.c_str()) == 0;
}

TEST(KwinShortcut, PressedShortcutReachesItsBindingUntilUnbound) {
  ASSERT_NE(std::getenv("VEXA_TEST_KWIN_KEYS"), nullptr)
      << "runs inside kwin_wayland: tests/im_fcitx5/run_in_kwin.sh starts it";
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
  WaylandHotkeyManager manager;
  ASSERT_TRUE(manager.init());
  ASSERT_TRUE(manager.bind("kwin-switch", "Ctrl+Shift+K", PressLog::record));
  // The seat has no keyboard before the first key: one plain tap first.
  ASSERT_TRUE(Press("Shift_L"));
  ASSERT_TRUE(Press("ctrl+shift+k"));
  std::string id;
  ASSERT_TRUE(PressLog::instance().next(id)) << "KWin never reported the shortcut's press";
  EXPECT_EQ(id, "kwin-switch");

  // A second binding; the first one unbound presses nothing any more.
  ASSERT_TRUE(manager.bind("kwin-other", "Ctrl+Shift+J", PressLog::record));
  ASSERT_TRUE(manager.unbind("kwin-switch", "Ctrl+Shift+K"));
  ASSERT_TRUE(Press("ctrl+shift+k"));
  ASSERT_TRUE(Press("ctrl+shift+j"));
  ASSERT_TRUE(PressLog::instance().next(id));
  EXPECT_EQ(id, "kwin-other");  // the unbound one came first, had it fired
  EXPECT_TRUE(manager.cleanup());
}

}  // namespace
}  // namespace vexa::helper
