// Symbol visibility of libvexa-ui-ime: only what carries this mark is part of
// the library's interface.
#pragma once

#define VEXA_UI_IME_EXPORT __attribute__((visibility("default")))
