// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and final
// inversion 0xFFFFFFFF). Table-driven; every value equals the bitwise definition.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::fldb {

// Continues a running CRC register (start with 0xFFFFFFFF, complement at the end).
// Uses the processor's crc32 instruction where there is one.
uint32_t Crc32cUpdate(uint32_t reg, const void* data, size_t len);
// The same by tables alone, on any processor.
uint32_t Crc32cUpdatePortable(uint32_t reg, const void* data, size_t len);

inline uint32_t Crc32c(const void* data, size_t len) {
  return ~Crc32cUpdate(0xFFFFFFFFu, data, len);
}

}  // namespace vexa::fldb
