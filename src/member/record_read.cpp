#include "member/record_read.h"

#include <algorithm>

#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"

namespace kvw {

namespace {

// The smallest buffers the callers of these reads have always used.
constexpr unsigned kMinRecordBuffer = 65535;
constexpr unsigned kMinPermBuffer = 16150;

}  // namespace

bool ReadRecord(CMemRec* record, RecordBytes* out) {
  out->length_ = 0;
  out->out_of_memory_ = false;
  if (record == nullptr) return false;
  // Loaded first so the buffer can take the whole record; a failed load is
  // reported once, not again by Get.
  if (!record->IsLoaded() && !record->Load()) return false;
  if (!out->buffer_.Allocate(std::max(kMinRecordBuffer, record->GetRecLen()))) {
    out->out_of_memory_ = true;
    return false;
  }
  unsigned got = 0;
  if (!record->Get(out->buffer_.data(), static_cast<unsigned>(out->buffer_.size()), &got, true)) {
    return false;
  }
  out->length_ = got;
  return true;
}

bool ReadPermRecord(CMemRecPerm* record, RecordBytes* out) {
  out->length_ = 0;
  out->out_of_memory_ = false;
  if (record == nullptr) return false;
  if (!record->IsLoaded()) {
    record->Load();
    if (record->IsLoadFailed()) return false;
  }
  // Built from the client record when nothing is stored: 150 bytes.
  const unsigned need = std::max({kMinPermBuffer, record->GetRecLen(), 150u});
  if (!out->buffer_.Allocate(need)) {
    out->out_of_memory_ = true;
    return false;
  }
  unsigned got = 0;
  if (!record->Get(out->buffer_.data(), static_cast<unsigned>(out->buffer_.size()), &got)) {
    return false;
  }
  out->length_ = got;
  return true;
}

bool CopyParagraphs(CMemRecParaMgr* from, CMemRecParaMgr* to) {
  if (from == nullptr || to == nullptr) return false;
  // Loaded only when not yet: a loaded source may hold changes not stored yet.
  if (!from->IsLoaded()) from->Load();
  const unsigned n = from->GetSerializeLength();
  if (n == 0) return false;
  bytes::HeapBytes buffer;
  if (!buffer.Allocate(n)) return false;
  unsigned got = 0;
  if (!from->Serialize(buffer.data(), n, &got) || got == 0) return false;
  if (!to->Load(buffer.data(), got)) return false;
  to->SetDirty(true);
  return true;
}

}  // namespace kvw
