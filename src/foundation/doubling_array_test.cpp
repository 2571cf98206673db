#include "foundation/doubling_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class ProbeDoubling : public kvw::DoublingArray<CObjArray> {
 public:
  using DoublingArray::DoublingArray;
  unsigned capacity() const { return m_nCapacity; }
};

// The capacities an array passes through while n objects are appended.
std::vector<unsigned> Capacities(ProbeDoubling& a, unsigned n) {
  std::vector<unsigned> seen;
  for (uintptr_t i = 1; i <= n; ++i) {
    EXPECT_TRUE(a.AddObj(reinterpret_cast<void*>(i)));
    if (seen.empty() || seen.back() != a.capacity()) seen.push_back(a.capacity());
  }
  return seen;
}

TEST(DoublingArray, GrowsByItsStepThenDoubles) {
  ProbeDoubling a(5);
  EXPECT_EQ(Capacities(a, 41), (std::vector<unsigned>{5, 10, 20, 40, 80}));

  // A million appends reallocate the table a handful of times.
  ProbeDoubling big(5);
  EXPECT_LE(Capacities(big, 1000000).size(), 20u);
  unsigned pos = 0;
  uintptr_t expected = 1;
  for (void* obj = big.GetFirst(&pos); obj != nullptr; obj = big.GetNext(&pos), ++expected) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(obj), expected);
  }
  EXPECT_EQ(expected, 1000001u);

  // An emptied array starts again from its step.
  a.Cleanup();
  EXPECT_EQ(Capacities(a, 6), (std::vector<unsigned>{5, 10}));
}

}  // namespace
