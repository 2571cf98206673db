/*
 * Keeps untyped pointers in one contiguous heap table and compares them by address, never
 * dereferencing them. Appends and insertions get room through extend() before they touch a slot,
 * and removals and insertions shift the tail so that the used slots stay gapless. An iteration's
 * only state is the caller's index, so a change made during a walk shifts what that index refers
 * to.
 */
#include "foundation/obj_array.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

CObjArray::CObjArray(unsigned growth_step)
    : m_pSlots(nullptr), m_nCapacity(0), m_nCount(0), m_nGrowBy(growth_step) {}

CObjArray::~CObjArray() { CObjArray::Cleanup(); }

bool CObjArray::extend() {
  // Subtracting from the maximum tests for overflow without the sum itself wrapping.
  if (m_nGrowBy == 0 || m_nCapacity > UINT32_MAX - m_nGrowBy) return false;
  const unsigned capacity = m_nCapacity + m_nGrowBy;
  const uint64_t bytes = uint64_t{capacity} * sizeof(void*);
  if (bytes > SIZE_MAX) return false;
  // The result stays in a local first: a failed realloc leaves the old block allocated, and
  // m_pSlots must still point to it.
  void* grown = std::realloc(m_pSlots, static_cast<size_t>(bytes));
  if (grown == nullptr) return false;
  m_pSlots = static_cast<void**>(grown);
  std::memset(m_pSlots + m_nCapacity, 0, size_t{m_nGrowBy} * sizeof(void*));
  m_nCapacity = capacity;
  return true;
}

bool CObjArray::AddObj(void* obj) {
  if (m_nCount >= m_nCapacity) extend();
  // Testing the room again covers a failed extend(), whose result is ignored above.
  if (m_nCount >= m_nCapacity) return false;
  m_pSlots[m_nCount++] = obj;
  return true;
}

void CObjArray::Cleanup() {
  std::free(m_pSlots);
  m_pSlots = nullptr;
  m_nCapacity = 0;
  m_nCount = 0;
}

bool CObjArray::RemoveObj(void* obj) {
  for (unsigned i = 0; i < m_nCount; ++i) {
    if (m_pSlots[i] != obj) continue;
    // With 4 held and i = 1, two pointers move down and slot 3 is then zeroed.
    std::memmove(m_pSlots + i, m_pSlots + i + 1, size_t{m_nCount - i - 1} * sizeof(void*));
    m_pSlots[--m_nCount] = nullptr;
    return true;
  }
  return false;
}

void* CObjArray::GetFirst(unsigned* pos) {
  *pos = 0;
  return GetNext(pos);
}

void* CObjArray::GetNext(unsigned* pos) {
  if (*pos >= m_nCount) return nullptr;
  return m_pSlots[(*pos)++];
}

unsigned CObjArray::GetCount() { return m_nCount; }

CObjArrayEx::CObjArrayEx() : CObjArray(100) {}

CObjArrayEx::~CObjArrayEx() = default;

bool CObjArrayEx::Find(void* obj, unsigned* held_count) {
  if (held_count != nullptr) *held_count = m_nCount;
  for (unsigned i = 0; i < m_nCount; ++i) {
    if (m_pSlots[i] == obj) return true;
  }
  return false;
}

bool CObjArrayEx::InsertObjAfter(void* obj, void* anchor) {
  if (anchor == nullptr) return AddObj(obj);
  unsigned hits = 0;
  for (unsigned i = 0; i < m_nCount; ++i) hits += m_pSlots[i] == anchor ? 1 : 0;
  if (hits == 0) return false;
  // Obtain every slot first, growing step by step as the one-at-a-time
  // insertions would, so that a failure leaves the contents as they were.
  if (hits > UINT32_MAX - m_nCount) return false;
  while (m_nCapacity < m_nCount + hits) {
    if (!extend()) return false;
  }
  for (unsigned i = 0; i < m_nCount; ++i) {
    if (m_pSlots[i] != anchor) continue;
    // m_nCount grows with each insertion, so the loop bound keeps covering the shifted tail.
    std::memmove(m_pSlots + i + 2, m_pSlots + i + 1, size_t{m_nCount - i - 1} * sizeof(void*));
    m_pSlots[++i] = obj;  // skip the new slot; obj never equals anchor
    ++m_nCount;
  }
  return true;
}

bool CObjArrayEx::InsertObjBefore(void* obj, void* anchor) {
  if (anchor == nullptr) return AddObj(obj);
  // at stays one above the slot under test, so the unsigned index cannot wrap and 0 means not
  // found.
  unsigned at = m_nCount;
  while (at > 0) {
    if (m_pSlots[at - 1] == anchor) break;
    --at;
  }
  if (at == 0) return false;
  --at;
  if (m_nCount + 1 >= m_nCapacity) extend();
  if (m_nCount + 1 >= m_nCapacity) return false;
  std::memmove(m_pSlots + at + 1, m_pSlots + at, size_t{m_nCount - at} * sizeof(void*));
  m_pSlots[at] = obj;
  ++m_nCount;
  return true;
}
