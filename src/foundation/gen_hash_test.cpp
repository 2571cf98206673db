/*
 * Checks GenHash against known keys and against SlowGenHash, a separate version that unpacks the
 * bits into a 2-D grid. Hash wraps the real function and checks its result and a guard byte on
 * every call, so the comparisons also test the bounds. The last test covers refused arguments and
 * how much of the buffer they clear.
 */
#include "foundation/gen_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/implode_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plain second reading of the derivation, cell by cell on a 2-D grid.
Bytes SlowGenHash(const Bytes& data, unsigned outLen) {
  Bytes out(outLen);
  if (!data.empty()) {
    for (unsigned i = 0; i < outLen; ++i) out[i] = data[i % data.size()];
    // Lengths below 8 give side 0: the grid is empty, the loops do not run, and out keeps the
    // repeated data.
    const int w = static_cast<int>(outLen / 8);
    std::vector<std::vector<int>> grid(w, std::vector<int>(w));
    for (int r = 0; r < w; ++r) {
      for (int c = 0; c < w; ++c) grid[r][c] = (out[(r * w + c) / 8] >> ((r * w + c) % 8)) & 1;
    }
    Bytes next(outLen);
    for (int r = 0; r < w; ++r) {
      for (int c = 0; c < w; ++c) {
        int n = 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            // Adding w keeps the remainder from going negative. With side 1 all eight neighbours
            // are the cell itself, so a live cell counts 8 and dies.
            if (dr != 0 || dc != 0) n += grid[(r + dr + w) % w][(c + dc + w) % w];
          }
        }
        if (n == 3 || (n == 2 && grid[r][c] == 1)) next[(r * w + c) / 8] |= 1 << ((r * w + c) % 8);
      }
    }
    for (unsigned i = 0; i < outLen; ++i) out[i] ^= next[i];
  }
  int32_t sum = 0;
  for (uint8_t b : data) sum += static_cast<int8_t>(b);
  // A negative sum wraps modulo 2^32, as the unsigned sum in GenHash does: FF 80 41 adds up to -1
  // - 128 + 65 = -64.
  auto s = static_cast<uint32_t>(sum);
  for (unsigned i = 0; i < outLen; ++i) {
    uint32_t x = s + 1;
    x ^= x >> 11;
    x ^= (x << 7) & 0x9D2C5680u;
    x ^= (x << 15) & 0xEFC60000u;
    x ^= x >> 18;
    s = x;
    out[i] ^= static_cast<uint8_t>(s);
  }
  return out;
}

Bytes Hash(const Bytes& data, unsigned outLen) {
  // One byte more than asked for, as a guard behind the key.
  Bytes out(outLen + 1, 0xAA);
  const uint8_t none = 0;  // no data bytes, but a pointer: a null one is refused
  const uint8_t* p = data.empty() ? &none : data.data();
  EXPECT_EQ(GenHash(p, static_cast<unsigned>(data.size()), out.data(), outLen), 1);
  EXPECT_EQ(out[outLen], 0xAA);  // nothing past outLen
  out.resize(outLen);
  return out;
}

Bytes Hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

TEST(GenHashTest, KnownKeys) {
  struct Case {
    std::string data;
    unsigned outLen;
    const char* first8;
    const char* last4;
  };
  // The appended '\0' is part of the data, 11 bytes in all. The third text is split because a hex
  // escape would otherwise take the A as another digit. Each length must be at least 8, since the
  // first 8 bytes are compared.
  const Case cases[] = {
      {"", 8, "9193f506592ecd72", "592ecd72"},  // the counter stream alone
      {std::string("secret key") + '\0', 512, "f6fe22b0ff73273a", "b8cd19af"},
      {"\xff\x80"
       "A",
       100, "ba58e17f2a14b64a", "19402ed3"},
      {"kvw", 16, "0384368b76a6c3fe", "5b4e0365"},
  };
  for (const Case& c : cases) {
    const Bytes h = Hash(Bytes(c.data.begin(), c.data.end()), c.outLen);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 8), Hex(c.first8)) << c.data;
    EXPECT_EQ(Bytes(h.end() - 4, h.end()), Hex(c.last4)) << c.data;
  }
}

TEST(GenHashTest, GridOfLengthsMatchesTheSlowReading) {
  // Grids of side 0, 1, 2 (cells that are their own neighbours), odd sizes
  // that leave bytes outside the grid, and the full 64 x 64.
  const unsigned lengths[] = {1, 7, 8, 9, 16, 24, 100, 255, 511, 512};
  const Bytes inputs[] = {{},
                          {0x01},
                          {0xFF, 0x00, 0x7F},
                          kvw::testing::CorpusText(600),
                          kvw::testing::CorpusRandom(512)};
  for (const Bytes& data : inputs) {
    // Length 100 has side 12, so the grid covers 144 bits and bytes 18 to 99 get only the repeated
    // data and the stream.
    for (unsigned n : lengths) {
      EXPECT_EQ(Hash(data, n), SlowGenHash(data, n)) << data.size() << " " << n;
    }
  }
}

TEST(GenHashTest, RefusesBadArguments) {
  // Larger than 513 bytes, because a refused length is still zeroed in full.
  Bytes out(600, 0xAA);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(GenHash(data, 3, out.data(), 513), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 513), Bytes(513, 0));
  EXPECT_EQ(out[513], 0xAA);

  out.assign(600, 0xAA);
  EXPECT_EQ(GenHash(nullptr, 3, out.data(), 512), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 512), Bytes(512, 0));
  // Length 0 leaves nothing to clear, and a null out is refused before the clearing.
  EXPECT_EQ(GenHash(data, 3, out.data(), 0), 0);
  EXPECT_EQ(GenHash(data, 3, nullptr, 16), 0);
}

}  // namespace
