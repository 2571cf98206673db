/*
 * Checks the section numbering through the global map pointer, in both directions. Tables of fixed
 * cases pin down exact numbers, names and rejected arguments, while the enumeration test
 * establishes that the defined types fill the slots without gaps or sharing. The last test relies
 * on that enumeration to run each valid member, plan and type through GetSection and back through
 * IdentifySection.
 */
#include "family/section_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(SectionMapTest, IsThereFromLoad) {
  ASSERT_NE(g_pCSectionMap, nullptr);
  EXPECT_EQ(g_pCSectionMap->GetHighestPlan(), 6);
}

TEST(SectionMapTest, GetSectionFormsNumbersAndRejectsOutOfRangeArguments) {
  const CClientSectionMap& map = *g_pCSectionMap;
  // Type 59 has slot 59 - 16 = 43, so member 29 at plan 6 gives 29000 + 300 + 43 + 10 = 29353.
  // Types 3 and 25 are within the range of types but have no slot, hence -1.
  struct Case {
    int member, type, plan, expected;
  } cases[] = {
      {1, 1, 0, 1011},  {1, 22, 0, 1013}, {1, 2, 0, 1032}, {2, 30, 3, 2167}, {29, 59, 6, 29353},
      {1, 39, 0, 1026}, {30, 1, 0, -1},   {0, 1, 0, -1},   {1, 25, 0, -1},   {1, 3, 0, -1},
      {1, 0, 0, -1},    {1, 60, 0, -1},   {1, 1, 7, -1},   {1, 1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.GetSection(c.member, c.type, c.plan), c.expected)
        << c.member << "/" << c.type << "/" << c.plan;
  }
}

TEST(SectionMapTest, MemberSectionRangeGoesUpToMemberThirty) {
  int first = 0, last = 0;
  EXPECT_TRUE(g_pCSectionMap->GetMemberSectionRange(1, &first, &last));
  EXPECT_EQ(first, 1010);
  EXPECT_EQ(last, 2009);
  EXPECT_TRUE(g_pCSectionMap->GetMemberSectionRange(30, &first, &last));
  EXPECT_EQ(first, 30010);
  EXPECT_EQ(last, 31009);
  for (int bad : {0, 31, -1}) {
    // The preset 7 shows which outputs a rejected call writes: first becomes -1, last stays
    // untouched.
    first = last = 7;
    EXPECT_FALSE(g_pCSectionMap->GetMemberSectionRange(bad, &first, &last));
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, 7);
  }
}

TEST(SectionMapTest, EnumerationYieldsEveryDefinedTypeOnceMasterAndYearlyFirst) {
  const CClientSectionMap& map = *g_pCSectionMap;
  // A stale cookie on purpose: GetFirstDefinedRecord has to reset it.
  int pos = 99;
  std::vector<int> types;
  for (int t = map.GetFirstDefinedRecord(&pos); t != 0; t = map.GetNextDefinedRecord(&pos)) {
    types.push_back(t);
    // Stops the test if the enumeration never returns 0.
    ASSERT_LT(types.size(), 100u);
  }
  ASSERT_EQ(types.size(), 49u);
  EXPECT_EQ(types[0], 1);
  EXPECT_EQ(types[1], 22);
  EXPECT_EQ(types[2], 2);
  EXPECT_EQ(types[3], 7);
  EXPECT_EQ(types.back(), 59);
  // One more than kRecordTypes, the cookie's end value.
  EXPECT_EQ(pos, 61);
  std::set<int> slots;
  for (size_t i = 0; i < types.size(); ++i) {
    // Increasing order holds only from the third type on, since 22 is moved ahead of 2.
    if (i > 2) {
      EXPECT_LT(types[i - 1], types[i]);
    }
    // For member 1 and plan 0 the number is 1010 + slot, so the subtraction leaves the bare slot.
    slots.insert(map.GetSection(1, types[i], 0) - 1010);
  }
  EXPECT_EQ(slots.size(), 49u);  // one type per slot 1..49
  EXPECT_EQ(*slots.begin(), 1);
  EXPECT_EQ(*slots.rbegin(), 49);
}

TEST(SectionMapTest, IdentifySectionDecodesNumbersAndNames) {
  // 1056 leaves slot 46, which is type 26 and has no name. 2005 still reports member 2 although no
  // slot matches.
  struct Case {
    int section;
    bool result;
    int member, plan, type;
    const char* name;
  } cases[] = {
      {1013, true, 1, 0, 22, "yearly"}, {2353, true, 2, 6, 59, "snapq9"},
      {1056, true, 1, 0, 26, "???"},    {1011, true, 1, 0, 1, "master"},
      {2167, true, 2, 3, 30, "print"},  {5, false, 0, 0, 0, "family"},
      {4, false, 0, 0, 0, "ver"},       {6, false, 0, 0, 0, "pend"},
      {14, false, 0, 0, 0, "audit"},    {7, false, 0, 0, 0, "???"},
      {1010, false, 0, 0, 0, "???"},    {-3, false, 0, 0, 0, "???"},
      {1060, true, 1, 1, 29, "bankru"},  // slot 0: matches the undefined types
      {2005, false, 2, 0, 0, "???"},
  };
  for (const Case& c : cases) {
    // No expected value is -9, so an output that is left unwritten fails the comparison, also in
    // the cases that return false.
    int member = -9, plan = -9, type = -9;
    char name[8];
    // Filling with 'x' makes both the terminator at index 6 and an overrun into index 7 visible.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(g_pCSectionMap->IdentifySection(c.section, &member, &plan, &type, name), c.result)
        << c.section;
    EXPECT_EQ(member, c.member) << c.section;
    EXPECT_EQ(plan, c.plan) << c.section;
    EXPECT_EQ(type, c.type) << c.section;
    EXPECT_STREQ(name, c.name) << c.section;
    EXPECT_EQ(name[6], '\0');
    EXPECT_EQ(name[7], 'x') << "wrote past the 7-byte name";
  }
  int member = 0, plan = 0, type = 0;
  EXPECT_TRUE(g_pCSectionMap->IdentifySection(1013, &member, &plan, &type, nullptr));
}

TEST(SectionMapTest, EverySectionFormedDecodesBackToItsParts) {
  const CClientSectionMap& map = *g_pCSectionMap;
  for (int member = 1; member <= 29; ++member) {
    for (int plan = 0; plan <= 6; ++plan) {
      int pos = 0;
      for (int t = map.GetFirstDefinedRecord(&pos); t != 0; t = map.GetNextDefinedRecord(&pos)) {
        int section = map.GetSection(member, t, plan);
        int m = 0, p = 0, type = 0;
        ASSERT_TRUE(map.IdentifySection(section, &m, &p, &type, nullptr)) << section;
        ASSERT_EQ(m, member);
        ASSERT_EQ(p, plan);
        ASSERT_EQ(type, t);
        int first = 0, last = 0;
        ASSERT_TRUE(map.GetMemberSectionRange(member, &first, &last));
        ASSERT_GT(section, first);
        // The highest offset is 6 * 50 + 49 + 10 = 359, so plans stay well inside the member's
        // thousand.
        ASSERT_LT(section, member * 1000 + 360);
      }
    }
  }
}

}  // namespace
