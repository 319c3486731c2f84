// Construction, stage installation, key status bits and lock keys of the key flow.
#include <cctype>

#include "trace.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {

CBaseKeyFlow::CBaseKeyFlow(is::engine::IEngine* engine_in, size_t n_down, size_t n_up)
    : down_stages(new t_key_flow_entry*[n_down]()),
      up_stages(new t_key_flow_entry*[n_up]()),
      n_down_(n_down),
      n_up_(n_up),
      engine(engine_in) {}

CBaseKeyFlow::~CBaseKeyFlow() {
  // The binding thread uses this key flow's queue: it ends before anything else goes.
  StopHotkeyThread();
  if (predictor_ != nullptr && prediction_releaser_ != nullptr) {
    prediction_releaser_(predictor_);
    predictor_ = nullptr;
  }
}

void CBaseKeyFlow::InstallBack(t_key_flow_entry* entry) {
  if (entry == nullptr) return;
  if (entry->key_action == t_key_action::down) {
    if (down_stage_count >= n_down_) {
      VEXA_ERROR("no room for stage: [%s], installed: [%zu] ", entry->name.c_str(),
                 down_stage_count);
      return;
    }
    down_stages[down_stage_count++] = entry;
  } else if (entry->key_action == t_key_action::up) {
    if (up_stage_count >= n_up_) {
      VEXA_ERROR("no room for stage: [%s], installed: [%zu] ", entry->name.c_str(), up_stage_count);
      return;
    }
    up_stages[up_stage_count++] = entry;
  }
}

int CBaseKeyFlow::SetKeyStatus(int vkey, t_key_action::e_type action, bool do_not_clear) {
  // Either side of a modifier sets and clears both of its bits.
  uint32_t bits = 0;
  if (vk::IsShiftKey(vkey)) bits = vk::kShiftMask;
  if (vk::IsControlKey(vkey)) bits = vk::kControlMask;
  if (vk::IsAltKey(vkey)) bits = vk::kAltMask;
  if (action == t_key_action::down) flag_keys_down |= bits;
  if (action == t_key_action::up) flag_keys_down &= ~bits;
  do_not_clear_on_reset_key_status = do_not_clear;
  return 0;
}

bool CBaseKeyFlow::CheckKeyDown(unsigned mask) { return mask == flag_keys_down; }

bool CBaseKeyFlow::IsRepeatLimitedKey(int key, t_key_action::e_type action) const {
  if (action != t_key_action::down) return false;
  const int low = key & 0xFF;
  return (low >= 'a' && low <= 'z') || key == 8;
}

bool CBaseKeyFlow::CapsLock() { return caps_lock; }
bool CBaseKeyFlow::NumberLock() { return number_lock; }
bool CBaseKeyFlow::ScrollLock() { return scroll_lock; }

bool CBaseKeyFlow::CapsLock(bool on) {
  SetContextBooleanValue(t_context_id::state_capslock, on, true);
  caps_lock = on;
  return on;
}

bool CBaseKeyFlow::NumberLock(bool on) {
  SetContextBooleanValue(t_context_id::state_numberlock, on, true);
  number_lock = on;
  return on;
}

bool CBaseKeyFlow::ScrollLock(bool on) {
  SetContextBooleanValue(t_context_id::state_scrolllock, on, true);
  scroll_lock = on;
  return on;
}

is::engine::IEngine* CBaseKeyFlow::GetEngine() { return engine; }

void CBaseKeyFlow::RaiseResultChanged() { call(EventCode::ResultChanged, "", 0); }

}  // namespace vexa::keyflow
