// Double-pinyin decoder owned by each key flow (CShuangPin, ShuangPinMap).
// The types live with the feature under src/keyflow/src/.
#pragma once

#include "shuangpin/shuangpin.h"
