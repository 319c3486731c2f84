// While predictions are shown after a commit (idle state): paging, digit selection and
// the reset key when digits may select predictions; any other key leaves the prediction
// state and goes on through the table.
#include "stages/stage_support.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

using namespace stage;
using Candidates = is::engine::t_candidate_type;

// Shared by the reset key and by the keys that merely end the predictions. The predictor may be
// absent, hence the null check; the flag and the flow are cleared either way.
void LeavePrediction(StageContext* f) {
  f->DeleteContextValue(t_context_id::state_predict_using_prediction);
  if (IPrediction* predictor = f->predictor()) predictor->reset();
  f->Reset(false, false);
}

int Page(StageContext* f, int vkey, Action action, bool back) {
  if (back) {
    f->PageUpInternal();
  } else {
    f->PageDownInternal();
  }
  f->UpdateResult(vkey, action);
  return 1;
}

// Returns 0 on purpose: the predictions are gone, and the same key is then handled by later rows
// as ordinary input.
int Leave(int, Action, StageContext* f) {
  LeavePrediction(f);
  return 0;
}

}  // namespace

int c0_predict_state_page_1(int vkey, Action action, StageContext* f) {
  return Page(f, vkey, action, false);
}
int c0_predict_state_page_2(int vkey, Action action, StageContext* f) {
  return Page(f, vkey, action, true);
}

int c0_predict_state_page_3(int vkey, Action action, StageContext* f) {
  // Declines in address mode without the option check that c6_20 makes.
  if (IsVMode(f) || IsUrlOrMailMode(f)) return ClearAndDecline(f);
  return PageOrCommitPunctuation(f, vkey, action);
}

int c0_predict_state_page_4(int vkey, Action action, StageContext* f) {
  // Any key other than Page Up turns forward.
  return Page(f, vkey, action, vkey == vk::kPageUp);
}

int c0_predict_state_number_1(int vkey, Action action, StageContext* f) {
  int page_size = f->GetContextInt32Value(t_context_id::config_pagesize);
  if (page_size < 1) page_size = 5;
  // Key 3 gives n = 3 and index 2. Key 0 gives index -1, which stands for the focused candidate.
  // With a page size of 5, key 6 returns 0 and goes on.
  const int n = vkey - vk::k0;
  if (n > page_size) return 0;
  // A negative result means that nothing was selected, so the key is not consumed.
  return f->SelectAndUpdateResult(vkey, action, Candidates::result, n - 1) >= 0 ? 1 : 0;
}

int c0_predict_state_clear_1(int vkey, Action, StageContext* f) {
  const std::string key = f->GetContextStringValue(t_context_id::config_predict_state_reset_key);
  // An empty setting turns the reset key off. Another key returns 0 and keeps the predictions; a
  // match consumes the key, unlike Leave.
  if (key.empty() || vexa::helper::string2vk(key) != vkey) return 0;
  LeavePrediction(f);
  return 1;
}

int c0_predict_state_0_1(int vkey, Action action, StageContext* f) {
  return Leave(vkey, action, f);
}
int c0_predict_state_0_2(int vkey, Action action, StageContext* f) {
  return Leave(vkey, action, f);
}
int c0_predict_state_0_3(int vkey, Action action, StageContext* f) {
  return Leave(vkey, action, f);
}
int c0_predict_state_0_4(int vkey, Action action, StageContext* f) {
  return Leave(vkey, action, f);
}

}  // namespace vexa::keyflow
