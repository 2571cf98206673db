// A growable byte buffer that data is appended to or replaced in. Storage lives
// in the C heap (malloc/realloc/free); it grows by at least the growth step,
// never below the minimum size, and jumps straight to the needed size for a
// large append. The data is not followed by a zero byte unless one is added.
#pragma once

#include "foundation/export.h"

class KVW_API Accum {
 public:
  explicit Accum(unsigned min_size = 100, unsigned growth_step = 100);
  ~Accum();

  Accum(const Accum&) = delete;
  Accum& operator=(const Accum&) = delete;

  // Frees the buffer; the sizes given to the constructor stay.
  void Clear();
  // Appends n bytes; false (nothing appended) when the buffer cannot grow.
  bool AddData(const void* data, unsigned n);
  // Appends the text without its terminating zero.
  bool AddData(const char* text);
  // Replaces the old_len bytes at pos by the new_len bytes of data, moving the
  // tail. False, unchanged, when the range lies outside the data or the buffer
  // cannot grow. Bytes freed at the end by a shrinking replacement stay as they were.
  bool ReplaceData(unsigned pos, unsigned old_len, const void* data, unsigned new_len);

  const unsigned char* GetBuff() const { return m_pBuff; }
  unsigned GetLen() const { return m_nLen; }

 protected:
  // Grows to the largest of length + need, capacity + growth step and the
  // minimum size, zero-filling from the data's end; false (unchanged) on failure.
  bool Extend(unsigned need);

  unsigned char* m_pBuff;  // null when empty
  unsigned m_nCapacity;
  unsigned m_nLen;
  unsigned m_nMinSize;
  unsigned m_nGrowBy;
};
