// The keyword area of member records: entries of a 16-bit keyword, an optional
// 0xFB marker, a text and a NUL, back to back with no count. This is the one
// reader and writer of that encoding; every walk, filter and summary mapping of
// the library goes through it. Walks differ only in where they stop, so the stop
// rule is a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kvw::kwarea {

// Optional byte in front of a value; readers skip it.
inline constexpr uint8_t kMarker = 0xFB;
// Separates the parts of a value; summary readers keep only the first part.
inline constexpr uint8_t kPartSeparator = 0xF1;

enum class Stop {
  // Stop when fewer than four bytes remain, so a closing entry with an empty
  // value (keyword and NUL, three bytes) is not read.
  kShortTail,
  // The same, and also at an entry whose first byte is 0: zero bytes (or a
  // keyword whose low byte is 0) end the list.
  kShortTailOrZero,
};

// One parsed entry, as offsets into its area.
struct Entry {
  int16_t keyword = 0;
  size_t start = 0;         // first byte of the keyword
  size_t text = 0;          // first byte of the value, past a marker
  size_t text_len = 0;      // bytes of the value before its NUL (or the end of the area)
  size_t end = 0;           // just past the NUL, or the end of the area when there is none
  bool terminated = false;  // the value has its NUL inside the area

  size_t size() const { return end - start; }
};

// Whether the walk goes on at pos under the stop rule.
bool CanRead(std::span<const uint8_t> area, size_t pos, Stop stop);

// Parses the entry starting at pos; false when the stop rule ends the walk there.
// Never reads outside the area: a value without its NUL runs to the area's end.
bool ReadEntry(std::span<const uint8_t> area, size_t pos, Stop stop, Entry* entry);

// The value of a parsed entry.
std::string_view ValueOf(std::span<const uint8_t> area, const Entry& entry);

// The part of a value before its first 0xF1.
std::string_view FirstPart(std::string_view value);

// Copies a value the way the member record's keyword walk hands it out: up to
// capacity - 1 bytes and a NUL. Returns the position just past the byte that
// stopped the copy: past the NUL normally, the area's end for an unterminated
// value, and one byte past the cut point when the value was cut (the next read
// then starts inside the same value, as callers of the walk have always seen).
// With no text buffer (or capacity 0) nothing is written and the whole entry is
// skipped.
size_t CopyValue(std::span<const uint8_t> area, const Entry& entry, char* text, size_t capacity);

// Calls fn(entry) for each entry from pos on until the stop rule ends the walk
// or fn returns false.
template <class Fn>
void ForEachEntry(std::span<const uint8_t> area, size_t pos, Stop stop, Fn&& fn) {
  Entry e;
  while (ReadEntry(area, pos, stop, &e)) {
    if (!fn(e)) return;
    pos = e.end;
  }
}

// Size of an encoded entry.
size_t EncodedSize(std::string_view value, bool marker = false);

// Writes one entry at dst; returns the bytes written, or 0 (nothing written)
// when capacity is too small. A NUL inside value ends it there.
size_t EncodeEntry(uint8_t* dst, size_t capacity, int16_t keyword, std::string_view value,
                   bool marker = false);

// Appends one entry to a growing area.
void AppendEntry(std::vector<uint8_t>* area, int16_t keyword, std::string_view value,
                 bool marker = false);

// Removes, in place, every entry from pos on for which drop(entry) is true,
// walking with the stop rule; what follows the walk's end is kept. Returns the
// area's new length.
template <class Drop>
size_t RemoveEntries(uint8_t* area, size_t length, size_t pos, Stop stop, Drop&& drop);

}  // namespace kvw::kwarea

// ----- implementation of the templates

#include <cstring>

namespace kvw::kwarea {

template <class Drop>
size_t RemoveEntries(uint8_t* area, size_t length, size_t pos, Stop stop, Drop&& drop) {
  Entry e;
  while (ReadEntry(std::span<const uint8_t>(area, length), pos, stop, &e)) {
    if (!drop(e)) {
      pos = e.end;
      continue;
    }
    // Close the gap; the walk goes on at the same position with what moved there.
    std::memmove(area + e.start, area + e.end, length - e.end);
    length -= e.size();
  }
  return length;
}

}  // namespace kvw::kwarea
