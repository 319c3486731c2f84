// Identity tag: proves to the panel that a full identity was written by a
// client of this user.
//
// A full identity is "uid#key=value|key=value". The tag is one more pair,
// "signature=<64 lower-case hex>", the HMAC-SHA256 of the stripped identity
// (every "signature" pair and empty item removed, the other pairs in their
// given order; "uid" alone when no pair is left). The key is 32 random bytes in
// $XDG_CONFIG_HOME/vexa/identity.key (default ~/.config/vexa/identity.key),
// created on first use with mode 0600 in a 0700 folder. A key file that is a
// symbolic link, not a regular file, not owned by the effective user, not mode
// 0600 or not 32 bytes long is refused.
//
// The three selectors name the digest, the key store and the tag layout.
// Only the defaults exist today; callers pass them all the same (or rely on
// the defaults) so that signer and verifier agree. Other values are refused.
//
// Thread safety: reentrant. Concurrent first use by several processes is safe:
// the key file appears atomically and every process ends up with the same key.
#pragma once

#include <string>

#include "vexa/utility/export.h"

namespace vexa::helper {

constexpr int kIdentityDigestHmacSha256 = 1;
constexpr int kIdentityKeyPerUserFile = 1;
constexpr int kIdentityLayoutTrailingPair = 1;

// Result codes of the identity functions.
constexpr int kIdentityOk = 0;
constexpr int kIdentityRefused = -1;     // no valid tag, or unknown selector
constexpr int kIdentityKeyMissing = -2;  // key file unusable (see above)

// Replaces `identity` in place by its signed form (stripped identity, then
// "#" or "|", then the signature pair). Idempotent. On failure the identity
// is left unchanged.
VEXA_UTILITY_EXPORT int signature_uid_with_comment(std::string& identity,
                                                   int digest = kIdentityDigestHmacSha256,
                                                   int key_store = kIdentityKeyPerUserFile,
                                                   int layout = kIdentityLayoutTrailingPair);

// Checks the tag in constant time. On success returns kIdentityOk and rewrites
// `identity` in place to its stripped form (the key services use for their
// maps). Refuses a missing, malformed or repeated signature pair. On failure
// the identity is left unchanged.
VEXA_UTILITY_EXPORT int verify_uid_with_comment(std::string& identity,
                                                int digest = kIdentityDigestHmacSha256,
                                                int key_store = kIdentityKeyPerUserFile,
                                                int layout = kIdentityLayoutTrailingPair);

// Session id of an identity: lower-case hex SHA-256 (64 characters) of the
// canonical identity, i.e. uid + "#" + the pairs without "signature" in key
// order (as comment2map/map2comment rebuild them), or the uid alone without
// pairs. The signed and unsigned forms, and any order of the pairs, give the
// same id in every process. Returns 0 and sets `sid`; -1 when the digest
// cannot be computed (sid untouched).
VEXA_UTILITY_EXPORT int uid2sid(const std::string& identity, std::string& sid);

// Strips every "signature" pair and empty item (see above). Exposed for the
// panel base, which keeps the unsigned identity.
VEXA_UTILITY_EXPORT std::string strip_identity_signature(const std::string& identity);

}  // namespace vexa::helper
