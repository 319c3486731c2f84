// Ending the current input and returning the session to the idle flow state.
#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// These values are deleted, so afterwards they are absent, not merely false or empty. state_flow
// is left out because Reset writes "idle" to it.
constexpr t_context_id::e_type kClearedByReset[] = {
    t_context_id::last_commit,
    t_context_id::last_key,
    t_context_id::last_type_down,
    t_context_id::last_timestamp,
    t_context_id::last_coordinate_x,
    t_context_id::last_coordinate_y,
    t_context_id::result_commit,
    t_context_id::result_composition,
    t_context_id::result_candidate_pinyin,
    t_context_id::result_candidate_result,
    t_context_id::result_candidate_focus,
    t_context_id::pinyin_candidate_focus,
    t_context_id::state_number_main_kb_select_candidate,
    t_context_id::state_number_mini_kb_select_candidate,
    t_context_id::state_alphabet_select_candidate,
    t_context_id::state_click_only_select_candidate,
    t_context_id::state_capslock,
    t_context_id::state_numberlock,
    t_context_id::state_scrolllock,
};

}  // namespace

// Ends the input in both cases. With restore_defaults the state values are copied from their
// config values; without it they keep what the user has now. sync_modal only decides whether
// SyncCurrentModalByEngine runs near the end.
int CBaseKeyFlow::Reset(bool restore_defaults, bool sync_modal) {
  d_->raw_word = false;
  for (t_context_id::e_type id : kClearedByReset) DeleteContextValue(id);
  SetContextStringValue(t_context_id::state_flow, "idle", true);
  d_->shuangpin.Clear();
  d_->vmode.Clear();
  d_->umode.Clear();
  UrlMailModeClear();
  if (restore_defaults) {
    // The config value is copied over the current state, so a switch made during the session is
    // lost here.
    SetContextBooleanValue(t_context_id::state_tradition,
                           GetContextBooleanValue(t_context_id::config_default_tradition), true);
    SetContextBooleanValue(t_context_id::state_fullshape,
                           GetContextBooleanValue(t_context_id::config_default_fullshape), true);
    SetContextBooleanValue(t_context_id::state_chinese_punctuation,
                           GetContextBooleanValue(t_context_id::config_chinese_punctuation), true);
    SetContextStringValue(t_context_id::state_encn,
                          GetContextStringValue(t_context_id::config_encn), true);
    DeleteContextValue(t_context_id::panel_virtualkeyboard_page_number_button_return);
    DeleteContextValue(t_context_id::panel_virtualkeyboard_page_symbol_button_return);
    DeleteContextValue(t_context_id::panel_virtualkeyboard_page_symbol_button_lock);
    // The window is shown unless the hide setting is both present and true: absent gives true,
    // false gives true, true gives false.
    const bool show =
        !HasContextValue(t_context_id::config_composition_wnd_virtualkeyboard_hide) ||
        !GetContextBooleanValue(t_context_id::config_composition_wnd_virtualkeyboard_hide);
    if (show) {
      VEXA_TRACE("will set context_composition_wnd_virtualkeyboard_show = true, this: [%p] ",
                 static_cast<void*>(this));
    } else {
      VEXA_TRACE("will set context_composition_wnd_virtualkeyboard_show = false, this: [%p] ",
                 static_cast<void*>(this));
    }
    SetContextBooleanValue(t_context_id::composition_wnd_virtualkeyboard_show, show, true);
    // Only "force" is acted on. With any other setting the stored composition bar value stays as
    // it is.
    if (std::string(GetContextStringValue(
            t_context_id::config_composition_bar_virtualkeyboard_show)) == "force") {
      VEXA_TRACE("will set context_composition_bar_virtualkeyboard_show = force, this: [%p] ",
                 static_cast<void*>(this));
      SetContextStringValue(t_context_id::composition_bar_virtualkeyboard_show, "force", true);
    }
  } else {
    // Written again with their own values so that the change handler runs for each.
    SetContextBooleanValue(t_context_id::state_tradition,
                           GetContextBooleanValue(t_context_id::state_tradition), true);
    SetContextBooleanValue(t_context_id::state_fullshape,
                           GetContextBooleanValue(t_context_id::state_fullshape), true);
    SetContextBooleanValue(t_context_id::state_chinese_punctuation,
                           GetContextBooleanValue(t_context_id::state_chinese_punctuation), true);
    // Held in a string of its own, so the text does not depend on the context's storage while the
    // same id is being overwritten.
    const std::string encn = GetContextStringValue(t_context_id::state_encn);
    SetContextStringValue(t_context_id::state_encn, encn.c_str(), true);
  }
  // Cleared ahead of ResetKeyStatus, so that call runs with the flag already false.
  d_->do_not_clear_on_reset_key_status = false;
  ResetKeyStatus(d_->dispatch_key_state_);
  // A modifier key being dispatched is held (or let go) as the dispatch noted it.
  if (d_->dispatch_key_state_ > 0 && vk::IsModifierKey(d_->dispatch_key_)) {
    // Comes after ResetKeyStatus so that the status written here is the one that remains. A key
    // that is not a modifier gets no such rewrite.
    SetKeyStatus(d_->dispatch_key_, d_->dispatch_action_, true);
  }
  // The page cache and the engine's input are dropped together. If the cache stayed filled, the
  // next AcquireResultInternal would serve candidates of the ended input instead of asking the
  // engine.
  reset_page_params();
  d_->engine->clear();
  if (sync_modal) SyncCurrentModalByEngine(true, false);
  // Runs whatever sync_modal says, and after the optional sync.
  UpdateSupportedModals(true);
  // Raised once, after the values, key status, cache and engine have all been reset, so a listener
  // does not meet a half-reset session.
  d_->RaiseResultChanged();
  return 0;
}

}  // namespace vexa::keyflow
