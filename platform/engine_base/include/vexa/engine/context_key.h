// The context key of an engine identity: the one form under which the engine
// D-Bus services keep an identity's engine processor and send its events, so
// that the engine clients can tell their own events.
//
// Thread safety: reentrant, keeps no state.
#pragma once

#include <string>

#include "vexa/engine/export.h"

namespace is::engine {

// `identity` ("uid#key=value|...") with "unix_domain=force.sid" among its
// pairs (added when the text names it nowhere), without its "signature" pair
// and with the pairs in key order: uid + "#" + the rebuilt pairs. Two
// identities that differ only in their signature or in the order of their
// pairs give the same key. Any length.
VEXA_ENGINE_BASE_EXPORT std::string engine_context_key(const std::string& identity);

}  // namespace is::engine
