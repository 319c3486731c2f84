// Lock keys and toggles: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int add_ctrl_period(int, Action, IKeyFlow*) { return 0; }
int add_caps_lock_0(int, Action, IKeyFlow*) { return 0; }
int add_pass_vkey_e8(int, Action, IKeyFlow*) { return 0; }
int add_caps_lock_1(int, Action, IKeyFlow*) { return 0; }
int add_caps_lock_2(int, Action, IKeyFlow*) { return 0; }
int i8_13_0(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
