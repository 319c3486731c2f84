// Ctrl+Shift+letter shortcuts: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int i2c2e2_1(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
