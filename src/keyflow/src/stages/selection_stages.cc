// Candidate selection while composing: Space takes the focused candidate, digits,
// numpad digits and the letters A to I take a candidate by its number on the page.
#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;
using Candidates = is::engine::t_candidate_type;

// Selects index `index` of the current page (-1: the focused candidate) in whichever
// input has the composition; 1 when the selection was made.
int SelectOnPage(StageContext* f, int vkey, Action action, int index) {
  if (VModeApplies(f)) return f->SelectAndUpdateResultVModeOnly(vkey, action, index) == 0;
  if (UModeApplies(f)) return f->SelectAndUpdateResultUModeOnly(vkey, action, index) == 0;
  return f->SelectAndUpdateResult(vkey, action, Candidates::result, index) >= 0 ? 1 : 0;
}

// Key `base + n` selects candidate n of the page (1 is the first).
int SelectByNumber(StageContext* f, int vkey, Action action, int base) {
  const int n = vkey - base;
  if (n > f->GetContextInt32Value(t_context_id::config_pagesize)) return ClearAndDecline(f);
  return SelectOnPage(f, vkey, action, n - 1);
}

// On the 9-key layout the focus may sit on the pinyin row; Space takes that syllable
// and puts the focus back on the results. True when it did.
bool SelectFocusedPinyin(StageContext* f) {
  if (!StringIs(f, t_context_id::current_modal_page, "9key") ||
      !f->HasContextValue(t_context_id::pinyin_candidate_focus))
    return false;
  f->SelectCandidate(Candidates::pinyin, -1);
  f->DeleteContextValue(t_context_id::pinyin_candidate_focus);
  f->SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
  return true;
}

}  // namespace

int c11_27_e7_56(int vkey, Action action, StageContext* f) {
  if (SelectFocusedPinyin(f)) return 1;
  if (StringIs(f, t_context_id::state_flow, "multilingual")) {
    f->InterruptConversionAndAppendCommit(true, true, vkey, action, nullptr, -1);
    return 1;
  }
  return SelectOnPage(f, vkey, action, -1);
}

int c12_28(int vkey, Action action, StageContext* f) {
  return SelectByNumber(f, vkey, action, vk::k0);
}

int c12_29_0(int vkey, Action action, StageContext* f) {
  const int ch = KeyChar(vkey);
  const std::string text = ch == -1 ? std::string() : Text(ch);
  f->InterruptConversionAndAppendCommit(true, true, vkey, action, text.c_str(), -1);
  return 1;
}

int c12_29(int vkey, Action action, StageContext* f) {
  return SelectByNumber(f, vkey, action, vk::kNumpad0);
}

int c13_31(int vkey, Action action, StageContext* f) {
  return SelectByNumber(f, vkey, action, vk::kA - 1);
}

// Registered after c6_19_e10_60, which takes the same keys first.
int c8_23(int, Action, StageContext* f) { return ClearAndDecline(f); }
int c8_24(int, Action, StageContext* f) { return ClearAndDecline(f); }
int c9_25(int, Action, StageContext* f) { return ClearAndDecline(f); }
int c9_26(int, Action, StageContext* f) { return ClearAndDecline(f); }

namespace stage {

bool TakeFocusedPinyin(StageContext* f) { return SelectFocusedPinyin(f); }

}  // namespace stage
}  // namespace vexa::keyflow
