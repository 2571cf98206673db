// Little-endian fields inside record bytes, and the bounded text and number
// helpers that read fixed-width fields which need not be NUL-terminated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace kvw::bytes {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t GetI16(const uint8_t* p) { return static_cast<int16_t>(GetU16(p)); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }

// The text of a fixed field: its bytes up to the first NUL, at most width.
inline std::string_view FieldText(const void* field, size_t width) {
  if (width == 0) return {};
  const auto* p = static_cast<const char*>(field);
  const void* nul = std::memchr(p, 0, width);
  return {p, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - p) : width};
}

// Copies at most width bytes of text into a field, stopping at a NUL and
// filling the rest of the field with NULs (strncpy without its pitfalls).
inline void CopyField(void* field, size_t width, std::string_view text) {
  const std::string_view t = FieldText(text.data(), std::min(text.size(), width));
  if (!t.empty()) std::memcpy(field, t.data(), t.size());
  std::memset(static_cast<char*>(field) + t.size(), 0, width - t.size());
}

// The number a text starts with, read like atol: leading blanks, a sign, then
// digits; 0 when there are none. Saturates instead of overflowing.
inline int32_t LeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The number in a fixed field of width bytes.
inline int32_t FieldNumber(const void* field, size_t width) {
  return LeadingNumber(FieldText(field, width));
}

// A heap buffer whose allocation reports failure instead of throwing.
class HeapBytes {
 public:
  // Zeroed storage of n bytes (at least one); false when memory is short.
  bool Allocate(size_t n) {
    p_.reset(new (std::nothrow) uint8_t[n == 0 ? 1 : n]());
    size_ = p_ ? n : 0;
    return p_ != nullptr;
  }
  uint8_t* data() { return p_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0;
};

}  // namespace kvw::bytes
