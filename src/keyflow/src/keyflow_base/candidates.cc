// Candidate edits on the cache (index and position count from the cache start).
#include "keyflow_base/keyflow_p.h"

namespace vexa::keyflow {

// Ends each edit: the stored result and focus are dropped, the result is acquired again, and the
// focus returns to entry 0 when there are candidates. With none, the focus stays deleted.
void KeyFlowPrivate::RefreshAfterEdit() {
  q_->DeleteContextValue(t_context_id::result_candidate_result);
  q_->DeleteContextValue(t_context_id::result_candidate_focus);
  is::engine::tagResult fresh;
  q_->AcquireResultInternal(fresh);
  // Written directly because the change handler leaves a stored false alone; an edit has to raise
  // the mark in that case too.
  q_->SetContextBooleanValue(t_context_id::state_result_changed, true, false);
  if (!fresh.candidates[is::engine::t_candidate_type::result].empty())
    q_->SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
}

int CBaseKeyFlow::ModifyCandidate(int index, const std::string& text, unsigned char flag) {
  if (index < 0 || static_cast<size_t>(index) >= d_->candidate_cache.size() ||
      d_->candidate_sources.size() != d_->candidate_cache.size())
    return -1;
  d_->candidate_cache[index] = text;
  CandidateSourceInfo& source = d_->candidate_sources[index];
  // Only entries of kind 0 get the mark; an inserted one (kind 1) is already found by its kind in
  // ClearCustomAndModifiedCandidates.
  if (source.kind == 0) source.modified = 1;
  source.custom_flag = flag;
  d_->RefreshAfterEdit();
  return 0;
}

int CBaseKeyFlow::RemoveCandidate(int index) {
  if (index < 0 || static_cast<size_t>(index) >= d_->candidate_cache.size() ||
      d_->candidate_sources.size() != d_->candidate_cache.size())
    return -1;
  // Both lists lose the same index, which keeps each source beside its text.
  d_->candidate_cache.erase(d_->candidate_cache.begin() + index);
  d_->candidate_sources.erase(d_->candidate_sources.begin() + index);
  if (d_->candidate_cache.empty()) {
    d_->page_index = 0;
  } else {
    // Keeps the page within the shortened cache: with 5 per page, going from 11 to 10 entries
    // gives (10 - 1) / 5 = 1, so page 2 becomes page 1. The empty cache is handled apart because
    // size() - 1 would wrap.
    const int last_page = static_cast<int>(d_->candidate_cache.size() - 1) / d_->PageSize();
    if (d_->page_index > last_page) d_->page_index = last_page;
  }
  d_->RefreshAfterEdit();
  return 0;
}

int CBaseKeyFlow::InsertCustomCandidate(const std::string& text, int position, unsigned char flag) {
  // Has to come first: the insert below uses the same offset in both lists, so the sources must
  // reach that far.
  d_->ExtendSources();
  const size_t size = d_->candidate_cache.size();
  // A negative or too large position appends: with 5 entries, 2 stays 2, while -1 and 9 both
  // become 5. The place actually used is returned.
  const size_t at = (position >= 0 && static_cast<size_t>(position) < size)
                        ? static_cast<size_t>(position)
                        : size;
  d_->candidate_cache.insert(d_->candidate_cache.begin() + at, text);
  CandidateSourceInfo inserted;
  inserted.kind = 1;
  inserted.engine_index = -1;
  inserted.custom_flag = flag;
  d_->candidate_sources.insert(d_->candidate_sources.begin() + at, inserted);
  d_->RefreshAfterEdit();
  return static_cast<int>(at);
}

// Does nothing unless an entry was inserted or modified; a removal leaves no trace in the sources
// and so does not count.
void CBaseKeyFlow::ClearCustomAndModifiedCandidates() {
  bool edited = false;
  for (const CandidateSourceInfo& source : d_->candidate_sources)
    edited = edited || source.kind == 1 || source.modified != 0;
  if (!edited) return;
  reset_page_params();
  DeleteContextValue(t_context_id::result_candidate_result);
  DeleteContextValue(t_context_id::result_candidate_focus);
  DeleteContextValue(t_context_id::state_predict_using_prediction);
  d_->RefreshAfterEdit();
}

}  // namespace vexa::keyflow
