// Who is at the other end of a connected socket.
//
// Thread safety: reentrant.
#pragma once

#include <sys/types.h>

#include "vexa/utility/export.h"

namespace vexa::helper {

// The uid of the peer of a connected socket: the kernel's credentials for a
// Unix socket, the owner of the peer's own socket in the kernel's socket
// tables (/proc/net/tcp and /proc/net/tcp6) for TCP, which tells it only for
// a peer on this machine. False when it cannot be told.
VEXA_UTILITY_EXPORT bool peer_uid(int fd, uid_t& uid);

// True when peer_uid tells our effective uid.
VEXA_UTILITY_EXPORT bool peer_is_same_user(int fd);

}  // namespace vexa::helper
