// ShowUI: which IME windows show when the input method has the focus, and
// where. It reads the engine settings and the window rectangles in one batch
// when the input method is activated (or reloaded) and otherwise works from
// what it read then, sending a batch only when its decision or a computed
// place changed; the adapters call it before every key.
#include "module_state.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"

using vexa::im::ModuleState;

namespace {

const char* const kModeKeys[] = {"config_switch_default_mode_when_enable_ime", "current_mode",
                                 "current_language", "config_default_mode",
                                 "config_default_language"};

// The targets of ShowUI while the windows are withheld (no decision has
// this text).
constexpr char kWithheldTargets[] = "withheld";

struct tagDecision {
  bool status = false, soft = false, t9 = false;
};

// "true" → 1, "false" → 0, anything else → -1.
int Tri(const std::string& value) { return value == "true" ? 1 : value == "false" ? 0 : -1; }

tagDecision Decide(ModuleState& m, bool keyboard_connected) {
  const std::string show_status = m.FrontString("module", "ShowStatus");
  const std::string show_t9 = m.FrontString("module", "ShowT9Keyboard");
  const std::string show_soft = m.FrontString("module", "ShowSoftKeyboard");
  tagDecision d;
  if (m.Setting("config_panel_status_hide") == "true") {
    d.status = false;
  } else if (Tri(show_status) >= 0) {
    d.status = Tri(show_status) == 1;
  } else {
    d.status = Tri(m.Setting("config_panel_status_show")) != 0;
  }
  const std::string engine_soft = m.Setting("config_panel_softkeyboard_show");
  if (Tri(show_soft) >= 0) {
    d.soft = Tri(show_soft) == 1;
  } else if (Tri(engine_soft) >= 0) {
    d.soft = Tri(engine_soft) == 1;
  } else {
    d.soft = (show_soft == "auto" || engine_soft == "auto") && !keyboard_connected;
  }
  d.t9 =
      Tri(show_t9) >= 0 ? Tri(show_t9) == 1 : m.Setting("config_panel_t9keyboard_show") == "true";
  return d;
}

// `tag` and the numbers, each followed by a comma.
void Append(std::string& text, char tag, std::initializer_list<int> values) {
  text += tag;
  for (int v : values) text.append(std::to_string(v)).append(",");
}

}  // namespace

void ModuleState::AddActivationReads(tagBatchReads& reads) {
  for (const char* key : kModeKeys) reads.keys.push_back(key);
  AddSettingReads(reads);
  reads.windows = {kRectComposition, kRectStatus, kRectSoftKeyboard};
  reads.workarea = true;
}

void ModuleState::ReadOnActivation() {
  tagPlacementCache& cache = cache_;
  tagBatchReads reads;
  if (reads_ahead_) {
    reads = std::move(activation_reads_);  // read while the switch went on
    reads_ahead_ = false;
  } else {
    AddActivationReads(reads);
    (void)RunReads(*panel_, reads);
  }
  StoreSettings(reads);
  StoreRects(reads);
  cache.keyboard_connected = self_.IsKeyboardConnected();
  auto value = [&](int i) { return reads.results[i] == 0 ? reads.values[i] : std::string(); };
  const std::string mode = value(1), language = value(2);
  const std::string default_mode = value(3), default_language = value(4);
  if (TextBool(value(0), false) && !default_mode.empty() &&
      (mode != default_mode || language != default_language)) {
    VEXA_TRACE("Switching to default mode: %s, language: %s ", default_mode.c_str(),
               default_language.c_str());
    (void)panel_->mode(default_mode, default_language);
  }
}

void CInputMethodModule::ShowUI() {
  if (d_->panel_ == nullptr) return;
  tagPlacementCache& cache = d_->cache_;
  const bool fresh = cache.showui_fresh;
  if (fresh) {
    d_->ReadOnActivation();
    cache.showui_fresh = false;
  }
  if (d_->windows_withheld_) {
    if (fresh || cache.last_showui != kWithheldTargets) {
      HideUI(true);
      cache.last_showui = kWithheldTargets;
    }
    return;
  }
  FromLastScope from_last(cache);
  std::vector<tagWindowOp> ops;
  std::string targets;
  const tagDecision d = Decide(*d_, cache.keyboard_connected);
  d_->status_shown_ = d.status;  // the candidates keep off it
  if (d_->SettingBool("config_pc_composition_wnd_follow_cursor", true)) {
    int x = 0, y = 0;
    CalculateCompositionWindowPosition(x, y);
    if (d_->composition_record_.x != x || d_->composition_record_.y != y) {
      ops.push_back({tagWindowOp::kMove, kComposition, x, y});
    }
    Append(targets, 'c', {x, y});
  }
  Append(targets, '|', {d.status, d.soft, d.t9});
  // The keyboard's place first: the status window keeps off where it goes.
  std::vector<tagWindowOp> soft_ops;
  tagRect k;
  d_->softkeyboard_shown_ = d.soft;
  if (d.soft) k = d_->NoteSoftKeyboard(true, soft_ops);
  if (d.status) {
    d_->softkeyboard_target_pending_ = d.soft;
    int x = 0, y = 0;
    CalculateStatusWindowPosition(x, y);
    d_->softkeyboard_target_pending_ = false;
    if (d_->status_record_.x != x || d_->status_record_.y != y) {
      ops.push_back({tagWindowOp::kMove, kStatus, x, y});
    }
    ops.push_back({tagWindowOp::kShow, kStatus});
    Append(targets, 's', {x, y});
  }
  ops.push_back({d.soft ? tagWindowOp::kHide : tagWindowOp::kShow, kComposition});
  if (d.soft) {
    ops.insert(ops.end(), soft_ops.begin(), soft_ops.end());
    ops.push_back({tagWindowOp::kShow, kSoftKeyboard});
    Append(targets, 'k', {k.x, k.y, k.w, k.h});
  }
  if (d.t9) {
    d_->NoteT9Keyboard(true, ops);
    ops.push_back({tagWindowOp::kShow, kT9Keyboard});
  }
  if (!fresh && targets == cache.last_showui) return;
  d_->SendBatch(ops);
  cache.last_showui = targets;
}

void CInputMethodModule::SetWindowsWithheld(bool withheld) {
  d_->windows_withheld_ = withheld;
  d_->cache_.last_showui.clear();  // the next ShowUI sends its decision
}

bool CInputMethodModule::WindowsWithheld() const { return d_->windows_withheld_; }

void CInputMethodModule::HideWindow(const std::string& name) {
  if (d_->PanelUsable()) d_->SendBatch({{tagWindowOp::kHide, name}});
}
