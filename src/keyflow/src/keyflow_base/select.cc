// Candidate selection: through the engine, directly from the cache (inserted and
// modified candidates), or through the predictor; and interrupting a conversion.
#include <algorithm>

#include "keyflow_base/keyflow_p.h"
#include "vexa/keyflow/stages.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using is::engine::t_candidate_type;
using is::engine::tagResult;

constexpr auto kResult = t_candidate_type::result;
constexpr auto kPinyin = t_candidate_type::pinyin;

bool IsCustom(const CBaseKeyFlow::CandidateSourceInfo& source) {
  return source.kind == 1 || (source.kind == 0 && source.modified != 0);
}

std::string WithoutSeparators(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
  return text;
}

}  // namespace

int CBaseKeyFlow::SelectCandidate(t_candidate_type::e_type type, int index) {
  if (type == kPinyin) return SelectAndUpdateResult(-1, t_key_action::down, kPinyin, index);
  if (GetContextInt32Value(t_context_id::state_flow_enum) == 2)
    return SelectAndUpdateResultUrlMailModeOnly(-1, t_key_action::down, index) == 0 ? 1 : 0;
  if (GetContextBooleanValue(t_context_id::config_use_keyflow_vmode) && IsVMode(this))
    return SelectAndUpdateResultVModeOnly(-1, t_key_action::down, index) == 0 ? 1 : 0;
  if (GetContextBooleanValue(t_context_id::config_use_keyflow_umode) && IsUMode(this))
    return SelectAndUpdateResultUModeOnly(-1, t_key_action::down, index) == 0 ? 1 : 0;
  return SelectAndUpdateResult(-1, t_key_action::down, type, index) >= 0 ? 1 : 0;
}

int CBaseKeyFlow::SelectAndUpdateResult(int vkey, t_key_action::e_type action,
                                        t_candidate_type::e_type type, int index) {
  bool focus_used = false;
  long position = index;
  size_t bound = 0;
  if (type == kResult) {
    if (index == -1) {
      position = GetContextInt32Value(t_context_id::result_candidate_focus);
      focus_used = true;
    }
    position += static_cast<long>(d_->PageSize()) * d_->page_index;
    d_->ExtendSources();
    bound = d_->candidate_cache.size();
  } else {
    // Pinyin choices are bounded by the pinyin list they index.
    if (index == -1) {
      position = GetContextInt32Value(t_context_id::pinyin_candidate_focus);
      focus_used = true;
    }
    bound = d_->pinyin_candidates.size();
  }
  if (position < 0 || static_cast<size_t>(position) >= bound) {
    if (focus_used) {
      VEXA_ERROR(
          "[KEYFLOW ERROR] the real index is out of scope of candidate cache, real index: "
          "[%d], size of candidate cache: [%zu], index is -1, will interrupt conversion ",
          static_cast<int>(position), bound);
      return InterruptConversionAndAppendCommit(false, false, vkey, action, nullptr, -1);
    }
    VEXA_ERROR(
        "[KEYFLOW ERROR] the real index is out of scope of candidate cache, real index: "
        "[%d], size of candidate cache: [%zu], index is not -1, will return -1 ",
        static_cast<int>(position), bound);
    return -1;
  }
  std::string selected;
  int engine_index = static_cast<int>(position);
  if (type == kResult) {
    const CandidateSourceInfo source = d_->candidate_sources[position];
    if (IsCustom(source))
      return SelectCustomAndUpdateResult(vkey, action, static_cast<int>(position),
                                         source.custom_flag);
    selected = d_->candidate_cache[position];
    engine_index = source.engine_index;
  } else {
    selected = d_->pinyin_candidates[position];
  }

  tagResult before;
  AcquireResult(before);
  tagResult result;
  if (d_->predictor_ != nullptr &&
      GetContextBooleanValue(t_context_id::state_predict_using_prediction)) {
    VEXA_TRACE("predict using prediction ");
    reset_page_params();
    result.commit = d_->predictor_->select(engine_index);
  } else {
    VEXA_TRACE("predict using engine ");
    if (engine_index < 0) return -1;
    if (d_->engine->select_candidate(type, engine_index) != 0) {
      // The engine did not take the choice (no service, a call late past its
      // bound): as with a letter it did not take, the key that chose gives
      // the composition back as typed with itself applied (WalkStages), so
      // neither the word nor the key is lost.
      VEXA_ERROR_LIMITED("engine did not take the choice of candidate [%d]: typed raw ",
                         engine_index);
      d_->engine_refused_key = true;
      return 0;
    }
    reset_page_params();
    AcquireResultInternal(result);
  }

  if (d_->predictor_ != nullptr) {
    VEXA_TRACE("predictor: [%p] ", static_cast<void*>(d_->predictor_));
    if (result.composition.empty() &&
        (GetContextBooleanValue(t_context_id::config_disable_prediction_from_engine) ||
         result.candidates[kResult].empty())) {
      VEXA_TRACE("will predict by prediction ");
      std::vector<std::string> context;
      if (!result.commit.empty()) context.push_back(result.commit);
      const std::vector<std::string> list =
          d_->predictor_->predict(context, d_->prediction_max_size_);
      d_->FillFromPredictions(result, list);
    }
  }

  d_->CheckSelectResult(before, selected, result);

  if (result.composition.empty()) d_->EndComposition();
  // A choice that leaves letters no candidate spells (the "u'o'ren" after 中 in
  // "zhong'u'o'ren") keeps them on show to type on, delete or commit: ending the input
  // here would throw away everything typed and chosen so far.
  return UpdateResult(vkey, action, result);
}

// Predictions replace whatever the engine offered: the cache is emptied first so that
// the published list, the cache and the page flags describe the same candidates. An
// empty prediction empties it too: nothing hidden can be chosen afterwards.
void KeyFlowPrivate::FillFromPredictions(tagResult& result, const std::vector<std::string>& list) {
  if (list.empty()) {
    q_->reset_page_params();
    VEXA_TRACE("candidate from prediction is empty, commit: [%s], max size: [%d] ",
               result.commit.c_str(), prediction_max_size_);
    q_->DeleteContextValue(t_context_id::result_candidate_pinyin);
    q_->DeleteContextValue(t_context_id::result_candidate_result);
    q_->DeleteContextValue(t_context_id::result_candidate_focus);
    q_->DeleteContextValue(t_context_id::result_prevPageExists);
    q_->DeleteContextValue(t_context_id::result_nextPageExists);
    q_->DeleteContextValue(t_context_id::state_predict_using_prediction);
    result.candidates.clear();
    return;
  }
  VEXA_TRACE("will fill candidate by prediction, size: [%d] ", static_cast<int>(list.size()));
  q_->reset_page_params();
  for (const std::string& text : list) {
    candidate_cache.push_back(text);
    CandidateSourceInfo fetched;
    fetched.engine_index = static_cast<int32_t>(candidate_sources.size());
    candidate_sources.push_back(fetched);
  }
  page_candidates = candidate_cache;  // the first page: everything from position 0
  q_->DeleteContextValue(t_context_id::result_candidate_result);
  for (const std::string& text : list)
    q_->PushBackContextStringsValue(t_context_id::result_candidate_result,
                                    q_->ConvertCommitToTraditionalIfEnabled(text).c_str(), true);
  pinyin_candidates.clear();
  result.candidates.clear();
  result.candidates[kResult] = page_candidates;
  result.candidates[kPinyin] = {};
  WritePageFlags();  // with the configured page size, whatever the choice's type
  q_->SetContextBooleanValue(t_context_id::state_predict_using_prediction, true, true);
}

int CBaseKeyFlow::SelectCustomAndUpdateResult(int vkey, t_key_action::e_type action, int index,
                                              unsigned char /*flag*/) {
  if (index < 0 || static_cast<size_t>(index) >= d_->candidate_cache.size()) return -1;
  tagResult result;
  result.commit = d_->candidate_cache[index];
  reset_page_params();
  d_->shuangpin.Clear();
  d_->umode.Clear();
  d_->vmode.Clear();
  d_->engine->clear();
  SetContextStringValue(t_context_id::state_flow, "idle", true);
  d_->DeleteSelectionStates();
  // The composition ends here without a refresh: its published lists go with it.
  DeleteContextValue(t_context_id::result_candidate_result);
  DeleteContextValue(t_context_id::result_candidate_pinyin);
  DeleteContextValue(t_context_id::result_candidate_focus);
  return UpdateResult(vkey, action, result);
}

int CBaseKeyFlow::InterruptConversionAndAppendCommit(bool select_first, bool /*unused*/, int vkey,
                                                     t_key_action::e_type action, const char* text,
                                                     int index) {
  tagResult result;
  bool custom = false;
  // What was typed, committed as typed when the engine does not answer.
  const std::string typed = GetContextStringValue(t_context_id::result_composition);
  bool failed = false;
  if (select_first) {
    // The focus or index is a position in the shown page; the engine is asked by the
    // candidate's own engine index, and an inserted or modified candidate is committed
    // as shown.
    const int in_page =
        index == -1 ? GetContextInt32Value(t_context_id::result_candidate_focus) : index;
    const long position = in_page + static_cast<long>(d_->PageSize()) * d_->page_index;
    d_->ExtendSources();
    if (position >= 0 && static_cast<size_t>(position) < d_->candidate_cache.size()) {
      const CandidateSourceInfo& source = d_->candidate_sources[position];
      if (IsCustom(source)) {
        custom = true;
        result.commit = d_->candidate_cache[position];
        d_->umode.Clear();
        d_->vmode.Clear();
      } else {
        failed = d_->engine->select_candidate(kResult, source.engine_index) != 0;
      }
    } else {
      VEXA_ERROR(
          "interrupt conversion, no candidate at position: [%ld], size of candidate "
          "cache: [%zu], will commit the composition ",
          position, d_->candidate_cache.size());
    }
    reset_page_params();
  }
  if (custom) {
    if (text != nullptr) result.commit += text;
  } else {
    d_->fetch_status = 0;
    if (!failed) AcquireResultInternal(result);
    if (failed || d_->fetch_status != 0) {
      // The engine did not take the choice or did not answer (no service, a
      // call late past its bound): the letters go as typed, never lost.
      VEXA_ERROR_LIMITED("engine failed while the composition was committed: typed raw ");
      result = tagResult();
      result.commit = typed;
    } else if (!result.composition.empty()) {
      result.commit = result.composition;
    }
    if (text != nullptr) result.commit += text;
    result.commit = WithoutSeparators(result.commit);
  }
  result.composition.clear();
  result.candidates.clear();
  d_->EndComposition();
  d_->engine->clear();
  reset_page_params();
  DeleteContextValue(t_context_id::result_composition);
  DeleteContextValue(t_context_id::result_candidate_result);
  DeleteContextValue(t_context_id::result_candidate_pinyin);
  DeleteContextValue(t_context_id::result_candidate_focus);
  return UpdateResult(vkey, action, result);
}

}  // namespace vexa::keyflow
