// The last rows for the composing states: keys no earlier stage took are swallowed
// (plain and Shift) or passed to the application (Ctrl); a letter in the handwriting
// state ends the handwriting and starts a new input.
#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

void MarkUnchanged(StageContext* f) {
  f->SetContextBooleanValue(t_context_id::state_result_changed, false, false);
}

int Swallow(int, Action, StageContext* f) {
  MarkUnchanged(f);
  return 1;
}

int PassOn(int, Action, StageContext* f) {
  MarkUnchanged(f);
  return 0;
}

int ResetAndOfferAgain(int vkey, Action action, StageContext* f) {
  const IKeyFlow::t_key_from::e_type from = KeyFrom(f);
  f->Reset(false, false);
  return OfferAgain(f, vkey, action, from);
}

}  // namespace

int c26_50_1(int vkey, Action action, StageContext* f) { return Swallow(vkey, action, f); }

// Registered after c26_50_1, which takes the same keys first.
int c26_50_handwriting_alpha_passthrough(int vkey, Action action, StageContext* f) {
  return ResetAndOfferAgain(vkey, action, f);
}
int c26_50_handwriting_alpha_passthrough_shift(int vkey, Action action, StageContext* f) {
  return ResetAndOfferAgain(vkey, action, f);
}

int c26_50_2(int vkey, Action action, StageContext* f) { return Swallow(vkey, action, f); }
int c26_50_3(int vkey, Action action, StageContext* f) { return PassOn(vkey, action, f); }

int c26_50_4(int, Action, StageContext* f) {
  MarkUnchanged(f);
  f->DeleteContextValue(t_context_id::result_commit);
  return 1;
}

int c26_50_5(int vkey, Action action, StageContext* f) { return Swallow(vkey, action, f); }
int c26_50_6(int vkey, Action action, StageContext* f) { return PassOn(vkey, action, f); }

}  // namespace vexa::keyflow
