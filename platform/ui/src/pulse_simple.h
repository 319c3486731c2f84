// PulseAudio's simple API, loaded on first use: the sound server's client
// library and the audio codecs it brings load only once voice input or a key
// tone is first used, not with every window process.
//
// Thread safety: PulseSimple() may be called from any thread.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

namespace vexa::ui::detail {

struct PulseSimpleApi {
  decltype(&pa_simple_new) simple_new;
  decltype(&pa_simple_free) simple_free;
  decltype(&pa_simple_read) simple_read;
  decltype(&pa_simple_write) simple_write;
  decltype(&pa_simple_drain) simple_drain;
  decltype(&pa_strerror) strerror;
};

// The API, or null when the library cannot be loaded (said once).
const PulseSimpleApi* PulseSimple();

}  // namespace vexa::ui::detail
