// Whole-record reads for the member's bulk operations (copies, roll-forward,
// snapshots, member type): every record is read in full, whatever its size,
// so that nothing is silently left out of a copy.
#pragma once

#include <cstdint>

#include "member/bytes.h"

class CMemRec;
class CMemRecPerm;
class CMemRecParaMgr;

namespace kvw {

// The bytes of one read.
class RecordBytes {
 public:
  uint8_t* data() { return buffer_.data(); }
  unsigned length() const { return length_; }
  // The read failed because memory was short.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  friend bool ReadRecord(CMemRec* record, RecordBytes* out);
  friend bool ReadPermRecord(CMemRecPerm* record, RecordBytes* out);
  bytes::HeapBytes buffer_;
  unsigned length_ = 0;
  bool out_of_memory_ = false;
};

// The record's bytes as Get hands them out (exact); false when it cannot be
// read (nothing stored, a failed load, no memory).
bool ReadRecord(CMemRec* record, RecordBytes* out);
// The permanent record as its own read hands it out (built from the client
// record when nothing is stored, the member's fields filled in).
bool ReadPermRecord(CMemRecPerm* record, RecordBytes* out);
// Copies the paragraphs of one paragraph record into another, which becomes
// dirty; nothing when the source has no paragraphs. True when copied.
bool CopyParagraphs(CMemRecParaMgr* from, CMemRecParaMgr* to);

}  // namespace kvw
