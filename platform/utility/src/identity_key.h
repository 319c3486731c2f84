// Private: the per-user key of the identity tag (see identity.h).
#pragma once

#include <array>
#include <string>

namespace vexa::helper::internal {

using IdentityKey = std::array<unsigned char, 32>;

// Folder of the key file: $XDG_CONFIG_HOME/vexa, or HOME/.config/vexa, or the
// password database's home + "/.config/vexa". Empty when none is known.
std::string identity_key_dir();

// Loads the key, creating it when it does not exist yet. Returns 0, or -1 when
// the key file is refused or cannot be created or read.
int load_identity_key(IdentityKey& key);

}  // namespace vexa::helper::internal
