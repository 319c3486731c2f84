// Prediction state: not served yet; every stage declines.
#include "stages/stage_support.h"

namespace vexa::keyflow {

int c0_predict_state_page_1(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_page_2(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_page_3(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_page_4(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_number_1(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_clear_1(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_0_1(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_0_2(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_0_3(int, Action, IKeyFlow*) { return 0; }
int c0_predict_state_0_4(int, Action, IKeyFlow*) { return 0; }

}  // namespace vexa::keyflow
