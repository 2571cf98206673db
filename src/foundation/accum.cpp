/*
 * Keeps a byte buffer in one heap block, with a length for the bytes in use and a capacity for the
 * bytes allocated. AddData and ReplaceData check their sizes first, then call Extend when the
 * result would reach the capacity, and only then write. Extend may move the block, so pointers
 * from GetBuff do not outlast a growing call, and the source data must not lie in the buffer
 * itself.
 */
#include "foundation/accum.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

Accum::Accum(unsigned min_size, unsigned growth_step)
    : m_pBuff(nullptr), m_nCapacity(0), m_nLen(0), m_nMinSize(min_size), m_nGrowBy(growth_step) {}

Accum::~Accum() { Clear(); }

void Accum::Clear() {
  std::free(m_pBuff);
  m_pBuff = nullptr;
  m_nCapacity = 0;
  m_nLen = 0;
}

bool Accum::Extend(unsigned need) {
  // Sums in 64 bits: a size past 32 bits is a failure, not a wrapped small buffer.
  const uint64_t wanted =
      std::max({uint64_t{m_nLen} + need, uint64_t{m_nCapacity} + m_nGrowBy, uint64_t{m_nMinSize}});
  if (wanted > UINT32_MAX || wanted > SIZE_MAX || wanted == 0) return false;
  void* grown = std::realloc(m_pBuff, static_cast<size_t>(wanted));
  // On failure realloc leaves the old block valid, so m_pBuff is not overwritten before this
  // check.
  if (grown == nullptr) return false;
  m_pBuff = static_cast<unsigned char*>(grown);
  std::memset(m_pBuff + m_nLen, 0, static_cast<size_t>(wanted - m_nLen));
  m_nCapacity = static_cast<unsigned>(wanted);
  return true;
}

bool Accum::AddData(const void* data, unsigned n) {
  if (n == 0) return true;
  if (n > UINT32_MAX - m_nLen) return false;
  if (m_nLen + n >= m_nCapacity && !Extend(n)) return false;
  // A need-sized growth can still leave length + n == capacity; that fits.
  std::memcpy(m_pBuff + m_nLen, data, n);
  m_nLen += n;
  return true;
}

bool Accum::AddData(const char* text) {
  if (text == nullptr) return true;
  const size_t n = std::strlen(text);
  if (n > UINT32_MAX) return false;
  return AddData(text, static_cast<unsigned>(n));
}

bool Accum::ReplaceData(unsigned pos, unsigned old_len, const void* data, unsigned new_len) {
  if (pos > m_nLen || old_len > m_nLen - pos) return false;
  if (new_len > old_len) {
    const unsigned grow = new_len - old_len;
    if (grow > UINT32_MAX - m_nLen) return false;
    // Tests length - old_len + new_len >= capacity, with old_len moved across so nothing goes
    // below zero.
    if (uint64_t{m_nLen} + new_len >= uint64_t{m_nCapacity} + old_len && !Extend(grow)) {
      return false;
    }
  }
  const unsigned tail = m_nLen - pos - old_len;
  // The tail moves before the new bytes are written, which could otherwise overwrite it; memmove
  // because the ranges may overlap.
  if (tail != 0) std::memmove(m_pBuff + pos + new_len, m_pBuff + pos + old_len, tail);
  if (new_len != 0) std::memcpy(m_pBuff + pos, data, new_len);
  m_nLen = m_nLen + new_len - old_len;
  return true;
}
