// Results and paging: the candidate cache is filled from the engine page by page, far
// enough ahead to show the current page and to know whether a next page exists. After
// every fetch the engine is paged back, so between operations it stays on its first
// page and page_index alone says which page is shown.
#include <algorithm>

#include "keyflow_base/keyflow_p.h"
#include "vexa/keyflow/stages.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using is::engine::t_candidate_type;
using is::engine::tagResult;

constexpr auto kResult = t_candidate_type::result;
constexpr auto kPinyin = t_candidate_type::pinyin;

// True when `cache` ends with exactly the entries of `page` (an engine that repeats its
// last page on page_down).
bool EndsWith(const std::vector<std::string>& cache, const std::vector<std::string>& page) {
  // This check also keeps the subtraction below from reaching before the start of the cache. With
  // a cache of a b c d, the page c d matches and the page d e does not. An empty page matches any
  // cache.
  if (page.size() > cache.size()) return false;
  return std::equal(page.begin(), page.end(), cache.end() - page.size());
}

}  // namespace

int KeyFlowPrivate::PageSize() {
  const int p = q_->GetContextInt32Value(t_context_id::config_pagesize);
  // Page starts are multiples of this number, so zero or a negative setting falls back to 5.
  return p < 1 ? 5 : p;
}

// How many candidates past the start of a page are wanted in the cache. With a page size of 5, the
// 9 covers the page and 4 more, enough to tell that a next page exists.
int KeyFlowPrivate::LookAhead() {
  return q_->GetContextBooleanValue(t_context_id::state_preload) ? 24 : 9;
}

bool CBaseKeyFlow::IsFirstPage() { return d_->page_index == 0; }

// Empties the cache, its source records and both lists. An empty cache is also the signal that
// makes AcquireResultInternal fetch from the engine.
void CBaseKeyFlow::reset_page_params() {
  d_->candidate_cache.clear();
  d_->page_candidates.clear();
  d_->pinyin_candidates.clear();
  d_->candidate_sources.clear();
  d_->page_index = 0;
}

// Keeps one source record per cached candidate. With 7 candidates and 5 records, two are added
// with engine_index 5 and 6.
void KeyFlowPrivate::ExtendSources() {
  while (candidate_sources.size() < candidate_cache.size()) {
    CandidateSourceInfo fetched;
    fetched.engine_index = static_cast<int32_t>(candidate_sources.size());
    candidate_sources.push_back(fetched);
  }
}

// The current page: from P x page_index up to `target` (or the whole cache when nothing
// is being composed).
void KeyFlowPrivate::SlicePage(const std::string& composition, int target) {
  // With page size 5, page_index 1, target 14 and 12 cached, the slice is entries 5 to 11, so it
  // can be longer than one page. A start beyond the cache yields an empty slice.
  const size_t start = static_cast<size_t>(PageSize()) * page_index;
  size_t end = composition.empty() ? candidate_cache.size() : static_cast<size_t>(target);
  end = std::min(end, candidate_cache.size());
  page_candidates.clear();
  if (start < end)
    page_candidates.assign(candidate_cache.begin() + start, candidate_cache.begin() + end);
}

void KeyFlowPrivate::WritePageFlags() {
  // With page size 5 on page_index 1 the next page starts at 10: 10 cached candidates mean no next
  // page, 11 mean there is one.
  const size_t next_start = static_cast<size_t>(page_index + 1) * PageSize();
  q_->SetContextBooleanValue(t_context_id::result_prevPageExists, !q_->IsFirstPage(), true);
  q_->SetContextBooleanValue(t_context_id::result_nextPageExists,
                             next_start < candidate_cache.size(), true);
}

// Keeps the rule that an empty text is stored as an absent value.
void KeyFlowPrivate::WriteOrDelete(t_context_id::e_type id, const std::string& text) {
  if (text.empty()) {
    q_->DeleteContextValue(id);
  } else {
    q_->SetContextStringValue(id, text.c_str(), true);
  }
}

// One fetch loop. `paging_down` adds the stops of a page down (predictions, V and U mode).
// Returns the number of pages the engine was moved forward and not yet back.
int KeyFlowPrivate::FetchUntil(int target, tagResult& result, bool paging_down) {
  int moved = 0;
  // Clamped first, since a negative target would turn into a huge size_t.
  const size_t wanted = static_cast<size_t>(std::max(target, 0));
  while (true) {
    if (paging_down &&
        (q_->GetContextBooleanValue(t_context_id::state_predict_using_prediction) || IsVMode(q_)))
      break;
    if (candidate_cache.size() >= wanted) break;
    if (paging_down && IsUMode(q_)) break;
    // With an empty cache the engine is taken to be on its first page, so that page is read
    // without moving. Later rounds step forward first.
    if (!candidate_cache.empty()) {
      engine->page_down();
      ++moved;
    }
    const int status = engine->acquire_result(result);
    // Only the first failure is kept; a later success does not clear it.
    if (status != 0 && fetch_status == 0) fetch_status = status;
    if (status != 0) engine_refused_key = true;  // see GiveKeyBack
    // A copy is needed because the same list in result is replaced by the page slice further down.
    const std::vector<std::string> page = result.candidates[kResult];
    const bool end = page.empty() || EndsWith(candidate_cache, page);
    if (end) {
      // Takes back the count for a step that brought nothing new, so callers don't page up once
      // too often. With pages of 5 and target 9, two good pages return 1; if the second repeats
      // the first, the result is 0.
      if (!candidate_cache.empty()) --moved;  // that page_down did not move the engine
    } else {
      for (const std::string& text : page) {
        candidate_cache.push_back(text);
        CandidateSourceInfo fetched;
        fetched.engine_index = static_cast<int32_t>(candidate_sources.size());
        candidate_sources.push_back(fetched);
      }
    }
    // Slice, lists and flags are rebuilt every round, so they match the cache whichever way the
    // loop ends.
    SlicePage(result.composition, target);
    pinyin_candidates = result.candidates[kPinyin];
    result.candidates[kResult] = page_candidates;
    result.candidates[kPinyin] = pinyin_candidates;
    WritePageFlags();
    // Outside a page down, V mode stops after one round even if the target is not reached.
    if (end || (!paging_down && IsVMode(q_))) break;
  }
  return moved;
}

void KeyFlowPrivate::PublishLists(const tagResult& result) {
  // Values are pushed one at a time, so the old list must be deleted first or the new one would be
  // appended to it. Conversion to traditional applies only to the published copy of the results;
  // the cache keeps the engine's text, and pinyin is published as it is.
  q_->DeleteContextValue(t_context_id::result_candidate_result);
  auto results = result.candidates.find(kResult);
  if (results != result.candidates.end()) {
    for (const std::string& text : results->second)
      q_->PushBackContextStringsValue(t_context_id::result_candidate_result,
                                      q_->ConvertCommitToTraditionalIfEnabled(text).c_str(), true);
  }
  q_->DeleteContextValue(t_context_id::result_candidate_pinyin);
  auto pinyins = result.candidates.find(kPinyin);
  if (pinyins != result.candidates.end()) {
    for (const std::string& text : pinyins->second)
      q_->PushBackContextStringsValue(t_context_id::result_candidate_pinyin, text.c_str(), true);
  }
}

// Builds the current page and publishes it. A filled cache is sliced without touching the engine;
// an empty one is filled by FetchUntil.
int CBaseKeyFlow::AcquireResultInternal(tagResult& result) {
  // With page size 5, page_index 2 and look-ahead 9 the target is 19.
  const int target = d_->PageSize() * d_->page_index + d_->LookAhead();
  d_->ExtendSources();
  int moved = 0;
  if (!d_->candidate_cache.empty()) {
    // The engine is not asked on this path, so commit and composition come from the values
    // published earlier.
    result.commit = GetContextStringValue(t_context_id::result_commit);
    result.composition = GetContextStringValue(t_context_id::result_composition);
    d_->SlicePage(result.composition, target);
    result.candidates[kResult] = d_->page_candidates;
    result.candidates[kPinyin] = d_->pinyin_candidates;
  } else {
    moved = d_->FetchUntil(target, result, false);
  }
  // Must come before the paging back, which reads the engine's first page into the same result.
  d_->PublishLists(result);
  if (moved > 0) {
    for (int k = 0; k < moved; ++k) d_->engine->page_up();
    d_->engine->acquire_result(result);
  }
  d_->WriteOrDelete(t_context_id::result_commit, result.commit);
  d_->WriteOrDelete(t_context_id::result_composition, result.composition);
  // With the shuangpin hint on, the value is written even when empty; otherwise an empty hint is
  // deleted.
  if (GetContextBooleanValue(t_context_id::config_shuangpin_enable) &&
      GetContextBooleanValue(t_context_id::config_shuangpin_show_hint)) {
    result.hint = d_->shuangpin.full_pinyin;
    SetContextStringValue(t_context_id::result_hint, result.hint.c_str(), true);
  } else {
    d_->WriteOrDelete(t_context_id::result_hint, result.hint);
  }
  return 0;
}

// Reads back what was last published and never calls the engine, so results appear here as
// converted for display.
int CBaseKeyFlow::AcquireResult(tagResult& result) {
  result.commit = GetContextStringValue(t_context_id::result_commit);
  result.composition = GetContextStringValue(t_context_id::result_composition);
  result.hint = GetContextStringValue(t_context_id::result_hint);
  result.candidates.clear();
  GetContextStringsValue(t_context_id::result_candidate_result, result.candidates[kResult]);
  GetContextStringsValue(t_context_id::result_candidate_pinyin, result.candidates[kPinyin]);
  result.page_size = d_->PageSize();
  return 0;
}

// Earlier pages are already cached, so only the index moves; on the first page it stays at 0.
// Publishing is left to the caller.
int CBaseKeyFlow::PageUpInternal() {
  if (d_->page_index > 0) --d_->page_index;
  d_->WritePageFlags();
  return 0;
}

int CBaseKeyFlow::PageDownInternal() {
  const int size = d_->PageSize();
  // Measured from the page being moved to: with page size 5 on page 0, the target is 5 + 9 = 14.
  const int target = size * (d_->page_index + 1) + d_->LookAhead();
  const bool fetch = !GetContextBooleanValue(t_context_id::state_predict_using_prediction) &&
                     !IsVMode(this) && !IsUMode(this) &&
                     d_->candidate_cache.size() < static_cast<size_t>(target);
  int moved = 0;
  if (fetch) {
    // Refetch from the first page; inserted and modified candidates survive.
    struct Inserted {
      // Index in the whole cache, counting the candidates inserted before it.
      size_t position;
      std::string text;
      CandidateSourceInfo source;
    };
    struct Modified {
      // Finds the candidate again after the refetch, which numbers engine candidates from 0 in the
      // same way.
      int32_t engine_index;
      std::string text;
      uint8_t flag;
    };
    std::vector<Inserted> inserted;
    std::vector<Modified> modified;
    const size_t known = std::min(d_->candidate_cache.size(), d_->candidate_sources.size());
    for (size_t k = 0; k < known; ++k) {
      const CandidateSourceInfo& source = d_->candidate_sources[k];
      if (source.kind == 1) {
        inserted.push_back({k, d_->candidate_cache[k], source});
      } else if (source.kind == 0 && source.modified) {
        modified.push_back({source.engine_index, d_->candidate_cache[k], source.custom_flag});
      }
    }
    // Both go together, so FetchUntil starts with the engine's first page and numbers its records
    // from 0.
    d_->candidate_cache.clear();
    d_->candidate_sources.clear();
    tagResult scratch;
    moved = d_->FetchUntil(target, scratch, true);
    // Puts the changed text and flag back on the matching engine candidate. If the refetch brought
    // fewer candidates and none matches, the change is dropped.
    for (const Modified& m : modified) {
      for (size_t k = 0; k < d_->candidate_sources.size(); ++k) {
        CandidateSourceInfo& source = d_->candidate_sources[k];
        if (source.kind != 0 || source.engine_index != m.engine_index) continue;
        source.modified = 1;
        source.custom_flag = m.flag;
        if (k < d_->candidate_cache.size()) d_->candidate_cache[k] = m.text;
        break;
      }
    }
    // Ascending order puts each one back in its old place. With X at 1 and Y at 3, a refetched a b
    // c becomes a X b c, then a X b Y c. A position past the end is clamped to the end.
    for (const Inserted& ins : inserted) {
      const size_t at = std::min(ins.position, d_->candidate_cache.size());
      d_->candidate_cache.insert(d_->candidate_cache.begin() + at, ins.text);
      d_->candidate_sources.insert(
          d_->candidate_sources.begin() + std::min(at, d_->candidate_sources.size()), ins.source);
    }
  }
  // The page advances only if the next one has at least one candidate: with page size 5 on page 0,
  // 5 cached stay put and 6 move on.
  if (static_cast<size_t>(size) * (d_->page_index + 1) < d_->candidate_cache.size())
    ++d_->page_index;
  d_->WritePageFlags();
  if (moved > 0) {
    // Returns the engine to its first page. Commit and composition are then stored again, because
    // AcquireResultInternal takes them from the context while the cache is filled.
    for (int k = 0; k < moved; ++k) d_->engine->page_up();
    tagResult fresh;
    d_->engine->acquire_result(fresh);
    d_->WriteOrDelete(t_context_id::result_commit, fresh.commit);
    d_->WriteOrDelete(t_context_id::result_composition, fresh.composition);
  }
  return 0;
}

// Moves one page and publishes; -1 when the shown page did not change.
int KeyFlowPrivate::MovePage(bool down) {
  // Snapshot of the published lists, compared with those after the move. The comparison is by
  // text, so the -1 does not depend on page_index.
  tagResult before;
  q_->AcquireResult(before);
  int r = down ? q_->PageDownInternal() : q_->PageUpInternal();
  if (r != 0) return r;
  // The -1 keeps the last key untouched; this call slices the cache at the new page_index and
  // publishes it.
  r = q_->UpdateResult(-1, t_key_action::down);
  if (r != 0) return r;
  tagResult after;
  q_->AcquireResult(after);
  VEXA_TRACE("result 0's size: [%d], result 1's size: [%d] ",
             static_cast<int>(after.candidates[kResult].size()),
             static_cast<int>(before.candidates[kResult].size()));
  return before.candidates[kResult] == after.candidates[kResult] ? -1 : 0;
}

int CBaseKeyFlow::PageUp() { return d_->MovePage(false); }
int CBaseKeyFlow::PageDown() { return d_->MovePage(true); }

}  // namespace vexa::keyflow
