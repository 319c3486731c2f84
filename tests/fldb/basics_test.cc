/*
 * Checks the basic pieces of the store: the string hash, the CRC-32C routines and the status
 * texts. Hash and checksum are held to fixed values, and the checksum is also compared with a slow
 * bit-by-bit version over many lengths. The same random bytes go through the one-shot, the split
 * and the portable path, which must all agree.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crc32c.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {
namespace {

// The reference for the faster routines: the reflected Castagnoli polynomial, one bit at a time.
// The register starts with all bits set and is inverted at the end.
uint32_t BitwiseCrc32c(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

TEST(Hash, FrozenVectors) {
  EXPECT_EQ(StringViewHash()(StringView("abc")), 0xE16801510DB89EFDULL);
  EXPECT_EQ(StringViewHash()(StringView()), 0x14650FB0739D0383ULL);
}

TEST(Crc32c, KnownVectorsAndBitwiseDefinition) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  // The fixed seed gives the same bytes on every run, so a failing length can be repeated.
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t len = 0; len < 300; ++len) lengths.push_back(len);
  // Runs long enough to go as parallel lanes, with and without a rest.
  for (size_t len : {12288, 12289, 24576 + 100, 100003}) lengths.push_back(len);
  for (size_t len : lengths) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    ASSERT_EQ(Crc32c(s.data(), s.size()), BitwiseCrc32c(s)) << "length " << len;
    // Split updates continue the same register.
    const size_t cut = len / 3;
    // The update functions take and return the raw register: the caller supplies the all-ones
    // start and inverts only after the last piece. For length 100 the cut is at 33; below length 3
    // the first piece is empty.
    const uint32_t reg = Crc32cUpdate(0xFFFFFFFFu, s.data(), cut);
    ASSERT_EQ(~Crc32cUpdate(reg, s.data() + cut, len - cut), BitwiseCrc32c(s));
    // The table path (processors without the crc32 instruction) agrees.
    ASSERT_EQ(~Crc32cUpdatePortable(0xFFFFFFFFu, s.data(), len), BitwiseCrc32c(s));
  }
}

TEST(Status, Texts) {
  const std::pair<int, const char*> table[] = {{0, "ok"},
                                               {1, "not_initialized"},
                                               {2, "busy_mutating"},
                                               {3, "invalid_param"},
                                               {4, "unsupported"},
                                               {5, "corrupted"},
                                               {6, "io_error"},
                                               {7, "out_of_memory"},
                                               {8, "permission_denied"},
                                               {9, "unknown"},
                                               {255, "unknown"}};
  for (const auto& [value, text] : table) {
    EXPECT_STREQ(StatusToString(static_cast<Status>(value)), text) << value;
  }
}

}  // namespace
}  // namespace vexa::fldb
