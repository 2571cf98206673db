#include "engine/seq_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kvw::engine {
namespace {

// Random puts and erases against a model: first dense slot numbers, then
// numbers far apart that move the map to its hashed form mid-way.
TEST(SeqMapTest, MatchesAModelInBothForms) {
  std::mt19937 rng(3);
  SeqMap map;
  std::map<uint32_t, uint32_t> model;
  auto check = [&] {
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [seq, value] : model) {
      uint32_t got = 0;
      ASSERT_TRUE(map.Find(seq, &got)) << seq;
      ASSERT_EQ(got, value);
    }
  };
  for (int phase = 0; phase < 2; ++phase) {
    for (int i = 0; i < 20000; ++i) {
      const uint32_t seq =
          phase == 0 ? 1 + rng() % 3000 : 1 + static_cast<uint32_t>(rng() % 4000000000u);
      if (rng() % 4 == 0) {
        ASSERT_EQ(map.Erase(seq), model.erase(seq) > 0);
      } else {
        ASSERT_TRUE(map.Prepare(seq, map.size() + 1));
        map.Put(seq, seq ^ 0x5555u);
        model[seq] = seq ^ 0x5555u;
      }
    }
    check();
  }
  uint32_t value = 0;
  EXPECT_FALSE(map.Find(0, &value));
  EXPECT_FALSE(map.Find(4000000001u, &value));
  map.Clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.Find(1, &value));
}

}  // namespace
}  // namespace kvw::engine
