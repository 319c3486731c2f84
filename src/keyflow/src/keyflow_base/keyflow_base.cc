// Construction, stage installation, key status bits and lock keys of the key flow.
#include <cctype>

#include "keyflow_base/keyflow_p.h"
#include "stages/stage_context.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {

// Members initialise in the order the header declares them, not the order written here. The tables
// come before n_down_ and n_up_, so their sizes must come from the parameters. stage_context_ is
// declared last, so every other member is initialised by the time MakeStageContext runs. The empty
// parentheses null every slot.
KeyFlowPrivate::KeyFlowPrivate(CBaseKeyFlow* q, is::engine::IEngine* engine_in, size_t n_down,
                               size_t n_up)
    : q_(q),
      down_stages(new t_key_flow_entry*[n_down]()),
      up_stages(new t_key_flow_entry*[n_up]()),
      down_built_in(new StageHandler[n_down]()),
      up_built_in(new StageHandler[n_up]()),
      n_down_(n_down),
      n_up_(n_up),
      engine(engine_in),
      stage_context_(MakeStageContext()) {}

KeyFlowPrivate::~KeyFlowPrivate() = default;

CBaseKeyFlow::CBaseKeyFlow(is::engine::IEngine* engine, size_t n_down, size_t n_up)
    : d_(std::make_unique<KeyFlowPrivate>(this, engine, n_down, n_up)) {}

CBaseKeyFlow::~CBaseKeyFlow() {
  // The binding thread uses this key flow's queue: it ends before anything else goes.
  d_->StopHotkeyThread();
  if (d_->predictor_ != nullptr && d_->prediction_releaser_ != nullptr) {
    d_->prediction_releaser_(d_->predictor_);
    d_->predictor_ = nullptr;
  }
}

// Appends the entry to the table of its action, so stages keep their order of installation. The
// tables never grow: a stage past the capacity given at construction is logged and dropped. Only
// the pointer is stored, and destroying the table does not delete the entry.
void CBaseKeyFlow::InstallBack(t_key_flow_entry* entry) {
  if (entry == nullptr) return;
  if (entry->key_action == t_key_action::down) {
    if (d_->down_stage_count >= d_->n_down_) {
      VEXA_ERROR("no room for stage: [%s], installed: [%zu] ", entry->name.c_str(),
                 d_->down_stage_count);
      return;
    }
    // Handler and entry must share one index, so the handler is written before the count moves on
    // in the next line.
    d_->down_built_in[d_->down_stage_count] = BuiltInHandlerOf(entry);
    d_->down_stages[d_->down_stage_count++] = entry;
  } else if (entry->key_action == t_key_action::up) {
    if (d_->up_stage_count >= d_->n_up_) {
      VEXA_ERROR("no room for stage: [%s], installed: [%zu] ", entry->name.c_str(),
                 d_->up_stage_count);
      return;
    }
    d_->up_built_in[d_->up_stage_count] = BuiltInHandlerOf(entry);
    d_->up_stages[d_->up_stage_count++] = entry;
  }
}

// A key that is no modifier gives no bits and leaves the held state alone, but do_not_clear is
// still recorded for it.
int CBaseKeyFlow::SetKeyStatus(int vkey, t_key_action::e_type action, bool do_not_clear) {
  // Either side of a modifier sets and clears both of its bits.
  uint32_t bits = 0;
  if (vk::IsShiftKey(vkey)) bits = vk::kShiftMask;
  if (vk::IsControlKey(vkey)) bits = vk::kControlMask;
  if (vk::IsAltKey(vkey)) bits = vk::kAltMask;
  if (action == t_key_action::down) d_->flag_keys_down |= bits;
  if (action == t_key_action::up) d_->flag_keys_down &= ~bits;
  d_->do_not_clear_on_reset_key_status = do_not_clear;
  return 0;
}

// An exact match, not a subset test: with Shift and Control both held, kShiftMask alone answers
// false, and 0 asks that no modifier is held.
bool CBaseKeyFlow::CheckKeyDown(unsigned mask) { return mask == d_->flag_keys_down; }

bool CBaseKeyFlow::IsRepeatLimitedKey(int key, t_key_action::e_type action) const {
  if (action != t_key_action::down) return false;
  // Letters are judged by the low byte only, while Backspace must match the whole key value: 0x161
  // counts as 'a', but 0x108 is not Backspace.
  const int low = key & 0xFF;
  return (low >= 'a' && low <= 'z') || key == 8;
}

bool CBaseKeyFlow::CapsLock() { return d_->caps_lock; }
bool CBaseKeyFlow::NumberLock() { return d_->number_lock; }
bool CBaseKeyFlow::ScrollLock() { return d_->scroll_lock; }

// Writes the context value and the cached flag together. The overload without an argument reads
// only the flag, so changing one without the other would let them disagree.
bool CBaseKeyFlow::CapsLock(bool on) {
  SetContextBooleanValue(t_context_id::state_capslock, on, true);
  d_->caps_lock = on;
  return on;
}

bool CBaseKeyFlow::NumberLock(bool on) {
  SetContextBooleanValue(t_context_id::state_numberlock, on, true);
  d_->number_lock = on;
  return on;
}

bool CBaseKeyFlow::ScrollLock(bool on) {
  SetContextBooleanValue(t_context_id::state_scrolllock, on, true);
  d_->scroll_lock = on;
  return on;
}

is::engine::IEngine* CBaseKeyFlow::GetEngine() { return d_->engine; }

CShuangPin& CBaseKeyFlow::shuangpin_decoder() { return d_->shuangpin; }

void KeyFlowPrivate::RaiseResultChanged() { q_->call(EventCode::ResultChanged, "", 0); }

}  // namespace vexa::keyflow
