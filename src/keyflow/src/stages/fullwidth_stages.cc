// Full width: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int i5_6_main(int, Action, IKeyFlow*) { return 0; }
int i5_6_numpad(int, Action, IKeyFlow*) { return 0; }
int i7c19_12_fullshape(int, Action, IKeyFlow*) { return 0; }
int i7c19_12_halfshape(int, Action, IKeyFlow*) { return 0; }
int i8_13(int, Action, IKeyFlow*) { return 0; }
int i9_16_1(int, Action, IKeyFlow*) { return 0; }
int i9_16_2(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
