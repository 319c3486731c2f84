// Shift and Ctrl taps: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int i3c3e5_2_0_1(int, Action, IKeyFlow*) { return 0; }
int i3c3e5_2_0_2(int, Action, IKeyFlow*) { return 0; }
int i3c3e5_2_0_3(int, Action, IKeyFlow*) { return 0; }
int i3c3e5_2_0_4(int, Action, IKeyFlow*) { return 0; }
int i3c3e5_2_0(int, Action, IKeyFlow*) { return 0; }
int i3c3e5_2(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
