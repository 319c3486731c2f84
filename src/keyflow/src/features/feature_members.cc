// Key-flow members of the input features live with the features themselves under
// src/keyflow/src/{shuangpin,vmode,umode,c2c,custom_phrase,urlmail}; nothing is left
// here.
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {}  // namespace vexa::keyflow
