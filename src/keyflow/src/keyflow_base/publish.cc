// Publishing results as context values, and the full-width conversion of commits.
#include <cstring>

#include "keyflow_base/keyflow_p.h"

namespace vexa::keyflow {
namespace {

using is::engine::tagResult;

// ASCII digits and letters and their full-width forms (code point + 0xFEE0, UTF-8).
std::string FullWidth(const std::string& text) {
  // Three bytes for each input byte is the upper bound, so the loop does not need to reallocate.
  std::string out;
  out.reserve(text.size() * 3);
  // Bytes are taken as unsigned, so those of multi-byte UTF-8 characters are 0x80 or higher, match
  // no range and are copied as they are. Text that is already full-width therefore passes through
  // unchanged.
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // For example 'A' is 0x41, which becomes 0xFF21 and is written as the bytes EF BC A1.
    const unsigned cp = c + 0xFEE0u;  // U+FF10..U+FF5A: three UTF-8 bytes
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

}  // namespace

std::string ConvertToFullWidthIfEnabled(CBaseKeyFlow* flow, const std::string& text) {
  if (KeyFlowPrivate::Of(*flow).full_width_suppressed()) return text;
  if (!flow->GetContextBooleanValue(t_context_id::state_fullshape)) return text;
  const char* language = flow->GetContextStringValue(t_context_id::current_language_main);
  // Any other language value leaves the text unchanged, even with full-shape on.
  const bool applies = std::strcmp(language, "zh") == 0 || std::strcmp(language, "en") == 0 ||
                       std::strcmp(language, "invalid") == 0;
  return applies ? FullWidth(text) : text;
}

void KeyFlowPrivate::RecordKey(int vkey, t_key_action::e_type action) {
  // Callers that publish without a key pass a negative vkey, as MovePage does with -1; last_key
  // and last_type_down then keep their values.
  if (vkey < 0) return;
  q_->SetContextInt32Value(t_context_id::last_key, vkey, true);
  q_->SetContextBooleanValue(t_context_id::last_type_down, action == t_key_action::down, true);
}

// Publishes a result the caller already holds, without asking the engine. Candidate lists are not
// written here. An empty commit deletes result_commit but leaves last_commit as it was.
int CBaseKeyFlow::UpdateResult(int vkey, t_key_action::e_type action, const tagResult& result) {
  d_->RecordKey(vkey, action);
  if (!result.commit.empty()) {
    const std::string text =
        ConvertCommitToTraditionalIfEnabled(ConvertToFullWidthIfEnabled(this, result.commit));
    SetContextStringValue(t_context_id::result_commit, text.c_str(), true);
    SetContextStringValue(t_context_id::last_commit, text.c_str(), true);
  } else {
    DeleteContextValue(t_context_id::result_commit);
  }
  d_->WriteOrDelete(t_context_id::result_composition, result.composition);
  // Focus goes to the first candidate only when there is one; otherwise the stored focus is not
  // touched.
  auto results = result.candidates.find(is::engine::t_candidate_type::result);
  if (results != result.candidates.end() && !results->second.empty())
    SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
  d_->WriteOrDelete(t_context_id::result_hint, result.hint);
  d_->RaiseResultChanged();
  return 0;
}

// Fetches or reuses the current page through AcquireResultInternal, which writes the commit,
// composition, hint and candidate lists itself.
int CBaseKeyFlow::UpdateResult(int vkey, t_key_action::e_type action) {
  d_->RecordKey(vkey, action);
  tagResult fresh;
  AcquireResultInternal(fresh);
  if (!fresh.commit.empty()) {
    // This must follow AcquireResultInternal, which stores the commit without these conversions;
    // the converted text then replaces it.
    const std::string text =
        ConvertCommitToTraditionalIfEnabled(ConvertToFullWidthIfEnabled(this, fresh.commit));
    SetContextStringValue(t_context_id::result_commit, text.c_str(), true);
    SetContextStringValue(t_context_id::last_commit, text.c_str(), true);
  }
  auto results = fresh.candidates.find(is::engine::t_candidate_type::result);
  if (results != fresh.candidates.end() && !results->second.empty())
    SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
  d_->RaiseResultChanged();
  return 0;
}

// Commits a given text and ends the candidate display. A null commit counts as empty, and
// result_commit is then set to an empty string, not deleted.
int CBaseKeyFlow::UpdateResult(int vkey, t_key_action::e_type action, const char* commit) {
  d_->RecordKey(vkey, action);
  const std::string text = ConvertCommitToTraditionalIfEnabled(
      ConvertToFullWidthIfEnabled(this, commit != nullptr ? commit : ""));
  SetContextStringValue(t_context_id::last_commit, text.c_str(), true);
  SetContextStringValue(t_context_id::result_commit, text.c_str(), true);
  DeleteContextValue(t_context_id::result_composition);
  DeleteContextValue(t_context_id::result_candidate_pinyin);
  DeleteContextValue(t_context_id::result_candidate_result);
  DeleteContextValue(t_context_id::result_candidate_focus);
  // Emptying the cache matters as much as deleting the values: AcquireResultInternal would
  // otherwise publish the old candidates again.
  reset_page_params();
  d_->RaiseResultChanged();
  return 0;
}

}  // namespace vexa::keyflow
