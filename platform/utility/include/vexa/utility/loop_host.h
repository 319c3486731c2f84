// A loop the process already runs, offered to libraries that would otherwise
// start a thread only to wait for a descriptor. The host installs it before
// such libraries start their work; a library that finds none keeps its own
// thread.
//
// Thread safety: every function may be called from any thread. `watch` runs
// `ready` on the host's loop thread whenever the descriptor is readable, until
// `unwatch` of the handle it gave; `ready` may still run once for a report
// taken before `unwatch`, so its `user` must outlive the watch.
#pragma once

#include "vexa/utility/export.h"

namespace vexa::helper {

using loop_ready_t = void (*)(void* user);

struct loop_host {
  // Watches `fd` for reading; a handle for unwatch, or null when it could not.
  void* (*watch)(void* host, int fd, loop_ready_t ready, void* user) = nullptr;
  void (*unwatch)(void* host, void* handle) = nullptr;
  void* host = nullptr;
};

// Installs `host` (copied; null: none). Watches already made stay with the
// host that made them.
VEXA_UTILITY_EXPORT void set_loop_host(const loop_host* host);
// The installed host; its `watch` is null when there is none.
VEXA_UTILITY_EXPORT loop_host current_loop_host();

}  // namespace vexa::helper
