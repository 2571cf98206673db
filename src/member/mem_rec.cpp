/*
 * Moves a record between its packed section and a byte buffer in memory. Load reads and unpacks
 * the section through LoadOnce, then passes the plain bytes to the two-argument Load, which takes
 * the ids from the header and stores the content through the virtual Set. Get loads on first use;
 * Commit builds header plus bytes with Serialize and writes them with WritePacked, or removes the
 * section of a record marked for deletion. The loaded, dirty, deletion and load-failed flags
 * decide which of these steps run.
 */
#include "member/mem_rec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "family/kv_file.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "member/keyword_area.h"
#include "member/record_codec.h"

using kvw::bytes::GetI32;
using kvw::bytes::PutI32;

CMemRec::CMemRec()
    : m_pParent(nullptr),
      m_bLoaded(false),
      m_nRecId(0),
      m_nPlanId(0),
      m_nCapacity(0),
      m_nLength(0),
      m_bDirty(false),
      m_bMarkedForDeletion(false),
      m_bLoadFailed(false),
      m_nCommitError(0),
      m_nLoadError(0),
      m_bNothingStored(false) {}

CMemRec::CMemRec(kvw::MemRecOwner* parent, int recordId, int planId) : CMemRec() {
  m_pParent = parent;
  m_nRecId = recordId;
  // The permanent record belongs to no plan.
  if (recordId % kTypeModulus != 1) m_nPlanId = planId;
}

CMemRec::CMemRec(CMemRec* other) : CMemRec() {
  if (other != nullptr) CopyFrom(other, true);
}

CMemRec::~CMemRec() = default;

void CMemRec::Clean() {
  FreeData();
  m_pParent = nullptr;
  m_bLoaded = false;
  m_nRecId = 0;
  m_nPlanId = 0;
  m_bDirty = false;
  m_bMarkedForDeletion = false;
  m_bLoadFailed = false;
  m_nCommitError = 0;
  m_nLoadError = 0;
  m_bNothingStored = false;
}

void CMemRec::FreeData() {
  m_pData.reset();
  m_nCapacity = 0;
  m_nLength = 0;
}

CFamMemAllData* CMemRec::GetParentFamMem() const {
  return m_pParent != nullptr ? m_pParent->OwnerFamMem() : nullptr;
}

int CMemRec::GetStorageSection() const {
  if (m_pParent == nullptr) return 0;
  const int member = m_pParent->OwnerMemberNumber();
  if (member == 0) return 0;
  return g_pCSectionMap->GetSection(member, m_nRecId, m_nPlanId);
}

bool CMemRec::Extend(unsigned size) {
  // The old bytes are not carried over, and they stay if the allocation fails. Size 0 allocates
  // one byte but leaves the capacity at 0.
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
  if (!grown) return false;
  m_pData = std::move(grown);
  m_nCapacity = size;
  return true;
}

// ----- loading

bool CMemRec::LoadOnce(int* category, int* code) {
  const int section = GetStorageSection();
  std::unique_ptr<uint8_t[]> read(new (std::nothrow) uint8_t[kReadBufferSize]);
  if (!read) {
    // Not reported, but Get must not pass for a record that was never read.
    m_nLoadError = 9;
    return false;
  }
  // A section shorter than its header must not leave stale header bytes behind.
  std::memset(read.get(), 0, kvw::codec::kHeaderSize);
  unsigned got = 0;
  const bool ok = m_pParent->OwnerReadSection(section, read.get(), kReadBufferSize, &got, code);
  if (*code == FILE_ERR_NOSECTION) {
    // Not stored yet: not an error.
    *code = 0;
    m_bLoadFailed = false;
    m_bNothingStored = true;
    return false;
  }
  if (!ok) {
    *category = 2;
    return false;
  }
  got = std::min(got, kReadBufferSize);
  const uint32_t data_len = kvw::codec::DataLength(read.get());
  // A data length of 1,000 gets the full 65,553 bytes and 70,000 gets 70,018. The sum is 64-bit so
  // that a length near the top of the 32-bit range cannot wrap to a small size. From 511,983 on
  // the limit below refuses it and no buffer is allocated.
  const uint64_t unpack_size =
      data_len < 65535 ? uint64_t{kReadBufferSize} : uint64_t{data_len} + kvw::codec::kHeaderSize;
  std::unique_ptr<uint8_t[]> plain;
  if (unpack_size < kMaxUnpackBuffer) {
    plain.reset(new (std::nothrow) uint8_t[static_cast<size_t>(unpack_size)]);
  }
  if (!plain) {
    *code = 9;
    return false;
  }
  unsigned plain_len = 0;
  if (!kvw::codec::UnpackWhole(read.get(), got, plain.get(), static_cast<unsigned>(unpack_size),
                               &plain_len, code)) {
    m_bLoadFailed = true;
    *category = 3;
    return false;
  }
  *code = 0;
  if (!Load(plain.get(), plain_len)) {
    // Whatever part of it was taken must not be written back as the record.
    m_bLoadFailed = true;
    *category = 3;
    *code = kMemRecErrUnreadable;
    return false;
  }
  return true;
}

bool CMemRec::Load() {
  for (;;) {
    // Each attempt resets length and error. A callback answer of 1 repeats the read; without a
    // callback, or with another answer, the failure is final and m_bLoadFailed keeps Commit from
    // writing.
    m_nLength = 0;
    m_nLoadError = 0;
    m_bNothingStored = false;
    int category = 0;
    int code = 0;
    if (m_pParent == nullptr || GetStorageSection() < 1) {
      m_bNothingStored = true;
      return false;
    }
    const bool result = LoadOnce(&category, &code);
    if (code == 0) return result;
    m_nLoadError = code;
    if (kvw::Ctx().messageCallback != nullptr) {
      const int answer = kvw::ReportMessagef(category, code, 100, "%d yr=%d Section %d, read",
                                             static_cast<int>(m_pParent->OwnerFileNumber()),
                                             m_pParent->OwnerFamilyTaxYear(), GetStorageSection());
      if (answer == 1) continue;
    }
    m_bLoadFailed = true;
    return result;
  }
}

bool CMemRec::Load(const void* plainBuffer, unsigned length) {
  // Set leaves m_nLength alone when given no bytes, so a record that is only a header needs it
  // zeroed here.
  m_nLength = 0;
  m_bLoadFailed = false;
  if (plainBuffer == nullptr || length < kvw::codec::kHeaderSize) return false;
  const auto* p = static_cast<const uint8_t*>(plainBuffer);
  m_nRecId = kvw::bytes::GetI16(p + 0);
  m_nPlanId = kvw::bytes::GetI16(p + 12);
  // The shorter of announced and present bytes: a header announcing 100 in a buffer of 68 gives
  // 50, so Set never reads past the buffer.
  const unsigned n =
      std::min<unsigned>(kvw::codec::DataLength(p), length - kvw::codec::kHeaderSize);
  if (!Set(p + kvw::codec::kHeaderSize, n, false)) return false;
  m_bLoaded = true;
  return true;
}

// ----- contents

bool CMemRec::Get(void* buffer, unsigned capacity, unsigned* outLength, bool exact) {
  if (outLength != nullptr) *outLength = 0;
  if (!m_bLoaded && !Load()) return false;
  if (buffer == nullptr || (exact && capacity < m_nLength) || m_bLoadFailed) return false;
  const unsigned n = std::min(capacity, m_nLength);
  if (n != 0) std::memcpy(buffer, m_pData.get(), n);
  // Zeroes the caller's copy, not m_pData. The capacity is tested because four bytes are written
  // even if the record is shorter.
  if (m_pParent != nullptr && capacity >= 4 && m_nLength != 0) {
    // Only these records keep their first four bytes in a copy.
    if (m_nRecId != 2 && m_nRecId != 18 && m_nRecId != 19 && m_nRecId != 21) {
      std::memset(buffer, 0, 4);
    }
  }
  if (outLength != nullptr) *outLength = n;
  // Comes after the zeroing, so bytes the owner patches into the copy are kept.
  if (m_pParent != nullptr) m_pParent->OwnerGetNotification(m_nRecId, m_nPlanId, buffer, n);
  return true;
}

bool CMemRec::Set(const void* source, unsigned length, bool dirty) {
  if (length == 0) {
    // Bytes and length stay, so MarkForDeletion(false) can still bring the content back.
    m_bMarkedForDeletion = true;
  } else {
    if (source == nullptr) return false;
    if (m_nCapacity < length && !Extend(length)) return false;
    std::memmove(m_pData.get(), source, length);
    m_nLength = length;
    m_bMarkedForDeletion = false;
  }
  m_bLoaded = true;
  m_bDirty = dirty;
  if (dirty) {
    // The caller's content replaces a record that could not be read: it is
    // what the next commit writes.
    m_bLoadFailed = false;
    m_nLoadError = 0;
    if (m_pParent != nullptr) m_pParent->OwnerSetNotification(m_nRecId, m_nPlanId, source, length);
  }
  return true;
}

bool CMemRec::Serialize(void* buffer, unsigned capacity, unsigned* outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (buffer == nullptr || uint64_t{capacity} < uint64_t{m_nLength} + kvw::codec::kHeaderSize) {
    return false;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  kvw::codec::PutMemberHeader(p, m_nRecId, m_nPlanId, m_nLength);
  unsigned got = 0;
  // The exact flag makes this fail instead of producing a cut record. The serialized bytes are
  // Get's copy, with its zeroed start and the owner's patches.
  if (!Get(p + kvw::codec::kHeaderSize, capacity - kvw::codec::kHeaderSize, &got, true)) {
    return false;
  }
  // The header describes what Get delivered (a record loaded only now included).
  kvw::codec::SetDataLength(p, got);
  // An empty record reports 0 although its header is in the buffer; Commit relies on that.
  if (outLength != nullptr) *outLength = got != 0 ? got + kvw::codec::kHeaderSize : 0;
  return true;
}

bool CMemRec::IsDirty() { return m_bDirty; }

bool CMemRec::WritePacked(int section, const uint8_t* plain, unsigned plainLength) {
  std::vector<uint8_t> packed;
  int code = 0;
  if (!kvw::codec::PackForSection(plain, plainLength, &packed, &code)) {
    m_nCommitError = code;
    return false;
  }
  int error = 0;
  if (!m_pParent->OwnerWriteSection(section, packed.data(), static_cast<unsigned>(packed.size()),
                                    &error)) {
    // The owner can fail with code 0, as it does without a family file, so a write error takes its
    // place and the caller still sees a code.
    m_nCommitError = error != 0 ? error : FILE_ERR_WRITE;
    return false;
  }
  return true;
}

bool CMemRec::Commit() {
  if (!m_bDirty) return true;
  m_nCommitError = 0;
  // After a failed load the bytes may be missing or partial, and writing them would replace the
  // stored record.
  if (m_pParent == nullptr || m_bLoadFailed || m_pParent->OwnerReadSecurityFailed()) return false;
  int section = GetStorageSection();
  if (section <= 0) return false;
  // Comes before the length check and the packing because a record marked for deletion can still
  // hold its old bytes and length.
  if (m_bMarkedForDeletion) {
    int error = 0;
    if (!m_pParent->OwnerRemoveSections(&section, 1, &error)) {
      m_nCommitError = error;
      return false;
    }
    m_bDirty = false;
    return true;
  }
  // A record that could not be unpacked again is never written over a good one.
  if (m_nLength > kMaxStoredLength) {
    m_nCommitError = kMemRecErrTooLarge;
    return false;
  }
  std::unique_ptr<uint8_t[]> plain(new (std::nothrow)
                                       uint8_t[size_t{m_nLength} + kvw::codec::kHeaderSize]);
  if (!plain) return false;
  unsigned plain_len = 0;
  if (!Serialize(plain.get(), m_nLength + kvw::codec::kHeaderSize, &plain_len)) return false;
  if (plain_len == 0) {
    // An empty record is stored as its header alone.
    plain_len = kvw::codec::kHeaderSize;
  }
  return WritePacked(section, plain.get(), plain_len);
}

// ----- state

void CMemRec::MarkForDeletion(bool mark) {
  if (mark) {
    // Goes through the virtual Set, so the record becomes dirty and its owner is notified, with no
    // bytes.
    Set(nullptr, 0, true);
  } else {
    m_bMarkedForDeletion = false;
  }
}

bool CMemRec::DropLocalData(bool commitFirst) {
  // Changes that could not be written stay: dropping them would lose them unnoticed.
  if (commitFirst && IsDirty() && !Commit()) return false;
  // Emptied through the virtual Set, so that a class keeping its content in a
  // form of its own (the paragraph list) lets go of it as well.
  Set(nullptr, 0, false);
  // Set with length 0 keeps the bytes and sets the loaded and deletion flags, so all of them are
  // reset after it.
  FreeData();
  m_bDirty = false;
  m_bLoaded = false;
  m_bMarkedForDeletion = false;
  m_bLoadFailed = false;
  m_nLoadError = 0;
  m_bNothingStored = false;
  return true;
}

bool CMemRec::CopyFrom(CMemRec* source, bool keepParent) {
  if (source == nullptr) return false;
  // Clean also drops the owner. The source must be another object, since Clean would empty it
  // before the copy.
  kvw::MemRecOwner* own_parent = m_pParent;
  Clean();
  m_pParent = own_parent;
  // A loaded source is taken as it is in memory: reloading would throw away
  // its unsaved changes (and a clean one reads back the same bytes).
  if (!source->m_bLoaded) source->Load();
  if (source->m_nLength > source->m_nCapacity) return false;
  if (source->m_nCapacity != 0) {
    if (!Extend(source->m_nCapacity)) return false;
    std::memcpy(m_pData.get(), source->m_pData.get(), source->m_nCapacity);
  }
  if (keepParent) m_pParent = source->m_pParent;
  m_nLength = source->m_nLength;
  m_bLoaded = source->m_bLoaded;
  m_nRecId = source->m_nRecId;
  m_nPlanId = source->m_nPlanId;
  m_bMarkedForDeletion = source->m_bMarkedForDeletion;
  // Under its own owner the copy is new content and has to be written, even when the source had no
  // changes.
  m_bDirty = keepParent ? source->m_bDirty : true;
  return true;
}

// ----- keyword area

unsigned CMemRec::KeywordAreaStart() const {
  const int type = GetRecType();
  if (type == 1) return 150;
  if (type >= 22 && type <= 24) return 20;
  return 0;
}

// The walk uses the bytes in memory and does not load, so the record has to be loaded before.
bool CMemRec::GetFirstKw(short* keyword, char* text, unsigned textCapacity, int* position) {
  const unsigned start = KeywordAreaStart();
  if (start == 0) {
    if (position != nullptr) *position = 0;
    if (keyword != nullptr) *keyword = 0;
    if (text != nullptr && textCapacity != 0) text[0] = '\0';
    return false;
  }
  if (position == nullptr) return false;
  *position = static_cast<int>(start);
  return GetNextKw(keyword, text, textCapacity, position);
}

// Takes the position of an entry and, on success, moves it to the next one. The text buffer has to
// hold the whole value: with 4 bytes for "abcdef" in an entry at position 0, "abc" comes back with
// position 6 and the next call starts at 'e'.
bool CMemRec::GetNextKw(short* keyword, char* text, unsigned textCapacity, int* position) {
  if (text != nullptr && textCapacity != 0) text[0] = '\0';
  if (position == nullptr || *position < 0) return false;
  const std::span<const uint8_t> area(m_pData.get(), m_nLength);
  kvw::kwarea::Entry e;
  if (!kvw::kwarea::ReadEntry(area, static_cast<size_t>(*position), kvw::kwarea::Stop::kShortTail,
                              &e)) {
    return false;
  }
  if (keyword != nullptr) *keyword = e.keyword;
  *position = static_cast<int>(kvw::kwarea::CopyValue(area, e, text, textCapacity));
  return true;
}

// ----- save level

bool CMemRec::IsSaveLevelRecord(int32_t* offset) {
  const int type = GetRecType();
  int32_t at = -1;
  if (type == 1) at = 116;
  if (type == 22 || type == 23) at = 10;
  if (offset != nullptr) *offset = at;
  return at >= 0;
}

int32_t CMemRec::GetSaveLevel() {
  int32_t offset = 0;
  if (!IsSaveLevelRecord(&offset)) return -1;
  if (!m_bLoaded && !Load()) return -1;
  // A record of type 1 needs 116 + 4 = 120 bytes to hold its level.
  if (m_nLength < static_cast<unsigned>(offset) + 4) return -1;
  return GetI32(m_pData.get() + offset);
}

bool CMemRec::SetSaveLevel(int32_t level) {
  int32_t offset = 0;
  if (!IsSaveLevelRecord(&offset)) return false;
  if (!m_bLoaded && !Load()) return false;
  if (m_nLength < static_cast<unsigned>(offset) + 4) return false;
  // Patched in place without Set, so the owner gets no notification and the dirty flag is set by
  // hand.
  PutI32(m_pData.get() + offset, level);
  m_bDirty = true;
  return true;
}

bool CMemRec::IncrementSavelevel() {
  const int32_t level = GetSaveLevel();
  // -1 stands for no readable level, so a negative level is not raised. A level of 4 becomes 5.
  if (level < 0) return false;
  return SetSaveLevel(level + 1);
}
