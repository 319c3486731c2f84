// The custom-phrase store owned by each key flow (src/keyflow/src/custom_phrase).
#pragma once

#include "vexa/keyflow/custom_phrase/custom_phrase_store.h"
