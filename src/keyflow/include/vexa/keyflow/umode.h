// U mode (English words, rare characters) input owned by each key flow.
// The types live with the feature under src/keyflow/src/.
#pragma once

#include "umode/umode.h"
