// URL/e-mail mode in the key flow: the store set up at reload, typed bytes
// turned into address candidates, and the two ways out (a chosen candidate or
// the typed text). Commits of this mode are addresses: never full width.
#include <string>
#include <vector>

#include "keyflow_base/keyflow_p.h"
#include "vexa/keyflow/custom_phrase/feature_dirs.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {

namespace {

using t_key_action = IKeyFlow::t_key_action;
using CandidateSourceInfo = CBaseKeyFlow::CandidateSourceInfo;

int UrlMailTakeBytes(KeyFlowPrivate& d, const std::string& chars, std::string* taken);
void UrlMailPublishCandidates(KeyFlowPrivate& d, const std::vector<std::string>& texts);
int UrlMailCommit(KeyFlowPrivate& d, int vkey, t_key_action::e_type action,
                  const std::string& text);

}  // namespace

namespace {

using Id = t_context_id;
constexpr char kSeedPath[] = "etc/resources/urlmail/UrlMail.fldb";
constexpr uint64_t kHotLogFoldBytes = 1 << 20;

// Keeps typed addresses out of error logs unless debugging is on. The pointer may borrow the
// buffer of text, so text must live until the log call is done.
const char* Hidden(const std::string& text) {
  return _debugging_enabled() ? text.c_str() : "(hidden)";
}

}  // namespace

// Seeds the primary directory with the default snapshot, then opens the store in the first
// directory that works. A failed seeding is logged and does not stop the attempt; false means that
// no directory could be used.
bool CBaseKeyFlow::UrlMailModeInit(const char* user_name, const char* uid, const char* home,
                                   const std::map<std::string, std::string>& comment) {
  const FeatureDirectories dirs =
      ChooseFeatureDirectories(user_name, uid, home, comment, "UrlMail");
  const std::string seed = vexa::helper::application_path(kSeedPath);
  const std::string target = dirs.primary + "/url_mail.fldb";
  const int seeded = SeedFeatureFile(seed, dirs.primary, target);
  if (seeded == -1) {
    VEXA_ERROR("url mail: failed to create primary directory [%s] for snapshot seeding ",
               dirs.primary.c_str());
  } else if (seeded == -2) {
    VEXA_ERROR("url mail: failed to copy snapshot from [%s] to [%s] ", seed.c_str(),
               target.c_str());
  } else if (seeded == 0) {
    VEXA_TRACE("url mail: seeded default snapshot from [%s] to [%s] ", seed.c_str(),
               target.c_str());
  }
  UrlMailStore::Options o;
  o.name = "url_mail";
  o.fsync_record_threshold = 128;
  o.fsync_byte_threshold = 262144;
  o.fsync_mode = vexa::fldb::kFsyncByThresholds;
  o.page_size = 200;
  o.hot_ranking = true;
  o.hot.association_enabled = true;
  o.hot.associate_self = true;
  o.hot.min_prefix_association = 3;
  // The use log is folded into the use snapshot in the background when it
  // reaches half this bound; the bound holds should those folds fail.
  o.hot.max_wal_bytes = 2 * kHotLogFoldBytes;
  std::vector<std::string> candidates{dirs.primary};
  // Added when it differs, so that a directory that has just failed is not tried a second time.
  if (dirs.fallback != dirs.primary) candidates.push_back(dirs.fallback);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) VEXA_TRACE("url mail: attempting fallback directory [%s] ", candidates[i].c_str());
    if (MakeFeatureDirectory(candidates[i]) != 0) {
      VEXA_ERROR("url mail: init failed dir=%s status=%d ", candidates[i].c_str(),
                 static_cast<int>(vexa::fldb::Status::io_error));
      continue;
    }
    // Both attempts share the same options; the directory is all that changes between them.
    o.data_directory = candidates[i];
    const vexa::fldb::Status s = d_->url_mail_store_.Init(o);
    if (s == vexa::fldb::Status::ok) {
      VEXA_TRACE("url mail: init ok dir=%s ", candidates[i].c_str());
      return true;
    }
    VEXA_ERROR("url mail: init failed dir=%s status=%d ", candidates[i].c_str(),
               static_cast<int>(s));
  }
  return false;
}

// Takes the bytes of `chars` that fit under the composition limit; a
// Backspace byte makes room for two.
namespace {

// Measures against the composition published before this push, without its apostrophes, plus the
// bytes taken so far. A Backspace counts for two: its own byte and the character it removes. With
// a limit of 56 and 56 characters present, "\b" is measured as 56 - 2 = 54 and taken, a following
// "a" as 57 - 2 = 55 and taken, and a further "b" as 58 - 2 = 56 and refused. Returns -1 when
// nothing was taken, which includes empty input.
int UrlMailTakeBytes(KeyFlowPrivate& d, const std::string& chars, std::string* taken) {
  int limit = d.q_->HasContextValue(Id::config_compositionsize_max)
                  ? d.q_->GetContextInt32Value(Id::config_compositionsize_max)
                  : 0;
  // A missing, zero or negative setting falls back to 56.
  if (limit < 1) limit = 56;
  const char* published = d.q_->GetContextStringValue(Id::result_composition);
  const size_t base = vexa::helper::erase(published ? published : "", '\'').size();
  size_t backspaces = 0;
  for (char c : chars) {
    size_t length = base + taken->size();
    if (c == 8) ++backspaces;
    if (backspaces > 0 && 2 * backspaces <= length) length -= 2 * backspaces;
    // With more Backspaces than the length can pay for, the subtraction would wrap around in
    // size_t. Such a byte skips the check: with one character present, "\b" gives 2 > 1 and is
    // taken.
    const bool unchecked = backspaces > 0 && 2 * backspaces > base + taken->size();
    if (!unchecked && length >= static_cast<size_t>(limit)) {
      VEXA_ERROR(
          "[KEYFLOW UrlMailMODE] composition length: [%zu] is too large, max composition "
          "length: [%d], will break ",
          length, limit);
      // Stopping here, not skipping one byte, keeps what was taken an unbroken beginning of chars.
      break;
    }
    VEXA_TRACE("[KEYFLOW UrlMailMODE] will push character: [%c] to chars vector ", c);
    taken->push_back(c);
  }
  return taken->empty() ? -1 : 0;
}

}  // namespace

// Adds the new bytes to the address held by the store and publishes the matching candidates. The
// store keeps the text between calls, so callers pass the new bytes alone, with Backspace as "\b".
int CBaseKeyFlow::PushCharsAndUpdateResultUrlMailModeOnly(int vkey, const std::string& chars,
                                                          t_key_action::e_type action) {
  std::string taken;
  if (UrlMailTakeBytes(*d_, chars, &taken) != 0) {
    // Nothing has been touched yet, so the present candidates stay up and the result is marked as
    // unchanged.
    SetContextBooleanValue(Id::state_result_changed, false, false);
    return -1;
  }
  reset_page_params();
  // Dropped before the query, so that a failing query cannot leave candidates of the previous text
  // behind.
  DeleteContextValue(Id::result_candidate_result);
  DeleteContextValue(Id::result_candidate_focus);
  DeleteContextValue(Id::state_predict_using_prediction);
  VEXA_TRACE("[KEYFLOW UrlMailMODE] will decode characters: [%s] to url mail mode ", taken.c_str());
  std::vector<UrlMailEntry> entries;
  const vexa::fldb::Status s = d_->url_mail_store_.PushAndQuery(taken, &entries);
  if (s != vexa::fldb::Status::ok) {
    VEXA_ERROR("url mail: query failed code=[%s] status=%d ", Hidden(taken), static_cast<int>(s));
    return -1;
  }
  VEXA_TRACE(
      "[KEYFLOW UrlMailMODE] decode characters: [%s] to url mail mode finished, candidate "
      "size: [%zu] ",
      taken.c_str(), entries.size());
  // Letters are part of the address here and must not pick candidates.
  SetContextBooleanValue(Id::state_alphabet_select_candidate, false, true);
  SetContextBooleanValue(Id::state_number_main_kb_select_candidate, true, true);
  SetContextBooleanValue(Id::state_number_mini_kb_select_candidate, true, true);
  is::engine::tagResult result;
  result.composition = d_->url_mail_store_.composition();
  result.page_size = 0;
  result.candidates[is::engine::t_candidate_type::pinyin] = {};
  auto& list = result.candidates[is::engine::t_candidate_type::result];
  for (const UrlMailEntry& e : entries) list.push_back(e.text);
  UrlMailPublishCandidates(*d_, list);
  VEXA_TRACE("[KEYFLOW UrlMailMODE] compsition: [%s], size: [%d] ", result.composition.c_str(),
             static_cast<int>(result.composition.size()));
  // Backspace may have removed the last character; the input then ends with a Reset in place of an
  // empty composition being published.
  if (result.composition.empty()) return Reset(false, false);
  return UpdateResult(vkey, action, result);
}

namespace {

// Fills three lists that must stay in step: entry i of the shown texts, of candidate_cache and of
// candidate_sources all describe the store's candidate i. The shown text may be converted to
// traditional characters, while the cache keeps the store's spelling.
void UrlMailPublishCandidates(KeyFlowPrivate& d, const std::vector<std::string>& texts) {
  d.q_->DeleteContextValue(Id::result_candidate_result);
  d.candidate_cache.clear();
  d.candidate_sources.clear();
  for (size_t i = 0; i < texts.size(); ++i) {
    VEXA_TRACE("[KEYFLOW UrlMailMODE] one candidate: [%s] ", texts[i].c_str());
    d.q_->PushBackContextStringsValue(Id::result_candidate_result,
                                      d.q_->ConvertCommitToTraditionalIfEnabled(texts[i]).c_str(),
                                      true);
    d.candidate_cache.push_back(texts[i]);
    CandidateSourceInfo source;
    source.kind = 0;
    source.engine_index = static_cast<int32_t>(i);
    d.candidate_sources.push_back(source);
  }
  const int page_size = d.q_->HasContextValue(Id::config_pagesize)
                            ? d.q_->GetContextInt32Value(Id::config_pagesize)
                            : 0;
  d.q_->SetContextBooleanValue(Id::result_prevPageExists, d.page_index != 0, true);
  // With a page size of 5 on page index 1, 10 candidates give 10 < 10 and no next page, and 11
  // give one. The product is computed in 64 bits so that it cannot overflow an int.
  d.q_->SetContextBooleanValue(Id::result_nextPageExists,
                               static_cast<int64_t>(page_size) * (d.page_index + 1) <
                                   static_cast<int64_t>(d.candidate_cache.size()),
                               true);
  // Addresses come without a pinyin list, so one left by an earlier input is removed.
  d.q_->DeleteContextValue(Id::result_candidate_pinyin);
}

}  // namespace

// Commits a candidate counted from the top of the current page; -1 stands for the focused one, or
// the first when no focus is set. Returns -1 without committing if the index is out of range or
// the store refuses.
int CBaseKeyFlow::SelectAndUpdateResultUrlMailModeOnly(int vkey, t_key_action::e_type action,
                                                       int index) {
  if (index == -1) {
    index = HasContextValue(Id::result_candidate_focus)
                ? GetContextInt32Value(Id::result_candidate_focus)
                : 0;
  }
  const int page_size =
      HasContextValue(Id::config_pagesize) ? GetContextInt32Value(Id::config_pagesize) : 0;
  // The store numbers candidates across all pages: index 2 on page index 1 with a page size of 5
  // is candidate 7.
  const int real = index + page_size * d_->page_index;
  VEXA_TRACE(
      "[KEYFLOW UrlMailMODE] SelectAndUpdateResultUrlMailModeOnly, index: [%d], page size: "
      "[%d], real index: [%d], current page index: [%d] ",
      index, page_size, real, d_->page_index);
  if (real < 0 || real >= static_cast<int>(UrlMailModeGetCandidatesCount())) return -1;
  std::string text;
  if (d_->url_mail_store_.SelectCandidate(static_cast<size_t>(real), &text) !=
      vexa::fldb::Status::ok) {
    return -1;
  }
  return UrlMailCommit(*d_, vkey, action, text);
}

// Commits the text exactly as typed, after offering it to the store as a phrase to learn. A
// failure to learn is logged and does not hold back the commit. The unnamed parameters have no
// effect.
int CBaseKeyFlow::InterruptConversionAndAppendCommitUrlMailModeOnly(bool, bool, int vkey,
                                                                    t_key_action::e_type action,
                                                                    const char*, int) {
  // A copy, since composition() refers to the store's own text and UrlMailCommit clears the store.
  const std::string typed = d_->url_mail_store_.composition();
  if (!typed.empty()) {
    const vexa::fldb::Status s = d_->url_mail_store_.AddPhraseToStore(typed);
    if (s != vexa::fldb::Status::ok) {
      VEXA_ERROR("url mail: learning the typed text failed status=%d ", static_cast<int>(s));
    }
  }
  return UrlMailCommit(*d_, vkey, action, typed);
}

namespace {

// Shared end of both ways out. The flow returns to idle, the selection flags and candidates are
// removed and the store is emptied, and then UpdateResult gets a result whose commit text is the
// address. The text is already in that result when the store is cleared.
int UrlMailCommit(KeyFlowPrivate& d, int vkey, t_key_action::e_type action,
                  const std::string& text) {
  is::engine::tagResult result;
  result.commit = text;
  result.page_size = 0;
  d.q_->SetContextStringValue(Id::state_flow, "idle", true);
  for (Id::e_type id :
       {Id::state_alphabet_select_candidate, Id::state_number_main_kb_select_candidate,
        Id::state_number_mini_kb_select_candidate, Id::state_click_only_select_candidate,
        Id::result_candidate_result, Id::result_candidate_pinyin}) {
    d.q_->DeleteContextValue(id);
  }
  d.q_->UrlMailModeClear();
  // Set around this one UpdateResult call. It has to be lowered again before returning, or later
  // commits outside this mode would also lose full width.
  d.full_width_suppressed_ = true;
  const int rc = d.q_->UpdateResult(vkey, action, result);
  d.full_width_suppressed_ = false;
  return rc;
}

}  // namespace

void CBaseKeyFlow::UrlMailModeClear() { d_->url_mail_store_.ClearState(); }

// Passes the store's status on as a number; UrlMailSetCommand reads anything but 0 as a failure.
int CBaseKeyFlow::UrlMailModeClearUserDict() {
  return static_cast<int>(d_->url_mail_store_.ClearUserDict());
}

// The reference follows the store's text, so a caller that pushes, resets or commits afterwards
// needs its own copy.
const std::string& CBaseKeyFlow::UrlMailModeGetComposition() {
  return d_->url_mail_store_.composition();
}

// Counts the candidates of all pages, which is why selection compares it with the index across
// pages.
size_t CBaseKeyFlow::UrlMailModeGetCandidatesCount() {
  return d_->url_mail_store_.candidates_count();
}

// Compares what stands before the first colon, so "urlmail.user.clear" matches with or without a
// ":" part, and a null name matches nothing. True means that the command was recognised, even when
// clearing failed.
bool KeyFlowPrivate::UrlMailSetCommand(const char* name) {
  const std::string command = name ? std::string(name).substr(0, std::string(name).find(':')) : "";
  if (command != "urlmail.user.clear") return false;
  const int status = q_->UrlMailModeClearUserDict();
  if (status != 0) {
    VEXA_ERROR("url mail: clear user dict failed status=%d ", status);
  } else {
    VEXA_TRACE("url mail: clear user dict status=%d ", status);
  }
  return true;
}

}  // namespace vexa::keyflow
