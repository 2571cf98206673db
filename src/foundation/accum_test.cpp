/*
 * Checks the sizes Accum allocates and the bytes it holds after appends and replacements. Capacity
 * is read through a small subclass, as the class keeps it protected. The replacement cases each
 * start from a fresh eight-byte text, so they do not depend on one another.
 */
#include "foundation/accum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class ProbeAccum : public Accum {
 public:
  using Accum::Accum;
  unsigned capacity() const { return m_nCapacity; }
};

TEST(Accum, GrowthSizes) {
  const char bytes[300] = {};
  ProbeAccum a;
  EXPECT_TRUE(a.AddData(bytes, 0));
  EXPECT_EQ(a.GetBuff(), nullptr);
  EXPECT_EQ(a.capacity(), 0u);

  EXPECT_TRUE(a.AddData(bytes, 3));
  EXPECT_EQ(a.capacity(), 100u);
  EXPECT_TRUE(a.AddData(bytes, 92));
  EXPECT_EQ(a.capacity(), 100u);
  EXPECT_TRUE(a.AddData(bytes, 10));  // 95 + 10 ≥ 100
  EXPECT_EQ(a.capacity(), 200u);
  EXPECT_EQ(a.GetLen(), 105u);

  ProbeAccum big;
  // 250 beats both the minimum and the step of 100, so the block is filled exactly.
  EXPECT_TRUE(big.AddData(bytes, 250));
  EXPECT_EQ(big.capacity(), 250u);

  ProbeAccum min_size(400, 10);
  EXPECT_TRUE(min_size.AddData("x"));
  EXPECT_EQ(min_size.capacity(), 400u);
  min_size.Clear();
  EXPECT_EQ(min_size.GetBuff(), nullptr);
  // Clear keeps the constructor's sizes, so the next append allocates 400 again.
  EXPECT_TRUE(min_size.AddData("y"));
  EXPECT_EQ(min_size.capacity(), 400u);
}

TEST(Accum, ReplaceData) {
  struct Case {
    const char* name;
    unsigned pos, old_len;
    const char* data;
    bool ok;
    const char* result;
  };
  const Case cases[] = {
      {"same length", 2, 3, "XYZ", true, "abXYZfgh"},
      {"grow in the middle", 1, 1, "1234", true, "a1234cdefgh"},
      {"shrink", 0, 4, "-", true, "-efgh"},
      {"append at the end", 8, 0, "!!", true, "abcdefgh!!"},
      {"insert at the start", 0, 0, ">", true, ">abcdefgh"},
      {"position past the end", 9, 0, "x", false, "abcdefgh"},
      {"range past the end", 6, 3, "x", false, "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accum a;
    ASSERT_TRUE(a.AddData("abcdefgh"));
    // The two refused cases fail different checks: 9 > 8 for the position, and 3 > 8 - 6 for the
    // range.
    EXPECT_EQ(a.ReplaceData(c.pos, c.old_len, c.data, static_cast<unsigned>(strlen(c.data))), c.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.GetBuff()), a.GetLen()), c.result);
  }

  ProbeAccum a;
  a.AddData("abcdefgh");
  const unsigned char* buff = a.GetBuff();
  // Null data is fine here because a new length of 0 skips the copy.
  EXPECT_TRUE(a.ReplaceData(0, 8, nullptr, 0));  // empties without freeing
  EXPECT_EQ(a.GetLen(), 0u);
  EXPECT_EQ(a.GetBuff(), buff);
  EXPECT_EQ(a.capacity(), 100u);
}

TEST(Accum, ReplaceGrowsByTheDifference) {
  std::string big(150, 'z');
  ProbeAccum a;
  a.AddData(std::string(90, 'a').c_str());
  EXPECT_TRUE(a.ReplaceData(10, 20, big.data(), 150));  // 90 + 150 ≥ 100 + 20
  EXPECT_EQ(a.GetLen(), 220u);
  EXPECT_EQ(a.capacity(), 220u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.GetBuff()) + 10, 150), big);
  // The 60 bytes after the replaced range move from 30 to 160, so the last one lands at 219.
  EXPECT_EQ(a.GetBuff()[219], 'a');
}

}  // namespace
