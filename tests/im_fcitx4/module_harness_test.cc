// The Fcitx 4 module's callbacks against a hand-driven Fcitx 4 core and the
// scripted panel client: key answers, lazy reload, deferred window events,
// timeouts at unload, the input context of a commit, status contexts. Runs
// under the sanitizers, where a real Fcitx 4 cannot.
#include <fcitx/context.h>
#include <fcitx/fcitx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fake_fcitx4.h"
#include "fcitx4_im_module.h"
#include "file_text.h"
#include "service_harness.h"
#include "vexa/panel/ipanel.h"
#include "vexa/utility/files.h"

extern "C" FcitxIMClass ime;
extern "C" int ABI_VERSION;

namespace {

using fake::Fcitx;
using vexa::panel::IPanel;

constexpr uint32_t kShiftL = 0xffe1, kF12 = 0xffc9, kTab = 0xff09, kSpace = 0x20;
constexpr uint32_t kSuper = 1u << 6, kHyper = 1u << 27, kMeta = 1u << 28;

std::string Scratch() { return std::getenv("VEXA_TEST_SCRATCH"); }

void WriteFile(const std::string& path, const std::string& text) {
  ASSERT_EQ(vexa::helper::make_directory_recursive(path.substr(0, path.rfind('/')), 0700), 0);
  std::ofstream(path) << text;
}

class Fcitx4ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    const std::string panel_dir = Scratch() + "/panel";
    (void)vexa::helper::make_directory_recursive(panel_dir, 0700);
    std::remove((panel_dir + "/log").c_str());
    setenv("VEXA_SCRIPTED_PANEL_DIR", panel_dir.c_str(), 1);
    const std::string etc =
        std::string(std::getenv("VEXA_APP_DIR")) + "/etc/modules/im/fcitx4/vexa";
    WriteFile(etc + "/isp.ini", std::string("[runtime]\ntype=scripted\n[client]\nscripted=") +
                                    VEXA_SCRIPTED_PANEL + "\n");
    WriteFile(etc + "/frontend.ini", FrontendIni());
  }

  void TearDown() override {
    if (record_ != nullptr) Destroy();
  }

  virtual std::string FrontendIni() {
    return std::string(
               "[module]\nIgnoreShift=true\nTryUseForwardKeySync=false\nShowHideDelayTimeout=7\n"
               "DoResetSentFakeKeyFlagOnTimeout=true\nResetSentFakeKeyFlagTimeout=300\n"
               "[KeystrokeSimulator]\npath=") +
           VEXA_SCRIPTED_PANEL + "\n";
  }

  void Create() {
    record_ = static_cast<tagFcitx4IMClass*>(ime.Create(&Fcitx().instance));
    ASSERT_NE(record_, nullptr);
    ASSERT_EQ(Fcitx().imclass, record_);
  }

  // Unloads the module; nothing of it may stay in Fcitx 4's timeout queue.
  void Destroy() {
    ime.Destroy(record_);
    record_ = nullptr;
    EXPECT_TRUE(Fcitx().timeouts.empty());
    EXPECT_EQ(fake::RunTimeouts(), 0);
  }

  int Press(uint32_t sym, uint32_t state = 0) {
    Fcitx().key_sym = sym, Fcitx().key_state = state;
    return Fcitx().iface.DoInput(record_, static_cast<FcitxKeySym>(sym), state);
  }
  int Release(uint32_t sym, uint32_t state = 0) {
    Fcitx().key_sym = sym, Fcitx().key_state = state;
    return Fcitx().iface.DoReleaseInput(record_, static_cast<FcitxKeySym>(sym), state);
  }
  void Type(const std::string& text) {
    for (char c : text) {
      Press(static_cast<unsigned char>(c));
      Release(static_cast<unsigned char>(c));
    }
  }
  std::string PanelLog() { return vexa::test_files::read_file(Scratch() + "/panel/log"); }
  // Pending timeouts armed with this many milliseconds.
  size_t Pending(long ms) {
    return std::count_if(Fcitx().timeouts.begin(), Fcitx().timeouts.end(),
                         [ms](const auto& t) { return t.second.ms == ms; });
  }
  void Raise(int event, const std::string& data) {
    __event_handler(event, static_cast<CInputMethodModule*>(record_->im_module), data.c_str(),
                    data.size() + 1);
  }

  tagFcitx4IMClass* record_ = nullptr;
};

TEST_F(Fcitx4ModuleTest, ExportsAndKeyAnswers) {
  EXPECT_EQ(ABI_VERSION, 5);
  Create();
  // The base's answer (1 handled, 0 not handled, 2 ignored, negative: the
  // panel call failed) as Fcitx 4's input return value.
  const struct {
    uint32_t sym;
    int expected;
    const char* what;
  } cases[] = {{kF12, IRV_TO_PROCESS, "a failed panel call"},
               {kShiftL, IRV_TO_PROCESS, "ignored by frontend.ini"},
               {'5', IRV_DONOT_PROCESS, "not handled"},
               {'a', IRV_DO_NOTHING, "handled"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Press(c.sym), c.expected) << c.what;
    Release(c.sym);
  }
}

TEST_F(Fcitx4ModuleTest, ForeignModifiersPassWithoutThePanel) {
  Create();
  Type("x");  // reloads and composes
  const std::string before = PanelLog();
  for (uint32_t state : {kSuper, kHyper, kMeta}) {
    EXPECT_EQ(Press('a', state), IRV_TO_PROCESS);
    EXPECT_EQ(Release('a', state), IRV_TO_PROCESS);
  }
  EXPECT_EQ(PanelLog(), before);
}

TEST_F(Fcitx4ModuleTest, LazyReloadOnFirstKeyOnly) {
  Create();
  EXPECT_FALSE(record_->im_module->IsReloaded());
  // No panel service on the bus and no activation file: these only log.
  Fcitx().iface.Save(record_);
  Fcitx().iface.ReloadConfig(record_);
  EXPECT_FALSE(record_->im_module->IsReloaded());
  char expected[128];
  std::snprintf(expected, sizeof expected, "exit, func:%s, ins: %p, im module is not reloaded",
                "Fcitx4IMSave", static_cast<void*>(record_));
  EXPECT_NE(std::find(Fcitx().log.begin(), Fcitx().log.end(), expected), Fcitx().log.end());
  // The first key reloads even so.
  Press('a');
  EXPECT_TRUE(record_->im_module->IsReloaded());
}

// A second private dbus-daemon (the shared harness's) beside the process's
// session bus, which stays the session bus of the module; with
// `activatable`, its service folder makes com.vexa.panel activatable
// (nothing ever starts it).
class OtherBus {
 public:
  OtherBus(const std::string& name, bool activatable) {
    std::string services;
    if (activatable) {
      services = Scratch() + "/" + name + "/services";
      WriteFile(services + "/com.vexa.panel.service",
                "[D-BUS Service]\nName=com.vexa.panel\nExec=/bin/false\n");
    }
    const SessionAddressKept kept;
    bus_ = std::make_unique<vexa::test_service::PrivateBus>(services);
  }
  ~OtherBus() {
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
    const SessionAddressKept kept;
    bus_.reset();
  }
  OtherBus(const OtherBus&) = delete;
  OtherBus& operator=(const OtherBus&) = delete;
  // A connection of our own to the bus, null when there is none.
  DBusConnection* connection() {
    if (connection_ == nullptr && bus_->ok()) {
      connection_ = dbus_connection_open_private(bus_->address().c_str(), nullptr);
      if (connection_ != nullptr && !dbus_bus_register(connection_, nullptr)) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
      }
    }
    return connection_;
  }

 private:
  // The shared bus points the process's session address at itself while it
  // runs and away from itself when it goes: the module's session bus stays.
  struct SessionAddressKept {
    const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string address = value != nullptr ? value : "";
    ~SessionAddressKept() {
      if (value != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
  };
  std::unique_ptr<vexa::test_service::PrivateBus> bus_;
  DBusConnection* connection_ = nullptr;
};

// The process's session bus is a private one: no panel service can be on it
// unless a test puts one there.
class SessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // The shared bus becomes the process's session bus.
    bus_ = std::make_unique<vexa::test_service::PrivateBus>();
    ASSERT_TRUE(bus_->ok());
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<vexa::test_service::PrivateBus> bus_;
};
const auto* const kSessionBus = ::testing::AddGlobalTestEnvironment(new SessionBus);

TEST_F(Fcitx4ModuleTest, GuardReloadsWhenTheServiceCanBeStarted) {
  OtherBus bus("activatable", true);
  ASSERT_NE(bus.connection(), nullptr);
  Fcitx().dbus_connection = bus.connection();
  Create();
  EXPECT_FALSE(record_->im_module->IsReloaded());
  Fcitx().iface.Save(record_);
  EXPECT_TRUE(record_->im_module->IsReloaded());
  Destroy();
}

TEST_F(Fcitx4ModuleTest, WindowEventsRunLaterCommitAtOnce) {
  Create();
  Type("ni");
  fake::RunTimeouts();
  Raise(IPanel::ShowWindow, "composition");
  EXPECT_EQ(Pending(10), 1u);  // not run inside the delivery
  // A size record that ends after the width: the height reads as 0.
  char size[IPanel::kSizeChangedNameBytes + 4] = "status";
  const int32_t width = 640;
  std::memcpy(size + IPanel::kSizeChangedNameBytes, &width, sizeof width);
  __event_handler(IPanel::SizeChanged, static_cast<CInputMethodModule*>(record_->im_module), size,
                  sizeof size);
  EXPECT_EQ(Pending(10), 2u);
  bool seen = false;
  for (const auto& [id, step] : record_->steps) {
    if (step->event != IPanel::SizeChanged) continue;
    seen = true;
    EXPECT_EQ(step->name, "status");
    EXPECT_EQ(step->width, 640);
    EXPECT_EQ(step->height, 0);
  }
  EXPECT_TRUE(seen);
  Raise(IPanel::Commit, "你好");
  ASSERT_EQ(Fcitx().commits.size(), 1u);  // during the delivery
  EXPECT_EQ(Fcitx().commits[0].text, "你好");
  EXPECT_EQ(fake::RunTimeouts(), 2);
  EXPECT_TRUE(record_->steps.empty());
}

// A window step's panel calls read off the socket whatever came meanwhile
// (the next key), where Fcitx 4's select() no longer sees it: the step ends
// by arming a 0 ms timeout so that the loop turns and dispatches it, and
// arms none when nothing waits.
TEST_F(Fcitx4ModuleTest, StepTurnsTheLoopForQueuedMessages) {
  OtherBus bus("queued", false);
  DBusConnection* c = bus.connection();
  ASSERT_NE(c, nullptr);
  Fcitx().dbus_connection = c;
  Create();
  Type("ni");
  fake::RunTimeouts();
  // A round trip reads everything the bus sent before its reply; then the
  // queue is emptied.
  (void)dbus_bus_name_has_owner(c, "org.freedesktop.DBus", nullptr);
  while (dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  Raise(IPanel::ShowWindow, "composition");
  fake::RunTimeouts();  // the step (and a turn armed before the queue was emptied)
  EXPECT_TRUE(record_->steps.empty());
  EXPECT_EQ(Pending(0), 0u);
  DBusMessage* m = dbus_message_new_signal("/com/vexa/test", "com.vexa.Test", "Queued");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(dbus_message_set_destination(m, dbus_bus_get_unique_name(c)));
  ASSERT_TRUE(dbus_connection_send(c, m, nullptr));
  dbus_message_unref(m);
  while (dbus_connection_get_dispatch_status(c) != DBUS_DISPATCH_DATA_REMAINS) {
    ASSERT_TRUE(dbus_connection_read_write(c, 10000));
  }
  Raise(IPanel::ShowWindow, "composition");
  fake::RunTimeouts();
  EXPECT_TRUE(record_->steps.empty());
  // Dispatched at the end of the step: a timeout of 0 ms would not shorten
  // the wait of Fcitx 4's loop.
  EXPECT_NE(dbus_connection_get_dispatch_status(c), DBUS_DISPATCH_DATA_REMAINS);
  EXPECT_EQ(Pending(0), 0u);
  Destroy();
}

TEST_F(Fcitx4ModuleTest, UnloadWithEveryTimeoutPending) {
  Create();
  Type("tabtest");
  Press(kSpace);  // commits "x\ty": the tab goes out as a simulated key
  EXPECT_EQ(Pending(300), 1u);
  Raise(IPanel::ShowWindow, "composition");
  Raise(IPanel::Close, "");
  Fcitx().iface.OnClose(record_, CET_ChangeByUser);
  EXPECT_FALSE(Fcitx().timeouts.empty());
  Destroy();  // a timeout left behind would run on freed records here
}

TEST_F(Fcitx4ModuleTest, SimulatedKeyFlushesReplaceEachOther) {
  Create();
  Type("tabtest");
  Press(kSpace);
  Release(kSpace);
  ASSERT_NE(PanelLog().find("click 9"), std::string::npos);
  record_->im_module->AfterSendFakeKey(9);  // a second flush replaces the first
  EXPECT_EQ(Pending(300), 1u);
  // The release of the simulated tab: its own flush after 50 ms, and the
  // pending one is gone.
  EXPECT_EQ(Release(kTab), IRV_DONOT_PROCESS);
  EXPECT_EQ(Pending(300), 0u);
  EXPECT_EQ(Pending(50), 1u);
  EXPECT_EQ(Fcitx().commits.size(), 1u);  // "x"; "y" waits for the flush
  fake::RunTimeouts();
  ASSERT_EQ(Fcitx().commits.size(), 2u);
  EXPECT_EQ(Fcitx().commits[1].text, "y");
}

TEST_F(Fcitx4ModuleTest, OnlyTheLatestVisibilityDecisionRuns) {
  Create();
  Press('a');  // the first key shows the windows 1 ms later
  EXPECT_EQ(Pending(1), 1u);
  Fcitx().iface.OnClose(record_, CET_ChangeByUser);  // replaced by a hide
  EXPECT_EQ(Pending(1), 0u);
  EXPECT_EQ(Pending(7), 1u);
  fake::RunTimeouts();
  const std::string windows = vexa::test_files::read_file(Scratch() + "/panel/windows");
  EXPECT_NE(windows.find("composition hidden"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("shown"), std::string::npos) << windows;
  // A reset while the context is closed hides as well.
  Press('a');
  Fcitx().current_ic->state = IS_CLOSED;
  Fcitx().iface.ResetIM(record_);
  EXPECT_FALSE(record_->visible);
  EXPECT_EQ(Fcitx().timeouts.size(), 1u);
}

TEST_F(Fcitx4ModuleTest, CommitGoesToTheContextOfTheKey) {
  Create();
  FcitxInputContext* typed = &Fcitx().ics[0].inputContext;
  Type("nihao");
  Fcitx().current_ic = &Fcitx().ics[1].inputContext;  // focus moved on
  Raise(IPanel::Commit, "你好");
  ASSERT_EQ(Fcitx().commits.size(), 1u);
  EXPECT_EQ(Fcitx().commits[0].ic, typed);
  fake::DestroyContext(typed);
  Raise(IPanel::Commit, "你好");
  EXPECT_EQ(Fcitx().commits.size(), 1u);  // dropped, never to another context
}

TEST_F(Fcitx4ModuleTest, StatusContextsSavedAndRestored) {
  Fcitx().contexts["FullWidth"] = true;
  Fcitx().contexts["fullwidth"] = true;
  Create();
  Fcitx().iface.Init(record_);
  EXPECT_FALSE(Fcitx().profile.bUseFullWidthChar);
  EXPECT_TRUE(Fcitx().contexts[CONTEXT_DISABLE_PUNC]);
  Fcitx().hook.func(Fcitx().hook.arg);  // this input method became current
  EXPECT_FALSE(Fcitx().contexts["fullwidth"]);
  fake::SetCurrentIM("fcitx-keyboard-us");
  Fcitx().hook.func(Fcitx().hook.arg);
  EXPECT_TRUE(Fcitx().contexts["fullwidth"]);
  // Our tray entry in place of Fcitx 4's own three, and back.
  for (bool shown : {true, false}) {
    record_->im_module->SetTrayMenuVisable("settings", shown);
    EXPECT_EQ(Fcitx().statuses["vexa-settings"], shown);
    for (const char* status : {"chttrans", "fullwidth", "punc"}) {
      EXPECT_EQ(Fcitx().statuses[status], !shown) << status;
    }
  }
}

// A Control release is a lone tap of the panel only when nothing the panel
// did not see was pressed since its press: a key with Super held between
// makes it the application's.
TEST_F(Fcitx4ModuleTest, ControlTapOnlyWithNothingUnseenBetween) {
  constexpr uint32_t kControlL = 0xffe3, kControlMask = 1u << 2;
  Create();
  Type("x");  // reloads
  const std::string log = Scratch() + "/panel/log";
  std::remove(log.c_str());
  Press(kControlL);
  Release(kControlL, kControlMask);
  EXPECT_NE(PanelLog().find("key_up 162"), std::string::npos) << PanelLog();
  std::remove(log.c_str());
  Press(kControlL);
  EXPECT_EQ(Press('a', kSuper | kControlMask), IRV_TO_PROCESS);
  EXPECT_EQ(Release('a', kSuper | kControlMask), IRV_TO_PROCESS);
  EXPECT_EQ(Release(kControlL, kControlMask), IRV_DONOT_PROCESS);
  EXPECT_EQ(PanelLog().find("key_up 162"), std::string::npos) << PanelLog();
  // The next tap is one again.
  Press(kControlL);
  Release(kControlL, kControlMask);
  EXPECT_NE(PanelLog().find("key_up 162"), std::string::npos) << PanelLog();
}

}  // namespace
