#include "member/mem_rec_para.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/obj_array.h"
#include "member/bytes.h"
#include "member/record_codec.h"

namespace bytes = kvw::bytes;

namespace {

constexpr unsigned kTypeOffset = 4;
constexpr unsigned kInstanceOffset = 6;
constexpr unsigned kAttribute1Offset = 18;
constexpr unsigned kAttribute2Offset = 20;
constexpr unsigned kTitleOffset = 22;
constexpr unsigned kTitleSize = 60;
constexpr unsigned kLengthOffset = 102;

// Deletes the paragraphs a list owns (the list itself stays).
void DeleteParagraphs(CObjArray* list) {
  if (list == nullptr) return;
  unsigned pos = 0;
  for (void* p = list->GetFirst(&pos); p != nullptr; p = list->GetNext(&pos)) {
    delete static_cast<CPara*>(p);
  }
}

}  // namespace

// ----- CPara

CPara::CPara(unsigned short type, unsigned short instance)
    : m_bDirty(false), m_bDeleted(false), m_nCapacity(0) {
  if (!Extend(kImageOverhead)) return;
  bytes::PutU16(m_pImage.get() + kTypeOffset, type);
  bytes::PutU16(m_pImage.get() + kInstanceOffset, instance);
}

CPara::CPara(ParaRec_s* rec) : m_bDirty(false), m_bDeleted(false), m_nCapacity(0) {
  CopyParaRec(rec);
}

CPara::CPara(CPara* other) : m_bDirty(false), m_bDeleted(false), m_nCapacity(0) {
  if (other == nullptr) return;
  if (other->m_pImage && Extend(other->m_nCapacity)) {
    std::memcpy(m_pImage.get(), other->m_pImage.get(), other->m_nCapacity);
  }
  m_bDirty = other->m_bDirty;
  m_bDeleted = other->m_bDeleted;
}

CPara::~CPara() = default;

bool CPara::Extend(unsigned size) {
  if (size <= m_nCapacity) return true;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]());
  if (!grown) return false;
  if (m_pImage) std::memcpy(grown.get(), m_pImage.get(), m_nCapacity);
  m_pImage = std::move(grown);
  m_nCapacity = size;
  return true;
}

bool CPara::CopyParaRec(ParaRec_s* rec) {
  m_pImage.reset();
  m_nCapacity = 0;
  if (rec == nullptr) return false;
  const auto* src = reinterpret_cast<const uint8_t*>(rec);
  const unsigned text_len = bytes::GetU16(src + kLengthOffset);
  if (!Extend(text_len + kImageOverhead)) return false;
  std::memcpy(m_pImage.get(), src, kHeadSize + std::max(text_len, 2u));
  return true;
}

unsigned short CPara::GetType() const {
  return m_pImage ? bytes::GetU16(m_pImage.get() + kTypeOffset) : 0;
}

unsigned short CPara::GetInstance() const {
  return m_pImage ? bytes::GetU16(m_pImage.get() + kInstanceOffset) : 0;
}

void CPara::SetInstance(unsigned short instance) {
  if (m_pImage) bytes::PutU16(m_pImage.get() + kInstanceOffset, instance);
}

unsigned CPara::GetTextLength() const {
  if (!m_pImage) return 0;
  // The image always holds the text it announces; stay inside it regardless.
  return std::min<unsigned>(bytes::GetU16(m_pImage.get() + kLengthOffset),
                            m_nCapacity - kImageOverhead);
}

const char* CPara::GetText() const {
  return m_pImage ? reinterpret_cast<const char*>(m_pImage.get() + kHeadSize) : nullptr;
}

bool CPara::SetText(const char* text, unsigned length, unsigned attribute1, unsigned attribute2,
                    bool) {
  // The stored length has 16 bits.
  if (length > 0xFFFF || (text == nullptr && length != 0)) return false;
  if (!Extend(length + kImageOverhead)) return false;
  uint8_t* p = m_pImage.get();
  bytes::PutU16(p + kAttribute1Offset, static_cast<uint16_t>(attribute1));
  bytes::PutU16(p + kAttribute2Offset, static_cast<uint16_t>(attribute2));
  bytes::PutU16(p + kLengthOffset, static_cast<uint16_t>(length));
  std::memset(p + kTitleOffset, 0, kTitleSize);
  unsigned n = 0;
  while (n < length && n < kTitleSize - 1 && text[n] != '\r' && text[n] != '\n') ++n;
  if (n != 0) std::memcpy(p + kTitleOffset, text, n);
  if (length != 0) std::memcpy(p + kHeadSize, text, length);
  // A longer text set earlier must not show through the closing zero bytes.
  p[kHeadSize + length] = 0;
  p[kHeadSize + length + 1] = 0;
  m_bDirty = true;
  return true;
}

bool CPara::GetFirstLine(char* buffer, unsigned capacity, int* position) {
  if (position == nullptr) return false;
  *position = 0;
  return GetNextLine(buffer, capacity, position);
}

bool CPara::GetNextLine(char* buffer, unsigned capacity, int* position) {
  if (buffer == nullptr || capacity == 0) return false;
  buffer[0] = '\0';
  if (position == nullptr || *position < 0 || !m_pImage) return false;
  const unsigned length = GetTextLength();
  auto pos = static_cast<unsigned>(*position);
  if (pos >= length) return false;
  const char* text = GetText();
  unsigned n = 0;
  while (pos < length && n < capacity - 1) {
    const char c = text[pos];
    if (c == '\r' || c == '\n') {
      ++pos;  // consumed, so CR LF gives an empty line next
      break;
    }
    buffer[n++] = c;
    ++pos;
  }
  buffer[n] = '\0';
  *position = static_cast<int>(pos);
  return true;
}

void CPara::GetSaveLine(char* buffer, unsigned capacity) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = '\0';
  if (!m_pImage) return;
  const std::string_view title = bytes::FieldText(m_pImage.get() + kTitleOffset, kTitleSize);
  std::snprintf(buffer, capacity, "%u %.*s", static_cast<unsigned>(GetInstance()),
                static_cast<int>(title.size()), title.data());
}

unsigned CPara::GetSerializeLength() {
  if (!m_pImage || m_bDeleted) return 0;
  return GetTextLength() + kImageOverhead;
}

// ----- CMemRecParaMgr

CMemRecParaMgr::CMemRecParaMgr(kvw::MemRecOwner* parent, int recordId, int planId)
    : CMemRec(parent, recordId, planId) {
  NewList();
}

CMemRecParaMgr::~CMemRecParaMgr() { Cleanup(); }

void CMemRecParaMgr::NewList() {
  Cleanup();
  m_pList.reset(new (std::nothrow) CObjArray(5));
}

void CMemRecParaMgr::Cleanup() {
  DeleteParagraphs(m_pList.get());
  m_pList.reset();
}

CPara* CMemRecParaMgr::GetFirst(unsigned* position) {
  return m_pList ? static_cast<CPara*>(m_pList->GetFirst(position)) : nullptr;
}

CPara* CMemRecParaMgr::GetNext(unsigned* position) {
  return m_pList ? static_cast<CPara*>(m_pList->GetNext(position)) : nullptr;
}

bool CMemRecParaMgr::EnsureLoaded() {
  // Read once: parsing again would free paragraphs a caller holds and drop
  // the changes made since. A record that failed to load is not read again
  // here (an explicit Load does that); one that is not stored is empty.
  if (!m_bLoaded && !m_bLoadFailed && !Load() && IsNothingStored()) m_bLoaded = true;
  return m_bLoaded;
}

CPara* CMemRecParaMgr::Find(int type, unsigned instance) {
  unsigned pos = 0;
  for (CPara* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    if (p->GetType() == static_cast<unsigned short>(type) && p->GetInstance() == instance) return p;
  }
  return nullptr;
}

CPara* CMemRecParaMgr::GetPara(int type, unsigned instance, bool create) {
  EnsureLoaded();
  if (CPara* found = Find(type, instance)) return found;
  if (!create) return nullptr;
  auto* para = new (std::nothrow)
      CPara(static_cast<unsigned short>(type), static_cast<unsigned short>(instance));
  if (para == nullptr) return nullptr;
  if (!AddParaClass(para, nullptr)) {
    delete para;
    return nullptr;
  }
  return para;
}

unsigned CMemRecParaMgr::GetFreeInstance(int type) {
  EnsureLoaded();
  bool used[32] = {};
  unsigned pos = 0;
  for (CPara* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    if (p->GetType() == static_cast<unsigned short>(type) && p->GetInstance() < 32) {
      used[p->GetInstance()] = true;
    }
  }
  for (unsigned i = 1; i < 32; ++i) {
    if (!used[i]) return i;
  }
  return 0;
}

bool CMemRecParaMgr::IsExistInstance(int type, int instance) {
  EnsureLoaded();
  return instance >= 0 && Find(type, static_cast<unsigned>(instance)) != nullptr;
}

bool CMemRecParaMgr::AddParaClass(CPara* para, int* outInstance) {
  if (!m_pList || para == nullptr) return false;
  // Adding to a record whose stored paragraphs are not known would write it
  // back without them.
  if (!EnsureLoaded()) return false;
  if (outInstance != nullptr) {
    const unsigned instance = GetFreeInstance(para->GetType());
    *outInstance = static_cast<int>(instance);
    if (instance == 0) return false;
    para->SetInstance(static_cast<unsigned short>(instance));
  } else if (Find(para->GetType(), para->GetInstance()) != nullptr) {
    return false;
  }
  if (!m_pList->AddObj(para)) return false;
  m_bDirty = true;
  return true;
}

bool CMemRecParaMgr::AddParaRec(ParaRec_s* rec, int* outInstance) {
  auto* para = new (std::nothrow) CPara(rec);
  if (para == nullptr) return false;
  if (para->GetParaRec() == nullptr || !AddParaClass(para, outInstance)) {
    delete para;
    return false;
  }
  return true;
}

bool CMemRecParaMgr::DeletePara(int type, int instance) {
  if (instance < 0) return false;
  CPara* para = Find(type, static_cast<unsigned>(instance));
  if (para == nullptr) return false;
  m_pList->RemoveObj(para);
  delete para;
  return true;
}

unsigned CMemRecParaMgr::GetSerializeLength() {
  unsigned sum = 0;
  unsigned pos = 0;
  for (CPara* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) sum += p->GetSerializeLength();
  return sum != 0 ? sum + kvw::codec::kHeaderSize : 0;
}

bool CMemRecParaMgr::Set(const void* source, unsigned length, bool dirty) {
  if (length != 0 && source == nullptr) return false;
  // Parsed into a new list: a record that does not parse leaves the manager,
  // and the paragraphs its callers hold, as they were.
  std::unique_ptr<CObjArray> previous = std::move(m_pList);
  const bool was_loaded = m_bLoaded;
  const bool was_dirty = m_bDirty;
  m_pList.reset(new (std::nothrow) CObjArray(5));
  bool ok = m_pList != nullptr;
  if (ok && length != 0) {
    // The adds below must not try to load what is being parsed.
    m_bLoaded = true;
    const auto* p = static_cast<const uint8_t*>(source);
    size_t pos = 0;
    ok = false;
    while (length - pos >= CPara::kImageOverhead) {
      const unsigned text_len = bytes::GetU16(p + pos + kLengthOffset);
      // An image cut off at the end of the record is not parsed.
      if (length - pos - CPara::kImageOverhead < text_len) break;
      // Taken whole, as SetText accepts it: a text cut here would be written
      // back cut. CPara copies the image and only reads it.
      ok = AddParaRec(reinterpret_cast<ParaRec_s*>(const_cast<uint8_t*>(p + pos)), nullptr);
      if (!ok) break;
      pos += CPara::kImageOverhead + text_len;
    }
  }
  if (!ok) {
    Cleanup();
    m_pList = std::move(previous);
    m_bLoaded = was_loaded;
    m_bDirty = was_dirty;
    return false;
  }
  DeleteParagraphs(previous.get());
  if (length != 0) {
    m_bMarkedForDeletion = false;
  } else if (dirty) {
    m_bMarkedForDeletion = true;
  }
  m_bLoaded = true;
  // Parsing is no change of its own: the adds marked the manager dirty.
  m_bDirty = dirty;
  if (dirty) m_bLoadFailed = false;
  return true;
}

bool CMemRecParaMgr::Load() {
  const bool result = CMemRec::Load();
  // The paragraph list is the record's content from now on.
  FreeData();
  return result;
}

bool CMemRecParaMgr::Serialize(void* buffer, unsigned capacity, unsigned* outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (buffer == nullptr || capacity < kvw::codec::kHeaderSize) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  kvw::codec::PutMemberHeader(out, m_nRecId, m_nPlanId, 0);
  unsigned used = kvw::codec::kHeaderSize;
  bool ok = true;
  unsigned pos = 0;
  for (CPara* para = GetFirst(&pos); para != nullptr; para = GetNext(&pos)) {
    const unsigned n = para->GetSerializeLength();
    if (n == 0) continue;
    if (capacity - used < n) {
      ok = false;
      break;
    }
    std::memcpy(out + used, para->GetParaRec(), n);
    used += n;
  }
  kvw::codec::SetDataLength(out, used - kvw::codec::kHeaderSize);
  if (outLength != nullptr) *outLength = used;
  return ok;
}

bool CMemRecParaMgr::IsDirty() {
  if (!m_pList) return false;
  if (m_bDirty) return true;
  unsigned pos = 0;
  for (CPara* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    if (p->IsDirty()) return true;
  }
  return false;
}

bool CMemRecParaMgr::Commit() {
  m_nCommitError = 0;
  // A manager that was never read holds nothing of its own: writing its
  // empty list would replace the stored paragraphs.
  if (!m_bLoaded) return true;
  // Like any member record: nothing is written after a failed read.
  if (m_pParent == nullptr || m_bLoadFailed || m_pParent->OwnerReadSecurityFailed()) return false;
  const unsigned capacity = GetSerializeLength() + kvw::codec::kHeaderSize;
  std::vector<uint8_t> plain;
  try {
    plain.assign(capacity, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  unsigned plain_len = 0;
  if (!Serialize(plain.data(), capacity, &plain_len)) return false;
  const int section = GetStorageSection();
  if (section <= 0) return false;
  // A failed write leaves every change marked, so the next commit writes it.
  if (!WritePacked(section, plain.data(), plain_len)) return false;
  m_bDirty = false;
  unsigned pos = 0;
  for (CPara* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) p->SetDirty(false);
  return true;
}
