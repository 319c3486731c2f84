// URL and e-mail entry: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int c4_17_1(int, Action, IKeyFlow*) { return 0; }
int c4_17_2(int, Action, IKeyFlow*) { return 0; }
int c4_17(int, Action, IKeyFlow*) { return 0; }
int c11_27_e7_56_urlmail(int, Action, IKeyFlow*) { return 0; }
int c12_29_1(int, Action, IKeyFlow*) { return 0; }
int c15_34_urlmail_1(int, Action, IKeyFlow*) { return 0; }
int c15_34_urlmail_2(int, Action, IKeyFlow*) { return 0; }
int c22e7_44_urlmail(int, Action, IKeyFlow*) { return 0; }
int c23e3_45_urlmail(int, Action, IKeyFlow*) { return 0; }
int c23e3_46_urlmail(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
