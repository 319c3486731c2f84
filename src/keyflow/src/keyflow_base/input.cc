// Pushing typed characters to the engine: the composition limit and the repeat throttle.
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

constexpr int kDefaultCompositionMax = 56;
constexpr int kThrottleMinLength = 5;  // bytes of composition before repeats are dropped
constexpr uint64_t kThrottleWindowMs = 31;
constexpr int kEngineNoMode = -2;  // an engine without input mode

// Length in bytes without the syllable separators.
size_t CompositionLength(const char* composition) {
  size_t length = 0;
  for (const char* p = composition; *p != '\0'; ++p)
    if (*p != '\'') ++length;
  return length;
}

}  // namespace

std::string KeyFlowPrivate::TypedWithKey(std::string typed, int ch) {
  if (ch == 8) {
    if (!typed.empty()) typed.pop_back();
  } else if (ch >= 0x20 && ch < 0x7F) {
    typed.push_back(static_cast<char>(ch));
  }
  return typed;
}

void KeyFlowPrivate::DeleteSelectionStates() {
  q_->DeleteContextValue(t_context_id::state_alphabet_select_candidate);
  q_->DeleteContextValue(t_context_id::state_number_main_kb_select_candidate);
  q_->DeleteContextValue(t_context_id::state_number_mini_kb_select_candidate);
  q_->DeleteContextValue(t_context_id::state_click_only_select_candidate);
}

void KeyFlowPrivate::EndComposition() {
  q_->SetContextStringValue(t_context_id::state_flow, "idle", true);
  DeleteSelectionStates();
  shuangpin.Clear();
}

bool KeyFlowPrivate::SetEngineModeAgain() {
  const std::string mode = q_->GetContextStringValue(t_context_id::current_mode);
  const std::string language = q_->GetContextStringValue(t_context_id::current_language);
  if (mode.empty() || language.empty() || mode == "invalid" || mode == "kb_direct") return false;
  const int r = engine->set_mode(mode, language);
  VEXA_ERROR_LIMITED("engine has no input mode: [%s], [%s] set again, answer [%d] ", mode.c_str(),
                     language.c_str(), r);
  return r == 0;
}

int CBaseKeyFlow::CheckPushCharPreconditions(int vkey, int ch, t_key_action::e_type action,
                                             long& now_ms) {
  now_ms = 0;
  int max = GetContextInt32Value(t_context_id::config_compositionsize_max);
  if (max < 1) max = kDefaultCompositionMax;
  const size_t length = CompositionLength(GetContextStringValue(t_context_id::result_composition));
  if (ch != 8 && length >= static_cast<size_t>(max)) {
    SetContextBooleanValue(t_context_id::state_result_changed, false, false);
    return -1;
  }
  if (GetContextBooleanValue(t_context_id::config_repeat_key_throttle_enable) &&
      IsRepeatLimitedKey(ch, action) && length >= static_cast<size_t>(kThrottleMinLength)) {
    now_ms = d_->steady_now_ms_();
    // Unsigned difference: a clock that went backwards never throttles. Only a
    // press that follows the last one without its release is an auto-repeat: a
    // fast typist's doubled letter ("zhongguo") comes as press, release, press.
    const uint64_t elapsed = static_cast<uint64_t>(now_ms - d_->last_push_time_ms);
    if (vkey == d_->last_push_vkey && !d_->last_push_released && d_->last_push_time_ms >= 1 &&
        elapsed <= kThrottleWindowMs) {
      SetContextBooleanValue(t_context_id::state_result_changed, false, false);
      return 1;
    }
  }
  return 0;
}

int CBaseKeyFlow::PushCharAndUpdateResult(int vkey, int ch, t_key_action::e_type action) {
  long now_ms = 0;
  const int checked = CheckPushCharPreconditions(vkey, ch, action, now_ms);
  if (checked != 0) return checked;
  if (now_ms > 0) {
    d_->last_push_time_ms = now_ms;
    d_->last_push_vkey = vkey;
    d_->last_push_released = false;
  }
  std::string typed = GetContextStringValue(t_context_id::result_composition);
  std::erase(typed, '\'');
  const bool composing = !typed.empty();
  const bool refused_before = d_->engine_refused_key;
  std::vector<int> out;
  int pushed = d_->engine->push_chars({ch}, out);
  reset_page_params();
  is::engine::tagResult result;
  d_->fetch_status = 0;
  AcquireResultInternal(result);
  if (pushed == kEngineNoMode || d_->fetch_status == kEngineNoMode) {
    // The engine lost its mode (and with it any composition). The key goes
    // again when it starts a composition; one under way is gone, and the
    // letters after it must not make another.
    pushed = kEngineNoMode;
    if (d_->SetEngineModeAgain() && !composing) {
      d_->engine_refused_key = refused_before;  // the key goes again
      out.clear();
      pushed = d_->engine->push_chars({ch}, out);
      reset_page_params();
      result = is::engine::tagResult();
      d_->fetch_status = 0;
      AcquireResultInternal(result);
      if (d_->fetch_status != 0 && pushed == 0) pushed = d_->fetch_status;
    }
  }
  if (pushed != 0) {
    // The engine did not take the key (no service, a failed call): nothing
    // typed may vanish. Under way, the composition is committed as typed
    // with the key applied to it (the application gets the letters in the
    // order typed) and the engine is cleared; otherwise the key goes on to
    // the application itself (the stage's answer is turned, see
    // WalkStages).
    VEXA_ERROR_LIMITED("engine did not take the key [%d] (answer [%d]): typed raw ", ch, pushed);
    d_->engine_refused_key = true;
    result = is::engine::tagResult();
    if (composing) result.commit = d_->TypedWithKey(std::move(typed), ch);
    // Cleared even when nothing was composed: an engine late past its
    // client's bound still applies the key when it runs again, and the
    // next word must not begin with it.
    (void)d_->engine->clear();
    reset_page_params();
    d_->EndComposition();
    for (t_context_id::e_type id :
         {t_context_id::result_candidate_result, t_context_id::result_candidate_pinyin,
          t_context_id::result_candidate_focus})
      DeleteContextValue(id);
    return UpdateResult(vkey, action, result);
  }
  if (GetContextBooleanValue(t_context_id::config_custom_phrase))
    CustomPhraseQueryCandidates(result);
  if (result.composition.empty()) d_->EndComposition();
  return UpdateResult(vkey, action, result);
}

int CBaseKeyFlow::PushVKAndUpdateResult(int vkey, t_key_action::e_type action) {
  int ch = 8;
  if (vkey != 8) {
    const int typed = vexa::helper::vk2char(vkey);
    if (typed == -1) return -99;
    ch = typed <= 0xFF ? std::tolower(typed) : typed;
  }
  return PushCharAndUpdateResult(vkey, ch, action);
}

}  // namespace vexa::keyflow
