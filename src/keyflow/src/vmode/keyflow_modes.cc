// The key flow's V-mode and U-mode members: while the composition begins with
// "v" or "u" the engine is bypassed; typed characters go to the mode, whose
// text becomes the composition and whose candidates fill the key flow's
// candidate cache, and a choice or an interruption commits.
#include "keyflow_base/keyflow_p.h"
#include "vexa/keyflow/features/umode.h"
#include "vexa/keyflow/features/vmode.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {

namespace {

using t_key_action = IKeyFlow::t_key_action;
using CandidateSourceInfo = CBaseKeyFlow::CandidateSourceInfo;

// Declared ahead because the push members call it before its definition; both unnamed namespace
// blocks are the same namespace, so the two signatures must stay identical.
int PublishModeCandidates(KeyFlowPrivate& d, int vkey, t_key_action::e_type action,
                          const std::string& text, const std::vector<std::string>& candidates,
                          const char* tag);

}  // namespace

namespace {

constexpr int kDefaultCompositionMax = 56;
constexpr char kBackspace = 8;

using Id = t_context_id::e_type;
using Action = IKeyFlow::t_key_action::e_type;

// The characters of `chars` that fit under the composition limit; empty when
// not even the first one does. `tag` is "[KEYFLOW VMODE]" or "[KEYFLOW UMODE]".
std::string TakeChars(CBaseKeyFlow* flow, const std::string& chars, const char* tag) {
  int limit = flow->GetContextInt32Value(t_context_id::config_compositionsize_max);
  if (limit < 1) limit = kDefaultCompositionMax;
  // Apostrophes in the composition do not count towards the limit.
  const size_t base =
      helper::erase(flow->GetContextStringValue(t_context_id::result_composition), '\'').size();
  std::string taken;
  size_t backspaces = 0;
  for (char ch : chars) {
    if (ch == kBackspace) ++backspaces;
    // With a limit of 56 and 56 characters present, a backspace followed by "ab" takes the
    // backspace and "a": at "a" the length is 56 + 1 - 2 = 55, at "b" it is 56 + 2 - 2 = 56, which
    // ends the loop. The characters after that point are dropped too.
    size_t length = base + taken.size();
    // Each backspace removes itself and one character already there.
    const bool check = backspaces == 0 || length >= 2 * backspaces;
    // Subtracting only when `check` holds keeps the unsigned length from wrapping below zero. With
    // an empty composition a lone backspace has length 0, less than 2, so it is taken without a
    // limit test.
    if (backspaces > 0 && check) length -= 2 * backspaces;
    if (check && length >= static_cast<size_t>(limit)) {
      VEXA_ERROR(
          "%s composition length: [%zu] is too large, max composition length: [%d], will "
          "break ",
          tag, length, limit);
      break;
    }
    VEXA_TRACE("%s will push character: [%c] to chars vector ", tag, ch);
    taken += ch;
  }
  return taken;
}

// Decides which keys may choose a candidate after a decode. `kind` matters in V mode only; U mode
// has one fixed setting, in which digits choose and letters do not. The U branch leaves the
// click-only flag alone, and EndMode deletes all four flags when either mode ends.
void SetSelectionKeys(CBaseKeyFlow* flow, bool vmode, int32_t kind) {
  auto set = [flow](Id id, bool value) { flow->SetContextBooleanValue(id, value, true); };
  auto remove = [flow](Id id) { flow->DeleteContextValue(id); };
  if (!vmode) {
    set(t_context_id::state_alphabet_select_candidate, false);
    set(t_context_id::state_number_main_kb_select_candidate, true);
    set(t_context_id::state_number_mini_kb_select_candidate, true);
  } else if (kind == VMode::kText) {
    set(t_context_id::state_alphabet_select_candidate, false);
    set(t_context_id::state_number_main_kb_select_candidate, false);
    set(t_context_id::state_number_mini_kb_select_candidate, false);
    set(t_context_id::state_click_only_select_candidate, true);
  } else if (kind == VMode::kIncomplete) {
    set(t_context_id::state_click_only_select_candidate, true);
    // Deleted rather than set to false, so that a value stored by an earlier decode of the same
    // composition does not outlast it.
    remove(t_context_id::state_alphabet_select_candidate);
    remove(t_context_id::state_number_main_kb_select_candidate);
    remove(t_context_id::state_number_mini_kb_select_candidate);
  } else {
    set(t_context_id::state_alphabet_select_candidate, true);
    set(t_context_id::state_number_main_kb_select_candidate, false);
    set(t_context_id::state_number_mini_kb_select_candidate, false);
    // An earlier keystroke may have left text or incomplete input, both of which set this flag; it
    // has to go before letters can choose.
    remove(t_context_id::state_click_only_select_candidate);
  }
}

// What a choice or an interruption leaves behind.
void EndMode(CBaseKeyFlow* flow) {
  // The flow goes back to idle and the selection flags are deleted, so the next composition does
  // not inherit the key handling of this mode. The mode's own text is not touched here;
  // CommitAndLeave clears that separately.
  flow->SetContextStringValue(t_context_id::state_flow, "idle", true);
  for (Id id : {t_context_id::state_alphabet_select_candidate,
                t_context_id::state_number_main_kb_select_candidate,
                t_context_id::state_number_mini_kb_select_candidate,
                t_context_id::state_click_only_select_candidate,
                t_context_id::result_candidate_result, t_context_id::result_candidate_pinyin}) {
    flow->DeleteContextValue(id);
  }
}

// Fills in the commit alone; composition and candidates stay as a new result has them.
is::engine::tagResult CommitResult(const std::string& commit) {
  is::engine::tagResult result;
  result.commit = commit;
  return result;
}

// The characters of `chars` that fit, with the previous candidates and paging
// dropped; empty (and no result change) when nothing fits.
std::string TakeModeInput(CBaseKeyFlow* flow, const std::string& chars, const char* tag) {
  // Also empty when `chars` itself is empty. The callers then return -1 before decoding, so the
  // mode keeps its text and the old candidates stay in place.
  std::string taken = TakeChars(flow, chars, tag);
  if (taken.empty()) {
    flow->SetContextBooleanValue(t_context_id::state_result_changed, false, false);
    return taken;
  }
  // Paging is reset before the decode because PublishModeCandidates works out the previous and
  // next page flags from the current page index, and a new list has to start at its first page.
  flow->reset_page_params();
  flow->DeleteContextValue(t_context_id::result_candidate_result);
  flow->DeleteContextValue(t_context_id::result_candidate_focus);
  flow->DeleteContextValue(t_context_id::state_predict_using_prediction);
  return taken;
}

// Leaves V or U mode committing `commit`.
template <typename Mode>
int CommitAndLeave(CBaseKeyFlow* flow, Mode& mode, int vkey, Action action,
                   const std::string& commit) {
  // The mode is cleared before the result is built, so `commit` must not refer to text held by the
  // mode; the callers pass a string of their own.
  EndMode(flow);
  mode.Clear();
  return flow->UpdateResult(vkey, action, CommitResult(commit));
}

// Leaves V or U mode committing its candidate at `position`; -1 when there is
// none there or the mode refuses it.
template <typename Mode>
int CommitCandidate(CBaseKeyFlow* flow, Mode& mode, int vkey, Action action, int position) {
  if (position >= static_cast<int>(mode.candidates().size())) return -1;
  std::string commit;
  // A refusal returns before CommitAndLeave, so the flow state and the selection flags stay as
  // they were and the composition can go on.
  if (mode.Select(position, commit) != 0) return -1;
  return CommitAndLeave(flow, mode, vkey, action, commit);
}

// Commits candidate `index` of the current page (-1: the focused one) of V or
// U mode. `lead` opens the trace line.
template <typename Mode>
int SelectOnPage(CBaseKeyFlow* flow, Mode& mode, int page_index, int vkey, Action action, int index,
                 const char* lead) {
  if (index == -1) index = flow->GetContextInt32Value(t_context_id::result_candidate_focus);
  const int page_size = flow->GetContextInt32Value(t_context_id::config_pagesize);
  // The index counts within the page, the position within the whole list: index 1 on page index 2
  // with a page size of 5 gives position 11.
  const int position = index + page_size * page_index;
  VEXA_TRACE("%sindex: [%d], page size: [%d], real index: [%d], current page index: [%d] ", lead,
             index, page_size, position, page_index);
  return CommitCandidate(flow, mode, vkey, action, position);
}

}  // namespace

// Resets U mode and only notes whether a rare-character snapshot is to be loaded. The loading
// itself waits for the first accepted U mode input, so initialising does not pay for it.
void CBaseKeyFlow::UModeInit() {
  VEXA_TRACE("CBaseKeyFlow::UModeInit begin ");
  d_->umode.Init();
  d_->umode.ClearRareCharSnapshot();
  d_->rare_pending_ = !d_->rare_fldb_path_.empty();
  if (!d_->rare_pending_) {
    VEXA_TRACE("CBaseKeyFlow::UModeInit rare snapshot path is empty, will clear ");
  }
  VEXA_TRACE("CBaseKeyFlow::UModeInit end ");
}

namespace {

// The rare-character snapshot that UModeInit left for the first decode.
void OpenPendingRareSnapshot(KeyFlowPrivate& d) {
  if (!d.rare_pending_) return;
  // Cleared before the attempt, so a failed load is logged once and not repeated at each
  // keystroke. Decoding goes on either way, and UModeInit can set the flag again.
  d.rare_pending_ = false;
  VEXA_TRACE("CBaseKeyFlow::UModeInit loading rare snapshot: [%s] ", d.rare_fldb_path_.c_str());
  if (d.umode.LoadRareCharSnapshot(d.rare_fldb_path_)) {
    VEXA_TRACE("CBaseKeyFlow::UModeInit load rare snapshot success ");
  } else {
    VEXA_ERROR("CBaseKeyFlow::UModeInit load rare snapshot failed, path: [%s] ",
               d.rare_fldb_path_.c_str());
  }
}

}  // namespace

// Takes what fits, decodes it and publishes the outcome. The decode must come first, since the
// kind that sets the selection keys and the text that becomes the composition are both read from
// the mode afterwards.
int CBaseKeyFlow::PushCharsAndUpdateResultVModeOnly(int vkey, const std::string& chars,
                                                    t_key_action::e_type action) {
  const std::string taken = TakeModeInput(this, chars, "[KEYFLOW VMODE]");
  if (taken.empty()) return -1;
  const std::vector<std::string> candidates = d_->vmode.Decode(taken);
  SetSelectionKeys(this, true, d_->vmode.kind());
  return PublishModeCandidates(*d_, vkey, action, d_->vmode.text(), candidates, "[KEYFLOW VMODE]");
}

int CBaseKeyFlow::PushCharsAndUpdateResultUModeOnly(int vkey, const std::string& chars,
                                                    t_key_action::e_type action) {
  const std::string taken = TakeModeInput(this, chars, "[KEYFLOW UMODE]");
  if (taken.empty()) return -1;
  // Placed after the input check and before the decode: refused input loads nothing, while the
  // first accepted input can already use the snapshot.
  OpenPendingRareSnapshot(*d_);
  const std::vector<std::string> candidates = d_->umode.Decode(taken);
  SetSelectionKeys(this, false, 0);
  return PublishModeCandidates(*d_, vkey, action, d_->umode.text(), candidates, "[KEYFLOW UMODE]");
}

// Candidates go to the cache unconverted and to result_candidate_result
// through the commit conversion.
namespace {

int PublishModeCandidates(KeyFlowPrivate& d, int vkey, t_key_action::e_type action,
                          const std::string& text, const std::vector<std::string>& candidates,
                          const char* tag) {
  is::engine::tagResult result;
  result.composition = text;
  result.candidates[is::engine::t_candidate_type::pinyin].clear();
  result.candidates[is::engine::t_candidate_type::result] = candidates;
  d.q_->DeleteContextValue(t_context_id::result_candidate_result);
  // Cache and sources are emptied together and refilled in step, so that entry i of one describes
  // entry i of the other.
  d.candidate_cache.clear();
  d.candidate_sources.clear();
  for (size_t i = 0; i < candidates.size(); ++i) {
    d.q_->PushBackContextStringsValue(
        t_context_id::result_candidate_result,
        d.q_->ConvertCommitToTraditionalIfEnabled(candidates[i]).c_str(), true);
    d.candidate_cache.push_back(candidates[i]);
    CandidateSourceInfo source;
    // The position in the mode's full list, not within a page.
    source.engine_index = static_cast<int32_t>(i);
    d.candidate_sources.push_back(source);
  }
  const int page_size = d.q_->GetContextInt32Value(t_context_id::config_pagesize);
  d.q_->SetContextBooleanValue(t_context_id::result_prevPageExists, !d.q_->IsFirstPage(), true);
  // True only if something lies beyond the current page: on the first page with a page size of 5,
  // five candidates give false and six give true.
  d.q_->SetContextBooleanValue(
      t_context_id::result_nextPageExists,
      static_cast<size_t>(page_size) * (d.page_index + 1) < d.candidate_cache.size(), true);
  d.q_->DeleteContextValue(t_context_id::result_candidate_pinyin);
  VEXA_TRACE("%s compsition: [%s], size: [%zu] ", tag, text.c_str(), text.size());
  for (const auto& candidate : candidates) {
    VEXA_TRACE("%s one candidate: [%s] ", tag, candidate.c_str());
  }
  // With no text left, as after deleting the last character, there is no composition to show, so
  // the key flow is reset instead of updated.
  if (!text.empty()) return d.q_->UpdateResult(vkey, action, result);
  return d.q_->Reset(false, false);
}

}  // namespace

int CBaseKeyFlow::SelectAndUpdateResultVModeOnly(int vkey, t_key_action::e_type action, int index) {
  return SelectOnPage(
      this, d_->vmode, d_->page_index, vkey, action, index,
      "[KEYFLOW VMODE] CKeyFlow::SelectAndUpdateResultVModeOnly will do vmode select, ");
}

int CBaseKeyFlow::SelectAndUpdateResultUModeOnly(int vkey, t_key_action::e_type action, int index) {
  return SelectOnPage(this, d_->umode, d_->page_index, vkey, action, index,
                      "[KEYFLOW UMODE] SelectAndUpdateResultUModeOnly, ");
}

int CBaseKeyFlow::InterruptConversionAndAppendCommitVModeOnly(bool, bool, int vkey,
                                                              t_key_action::e_type action,
                                                              const char*, int) {
  // Interrupting commits the mode's text as it stands, not a candidate. It is copied first because
  // CommitAndLeave clears the mode before using it.
  const std::string commit = d_->vmode.text();
  return CommitAndLeave(this, d_->vmode, vkey, action, commit);
}

int CBaseKeyFlow::InterruptConversionAndAppendCommitUModeOnly(bool, bool, int vkey,
                                                              t_key_action::e_type action,
                                                              const char*, int) {
  // As in V mode, the text is copied before the mode is cleared, and the focused candidate plays
  // no part.
  const std::string commit = d_->umode.text();
  return CommitAndLeave(this, d_->umode, vkey, action, commit);
}

}  // namespace vexa::keyflow
