/*
 * Parses and builds keyword entries held as raw bytes. Reading starts with ReadEntry, which asks
 * CanRead whether an entry may begin at a position and records offsets; ValueOf and CopyValue then
 * turn those offsets into text, so they need the same, unchanged area. Writing sizes the entry
 * first, then fills it. No state is kept between calls.
 */
#include "member/keyword_area.h"

#include <algorithm>
#include <cstring>

namespace kvw::kwarea {

bool CanRead(std::span<const uint8_t> area, size_t pos, Stop stop) {
  // The first test keeps the unsigned subtraction from wrapping when pos is past the end.
  if (pos >= area.size() || area.size() - pos < 4) return false;
  return stop != Stop::kShortTailOrZero || area[pos] != 0;
}

bool ReadEntry(std::span<const uint8_t> area, size_t pos, Stop stop, Entry* entry) {
  if (!CanRead(area, pos, stop)) return false;
  Entry e;
  e.start = pos;
  e.keyword = static_cast<int16_t>(static_cast<uint16_t>(area[pos] | (area[pos + 1] << 8)));
  e.text = pos + 2;
  // CanRead assured four bytes, so even past a marker text is at most start + 3, still inside the
  // area.
  if (area[e.text] == kMarker) ++e.text;
  const uint8_t* base = area.data();
  const void* nul = std::memchr(base + e.text, 0, area.size() - e.text);
  if (nul != nullptr) {
    e.text_len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (base + e.text));
    e.end = e.text + e.text_len + 1;
    e.terminated = true;
  } else {
    e.text_len = area.size() - e.text;
    e.end = area.size();
    e.terminated = false;
  }
  *entry = e;
  return true;
}

std::string_view ValueOf(std::span<const uint8_t> area, const Entry& entry) {
  return {reinterpret_cast<const char*>(area.data()) + entry.text, entry.text_len};
}

std::string_view FirstPart(std::string_view value) {
  const size_t cut = value.find(static_cast<char>(kPartSeparator));
  return cut == std::string_view::npos ? value : value.substr(0, cut);
}

size_t CopyValue(std::span<const uint8_t> area, const Entry& entry, char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return entry.end;
  const size_t n = std::min(entry.text_len, capacity - 1);
  std::memcpy(text, area.data() + entry.text, n);
  text[n] = '\0';
  // The byte that stopped the copy is the NUL, the first byte left over, or
  // nothing at all at the end of the area.
  return std::min(entry.text + n + 1, area.size());
}

size_t EncodedSize(std::string_view value, bool marker) {
  const size_t nul = value.find('\0');
  const size_t len = nul == std::string_view::npos ? value.size() : nul;
  return 2 + (marker ? 1 : 0) + len + 1;
}

size_t EncodeEntry(uint8_t* dst, size_t capacity, int16_t keyword, std::string_view value,
                   bool marker) {
  const size_t size = EncodedSize(value, marker);
  if (dst == nullptr || capacity < size) return 0;
  const auto kw = static_cast<uint16_t>(keyword);
  size_t p = 0;
  dst[p++] = static_cast<uint8_t>(kw & 0xFF);
  dst[p++] = static_cast<uint8_t>(kw >> 8);
  if (marker) dst[p++] = kMarker;
  // For "AB" with a marker, size is 6 and p is 3, leaving 2 for the text.
  const size_t len = size - p - 1;
  if (len != 0) std::memcpy(dst + p, value.data(), len);
  p += len;
  dst[p++] = 0;
  return p;
}

void AppendEntry(std::vector<uint8_t>* area, int16_t keyword, std::string_view value, bool marker) {
  const size_t at = area->size();
  const size_t size = EncodedSize(value, marker);
  // Resizing may move the buffer, so the write address is taken afterwards and value must not view
  // this area.
  area->resize(at + size);
  EncodeEntry(area->data() + at, size, keyword, value, marker);
}

}  // namespace kvw::kwarea
