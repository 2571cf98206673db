// The engine's data file: a 1,892-byte header (FastTrieveFileSpec) followed by a
// flat table of fixed-length slots; slot n holds the record whose sequence
// number is n, and every key lives in memory only (fast_trieve.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

static_assert(std::endian::native == std::endian::little, "stored layouts are little-endian");

// One key descriptor: the record manager's 16-byte key specification, of which
// the engine reads position, length and flags; the rest is kept as given.
struct FastTrieveKeySpec {
  int16_t position;  // first byte of the key in the record, 1-based
  int16_t length;
  uint16_t flags;  // kKeyFlagDuplicates, kKeyFlagBinary, kKeyFlagExtendedType; others kept
  uint8_t unused6[4];
  uint8_t extendedType;
  uint8_t unused11[5];
};
static_assert(sizeof(FastTrieveKeySpec) == 16);
static_assert(offsetof(FastTrieveKeySpec, position) == 0);
static_assert(offsetof(FastTrieveKeySpec, length) == 2);
static_assert(offsetof(FastTrieveKeySpec, flags) == 4);
static_assert(offsetof(FastTrieveKeySpec, unused6) == 6);
static_assert(offsetof(FastTrieveKeySpec, extendedType) == 10);
static_assert(offsetof(FastTrieveKeySpec, unused11) == 11);

// The data file header, stored at offset 0 exactly as laid out here.
struct FastTrieveFileSpec {
  char signature[8];  // "FTKVLYN" and a zero byte
  uint8_t zero8[8];
  int32_t headerLength;  // always 1,892: the offset of slot 0
  int16_t recordLength;
  uint16_t zero22;
  int16_t numberOfKeys;  // 1..100
  uint16_t zero26;
  int16_t sequenceKey;  // 1-based number of the key holding the sequence number
  uint16_t fileFlags;   // from the Create buffer, not interpreted
  uint32_t zero32;
  uint8_t collatingTable[256];  // byte v of a text key is compared as table[v]
  FastTrieveKeySpec keys[100];
};
static_assert(sizeof(FastTrieveFileSpec) == 1892);
static_assert(offsetof(FastTrieveFileSpec, signature) == 0);
static_assert(offsetof(FastTrieveFileSpec, zero8) == 8);
static_assert(offsetof(FastTrieveFileSpec, headerLength) == 16);
static_assert(offsetof(FastTrieveFileSpec, recordLength) == 20);
static_assert(offsetof(FastTrieveFileSpec, zero22) == 22);
static_assert(offsetof(FastTrieveFileSpec, numberOfKeys) == 24);
static_assert(offsetof(FastTrieveFileSpec, zero26) == 26);
static_assert(offsetof(FastTrieveFileSpec, sequenceKey) == 28);
static_assert(offsetof(FastTrieveFileSpec, fileFlags) == 30);
static_assert(offsetof(FastTrieveFileSpec, zero32) == 32);
static_assert(offsetof(FastTrieveFileSpec, collatingTable) == 36);
static_assert(offsetof(FastTrieveFileSpec, keys) == 292);

namespace kvw::engine {

inline constexpr char kDataSignature[8] = {'F', 'T', 'K', 'V', 'L', 'Y', 'N', '\0'};
inline constexpr int kHeaderLength = 1892;
inline constexpr int kMaxKeys = 100;
// Only 1,616 bytes of a Create buffer are read: with its 25 + 256 bytes of
// collating sequence it can describe at most 83 keys.
inline constexpr unsigned kCreateBufferLength = 1616;
inline constexpr int kMaxCreateKeys = 83;

inline constexpr uint16_t kKeyFlagDuplicates = 1;
inline constexpr uint16_t kKeyFlagBinary = 4;
// The descriptor's extended type (offset 10) says what the key holds.
inline constexpr uint16_t kKeyFlagExtendedType = 0x100;
inline constexpr uint8_t kExtendedInteger = 1;           // signed little-endian
inline constexpr uint8_t kExtendedUnsignedBinary = 14;   // unsigned little-endian
inline constexpr uint8_t kExtendedAutoIncrement = 15;    // signed little-endian

// A key compared as a number rather than as collated text: one flagged binary,
// or one whose extended type is an integer.
inline bool IsBinaryKey(const FastTrieveKeySpec& key) {
  if ((key.flags & kKeyFlagExtendedType) != 0) {
    const uint8_t t = key.extendedType;
    if (t == kExtendedInteger || t == kExtendedUnsignedBinary || t == kExtendedAutoIncrement) {
      return true;
    }
  }
  return (key.flags & kKeyFlagBinary) != 0;
}
// A binary key compares as an unsigned number unless its extended type makes
// it a signed integer.
inline bool IsSignedKey(const FastTrieveKeySpec& key) {
  return (key.flags & kKeyFlagExtendedType) != 0 &&
         (key.extendedType == kExtendedInteger || key.extendedType == kExtendedAutoIncrement);
}

// Status of a Create buffer whose number of keys is below 1 or above 83 (the
// record manager's "invalid number of keys").
inline constexpr int kStatusBadKeyCount = 26;
// Status of a Create buffer whose sequence key is not one of its keys.
inline constexpr int kStatusBadSequenceKey = 31;

// Every open engine holds a shared lock on this byte of its data file, far past
// any slot; a Create that replaces a file needs it exclusively (the whole-file
// lock of an exclusive open), so a file in use is never replaced.
inline constexpr uint64_t kInUseLockOffset = uint64_t{1} << 62;

// Statuses of a Create: the file exists and was to be kept; the file could not
// be made (or is open elsewhere and was not replaced).
inline constexpr int kStatusFileExists = 59;
inline constexpr int kStatusCreateFailed = 25;

// The engine's Create: writes the header as a new, empty file. An existing file
// is kept untouched (59) when keepExisting, else replaced by an empty one whose
// old change log is gone, unless another open holds it (25). A Create that
// fails (25) leaves the path as it was.
int CreateDataFile(const char* path, const FastTrieveFileSpec& spec, bool keepExisting);

// Byte offset of slot n.
inline uint64_t SlotOffset(uint32_t seq, int recordLength) {
  return static_cast<uint64_t>(kHeaderLength) +
         static_cast<uint64_t>(seq) * static_cast<uint64_t>(recordLength);
}

}  // namespace kvw::engine

// Turns a record-manager Create buffer (at most 1,616 bytes of it are read) into
// a data file header. 0; -1 for a null buffer or spec or a zero length;
// 26 (kStatusBadKeyCount) when the buffer names fewer than 1 or more than 83
// keys; 31 when the sequence key is not 1..number of keys.
KVW_C_API int BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(const void* buffer,
                                                                   unsigned length,
                                                                   FastTrieveFileSpec* spec);

// Writes the header as a new file (keepExisting: an existing file keeps the
// bytes after the header). 0, or -1 when the file cannot be opened or the
// header is not written whole.
KVW_C_API int CreateFastTrieveSkeletonFile(const char* path, const FastTrieveFileSpec* spec,
                                           bool keepExisting);
