// V mode (numerals, dates, calculator) input owned by each key flow.
// The types live with the feature under src/keyflow/src/.
#pragma once

#include "vmode/vmode.h"
