// Dispatch of key actions to the installed stages, and touches.
//
// The walk runs its cheapest checks first (mask equality, flow state) before the
// condition list and the key-set lookup, and allocates nothing but, for a stage
// that runs, a copy of a long composition (kept in case the engine fails).
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

// Caps Lock, Num Lock, Scroll Lock and both sides of Shift, Control and Alt: their
// release is never consumed.
bool IsModifierOrLockKey(int key) {
  return key == vk::kCapsLock || key == vk::kNumLock || key == vk::kScrollLock ||
         vk::IsModifierKey(key);
}

const char* ActionName(IKeyFlow::t_key_action::e_type action) {
  return action == IKeyFlow::t_key_action::down ? "down" : "up";
}

char Printable(int key) {
  const int c = vexa::helper::vk2char(key);
  return c > 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
}

}  // namespace

int64_t KeyFlowPrivate::NowSinceBase() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() - time_base_ms;
}

int CBaseKeyFlow::OnKeyAction(int vkey, t_key_action::e_type action, t_key_from::e_type from) {
  // Stages offer a key to the whole table again (and an application's key is dispatched
  // once more as a system key); a depth bound keeps a loop of such offers finite.
  if (d_->dispatch_depth_ >= d_->kMaxDispatchDepth) {
    VEXA_ERROR("key offered again too often within one key, depth: [%d], key dropped ",
               d_->dispatch_depth_);
    return 0;
  }
  // A commit is the result of the key that made it: a press that goes on
  // without one (a key a raw word passes on, a catch-all) must not hand the
  // host the commit of a key before it, whose release, which clears it, may
  // never have come (a host drops a release that waited too long).
  if (d_->dispatch_depth_ == 0 && action == t_key_action::down)
    DeleteContextValue(t_context_id::result_commit);
  ++d_->dispatch_depth_;
  const int handled = d_->Dispatch(vkey, action, from);
  --d_->dispatch_depth_;
  return handled;
}

int KeyFlowPrivate::Dispatch(int vkey, t_key_action::e_type action, t_key_from::e_type from) {
  q_->DeleteContextValue(t_context_id::state_result_changed);
  VEXA_TRACE(
      "OnKeyAction will reset key status, vkey: [%c:0x%08x], key_action: [%s], from: [%s] ",
      Printable(vexa::helper::raw_vkey_code(vkey)), static_cast<unsigned>(vkey), ActionName(action),
      q_->GetContextBooleanValue(t_context_id::state_from_application) ? "application" : "system");
  const int key_state = vexa::helper::raw_key_state(vkey);
  q_->ResetKeyStatus(key_state);
  // A reset while the stages run (leaving the prediction after a commit, among others) keeps
  // the key's own state: the keyboard read now may already hold a later key's modifiers (a
  // front-end that sends keys without waiting, a busy machine).
  const int outer_key_state = dispatch_key_state_;
  const int outer_key = dispatch_key_;
  const t_key_action::e_type outer_action = dispatch_action_;
  dispatch_key_state_ = key_state > 0 ? key_state : -1;
  dispatch_key_ = vexa::helper::raw_vkey_code(vkey);
  dispatch_action_ = action;
  const int handled = DispatchWithState(vkey, action, from);
  dispatch_key_state_ = outer_key_state;
  dispatch_key_ = outer_key;
  dispatch_action_ = outer_action;
  return handled;
}

int KeyFlowPrivate::DispatchWithState(int vkey, t_key_action::e_type action,
                                      t_key_from::e_type from) {
  const int key = vexa::helper::raw_vkey_code(vkey);
  const int64_t now = NowSinceBase();
  // The mode is asked once a key (a key offered again within it asks
  // nothing), never while a word goes raw: the word needs no mode, and an
  // engine that does not answer would hold every letter of it for its
  // bound. A failed question keeps the last known mode, with which the key
  // goes on as usual (see SyncCurrentModalFromEngine).
  if (dispatch_depth_ == 1 && !raw_word &&
      std::strcmp(q_->GetContextStringValue(t_context_id::current_mode), "kb_direct") != 0)
    q_->SyncCurrentModalByEngine(false, false);
  if (from == t_key_from::application && action == t_key_action::down)
    return DispatchFromApplication(vkey);
  q_->SetKeyStatus(key, action, vk::IsModifierKey(key));
  if (action == t_key_action::up && key == vexa::helper::raw_vkey_code(last_push_vkey))
    last_push_released = true;
  return WalkStages(key, action, now);
}

// An application's key down runs the whole dispatch as a system key; when nothing took
// it and nothing was committed, control keys are committed as control characters.
int KeyFlowPrivate::DispatchFromApplication(int vkey) {
  q_->SetContextBooleanValue(t_context_id::state_from_application, true, true);
  const int r = q_->OnKeyAction(vkey, t_key_action::down, t_key_from::system);
  q_->DeleteContextValue(t_context_id::state_from_application);
  if (r != 0) return r;
  if (q_->GetContextStringValue(t_context_id::result_commit)[0] != '\0') return 0;
  const int key = vexa::helper::raw_vkey_code(vkey);
  const char* text = nullptr;
  if (flag_keys_down != 0) {
    if (key == vk::kBackspace) text = "\x08";
    if (key == vk::kDelete) text = "\x7f";
  } else {
    switch (key) {
      case vk::kBackspace:
        text = "\x08";
        break;
      case vk::kTab:
        text = "\x09";
        break;
      case vk::kEnter:
        text = "\x0a";
        break;
      case vk::kEscape:
        text = "\x1b";
        break;
      case vk::kDelete:
        text = "\x7f";
        break;
      default:
        break;
    }
  }
  if (text != nullptr) q_->SetContextStringValue(t_context_id::result_commit, text, true);
  return 0;
}

int KeyFlowPrivate::WalkStages(int key, t_key_action::e_type action, int64_t now) {
  const bool down = action == t_key_action::down;
  if (int answer = 0; raw_word && RawWordKey(key, action, now, answer)) return answer;
  t_key_flow_entry* const* stages = down ? down_stages.get() : up_stages.get();
  const StageHandler* built_in = down ? down_built_in.get() : up_built_in.get();
  const size_t count = down ? down_stage_count : up_stage_count;
  for (size_t i = 0; i < count; ++i) {
    t_key_flow_entry* entry = stages[i];
    if (!q_->CheckKeyDown(entry->modifier_mask)) {
      VEXA_TRACE(
          "[KEYFLOW] OnKeyAction, will skip handler, name: [%s], check key down: "
          "[%s-0x%08x-0x%08x], vkey: [%c:%d], key_action: [%s] ",
          entry->name.c_str(), "false", entry->modifier_mask, flag_keys_down, Printable(key), key,
          ActionName(action));
      continue;
    }
    if (entry->flow_state != t_keyflow_state::any && !FlowStateMatches(entry->flow_state)) {
      VEXA_TRACE(
          "[KEYFLOW] OnKeyAction, will skip handler, name: [%s], check state matched: "
          "[%s], vkey: [%c:%d], key_action: [%s] ",
          entry->name.c_str(), "false", Printable(key), key, ActionName(action));
      continue;
    }
    if (!entry->no_conditions && !q_->CheckContextMatch(key, entry->conditions)) {
      VEXA_TRACE(
          "[KEYFLOW] OnKeyAction, will skip handler, name: [%s], check context matched: "
          "[%s], vkey: [%c:%d], key_action: [%s] ",
          entry->name.c_str(), "false", Printable(key), key, ActionName(action));
      continue;
    }
    if (entry->keys.count(key) == 0) continue;
    VEXA_TRACE(
        "[KEYFLOW] OnKeyAction will run handler, name: [%s], vkey: [%c:%d], key_action: "
        "[%d], from: [%s], check key down: [%s-0x%08x-0x%08x] ",
        entry->name.c_str(), Printable(key), key, static_cast<int>(action),
        q_->GetContextBooleanValue(t_context_id::state_from_application) ? "application" : "system",
        "true", entry->modifier_mask, flag_keys_down);
    engine_refused_key = false;
    std::string composed = q_->GetContextStringValue(t_context_id::result_composition);
    if (RunStage(entry, built_in[i], key, action) == 1) {
      VEXA_TRACE("[KEYFLOW] handler: [%s], return HANDLED ", entry->name.c_str());
      RecordLastKey(key, action, now);
      if (engine_refused_key) return GiveKeyBack(key, action, std::move(composed));
      return (!down && IsModifierOrLockKey(key)) ? 0 : 1;
    }
    VEXA_TRACE("[KEYFLOW] handler: [%s], return UNHANDLED ", entry->name.c_str());
  }
  RecordLastKey(key, action, now);
  if (down) q_->DeleteContextValue(t_context_id::last_commit);
  return 0;
}

// The engine failed while the key ran (no service, a failed call). A key
// that found a composition ends it: what the stage committed stands, else
// the letters are committed as typed with the key applied to them, and the
// key is taken (a commit and the key passed on could reach the application
// in either order). A key that found none goes on to the application.
// When the key was a letter of a word, the rest of the word follows it raw
// (RawWordKey): an engine that answers again mid-word must not make a
// composition of the word's last letters.
int KeyFlowPrivate::GiveKeyBack(int key, t_key_action::e_type action, std::string composed) {
  engine_refused_key = false;
  if (action == t_key_action::down && IsWordKey(key)) raw_word = true;
  if (q_->GetContextStringValue(t_context_id::result_commit)[0] != '\0') return 1;
  std::erase(composed, '\'');
  if (composed.empty()) return 0;
  VEXA_ERROR_LIMITED("engine failed with key [%d] under way: composition committed as typed ", key);
  int ch = key == vk::kBackspace ? 8 : vexa::helper::vk2char(key);
  // A letter in the case it was typed: the key code names the capital.
  const bool upper = ((flag_keys_down & vk::kShiftMask) != 0) != caps_lock;
  if (ch >= 'A' && ch <= 'Z' && !upper) ch += 'a' - 'A';
  (void)engine->clear();
  EndComposition();
  (void)q_->UpdateResult(key, action, TypedWithKey(std::move(composed), ch).c_str());
  return 1;
}

bool KeyFlowPrivate::IsWordKey(int key) const {
  return vexa::helper::word_key_role(key, (flag_keys_down & vk::kShiftMask) != 0,
                                     (flag_keys_down & ~vk::kShiftMask) != 0) ==
         vexa::helper::WordKey::kPart;
}

// A word whose letters the engine could not take goes on as typed to its
// end: its letters are not taken, so the application gets them with the
// case typed, in order; the key that ends it (a space, a digit, Return,
// punctuation, Escape, a chord) is not taken either and ends the raw word.
// Modifier and lock keys and every release take their usual way (a Shift
// tap still switches).
bool KeyFlowPrivate::RawWordKey(int key, t_key_action::e_type action, int64_t now, int& answer) {
  if (action != t_key_action::down || IsModifierOrLockKey(key) || key == vk::kPassThrough ||
      key == vk::kRefresh)
    return false;
  if (!IsWordKey(key)) {
    raw_word = false;
    VEXA_TRACE("[KEYFLOW] key [%d] ends a word typed raw ", key);
  }
  RecordLastKey(key, action, now);
  q_->DeleteContextValue(t_context_id::last_commit);
  answer = 0;
  return true;
}

int KeyFlowPrivate::RunStage(t_key_flow_entry* entry, StageHandler built_in, int key,
                             t_key_action::e_type action) {
  if (built_in != nullptr) return built_in(key, action, stage_context());
  return entry->handler(key, action, q_);
}

void KeyFlowPrivate::RecordLastKey(int key, t_key_action::e_type action, int64_t now) {
  q_->SetContextInt64Value(t_context_id::last_timestamp, now, true);
  q_->SetContextInt32Value(t_context_id::last_key, key, true);
  q_->SetContextBooleanValue(t_context_id::last_type_down, action == t_key_action::down, true);
}

bool KeyFlowPrivate::FlowStateMatches(t_keyflow_state::e_type filter) {
  using S = t_keyflow_state;
  int current = q_->GetContextInt32Value(t_context_id::state_flow_enum);
  if (current < S::idle) current = S::idle;
  if (filter == current) return true;
  auto one_of = [current](std::initializer_list<S::e_type> states) {
    for (S::e_type s : states)
      if (s == current) return true;
    return false;
  };
  switch (filter) {
    case S::any:
      return true;
    case S::idle_chinese_handwriting:
      return one_of({S::idle, S::chinese, S::handwriting});
    case S::chinese_handwriting:
      return one_of({S::chinese, S::handwriting});
    case S::chinese_multilingual:
      return one_of({S::chinese, S::multilingual});
    case S::urlmail_chinese_multilingual:
      return one_of({S::urlmail, S::chinese, S::multilingual});
    case S::chinese_handwriting_multilingual:
      return one_of({S::chinese, S::handwriting, S::multilingual});
    case S::not_idle:
      return one_of({S::urlmail, S::chinese, S::handwriting, S::multilingual});
    default:
      return false;
  }
}

int CBaseKeyFlow::OnTouch(int x, int y) {
  DeleteContextValue(t_context_id::state_result_changed);
  DeleteContextValue(t_context_id::state_predict_using_prediction);
  if (d_->predictor_ != nullptr) d_->predictor_->reset();
  const int64_t now = d_->NowSinceBase();
  if (std::strcmp(GetContextStringValue(t_context_id::current_mode), "kb_direct") != 0)
    SyncCurrentModalByEngine(false, false);
  std::vector<int> out;
  d_->engine->push_coordinates({{x, y}}, out);
  reset_page_params();
  SetContextStringValue(t_context_id::state_flow, "handwriting", true);
  SetContextBooleanValue(t_context_id::state_number_main_kb_select_candidate, true, true);
  SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, true, true);
  if (x == -1 && (y == -1 || y == 0)) {
    is::engine::tagResult result;
    AcquireResultInternal(result);
    UpdateResult(0, t_key_action::down, result);
  }
  SetContextInt64Value(t_context_id::last_timestamp, now, true);
  SetContextInt32Value(t_context_id::last_coordinate_x, x, true);
  SetContextInt32Value(t_context_id::last_coordinate_y, y, true);
  return 0;
}

}  // namespace vexa::keyflow
