// Held modifiers, lock states and stage conditions.
#include <algorithm>
#include <cstring>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

constexpr const char* kInputPlaceholder = "${INPUT}";

}  // namespace

// Rebuilds modifier and lock states before the stages are matched. A positive key_state is decoded
// directly; zero is final only when trust is set; everything else is answered by querying ksm_ops.
// Returns -1 when that source is needed but absent.
int CBaseKeyFlow::ResetKeyStatus(int key_state) {
  const bool trust = GetContextBooleanValue(t_context_id::config_reset_key_status_trust_key_state);
  VEXA_TRACE(
      "CBaseKeyFlow::ResetKeyStatus, key_state: [0x%08x], "
      "this->do_not_clear_on_reset_key_status: [%s], "
      "config_reset_key_status_trust_key_state: [%s] ",
      static_cast<unsigned>(key_state), d_->do_not_clear_on_reset_key_status ? "true" : "false",
      trust ? "true" : "false");
  // With the flag set, modifiers from earlier keys survive this point, and only the trust branches
  // below release them explicitly.
  if (!d_->do_not_clear_on_reset_key_status) d_->flag_keys_down = 0;
  if (key_state > 0) {
    const bool held[] = {vexa::helper::is_shift_down(key_state),
                         vexa::helper::is_ctrl_down(key_state),
                         vexa::helper::is_alt_down(key_state)};
    const int keys[] = {vk::kShift, vk::kControl, vk::kAlt};
    for (int k = 0; k < 3; ++k) {
      if (held[k]) {
        SetKeyStatus(keys[k], t_key_action::down, false);
      } else if (trust) {
        SetKeyStatus(keys[k], t_key_action::up, false);
      }
    }
    CapsLock(vexa::helper::is_caps_locked(key_state));
    NumberLock(vexa::helper::is_num_locked(key_state));
    return 0;
  }
  // Without trust, zero does not settle the matter: the locks go off here, then control falls
  // through to ksm_ops, which sets them again from its own answers. If ksm_ops is null, they stay
  // off and the result is -1.
  if (key_state == 0) {
    CapsLock(false);
    NumberLock(false);
    if (trust) {
      for (int key : {vk::kShift, vk::kControl, vk::kAlt})
        SetKeyStatus(key, t_key_action::up, false);
      VEXA_TRACE(
          "key state is zero and config_reset_key_status_trust_key_state is true, "
          "keyboard modifier status synced by key state. ");
      return 0;
    }
  }
  if (d_->ksm_ops == nullptr) {
    VEXA_ERROR(
        "VEXA Keyboard Status Manage is not exist and key state is invalid, so we can "
        "not sync keyboard status. ");
    return -1;
  }
  VEXA_TRACE(
      "key state is invalid, but VEXA Keyboard Status Manage is exist, will sync "
      "keyboard status by ksm. ");
  // A query that is not provided counts as "no". For modifiers that means no call at all, since
  // only held ones are reported here, while both locks are always overwritten.
  auto yes = [](int (*query)()) { return query != nullptr && query() != 0; };
  if (yes(d_->ksm_ops->is_shift_down)) SetKeyStatus(vk::kShift, t_key_action::down, false);
  if (yes(d_->ksm_ops->is_ctrl_down)) SetKeyStatus(vk::kControl, t_key_action::down, false);
  if (yes(d_->ksm_ops->is_alt_down)) SetKeyStatus(vk::kAlt, t_key_action::down, false);
  CapsLock(yes(d_->ksm_ops->is_caps_locked));
  NumberLock(yes(d_->ksm_ops->is_num_locked));
  return 0;
}

// All conditions must hold, and the first that fails ends the check, so an empty list matches.
bool CBaseKeyFlow::CheckContextMatch(int vkey, std::vector<t_context_entry>& conditions) {
  for (const t_context_entry& c : conditions) {
    if (!c.has_value) {
      VEXA_TRACE("skip id: [%d] for has no value ", static_cast<int>(c.id));
      continue;
    }
    if (!HasContextValue(c.id)) {
      // An unset boolean counts as false. This is decided before is_not is looked at, so negation
      // has no effect on an unset value: a wanted false passes and every other condition that
      // carries a value fails.
      if (c.type == kContextBoolean && !c.boolean_value) {
        VEXA_TRACE("will continue, has no value, type is boolean, value is false ");
        continue;
      }
      VEXA_TRACE("not matched, has no value, type: [%d], value: [%s] ", c.type,
                 c.boolean_value ? "true" : "false");
      return false;
    }
    bool equal = true;
    switch (c.type) {
      case kContextInt32:
        equal = GetContextInt32Value(c.id) == c.int32_value;
        break;
      case kContextInt64:
        equal = GetContextInt64Value(c.id) == c.int64_value;
        break;
      case kContextBoolean:
        equal = GetContextBooleanValue(c.id) == c.boolean_value;
        break;
      case kContextId:
        // The stored integer is compared with the number of the id itself, not with whatever value
        // is kept under that id.
        equal = GetContextInt32Value(c.id) == static_cast<int>(c.context_id_value);
        break;
      case kContextString:
        // The placeholder stands for the key being dispatched, so the context value is read as an
        // integer. With vkey 65, a condition on last_key holds if 65 is stored there; WalkStages
        // records last_key only after a stage has run, so the check still sees the earlier key.
        equal = c.string_value == kInputPlaceholder
                    ? GetContextInt32Value(c.id) == vkey
                    : std::strcmp(GetContextStringValue(c.id), c.string_value.c_str()) == 0;
        break;
      case kContextInt32s: {  // lists take no negate flag
        const int value = GetContextInt32Value(c.id);
        if (std::find(c.int32s_value.begin(), c.int32s_value.end(), value) == c.int32s_value.end())
          return false;
        continue;
      }
      case kContextStrings: {
        const char* value = GetContextStringValue(c.id);
        if (std::find(c.strings_value.begin(), c.strings_value.end(), value) ==
            c.strings_value.end())
          return false;
        continue;
      }
      default:
        // A type without a case here places no restriction, and is_not is skipped too.
        continue;
    }
    if (c.is_not) equal = !equal;
    if (!equal) return false;
  }
  return true;
}

}  // namespace vexa::keyflow
