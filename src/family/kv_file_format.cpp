/*
 * Turns the fixed-width text fields of a family file into numbers and back, and holds the rules
 * for where section data may lie. Numeric setters go through WriteNumber and getters through
 * ReadNumber. FirstFit proposes a free entry and an offset, PlacementIsClear tests a place against
 * the used entries, and ValidateImage checks a whole file image. These three rest on one rule:
 * used entries stand in the directory in the order of their data.
 */
#include "family/kv_file_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kvw::kvfile {
namespace {

size_t BoundedLength(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

}  // namespace

// Reading stops at the first character that is not a digit, and a field without digits gives 0, so
// a zeroed entry counts as free.
int64_t ReadNumber(const uint8_t* field, size_t width) {
  size_t i = 0;
  while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < width && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  int64_t value = 0;
  // Widths are at most 16, so 16 digits cannot overflow.
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i)
    value = value * 10 + (field[i] - '0');
  return negative ? -value : value;
}

bool WriteNumber(uint8_t* field, size_t width, int64_t value) {
  char text[24];
  int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  // The zero byte needs a place too: 9999999 fits a field of width 8, while 10000000 is refused
  // before the old text is touched.
  if (n < 0 || static_cast<size_t>(n) >= width) return false;
  std::memset(field, 0, width);
  std::memcpy(field, text, static_cast<size_t>(n));
  return true;
}

FileHeader FileHeader::New(const char* signature, int taxYear, int64_t now, const char* tag) {
  FileHeader h;
  if (signature != nullptr) std::memcpy(h.bytes.data(), signature, BoundedLength(signature, 8));
  // Gives two digits for negative years too: 2005 becomes 05 and -1 becomes 99.
  int yy = ((taxYear % 100) + 100) % 100;
  std::snprintf(reinterpret_cast<char*>(h.bytes.data() + kYearField.offset), kYearField.width,
                "%2.2d", yy);
  h.SetCounter(1);
  h.SetTime(now);
  h.SetNumber(kZeroTextField, 0);
  h.SetNumber(kOneTextField, 1);
  h.SetCount(kInitialEntries);
  if (tag != nullptr && tag[0] != '\0') h.SetTag(tag);
  return h;
}

bool FileHeader::HasSignature(const char* signature) const {
  size_t n = BoundedLength(signature, 8);
  // The zero byte after the text is part of the match, so a longer signature in the file does not
  // pass for a shorter one.
  return std::memcmp(bytes.data(), signature, n) == 0 && bytes[n] == 0;
}

void FileHeader::SetCounter(int64_t counter) {
  // An eight-digit counter would not fit, and SetNumber would leave the old one in place.
  if (counter < 1 || counter > 9'999'999) counter = 1;
  SetNumber(kCounterField, counter);
}

void FileHeader::SetTag(const char* tag) {
  uint8_t* field = bytes.data() + kTagField.offset;
  std::memset(field, 0, kTagField.width);
  for (size_t i = 0; i < kTagField.width && tag[i] != '\0'; ++i) {
    field[i] = static_cast<uint8_t>(tag[i]);
  }
}

DirEntry DirEntry::Fresh() {
  DirEntry e;
  e.bytes[0] = '-';
  e.bytes[1] = '1';
  e.bytes[kMarkField.offset] = '0';
  return e;
}

// A section text of 1012 becomes -1, a zero byte and the old 2; ReadNumber stops at the zero.
void DirEntry::Free() {
  bytes[0] = '-';
  bytes[1] = '1';
  bytes[2] = 0;
}

// SetNumber drops the result of WriteNumber, so a value too wide for its field leaves the old text
// there; offset and length have to be within WithinLimits beforehand.
void DirEntry::Fill(int section, int64_t offset, int64_t length, int64_t time) {
  SetNumber(kSectionField, section);
  SetNumber(kOffsetField, offset);
  Rewritten(length, time);
}

void DirEntry::Rewritten(int64_t length, int64_t time) {
  SetNumber(kLengthField, length);
  SetNumber(kEntryTimeField, time);
  SetNumber(kMarkField, 0);
}

int FindUsed(const std::vector<DirEntry>& entries, int64_t section) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Used() && entries[i].Section() == section) return static_cast<int>(i);
  }
  return -1;
}

// Example: 1011 ends at 1404, then comes a free entry, then 1013 at 1454. 40 bytes go to 1404
// under the free entry; 60 do not fit the gap of 50, so the walk goes on behind 1013.
bool FirstFit(const std::vector<DirEntry>& entries, int64_t length, int* entry, int64_t* offset) {
  int64_t end = DataStart(static_cast<int64_t>(entries.size()));
  int candidate = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DirEntry& e = entries[i];
    bool used = e.Used();
    if (candidate < 0) {
      if (used) {
        end = e.Offset() + e.Length();
      } else {
        candidate = static_cast<int>(i);
      }
      continue;
    }
    // The gap between the data that set `end` and this entry's data is big enough.
    if (e.Offset() - end >= length) break;
    if (used) {
      end = e.Offset() + e.Length();
      // The candidate stands before this entry in the directory and so cannot describe data behind
      // it.
      candidate = -1;
    }
  }
  if (candidate < 0) return false;
  *entry = candidate;
  *offset = end;
  return true;
}

bool PlacementIsClear(const std::vector<DirEntry>& entries, int64_t offset, int64_t length,
                      int slot) {
  if (offset < DataStart(static_cast<int64_t>(entries.size())) || length < 0) return false;
  if (length == 0) return true;
  const int64_t end = offset + length;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DirEntry& e = entries[i];
    if (static_cast<int>(i) == slot || !e.Used() || e.Length() < 0) continue;
    if (e.Length() > 0) {
      if (e.Offset() < end && offset < e.Offset() + e.Length()) return false;
    } else if (e.Offset() > offset ? e.Offset() < end
                                   : e.Offset() == offset && static_cast<int>(i) > slot) {
      // An empty section owns no byte, but its offset is its place in the data
      // order: data over it would put the directory out of order.
      return false;
    }
  }
  return true;
}

bool ValidateImage(const std::vector<uint8_t>& image, const char* signature, std::string* why) {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (image.size() < kHeaderSize) return fail("short header");
  FileHeader h;
  std::memcpy(h.bytes.data(), image.data(), kHeaderSize);
  if (!h.HasSignature(signature)) return fail("signature");
  int count = h.Count();
  if (count < 0 || count > kMaxReadableEntries) return fail("count " + std::to_string(count));
  int64_t size = static_cast<int64_t>(image.size());
  int64_t start = DataStart(count);
  if (start > size) return fail("directory past the end of the file");
  // Starting at the data area lets one comparison catch data inside the directory as well as
  // overlaps.
  int64_t previous_end = start;
  std::vector<int64_t> seen;
  for (int i = 0; i < count; ++i) {
    DirEntry e;
    std::memcpy(e.bytes.data(), image.data() + kHeaderSize + kEntrySize * i, kEntrySize);
    // A freed entry keeps its old offset and length, which need not be in order.
    if (!e.Used()) continue;
    std::string where =
        "entry " + std::to_string(i) + " (section " + std::to_string(e.Section()) + "): ";
    if (e.Length() < 0) return fail(where + "negative length");
    if (e.Offset() < previous_end) return fail(where + "out of order or overlapping");
    if (e.Offset() + e.Length() > size) return fail(where + "past the end of the file");
    if (std::find(seen.begin(), seen.end(), e.Section()) != seen.end()) {
      return fail(where + "a second entry for the section");
    }
    seen.push_back(e.Section());
    previous_end = e.Offset() + e.Length();
  }
  return true;
}

}  // namespace kvw::kvfile
