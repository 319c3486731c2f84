// Simplified/traditional conversion owned by each key flow.
// The types live with the feature under src/keyflow/src/.
#pragma once

#include "c2c/convert.h"
