// Byte layout of a family file: a 144-byte header, a directory of 48-byte
// entries, then the data area. Every number is zero-terminated decimal text in
// a fixed-width field. Every reader and writer of the layout goes through these
// types, so the offsets below are written down once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvw::kvfile {

constexpr size_t kHeaderSize = 144;
constexpr size_t kEntrySize = 48;
constexpr int kInitialEntries = 20;
constexpr int kEntriesStep = 20;
constexpr int kMaxEntries = 980;            // three-digit count, grown in steps of 20
constexpr int kMaxReadableEntries = 999;    // what the count field can hold at all
constexpr int64_t kMaxOffset = 9'999'999;   // seven-digit offset
constexpr int64_t kDataLimit = 10'000'000;  // no data byte at or beyond this offset
constexpr int kMaxSection = 9'999'999;      // seven-digit section number

// Header fields: offset and width.
struct Field {
  size_t offset;
  size_t width;
};
inline constexpr Field kSignatureField{0, 6};
inline constexpr Field kYearField{6, 3};
inline constexpr Field kCounterField{88, 8};
inline constexpr Field kTimeField{96, 12};
inline constexpr size_t kModifiedOffset = 108;
inline constexpr Field kTagField{109, 3};
inline constexpr Field kZeroTextField{132, 4};  // "0", never read
inline constexpr Field kOneTextField{136, 4};   // "1", never read
inline constexpr Field kCountField{140, 4};

// Directory entry fields.
inline constexpr Field kSectionField{0, 8};
inline constexpr Field kOffsetField{8, 8};
inline constexpr Field kLengthField{16, 16};
inline constexpr Field kEntryTimeField{32, 12};
inline constexpr Field kMarkField{44, 2};  // "0"

static_assert(kCountField.offset + kCountField.width == kHeaderSize);
static_assert(kMarkField.offset + kMarkField.width + 2 == kEntrySize);

// The value of a decimal text field as the C library's atol reads it (leading
// blanks, a sign, digits), never looking past the field.
int64_t ReadNumber(const uint8_t* field, size_t width);
// Stores the decimal text of value and zero-fills the rest of the field; false
// (field unchanged) when the text and its zero byte do not fit.
bool WriteNumber(uint8_t* field, size_t width, int64_t value);

struct FileHeader {
  std::array<uint8_t, kHeaderSize> bytes{};

  // A header as a new file gets it: signature, year digits, counter 1, time,
  // "0", "1", count 20 and the tag (up to 3 characters; none when empty).
  static FileHeader New(const char* signature, int taxYear, int64_t now, const char* tag);

  // Whether the header starts with exactly this zero-terminated text (at most
  // 8 characters of signature are looked at).
  bool HasSignature(const char* signature) const;
  int Count() const { return static_cast<int>(Number(kCountField)); }
  void SetCount(int count) { SetNumber(kCountField, count); }
  int64_t Counter() const { return Number(kCounterField); }
  // The counter field holds seven digits; it starts again at 1 after 9,999,999.
  void SetCounter(int64_t counter);
  int64_t Time() const { return Number(kTimeField); }
  void SetTime(int64_t t) { SetNumber(kTimeField, t); }
  char Modified() const { return static_cast<char>(bytes[kModifiedOffset]); }
  void SetModified(char flag) { bytes[kModifiedOffset] = static_cast<uint8_t>(flag); }
  // Copies the 3 tag characters (zero-padded after a shorter tag).
  void SetTag(const char* tag);

  int64_t Number(Field f) const { return ReadNumber(bytes.data() + f.offset, f.width); }
  void SetNumber(Field f, int64_t v) { WriteNumber(bytes.data() + f.offset, f.width, v); }
};
static_assert(sizeof(FileHeader) == kHeaderSize);

struct DirEntry {
  std::array<uint8_t, kEntrySize> bytes{};

  // "-1" and "0" at offset 44, all else zero.
  static DirEntry Fresh();

  int64_t Section() const { return Number(kSectionField); }
  // An entry is free when its section number reads as a number below 1.
  bool Used() const { return Section() >= 1; }
  int64_t Offset() const { return Number(kOffsetField); }
  int64_t Length() const { return Number(kLengthField); }
  int64_t Time() const { return Number(kEntryTimeField); }

  // Frees the entry: only the first three bytes change ("-1" and a zero byte),
  // the offset, length and time texts stay.
  void Free();
  // Describes a section written now (number, offset, length, time, "0").
  void Fill(int section, int64_t offset, int64_t length, int64_t time);
  // An overwrite in place: new length and time, and the "0" mark.
  void Rewritten(int64_t length, int64_t time);
  void SetOffset(int64_t offset) { SetNumber(kOffsetField, offset); }

  int64_t Number(Field f) const { return ReadNumber(bytes.data() + f.offset, f.width); }
  void SetNumber(Field f, int64_t v) { WriteNumber(bytes.data() + f.offset, f.width, v); }
};
static_assert(sizeof(DirEntry) == kEntrySize);

// First byte of the data area for a directory of count entries.
constexpr int64_t DataStart(int64_t count) {
  return static_cast<int64_t>(kHeaderSize) + static_cast<int64_t>(kEntrySize) * count;
}

// Index of the first used entry carrying the section number, or -1.
int FindUsed(const std::vector<DirEntry>& entries, int64_t section);

// The first-fit walk over the directory for a section of `length` bytes. On
// success *entry is the free entry to describe it and *offset where its data
// goes; false when no free entry can take it (the directory must grow).
bool FirstFit(const std::vector<DirEntry>& entries, int64_t length, int* entry, int64_t* offset);

// Whether [offset, offset + length), described by entry `slot`, lies in the
// data area, clear of the data of every other used entry, and passes no empty
// section's offset that would then be out of order with it (one inside the
// data, or one at its start that comes after the slot). A directory that
// breaks the invariants of the layout could otherwise make a write overwrite
// another section, or leave a valid file with its directory out of order.
bool PlacementIsClear(const std::vector<DirEntry>& entries, int64_t offset, int64_t length,
                      int slot);

// Whether data at offset can be described by an entry: a seven-digit offset
// and no byte at or beyond the data limit.
constexpr bool WithinLimits(int64_t offset, int64_t length) {
  return offset >= 0 && offset <= kMaxOffset && length >= 0 && length <= kDataLimit - offset;
}

// Checks the invariants every writer keeps: signature, a directory that fits
// the file, used entries in the data area and inside the file, in increasing
// order of offsets, not overlapping, one per section number. *why names the
// first violation.
bool ValidateImage(const std::vector<uint8_t>& image, const char* signature, std::string* why);

}  // namespace kvw::kvfile
