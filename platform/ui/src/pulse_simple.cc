/*
 * Binds PulseAudio's functions at run time into one table that every caller shares, and keeps the
 * outcome, good or bad, for the life of the process.
 */
#include "pulse_simple.h"

#include <dlfcn.h>

#include <mutex>

#include "vexa/trace/trace.h"
#include "vexa/utility/shared_library.h"

namespace vexa::ui::detail {
namespace {

bool Load(PulseSimpleApi& api) {
  vexa::helper::SharedLibrary library("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library.loaded()) {
    VEXA_ERROR("sound: %s ", library.error().c_str());
    return false;
  }
  // The chain stops at the first symbol that fails, leaving api partly filled; returning false
  // keeps PulseSimple() from handing it out.
  if (!library.bind("pa_simple_new", api.simple_new) ||
      !library.bind("pa_simple_free", api.simple_free) ||
      !library.bind("pa_simple_read", api.simple_read) ||
      !library.bind("pa_simple_write", api.simple_write) ||
      !library.bind("pa_simple_drain", api.simple_drain) ||
      !library.bind("pa_strerror", api.strerror)) {
    VEXA_ERROR("sound: %s ", library.error().c_str());
    return false;
  }
  // Streams may outlive any caller: the library stays for the process.
  (void)library.release();
  return true;
}

}  // namespace

const PulseSimpleApi* PulseSimple() {
  static PulseSimpleApi api{};
  static bool loaded = false;
  static std::once_flag once;
  // Concurrent first callers wait here until Load ends, so loaded and api need no lock; a failed
  // load also counts as done and is not retried.
  std::call_once(once, [] { loaded = Load(api); });
  return loaded ? &api : nullptr;
}

}  // namespace vexa::ui::detail
