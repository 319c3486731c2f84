// The hotkey binding thread against a recording hotkey service on a private bus.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fake_engine.h"
#include "fakes.h"
#include "hotkey_bus.h"
#include "scratch.h"
#include "thread_count.h"

namespace vexa::keyflow {
namespace {

using testing::BusMonitor;
using testing::FakeEngine;
using testing::HotkeyRecorder;
using testing::PrivateBus;
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
// Safety nets only: the calls come at once on an idle machine, later on a busy one.
constexpr int kWaitMs = 60000;
// Well below libdbus' 25 s reply timeout, which a destructor that waited the call out would take.
constexpr auto kPrompt = std::chrono::seconds(15);

const char kComment[] = "im.module=fcitx5|im.name=pinyin";
const std::string kIdentity = std::string("nobody-here#") + kComment;

class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir();
    ini_ = dir_ + "/keyflow.ini";
    testing::WriteFile(ini_, "[KEYFLOW_SETTING]\n");
  }
  std::unique_ptr<TestKeyFlow> Load() {
    auto flow = std::make_unique<TestKeyFlow>(&engine_);
    EXPECT_EQ(flow->Reload(ini_.c_str(), "nobody-here", kComment), 0);
    return flow;
  }
  void Rebind(TestKeyFlow& flow, const char* key) {
    flow.SetContextStringValue(t_context_id::config_shortcut_key_launch_screenshot, key, true);
  }

  FakeEngine engine_;
  std::string dir_, ini_;
};

TEST_F(HotkeyTest, BindsOnceAtStartAndCollapsesRepeatedRequests) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  HotkeyRecorder service;
  ASSERT_TRUE(service.ok());
  service.Hold(true);
  auto flow = Load();
  ASSERT_TRUE(service.WaitForCalls(1, kWaitMs));
  EXPECT_EQ(service.Calls(), Strings{kIdentity});

  // While the first call waits for its answer, three changes queue the identity once.
  Rebind(*flow, "A");
  Rebind(*flow, "B");
  flow->SetContextBooleanValue(t_context_id::config_shortcut_key_launch_screenshot_enabled, false,
                               true);
  service.Hold(false);
  ASSERT_TRUE(service.WaitForCalls(2, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service.Calls(), (Strings{kIdentity, kIdentity}));

  Rebind(*flow, "C");
  EXPECT_TRUE(service.WaitForCalls(3, kWaitMs)) << "every later change binds again";
}

TEST_F(HotkeyTest, DestructionIsPromptWhileTheServiceHangs) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  HotkeyRecorder service;
  ASSERT_TRUE(service.ok());
  service.Hold(true);
  auto flow = Load();
  ASSERT_TRUE(service.WaitForCalls(1, kWaitMs));
  const auto start = Clock::now();
  flow.reset();
  EXPECT_LT(Clock::now() - start, kPrompt) << "the call is not waited out";
}

TEST_F(HotkeyTest, WithoutABusTypingGoesOn) {
  testing::NoSessionBus();
  auto flow = Load();
  Rebind(*flow, "A");
  EXPECT_EQ(flow->OnKeyAction(65, IKeyFlow::t_key_action::down, IKeyFlow::t_key_from::system), 0);
  const auto start = Clock::now();
  flow.reset();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST_F(HotkeyTest, AbsentServiceFailsEachCallAndLaterChangesTryAgain) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  BusMonitor monitor;
  ASSERT_TRUE(monitor.ok());
  auto flow = Load();
  // The bus answered the call at start: nobody owns the name.
  ASSERT_TRUE(monitor.WaitForError(DBUS_ERROR_SERVICE_UNKNOWN, kWaitMs));
  // The service that comes gets the identity as a new owner; a change after
  // that binds once more.
  HotkeyRecorder service;
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.WaitForCalls(1, kWaitMs));
  Rebind(*flow, "A");
  ASSERT_TRUE(service.WaitForCalls(2, kWaitMs));
  EXPECT_EQ(service.Calls(), (Strings{kIdentity, kIdentity}));
}

// A restarted hotkey service starts without bindings: each new owner of the name
// gets the identity again, without a settings change. The first owner is the
// recorder that takes the name before the key flow loads.
TEST_F(HotkeyTest, ANewOwnerOfTheServiceGetsTheBindingAgain) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  auto first = std::make_unique<HotkeyRecorder>();
  ASSERT_TRUE(first->ok());
  auto flow = Load();
  ASSERT_TRUE(first->WaitForCalls(1, kWaitMs));
  first.reset();  // the service ends: nothing is due until a new one comes
  for (int round = 0; round < 2; ++round) {
    HotkeyRecorder restarted;
    ASSERT_TRUE(restarted.ok());
    ASSERT_TRUE(restarted.WaitForCalls(1, kWaitMs)) << "round " << round;
    EXPECT_EQ(restarted.Calls(), Strings{kIdentity});
  }
  // A key flow that has gone binds no more.
  flow.reset();
  HotkeyRecorder after;
  ASSERT_TRUE(after.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(after.Calls(), Strings{});
}

// A host that defers binding (the in-process panel until it has windows):
// no call and no thread until the start, which binds once; the binding thread
// lives while its call waits, the owner watch while the key flow is armed, and
// both are joined with the key flow.
TEST_F(HotkeyTest, DeferredBindingWaitsForTheStart) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  HotkeyRecorder service;
  ASSERT_TRUE(service.ok());
  service.Hold(true);  // a binding thread would stay, waiting for the answer
  CBaseKeyFlow::DeferHotkeyBinding(true);
  const size_t before = vexa::test_files::thread_count();
  auto flow = Load();
  Rebind(*flow, "A");
  const size_t loaded = vexa::test_files::thread_count();  // with the process's import watcher
  flow->StartHotkeyBinding();
  flow->StartHotkeyBinding();
  ASSERT_TRUE(service.WaitForCalls(1, kWaitMs));
  EXPECT_EQ(vexa::test_files::thread_count(), loaded + 2);
  CBaseKeyFlow::DeferHotkeyBinding(false);
  service.Hold(false);
  Rebind(*flow, "B");
  ASSERT_TRUE(service.WaitForCalls(2, kWaitMs));
  flow.reset();
  EXPECT_EQ(vexa::test_files::thread_count(), before);
  EXPECT_EQ(service.Calls(), (Strings{kIdentity, kIdentity}));
}

}  // namespace
}  // namespace vexa::keyflow
