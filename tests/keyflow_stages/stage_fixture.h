// A key flow with every registered stage over the scriptable engine, in the 26-key
// pinyin mode, with helpers to press keys and to see which stages a key was offered to.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fakes.h"
#include "log_capture.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow::testing {

struct Mods {
  bool shift = false, ctrl = false, alt = false;
};
inline constexpr Mods kNoMods{};
inline constexpr Mods kShiftHeld{true, false, false};
inline constexpr Mods kCtrlHeld{false, true, false};
inline constexpr Mods kAltHeld{false, false, true};

// Reaches members of any key flow: the steady clock, the keyboard status manager and
// the direct-commit keyboards, so that tests drive them.
struct Access {
  static void UseFakes(CBaseKeyFlow* flow) {
    KeyFlowPrivate::Of(*flow).steady_now_ms_ = &FakeClock::Now;
    KeyFlowPrivate::Of(*flow).ksm_ops = FakeKeyboardStatus::Ops();
  }
  // A direct-commit keyboard for the language that defines no key.
  static void AddEmptyKeyboard(CBaseKeyFlow* flow, const std::string& language) {
    KeyFlowPrivate::Of(*flow).direct_commit_table_[language];
  }
};

class StageFixture : public ::testing::Test {
 protected:
  using Action = IKeyFlow::t_key_action;
  using From = IKeyFlow::t_key_from;
  using Names = std::vector<std::string>;
  using ctx = t_context_id;

  void SetUp() override {
    engine.clear();
    caps = false;
    std::vector<std::string> names;
    IKeyFlow::AcquireAllStageNames(names);
    flow.reset(static_cast<CBaseKeyFlow*>(IKeyFlow::CreateKeyflowByNames(names, &engine)));
    // A clock that stands still: the key flow re-reads the mode from the engine at the
    // first key only. The keyboard status manager reports the modifiers a key is sent with.
    FakeClock::now_ms = 1000000;
    FakeKeyboardStatus::shift = FakeKeyboardStatus::ctrl = FakeKeyboardStatus::alt = false;
    FakeKeyboardStatus::caps = FakeKeyboardStatus::num = false;
    Access::UseFakes(flow.get());
    modal = Modal{};
    UseModal();
    SetBool(ctx::config_repeat_key_throttle_enable, false);
  }

  // The current input mode, as the engine reports it and as the context holds it (the
  // key flow re-reads it from the engine now and then).
  struct Modal {
    std::string mode = "kb_zh_cn_pc_pinyin_26key", language = "zh_cn", page = "26keyZhong",
                main = "zh", category = "pinyin";
  };
  void UseModal() {
    engine.information["current_mode"] =
        "[current_mode]\ncurrent=" + modal.mode + ":m@" + modal.language + ":l#page=" + modal.page +
        "|main=" + modal.main + "|category=" + modal.category + "\n";
    SetStr(ctx::current_mode, modal.mode.c_str());
    SetStr(ctx::current_language, modal.language.c_str());
    SetStr(ctx::current_language_main, modal.main.c_str());
    SetStr(ctx::current_modal_page, modal.page.c_str());
    SetStr(ctx::current_category, modal.category.c_str());
  }
  void SetMode(const char* mode) {
    modal.mode = mode;
    UseModal();
  }
  void SetPage(const char* page) {
    modal.page = page;
    UseModal();
  }

  void SetStr(ctx::e_type id, const char* value) { flow->SetContextStringValue(id, value, true); }
  void SetBool(ctx::e_type id, bool value) { flow->SetContextBooleanValue(id, value, true); }
  void SetInt(ctx::e_type id, int value) { flow->SetContextInt32Value(id, value, true); }
  void SetState(const char* state) { SetStr(ctx::state_flow, state); }
  std::string Str(ctx::e_type id) { return flow->GetContextStringValue(id); }
  // The commit of the last press made with Key().
  std::string Commit() { return commit; }
  std::string State() { return Str(ctx::state_flow); }

  int Code(int key, Mods m) {
    int code = key | vexa::helper::kKeyStateValid;
    if (m.shift) code = vexa::helper::set_shift_down(code);
    if (m.ctrl) code = vexa::helper::set_ctrl_down(code);
    if (m.alt) code = vexa::helper::set_alt_down(code);
    if (caps) code = vexa::helper::set_caps_locked(code);
    return code;
  }
  // One key event with the modifiers held (as the front-end reports them).
  int Send(int key, Action::e_type action, Mods m = kNoMods, From::e_type from = From::system) {
    FakeKeyboardStatus::shift = m.shift;
    FakeKeyboardStatus::ctrl = m.ctrl;
    FakeKeyboardStatus::alt = m.alt;
    FakeKeyboardStatus::caps = caps;
    return flow->OnKeyAction(Code(key, m), action, from);
  }
  // Press (answer returned) and release.
  int Key(int key, Mods m = kNoMods, From::e_type from = From::system) {
    const int handled = Send(key, Action::down, m, from);
    commit = Str(ctx::result_commit);  // the release's catch-all removes it
    Send(key, Action::up, m);
    return handled;
  }
  void Type(const std::string& letters) {
    for (char c : letters) Key(std::toupper(static_cast<unsigned char>(c)));
  }
  // The stages the key was offered to, in order (from the dispatch's debug lines).
  Names Route(int key, Action::e_type action, Mods m = kNoMods) {
    LogCapture log;
    handled = Send(key, action, m);
    Names tried;
    const std::string marker = "will run handler, name: [";
    for (const std::string& line : log.Lines()) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const size_t start = at + marker.size();
      tried.push_back(line.substr(start, line.find(']', start) - start));
    }
    return tried;
  }

  FakeEngine engine;
  Modal modal;
  std::unique_ptr<CBaseKeyFlow> flow;
  bool caps = false;
  std::string commit;
  int handled = -1;
};

}  // namespace vexa::keyflow::testing
