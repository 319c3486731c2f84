// Paging and focus while composing: Page Up/Down, the arrows, Tab, the paging
// punctuation keys, and Home/End/Left/Right moving the candidate focus.
#include <algorithm>

#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;
using Candidates = is::engine::t_candidate_type;

// The page is turned first and the result published afterwards, so that UpdateResult reports the
// new page.
void Page(StageContext* f, bool back, int vkey, Action action) {
  if (back) {
    f->PageUpInternal();
  } else {
    f->PageDownInternal();
  }
  f->UpdateResult(vkey, action);
}

// Page keys on the 9-key layout also move the focus between the pinyin row and the results.
void NineKeyPageOrFocus(StageContext* f, int vkey, Action action) {
  // Up and Page Up turn back while an earlier page exists, even if the pinyin row has the focus.
  // On the first page Up moves to the pinyin row and Page Up does nothing. Down and Page Down turn
  // forward unless the pinyin row has the focus; then Down returns to the results and Page Down
  // does nothing.
  const bool up = vkey == vk::kPageUp || vkey == vk::kUp;
  const bool pinyin_focused = f->HasContextValue(t_context_id::pinyin_candidate_focus);
  if (!f->IsFirstPage() && up) {
    Page(f, true, vkey, action);
  } else if (f->IsFirstPage() && vkey == vk::kUp) {
    // The presence of a focus value tells which row is active, so one is deleted whenever the
    // other is set. Leaving both would make c14_32 move the pinyin focus.
    f->DeleteContextValue(t_context_id::result_candidate_focus);
    f->SetContextInt32Value(t_context_id::pinyin_candidate_focus, 0, true);
  } else if (!pinyin_focused && !up) {
    Page(f, false, vkey, action);
  } else if (pinyin_focused && vkey == vk::kDown) {
    f->DeleteContextValue(t_context_id::pinyin_candidate_focus);
    f->SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
  }
}

// Moves the focus within the pinyin row of the 9-key layout.
void MovePinyinFocus(StageContext* f, int vkey, const is::engine::tagResult& r) {
  f->DeleteContextValue(t_context_id::result_candidate_focus);
  auto it = r.candidates.find(Candidates::pinyin);
  // Becomes -1 when the result has no pinyin list or an empty one; the focus is then removed,
  // since no index would be valid.
  const int last = (it == r.candidates.end() ? 0 : static_cast<int>(it->second.size())) - 1;
  if (last < 0) {
    f->DeleteContextValue(t_context_id::pinyin_candidate_focus);
    return;
  }
  const int p = f->GetContextInt32Value(t_context_id::pinyin_candidate_focus);
  int next = p;
  if (vkey == vk::kEnd) next = last;
  if (vkey == vk::kHome) next = 0;
  // A negative index means nothing is focused, so Left clears the value instead of moving. Right
  // from -1 gives 0, the first syllable.
  if (vkey == vk::kLeft) {
    if (p < 0) {
      f->DeleteContextValue(t_context_id::pinyin_candidate_focus);
      return;
    }
    next = p > 0 ? p - 1 : 0;
  }
  // The focus stops at both ends and does not wrap or turn the page: with four syllables, Right on
  // index 3 stays at 3 and Left on 0 stays at 0.
  if (vkey == vk::kRight) next = p < last ? p + 1 : last;
  f->SetContextInt32Value(t_context_id::pinyin_candidate_focus, next, true);
}

// Moves the focus within the result row; past either end of the page it turns the page.
void MoveResultFocus(StageContext* f, int vkey, Action action, const is::engine::tagResult& r) {
  f->DeleteContextValue(t_context_id::pinyin_candidate_focus);
  int page_size = f->GetContextInt32Value(t_context_id::config_pagesize);
  // An unset or invalid page size counts as 5, which keeps the count below from becoming zero or
  // negative while candidates exist.
  if (page_size < 1) page_size = 5;
  auto it = r.candidates.find(Candidates::result);
  const int shown = it == r.candidates.end() ? 0 : static_cast<int>(it->second.size());
  // The last page may be shorter than the page size: with size 5 and 3 candidates the count is 3,
  // and End moves the focus to index 2.
  const int count = std::min(page_size, shown);
  if (count == 0) {
    f->DeleteContextValue(t_context_id::result_candidate_focus);
    return;
  }
  const int focus = f->GetContextInt32Value(t_context_id::result_candidate_focus);
  int next = focus;
  if (vkey == vk::kEnd) next = count - 1;
  if (vkey == vk::kHome) next = 0;
  if (vkey == vk::kLeft) {
    if (focus < 0) {
      f->DeleteContextValue(t_context_id::result_candidate_focus);
      return;
    }
    // Turning the page returns early, so no index of the old page is stored over the focus of the
    // new one.
    if (focus == 0) return Page(f, true, vkey, action);
    next = focus - 1;
  }
  if (vkey == vk::kRight) {
    // With 3 candidates, Right on index 2 turns the page forward, while on index 1 it moves to 2.
    if (focus >= count - 1) return Page(f, false, vkey, action);
    next = focus + 1;
  }
  f->SetContextInt32Value(t_context_id::result_candidate_focus, next, true);
}

int TabPage(StageContext* f, int vkey, Action action, bool back) {
  // In this state Tab does not page: both directions commit the focused candidate, and the
  // direction is ignored.
  if (StringIs(f, t_context_id::state_flow, "multilingual")) {
    f->InterruptConversionAndAppendCommit(true, true, vkey, action, nullptr, -1);
  } else {
    Page(f, back, vkey, action);
  }
  return 1;
}

}  // namespace

namespace stage {

// Shared by composing and prediction stages. The text is chosen in rising priority: the key's own
// character, then the Chinese form unless Caps Lock is on, then the full-width form, which
// overrides both. It is used only when the key's paging option is off.
int PageOrCommitPunctuation(StageContext* f, int vkey, Action action) {
  std::string text = Text(KeyChar(vkey));
  if (!f->CapsLock() && f->GetContextBooleanValue(t_context_id::state_chinese_punctuation))
    text = ChinesePunctForKey(vkey);
  if (f->GetContextBooleanValue(t_context_id::state_fullshape)) text = FullwidthPunctForKey(vkey);
  // The default option serves the keys that are neither brackets nor comma and period; those two
  // pairs each have their own.
  t_context_id::e_type option = t_context_id::config_shortcut_key_paging_plus_minus;
  if (vkey == vk::kOpenBracket || vkey == vk::kCloseBracket)
    option = t_context_id::config_shortcut_key_paging_square_brackets;
  if (vkey == vk::kComma || vkey == vk::kPeriod)
    option = t_context_id::config_shortcut_key_paging_angle_brackets;
  if (f->GetContextBooleanValue(option)) {
    // The first key of each pair turns back and its partner forward: with the angle bracket option
    // on, comma goes to the previous page and period to the next. With it off, comma commits the
    // candidate followed by the comma text.
    const bool back = vkey == vk::kOpenBracket || vkey == vk::kComma || vkey == vk::kMinus;
    Page(f, back, vkey, action);
  } else {
    f->InterruptConversionAndAppendCommit(true, true, vkey, action, text.c_str(), -1);
  }
  return 1;
}

}  // namespace stage

int c6_19_e10_60(int vkey, Action action, StageContext* f) {
  // Only this layout has a second row to move into; elsewhere the four keys just turn the page.
  if (StringIs(f, t_context_id::current_modal_page, "9key")) {
    NineKeyPageOrFocus(f, vkey, action);
  } else {
    Page(f, vkey == vk::kPageUp || vkey == vk::kUp, vkey, action);
  }
  return 1;
}

int c6_20(int vkey, Action action, StageContext* f) {
  if (IsVMode(f)) return ClearAndDecline(f);
  if (IsUrlOrMailMode(f)) {
    // The address stages take "-" and "." themselves.
    if (!f->GetContextBooleanValue(t_context_id::config_use_keyflow_nmode))
      return ClearAndDecline(f);
    // With the option on, the remaining keys, such as comma and the brackets, still page or commit
    // as in a normal composition.
    if (vkey == vk::kMinus || vkey == vk::kPeriod) return ClearAndDecline(f);
  }
  return PageOrCommitPunctuation(f, vkey, action);
}

int c6_21_e7_54(int vkey, Action action, StageContext* f) {
  return TabPage(f, vkey, action, false);
}
int c6_22_e7_55(int vkey, Action action, StageContext* f) { return TabPage(f, vkey, action, true); }

// The result is fetched first because both movers need the candidate counts to limit the index.
// The result row is the default when no pinyin focus is set.
int c14_32(int vkey, Action action, StageContext* f) {
  is::engine::tagResult r;
  f->AcquireResult(r);
  if (StringIs(f, t_context_id::current_modal_page, "9key") &&
      f->HasContextValue(t_context_id::pinyin_candidate_focus)) {
    MovePinyinFocus(f, vkey, r);
  } else {
    MoveResultFocus(f, vkey, action, r);
  }
  return 1;
}

}  // namespace vexa::keyflow
