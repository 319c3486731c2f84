// V and U entry: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int add_v_mode_9_14(int, Action, IKeyFlow*) { return 0; }
int add_u_mode_i9_15(int, Action, IKeyFlow*) { return 0; }
int add_v_mode_13_31(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
