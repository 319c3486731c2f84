#include "crc32c.h"

#include <array>

namespace vexa::fldb {
namespace {

// Slicing-by-8 tables derived from the bitwise definition at start-up.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXA_FLDB_CRC_SSE42 1
// a(x) * b(x) mod P in the reflected form (bit 31 is x^0).
uint32_t MultModP(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (; m != 0; m >>= 1) {
    if (a & m) p ^= b;
    b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
  }
  return p;
}

// Bytes of each of the three lanes of a round.
constexpr size_t kLane = 4096;

// x^(8 * kLane) mod P: multiplying a register by it runs it over kLane zero
// bytes.
uint32_t LaneShift() {
  static const uint32_t shift = [] {
    uint32_t x = 1u << 30;  // x^1
    uint32_t r = 1u << 31;  // x^0
    for (uint64_t n = 8 * kLane; n != 0; n >>= 1) {
      if (n & 1) r = MultModP(x, r);
      x = MultModP(x, x);
    }
    return r;
  }();
  return shift;
}

// The processor's crc32 instruction computes the same polynomial: about ten
// times the table's speed, which is what checking a snapshot before its first
// answer costs. One instruction waits for the one before; long runs go as
// three independent lanes a round, whose registers are then joined (the
// register of A then B is A's run over |B| zero bytes, plus B's from zero).
__attribute__((target("sse4.2"))) uint32_t UpdateSse42(uint32_t reg, const unsigned char* p,
                                                       size_t len) {
  if (len >= 3 * kLane) {
    const uint32_t shift = LaneShift();
    while (len >= 3 * kLane) {
      uint64_t a = reg, b = 0, c = 0;
      for (size_t i = 0; i < kLane; i += 8) {
        uint64_t va, vb, vc;
        __builtin_memcpy(&va, p + i, 8);
        __builtin_memcpy(&vb, p + kLane + i, 8);
        __builtin_memcpy(&vc, p + 2 * kLane + i, 8);
        a = __builtin_ia32_crc32di(a, va);
        b = __builtin_ia32_crc32di(b, vb);
        c = __builtin_ia32_crc32di(c, vc);
      }
      reg = MultModP(shift, MultModP(shift, uint32_t(a)) ^ uint32_t(b)) ^ uint32_t(c);
      p += 3 * kLane;
      len -= 3 * kLane;
    }
  }
  uint64_t r = reg;
  while (len >= 8) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    r = __builtin_ia32_crc32di(r, v);
    p += 8;
    len -= 8;
  }
  auto r32 = static_cast<uint32_t>(r);
  while (len--) r32 = __builtin_ia32_crc32qi(r32, *p++);
  return r32;
}

bool HaveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32cUpdatePortable(uint32_t reg, const void* data, size_t len) {
  const auto& t = GetTables().t;
  const auto* p = static_cast<const unsigned char*>(data);
  while (len >= 8) {
    const uint32_t lo =
        reg ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    len -= 8;
  }
  while (len--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
  return reg;
}

uint32_t Crc32cUpdate(uint32_t reg, const void* data, size_t len) {
#ifdef VEXA_FLDB_CRC_SSE42
  if (HaveSse42()) return UpdateSse42(reg, static_cast<const unsigned char*>(data), len);
#endif
  return Crc32cUpdatePortable(reg, data, len);
}

}  // namespace vexa::fldb
