// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104) for the identity tag and
// the session id: one small digest of our own instead of a cryptography
// library in every process that signs an identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexa::helper::internal {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(const void* data, size_t size);
Sha256Digest HmacSha256(const unsigned char* key, size_t key_size, const void* data, size_t size);
// Compares without an early exit, so the time taken tells nothing of where
// two tags differ.
bool ConstantTimeEqual(const void* a, const void* b, size_t size);
// Clears a secret in a way the compiler keeps.
void SecureClear(void* data, size_t size);

}  // namespace vexa::helper::internal
