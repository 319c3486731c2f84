// Candidate edits on the cache (index and position count from the cache start).
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {

void CBaseKeyFlow::RefreshAfterEdit() {
  DeleteContextValue(t_context_id::result_candidate_result);
  DeleteContextValue(t_context_id::result_candidate_focus);
  is::engine::tagResult fresh;
  AcquireResultInternal(fresh);
  SetContextBooleanValue(t_context_id::state_result_changed, true, false);
  if (!fresh.candidates[is::engine::t_candidate_type::result].empty())
    SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
}

int CBaseKeyFlow::ModifyCandidate(int index, const std::string& text, unsigned char flag) {
  if (index < 0 || static_cast<size_t>(index) >= candidate_cache.size() ||
      candidate_sources.size() != candidate_cache.size())
    return -1;
  candidate_cache[index] = text;
  CandidateSourceInfo& source = candidate_sources[index];
  if (source.kind == 0) source.modified = 1;
  source.custom_flag = flag;
  RefreshAfterEdit();
  return 0;
}

int CBaseKeyFlow::RemoveCandidate(int index) {
  if (index < 0 || static_cast<size_t>(index) >= candidate_cache.size() ||
      candidate_sources.size() != candidate_cache.size())
    return -1;
  candidate_cache.erase(candidate_cache.begin() + index);
  candidate_sources.erase(candidate_sources.begin() + index);
  if (candidate_cache.empty()) {
    page_index = 0;
  } else {
    const int last_page = static_cast<int>(candidate_cache.size() - 1) / PageSize();
    if (page_index > last_page) page_index = last_page;
  }
  RefreshAfterEdit();
  return 0;
}

int CBaseKeyFlow::InsertCustomCandidate(const std::string& text, int position, unsigned char flag) {
  ExtendSources();
  const size_t size = candidate_cache.size();
  const size_t at = (position >= 0 && static_cast<size_t>(position) < size)
                        ? static_cast<size_t>(position)
                        : size;
  candidate_cache.insert(candidate_cache.begin() + at, text);
  CandidateSourceInfo inserted;
  inserted.kind = 1;
  inserted.engine_index = -1;
  inserted.custom_flag = flag;
  candidate_sources.insert(candidate_sources.begin() + at, inserted);
  RefreshAfterEdit();
  return static_cast<int>(at);
}

void CBaseKeyFlow::ClearCustomAndModifiedCandidates() {
  bool edited = false;
  for (const CandidateSourceInfo& source : candidate_sources)
    edited = edited || source.kind == 1 || source.modified != 0;
  if (!edited) return;
  reset_page_params();
  DeleteContextValue(t_context_id::result_candidate_result);
  DeleteContextValue(t_context_id::result_candidate_focus);
  DeleteContextValue(t_context_id::state_predict_using_prediction);
  RefreshAfterEdit();
}

}  // namespace vexa::keyflow
