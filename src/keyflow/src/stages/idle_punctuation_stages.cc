// Idle punctuation: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int i4_3(int, Action, IKeyFlow*) { return 0; }
int i6_8_0(int, Action, IKeyFlow*) { return 0; }
int i6_8_0_0(int, Action, IKeyFlow*) { return 0; }
int i6_8(int, Action, IKeyFlow*) { return 0; }
int i6_9_0(int, Action, IKeyFlow*) { return 0; }
int i6_9(int, Action, IKeyFlow*) { return 0; }
int i6_10_0(int, Action, IKeyFlow*) { return 0; }
int i6_10_0_0(int, Action, IKeyFlow*) { return 0; }
int i6_10(int, Action, IKeyFlow*) { return 0; }
int i6_11_0(int, Action, IKeyFlow*) { return 0; }
int i6_11(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
