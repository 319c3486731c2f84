// Keys that change a state of the key flow rather than type: Caps Lock (its release and
// the letters typed under it in idle), Ctrl+period, Shift+Space and the pass-through key.
#include <cctype>

#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// Commits the letter at once while Caps Lock is on; Shift gives the small letter.
int CapsLockLetter(StageContext* f, int vkey, Action action, bool shift) {
  if (!f->CapsLock()) return 0;
  int ch = KeyChar(vkey);
  if (ch == -1) {
    f->Reset(false, false);
    return 0;
  }
  if (shift) ch = std::tolower(ch);
  f->UpdateResult(vkey, action, Text(ch).c_str());
  return 1;
}

}  // namespace

int add_ctrl_period(int, Action, StageContext* f) {
  const bool on = f->GetContextBooleanValue(t_context_id::state_chinese_punctuation);
  f->SetContextBooleanValue(t_context_id::state_chinese_punctuation, !on, true);
  return 1;
}

// The lock and modifier states are read again; the release still reaches the application.
int add_caps_lock_0(int, Action, StageContext* f) {
  f->ResetKeyStatus(-1);
  return 0;
}

int add_pass_vkey_e8(int, Action, StageContext*) { return 1; }

int add_caps_lock_1(int vkey, Action action, StageContext* f) {
  return CapsLockLetter(f, vkey, action, false);
}
int add_caps_lock_2(int vkey, Action action, StageContext* f) {
  return CapsLockLetter(f, vkey, action, true);
}

int i8_13_0(int, Action, StageContext* f) {
  const bool full = !f->GetContextBooleanValue(t_context_id::state_fullshape);
  f->SetContextBooleanValue(t_context_id::state_fullshape, full, true);
  return f->GetContextBooleanValue(t_context_id::state_fullshape) == full ? 1 : 0;
}

}  // namespace vexa::keyflow
