// The stored form of a print queue: where its buffers live, the fixed header
// that starts every buffer, and the element codes of the stream that follows
// the header. Readers of print-queue buffers (the record stream, the file
// analysis, the header export) take the layout from here.
#pragma once

#include <cstdint>

namespace kvw::pq {

// ----- where the buffers live

inline constexpr int kMaxBuffers = 10;
inline constexpr int kPrintRecordBase = 30;    // "print" .. "print9"
inline constexpr int kSnapFedRecordBase = 40;  // "snapf" .. "snapf9"
inline constexpr int kSnapQueRecordBase = 50;  // "snapq" .. "snapq9"

// Record base and plan of a queue selector: 1..8 are the plans of the print
// records, 40 and 50 the snapshots (plan 0); any other value is plan 0's print queue.
struct QueuePlace {
  int recordBase;
  int plan;
};
inline QueuePlace PlaceOfSelector(int selector) {
  if (selector >= 1 && selector <= 8) return {kPrintRecordBase, selector};
  if (selector == 40) return {kSnapFedRecordBase, 0};
  if (selector == 50) return {kSnapQueRecordBase, 0};
  return {kPrintRecordBase, 0};
}

// ----- buffer header (little-endian; offsets within the buffer's record)

inline constexpr unsigned kLeadingWord = 0;  // 4: delivered as 0 by the member layer
inline constexpr unsigned kName = 8;         // 58: client name, not necessarily terminated
inline constexpr unsigned kNameWidth = 58;
inline constexpr unsigned kDestination = 66;  // 4: unsigned destination code
inline constexpr unsigned kHeaderSize = 72;   // 2: unsigned offset of the first stream byte
inline constexpr unsigned kSummaryWord = 74;  // 2
inline constexpr unsigned kVersion = 76;      // 2: signed format version
inline constexpr unsigned kLanguage = 89;     // 1: language letter (reference fields)
inline constexpr unsigned kDate = 90;         // 4: signed 32-bit creation time
inline constexpr unsigned kOverflow = 95;     // 1: 'X' when the queue overflowed
inline constexpr unsigned kBufferSize = 96;   // 2: signed
inline constexpr unsigned kChainFlag = 98;    // 1: non-zero: the next buffer continues the stream
// The part of the header every buffer has; the account block follows for
// corporation, trust and partnership queues.
inline constexpr unsigned kFixedHeader = 100;

struct AccountField {
  unsigned offset;
  unsigned width;
};
inline constexpr AccountField kYearEnd = {100, 11};          // tax types 2, 3, 4
inline constexpr AccountField kFederalAccount = {111, 16};   // tax types 2, 3, 4
inline constexpr AccountField kQuebecAccount = {127, 18};    // tax types 2, 3, 4
inline constexpr AccountField kOntarioAccount = {146, 16};   // tax types 2, 4
inline constexpr AccountField kAlbertaAccount = {162, 16};   // tax types 2, 4
inline constexpr AccountField kBcAccount = {178, 16};        // tax types 2, 4
inline constexpr AccountField kSaskAccount = {194, 16};      // tax types 2, 4
inline constexpr AccountField kManitobaAccount = {210, 16};  // tax types 2, 4

// ----- element codes of the stream

enum Code : uint8_t {
  kFiller = 0,
  kInteger = 1,       // keyword, int32
  kAmount = 2,        // keyword, int32 cents
  kLargeAmount = 3,   // keyword, int64 cents
  kText = 4,          // keyword, characters and a NUL
  kTick = 6,          // keyword
  kReference = 7,     // keyword, two characters
  kShortInteger = 8,  // keyword, int16
  kInteger64 = 9,     // keyword, int64
  kMarker10 = 10,
  kNumberPair = 11,  // keyword, uint16, uint16
  kMarker12 = 12,
  kTableStart = 14,  // table number uint16, two bytes skipped
  kTableEnd = 15,
  kMarker16 = 16,
  kParagraph = 18,  // keyword, data-base byte, key uint16, instance uint16
  kNumberPair20 = 20,
  kLongInteger = 21,  // keyword, int32
  kPageEnd = 226,
  kPageStart = 228,  // three characters of form code, instance byte, reason byte
  kEndOfQueue = 239,
};

// Elements that carry a value of a form field.
inline bool IsFieldCode(int code) {
  switch (code) {
    case kInteger:
    case kAmount:
    case kLargeAmount:
    case kText:
    case kReference:
    case kShortInteger:
    case kInteger64:
    case kNumberPair:
    case kNumberPair20:
    case kLongInteger:
      return true;
    default:
      return false;
  }
}

// Longest text of a decoded element (the element keeps room for 271 bytes).
inline constexpr unsigned kMaxElementText = 269;

}  // namespace kvw::pq
