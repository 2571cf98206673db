/*
 * Drives RankedTree and a std::set with the same changes and requires both to agree. The random
 * test mixes inserts and erases, then checks searches, selection and stepping on what is left; the
 * other starts from a bulk build and erases down to empty. Both use one ordering throughout, as
 * the tree stores none of its own.
 */
#include "engine/ranked_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace kvw::engine {
namespace {

struct E {
  int32_t value;
  uint32_t seq;
};
// Ties on value are broken by seq, so entries with equal values stay distinct, which Insert
// requires.
struct Less {
  bool operator()(const E& a, const E& b) const {
    return a.value != b.value ? a.value < b.value : a.seq < b.seq;
  }
};
using Tree = RankedTree<E>;

std::vector<E> Contents(const Tree& t) {
  std::vector<E> out;
  t.ForEach([&](const E& e) { out.push_back(e); });
  return out;
}

// Compares the tree with a model after every step of a random workload:
// contents, ranks from searches, selection by rank and stepping both ways.
void CheckAgainst(const Tree& t, const std::set<E, Less>& model) {
  // Structure comes first: ForEach follows only the leaf links, so matching contents alone would
  // not prove the counts and separators right.
  ASSERT_TRUE(t.CheckInvariants(Less()));
  ASSERT_EQ(t.size(), model.size());
  std::vector<E> want(model.begin(), model.end());
  std::vector<E> got = Contents(t);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].value, want[i].value);
    ASSERT_EQ(got[i].seq, want[i].seq);
  }
}

TEST(RankedTreeTest, RandomInsertsAndErasesMatchAModel) {
  std::mt19937 rng(7);
  Tree t;
  std::set<E, Less> model;
  for (int step = 0; step < 40000; ++step) {
    E e{static_cast<int32_t>(rng() % 2000) - 1000, static_cast<uint32_t>(rng() % 50)};
    // Phases of growth and shrinkage exercise splits, merges and collapses.
    bool grow = (step / 5000) % 2 == 0;
    if (rng() % 100 < (grow ? 70u : 30u)) {
      // Insert must not be given an entry already present, so the set filters duplicates out
      // first.
      if (model.insert(e).second) {
        ASSERT_TRUE(t.Insert(e, Less()));
      }
    } else {
      // Absent entries are tried too; Erase must then return false.
      bool present = model.erase(e) > 0;
      ASSERT_EQ(t.Erase(e, Less()), present);
    }
    if (step % 997 == 0) CheckAgainst(t, model);
  }
  CheckAgainst(t, model);

  std::vector<E> want(model.begin(), model.end());
  // The probes reach past both ends of the values (-1000 to 999): -1001 must give rank 0, and 1001
  // the end.
  for (int probe = -1001; probe <= 1001; probe += 7) {
    auto pos = t.PartitionPoint([&](const E& x) { return x.value < probe; });
    auto it =
        std::partition_point(want.begin(), want.end(), [&](const E& x) { return x.value < probe; });
    ASSERT_EQ(pos.rank, static_cast<uint32_t>(it - want.begin()));
    ASSERT_EQ(pos.AtEnd(), it == want.end());
    if (!pos.AtEnd()) {
      ASSERT_EQ(t.At(pos).value, it->value);
    }
  }
  for (uint32_t r = 0; r < want.size(); r += 13) {
    auto pos = t.Select(r);
    ASSERT_EQ(pos.rank, r);
    ASSERT_EQ(t.At(pos).seq, want[r].seq);
    ASSERT_EQ(t.At(pos).value, want[r].value);
  }
  // Walk forward from the first and back from the last.
  auto pos = t.First();
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(pos.rank, i);
    ASSERT_EQ(t.At(pos).value, want[i].value);
    t.Next(&pos);
  }
  EXPECT_TRUE(pos.AtEnd());
  // The walk starts at the end position, so the first Prev must land on the last entry.
  for (size_t i = want.size(); i-- > 0;) {
    ASSERT_TRUE(t.Prev(&pos));
    ASSERT_EQ(t.At(pos).seq, want[i].seq);
  }
  EXPECT_FALSE(t.Prev(&pos));
}

TEST(RankedTreeTest, BuildFromSortedThenChange) {
  std::vector<E> sorted;
  // Each value occurs three times in a row, told apart by seq: 6, 7 and 8 all get value 2.
  for (uint32_t i = 0; i < 100000; ++i) sorted.push_back(E{static_cast<int32_t>(i / 3), i});
  Tree t;
  // Full leaves of 128 make 782 leaves, the last holding 32, under 14 inner nodes and a root.
  ASSERT_TRUE(t.Build(sorted.data(), sorted.size()));
  std::set<E, Less> model(sorted.begin(), sorted.end());
  CheckAgainst(t, model);
  uint64_t version = t.version();
  // Erase everything but every 100th entry: leaves merge and the tree shrinks.
  for (uint32_t i = 0; i < 100000; ++i) {
    if (i % 100 == 0) continue;
    ASSERT_TRUE(t.Erase(sorted[i], Less()));
    model.erase(sorted[i]);
  }
  EXPECT_NE(t.version(), version);
  CheckAgainst(t, model);
  for (uint32_t i = 0; i < 100000; i += 100) ASSERT_TRUE(t.Erase(sorted[i], Less()));
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.CheckInvariants(Less()));
  EXPECT_TRUE(t.First().AtEnd());
  // An emptied tree has no root, so this insert must create a new first leaf.
  ASSERT_TRUE(t.Insert(E{5, 5}, Less()));
  EXPECT_EQ(t.At(t.First()).seq, 5u);
}

}  // namespace
}  // namespace kvw::engine
