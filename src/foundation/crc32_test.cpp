/*
 * Checks Crc32 against published check values, against a table-free bitwise computation, and
 * against the same bytes passed through Crc32Update in pieces.
 */
#include "foundation/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvw {
namespace {

// Bit-at-a-time reference, independent of the tables.
uint32_t SlowCrc(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is XORed
    // in without a branch.
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32Test, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
  std::vector<unsigned char> buf(300);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
  for (size_t off = 0; off < 8; ++off) {
    // Lengths go up one by one to 40, then in steps of 37: 77, 114 and so on.
    for (size_t n = 0; n + off <= buf.size(); n += (n < 40 ? 1 : 37)) {
      ASSERT_EQ(Crc32(buf.data() + off, n), SlowCrc(buf.data() + off, n)) << off << " " << n;
    }
  }
}

TEST(Crc32Test, RegisterCarriesOverPieces) {
  const std::string s = "a record payload split in three pieces";
  // The register starts at all ones and is inverted once, after the last piece.
  uint32_t r = 0xFFFFFFFFu;
  r = Crc32Update(r, s.data(), 5);
  r = Crc32Update(r, s.data() + 5, 20);
  r = Crc32Update(r, s.data() + 25, s.size() - 25);
  EXPECT_EQ(~r, Crc32(s.data(), s.size()));
}

}  // namespace
}  // namespace kvw
