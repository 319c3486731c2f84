// Helpers shared by the stage handlers.
#include "stages/stage_support.h"

#include <cctype>
#include <vector>

#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow::stage {
namespace {

// Unshifted and shifted characters of the US layout.
constexpr char kUnshifted[] = "`1234567890-=[]\\;',./";
// Paired with kUnshifted by position, so both strings must keep the same length and order: '1' is
// at index 1 and gives '!', also at index 1. A character added to one needs its partner at the
// same place in the other.
constexpr char kShifted[] = "~!@#$%^&*()_+{}|:\"<>?";

const char* FindUnshifted(int ch) {
  // strchr would find the terminating NUL for 0, and it narrows its argument to char, so 0x131
  // could pass for '1' (0x31). Both are refused here.
  if (ch <= 0 || ch > 0x7F) return nullptr;
  return std::strchr(kUnshifted, ch);
}

}  // namespace

int ClearAndDecline(StageContext* flow) {
  flow->DeleteContextValue(t_context_id::result_commit);
  flow->DeleteContextValue(t_context_id::result_candidate_focus);
  return 0;
}

// The setting is tested first, so the composition is not examined while the key flow's own V mode
// is off.
bool VModeApplies(StageContext* flow) {
  return flow->GetContextBooleanValue(t_context_id::config_use_keyflow_vmode) && IsVMode(flow);
}

bool UModeApplies(StageContext* flow) {
  return flow->GetContextBooleanValue(t_context_id::config_use_keyflow_umode) && IsUMode(flow);
}

int KeyChar(int vkey) { return vexa::helper::vk2char(vkey); }

int LowerUnlessCaps(StageContext* flow, int ch) {
  // tolower is defined only for unsigned char values and EOF, so anything outside 0 to 0xFF is
  // returned as it came, including the -1 KeyChar gives for a key without a character.
  if (flow->CapsLock() || ch < 0 || ch > 0xFF) return ch;
  return std::tolower(ch);
}

int Shifted(int ch) {
  const char* at = FindUnshifted(ch);
  // The pointer's distance from the start of kUnshifted is the index into kShifted. Letters are
  // not in the table and come back unchanged.
  return at == nullptr ? ch : kShifted[at - kUnshifted];
}

bool HasShifted(int ch) { return FindUnshifted(ch) != nullptr; }

std::string Text(int ch) { return std::string(1, static_cast<char>(ch)); }

bool StringIs(StageContext* flow, t_context_id::e_type id, const char* text) {
  return std::strcmp(flow->GetContextStringValue(id), text) == 0;
}

// Exact match against each entry of the list; an empty list gives false.
bool StringIn(StageContext* flow, t_context_id::e_type id, t_context_id::e_type list) {
  std::vector<std::string> items;
  flow->GetContextStringsValue(list, items);
  const std::string value = flow->GetContextStringValue(id);
  for (const std::string& item : items)
    if (item == value) return true;
  return false;
}

// "xi'an" becomes "xian". The result is a new string, so the context value keeps its separators.
std::string CompositionWithoutApostrophes(StageContext* flow) {
  return vexa::helper::erase(flow->GetContextStringValue(t_context_id::result_composition), '\'');
}

IKeyFlow::t_key_from::e_type KeyFrom(StageContext* flow) {
  return flow->GetContextBooleanValue(t_context_id::state_from_application)
             ? IKeyFlow::t_key_from::application
             : IKeyFlow::t_key_from::system;
}

// Modifiers come from the dispatch's held bits and locks from the key flow, all read at the moment
// of the call. The valid flag is set even when nothing is held or locked.
int KeyWithState(StageContext* flow, int vkey) {
  namespace h = vexa::helper;
  int code = vkey | h::kKeyStateValid;
  const uint32_t held = flow->held_modifiers();
  if (held & vk::kShiftMask) code = h::set_shift_down(code);
  if (held & vk::kControlMask) code = h::set_ctrl_down(code);
  if (held & vk::kAltMask) code = h::set_alt_down(code);
  if (flow->CapsLock()) code = h::set_caps_locked(code);
  if (flow->NumberLock()) code = h::set_num_locked(code);
  return code;
}

// `vkey` must be the raw code, as the state is added here. The answer is that of the nested
// dispatch, so a handler can return it as its own.
int OfferAgain(StageContext* flow, int vkey, Action action, IKeyFlow::t_key_from::e_type from) {
  return flow->OnKeyAction(KeyWithState(flow, vkey), action, from);
}

void EnterState(StageContext* flow, const char* state) {
  flow->SetContextStringValue(t_context_id::state_flow, state, true);
}

}  // namespace vexa::keyflow::stage
