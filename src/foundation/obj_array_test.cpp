/*
 * Checks the pointer arrays through their public calls, plus a probe subclass that reads capacity
 * and the zeroed tail. The objects are elements of one static int array, used purely as distinct
 * addresses. Insertion results are table-driven, while the growth rules get their own test because
 * they depend on exact counts around the step of 100.
 */
#include "foundation/obj_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exposes the storage fields the growth rules speak of.
class ProbeArray : public CObjArrayEx {
 public:
  unsigned capacity() const { return m_nCapacity; }
  // A step of 0 makes extend() refuse, which stages a failed growth without exhausting memory.
  void set_growth(unsigned step) { m_nGrowBy = step; }
  bool trailing_slots_zero() const {
    for (unsigned i = m_nCount; i < m_nCapacity; ++i) {
      if (m_pSlots[i] != nullptr) return false;
    }
    return true;
  }
};

int g_obj[8];
void* P(int i) { return &g_obj[i]; }

// Every slot in order, nulls included.
std::vector<void*> Contents(CObjArray& a) {
  // The walk is bounded by the count and not by a null result, since null may be a stored value.
  // GetFirst is skipped for an empty array, where it would add a null that is not held.
  std::vector<void*> out;
  unsigned pos = 0;
  if (a.GetCount() != 0) out.push_back(a.GetFirst(&pos));
  while (pos < a.GetCount()) out.push_back(a.GetNext(&pos));
  return out;
}

TEST(ObjArray, IterationOverEmptyAndPastTheEnd) {
  CObjArray a;
  // A stale index shows that GetFirst resets it even when nothing is held.
  unsigned pos = 77;
  EXPECT_EQ(a.GetFirst(&pos), nullptr);
  EXPECT_EQ(pos, 0u);

  ASSERT_TRUE(a.AddObj(P(1)));
  ASSERT_TRUE(a.AddObj(nullptr));  // stored like any value, ends a while-loop early
  ASSERT_TRUE(a.AddObj(P(2)));
  EXPECT_EQ(a.GetFirst(&pos), P(1));
  EXPECT_EQ(a.GetNext(&pos), nullptr);
  // The index moved past the stored null; at the real end it stays put, which is how a caller
  // tells the two apart.
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(a.GetNext(&pos), P(2));
  // Asking twice shows that the end is stable.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a.GetNext(&pos), nullptr);
    EXPECT_EQ(pos, 3u);
  }
}

TEST(ObjArray, GrowsLinearlyByItsStep) {
  ProbeArray a;
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(a.AddObj(P(i % 8)));
    // Growth comes with the append that finds no room: i = 99 still fits in 100 slots, i = 100
    // makes it 200.
    EXPECT_EQ(a.capacity(), (i / 100 + 1) * 100u) << i;
  }
  EXPECT_TRUE(a.trailing_slots_zero());
  a.Cleanup();
  EXPECT_EQ(a.GetCount(), 0u);
  EXPECT_EQ(a.capacity(), 0u);
  // Cleanup keeps the growth step, so the array can be filled again.
  EXPECT_TRUE(a.AddObj(P(0)));
}

TEST(ObjArray, GrowthStepZeroCannotGrow) {
  CObjArray a(0);
  EXPECT_FALSE(a.AddObj(P(1)));
  EXPECT_EQ(a.GetCount(), 0u);
}

TEST(ObjArray, RemoveTakesOnlyTheFirstOccurrence) {
  ProbeArray a;
  for (int i : {1, 2, 1, 3}) a.AddObj(P(i));
  EXPECT_TRUE(a.RemoveObj(P(1)));
  EXPECT_EQ(Contents(a), (std::vector<void*>{P(2), P(1), P(3)}));
  // Three slots remain in use, so the fourth, vacated by the shift, must be null again.
  EXPECT_TRUE(a.trailing_slots_zero());
  EXPECT_FALSE(a.RemoveObj(P(5)));
  EXPECT_EQ(a.GetCount(), 3u);
}

TEST(ObjArrayEx, FindReportsTheHeldCount) {
  CObjArrayEx a;
  a.AddObj(P(1));
  a.AddObj(P(2));
  unsigned n = 0;
  EXPECT_TRUE(a.Find(P(2), &n));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(a.Find(P(3)));
}

// Each case builds a fresh array from start, inserts P(7) next to the anchor and compares the
// whole contents with end. No start list holds 7, so each 7 in end marks an insertion.
TEST(ObjArrayEx, Insertions) {
  struct Case {
    const char* name;
    std::vector<int> start;
    bool after;
    int anchor;  // -1: null anchor
    bool ok;
    std::vector<int> end;
  };
  const Case cases[] = {
      {"after each occurrence", {1, 2, 1}, true, 1, true, {1, 7, 2, 1, 7}},
      {"before the last occurrence", {1, 2, 1}, false, 1, true, {1, 2, 7, 1}},
      {"after at the end", {1, 2}, true, 2, true, {1, 2, 7}},
      {"before the first", {1, 2}, false, 1, true, {7, 1, 2}},
      {"after, null anchor appends", {1}, true, -1, true, {1, 7}},
      {"before, null anchor appends", {1}, false, -1, true, {1, 7}},
      {"after, anchor not held", {1, 2}, true, 3, false, {1, 2}},
      {"before, anchor not held", {1, 2}, false, 3, false, {1, 2}},
      {"before, empty array", {}, false, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CObjArrayEx a;
    for (int i : c.start) a.AddObj(P(i));
    void* anchor = c.anchor < 0 ? nullptr : P(c.anchor);
    EXPECT_EQ(c.after ? a.InsertObjAfter(P(7), anchor) : a.InsertObjBefore(P(7), anchor), c.ok);
    std::vector<void*> want;
    for (int i : c.end) want.push_back(P(i));
    EXPECT_EQ(Contents(a), want);
  }
}

TEST(ObjArrayEx, InsertionGrowthRules) {
  // Before keeps a spare slot: 99 held objects in 100 slots already grow it.
  ProbeArray before;
  for (int i = 0; i < 99; ++i) before.AddObj(P(1));
  EXPECT_TRUE(before.InsertObjBefore(P(7), P(1)));
  EXPECT_EQ(before.capacity(), 200u);

  ProbeArray after;
  // The odd values of i from 1 to 97 store the anchor, 49 times in all.
  for (int i = 0; i < 99; ++i) after.AddObj(P(i % 2));
  EXPECT_TRUE(after.InsertObjAfter(P(7), P(1)));  // 49 insertions: 148 slots
  EXPECT_EQ(after.GetCount(), 148u);
  EXPECT_EQ(after.capacity(), 200u);
  EXPECT_TRUE(after.trailing_slots_zero());

  // No room and no growth: nothing changes, not even partly.
  ProbeArray full;
  // The table is exactly full with 50 anchors, so either insertion would have to grow it.
  for (int i = 0; i < 100; ++i) full.AddObj(P(i % 2));
  full.set_growth(0);
  EXPECT_FALSE(full.InsertObjAfter(P(7), P(1)));
  EXPECT_FALSE(full.InsertObjBefore(P(7), P(1)));
  EXPECT_EQ(full.GetCount(), 100u);
  EXPECT_FALSE(full.Find(P(7)));
}

}  // namespace
