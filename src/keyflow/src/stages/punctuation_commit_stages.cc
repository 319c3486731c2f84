// Punctuation with commit: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int c18_37(int, Action, IKeyFlow*) { return 0; }
int c18_38(int, Action, IKeyFlow*) { return 0; }
int c18_39_0(int, Action, IKeyFlow*) { return 0; }
int c18_39(int, Action, IKeyFlow*) { return 0; }
int c18_40(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
