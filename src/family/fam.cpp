/*
 * Keeps up to 30 family members in a slot array and, beside it, an array of slot numbers that
 * gives the walking order. Adding or detaching a member rebuilds that order for the current sort
 * kind, and GetMember, GetFirst and GetNext read members through it. Searches by role or client id
 * go through the slots instead and do not depend on the sort. Serialize turns the family into one
 * flat record and Load rebuilds it from there; CopyFrom runs the one into the other. Members are
 * raw pointers that the family deletes unless they are detached or forgotten through Clear.
 */
#include "family/fam.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/family_record.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"

namespace {

namespace fr = kvw::famrec;

// CopyFrom goes through a family record of at most this size; 30 member
// headers take 13,430 bytes.
constexpr unsigned kCopyBufferSize = 20480;
static_assert(fr::kMembersOffset + CFam::kCapacity * CFamMem::kSerializeLength <= kCopyBufferSize);

// Order entries past the members that passed the last sort: GetMember yields
// nothing there.
constexpr int32_t kNoSlot = -1;

}  // namespace

// ClearFamily leaves m_bRemoveFile alone, so the flag gets its first value here and keeps its
// setting through later clears and loads.
CFam::CFam() : m_bRemoveFile(false) { ClearFamily(); }

// The year is set first, so a null client or a failed allocation leaves an empty family that still
// has its year.
CFam::CFam(const KvDbRec_t* client, int taxYear) : CFam() {
  m_nTaxYear = taxYear;
  if (client == nullptr) return;
  std::unique_ptr<CKvDbRec> rec(new (std::nothrow) CKvDbRec(client));
  if (!rec) return;
  CFamMem* member = new (std::nothrow) CFamMem(rec.get(), taxYear);
  if (member != nullptr && !AddMemberAndTakeOwnership(member)) delete member;
}

// Virtual calls made during construction stay in CFam, so the copied members come from CFam's own
// MemberFactory even when a derived family is being built.
CFam::CFam(CFam* other) : CFam() { CopyFrom(other); }

CFam::~CFam() { DeleteMembers(); }

void CFam::Destroy(CFam* family) { delete family; }

// Drops the member pointers without deleting them, so whoever calls this must have deleted them or
// hold them elsewhere. The year becomes 0 and inactive members are included again; callers that
// need other values must set them afterwards.
void CFam::ClearFamily() {
  m_nTaxYear = 0;
  m_nFamilyFlag = 0;
  std::fill(std::begin(m_pMembers), std::end(m_pMembers), nullptr);
  std::fill(std::begin(m_nOrder), std::end(m_nOrder), 0);
  m_nSortOrder = 0;
  m_nCapacity = kCapacity;
  m_nCount = 0;
  m_nReserved = 0;
  m_bIncludeInactive = true;
}

void CFam::DeleteMembers() {
  for (unsigned i = 0; i < m_nCount && i < kCapacity; ++i) delete m_pMembers[i];
  ClearFamily();
}

void CFam::Clear() { ClearFamily(); }

void CFam::CleanUp() { DeleteMembers(); }

CFamMem* CFam::MemberFactory() { return new (std::nothrow) CFamMem(m_nTaxYear); }

bool CFam::AddMemberAndTakeOwnership(CFamMem* member) {
  if (member == nullptr || m_nCount >= m_nCapacity || m_nCount >= kCapacity) return false;
  int32_t id = member->GetClientId();
  // Id 0 is exempt from the duplicate check, so several members without a client id can join.
  if (id != 0) {
    for (unsigned i = 0; i < m_nCount; ++i) {
      if (m_pMembers[i]->GetClientId() == id) return false;
    }
  }
  m_pMembers[m_nCount++] = member;
  // The new slot is not in m_nOrder until this sort, and GetMember could not reach it.
  SortFamilyMembers(m_nSortOrder);
  return true;
}

bool CFam::AddMemberNoTakeOwnership(CFamMem* source) {
  if (source == nullptr) return false;
  CFamMem* member = MemberFactory();
  if (member == nullptr) return false;
  if (!member->CopyFrom(source) || !AddMemberAndTakeOwnership(member)) {
    delete member;
    return false;
  }
  return true;
}

bool CFam::DetachMember(CFamMem* member) {
  for (unsigned i = 0; i < m_nCount; ++i) {
    if (m_pMembers[i] != member) continue;
    // Slots stay gapless because all loops run from 0 to m_nCount - 1. Detaching slot 1 of 4 moves
    // slots 2 and 3 to 1 and 2 and sets slot 3 to null. A slot cursor held across this call may
    // then skip a member.
    for (unsigned j = i + 1; j < m_nCount; ++j) m_pMembers[j - 1] = m_pMembers[j];
    m_pMembers[--m_nCount] = nullptr;
    SortFamilyMembers(m_nSortOrder);
    return true;
  }
  return false;
}

bool CFam::CopyFrom(CFam* other) {
  // Must come before DeleteMembers, which would empty the source as well.
  if (other == this) return true;
  DeleteMembers();
  if (other == nullptr) return false;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]);
  if (!buffer) return false;
  unsigned length = 0, used = 0;
  // Serializing re-sorts the source into head order. An empty source gives a record without
  // members, for which Load returns false although the year and flag were taken over.
  if (!other->Serialize(buffer.get(), kCopyBufferSize, &length, nullptr)) return false;
  return Load(buffer.get(), length, &used);
}

// --- access

bool CFam::Passes(const CFamMem* member) const {
  return m_bIncludeInactive || member->IsActiveInYear() != 0;
}

// Depends only on the argument; the setting for inactive members in iteration plays no part.
unsigned CFam::GetMemberCount(bool all) const {
  if (all) return m_nCount;
  unsigned n = 0;
  for (unsigned i = 0; i < m_nCount; ++i) n += m_pMembers[i]->IsActiveInYear() != 0 ? 1 : 0;
  return n;
}

CFamMem* CFam::GetMember(unsigned position) const {
  if (position >= m_nCount || position >= kCapacity) return nullptr;
  int32_t slot = m_nOrder[position];
  if (slot < 0 || static_cast<uint32_t>(slot) >= m_nCount) return nullptr;
  CFamMem* member = m_pMembers[slot];
  // Checked again here because the order can hold inactive members: BuildOrder places the head
  // whatever its state, the slot order kinds filter nobody, and the setting may have changed since
  // the sort.
  if (!m_bIncludeInactive && member->IsActiveInYear() == 0) return nullptr;
  return member;
}

CFamMem* CFam::GetMemberById(int32_t clientId) const {
  // Id 0 can belong to several members, so it finds none.
  if (clientId <= 0) return nullptr;
  for (unsigned i = 0; i < m_nCount; ++i) {
    if (m_pMembers[i]->GetClientId() == clientId) return m_pMembers[i];
  }
  return nullptr;
}

bool CFam::AccessClientId(int32_t clientId, bool all) const {
  CFamMem* member = GetMemberById(clientId);
  return member != nullptr && (all || member->IsActiveInYear() != 0);
}

CFamMem* CFam::FirstOfType(unsigned type, bool mustPass, bool mustBeActive) const {
  for (unsigned i = 0; i < m_nCount; ++i) {
    CFamMem* m = m_pMembers[i];
    if (m->GetClientType() != type) continue;
    if (mustPass && !Passes(m)) continue;
    if (mustBeActive && m->IsActiveInYear() == 0) continue;
    return m;
  }
  return nullptr;
}

CFamMem* CFam::GetHH() const { return FirstOfType(1, false, false); }

CFamMem* CFam::GetSps() const { return FirstOfType(2, false, true); }

// Resumes at *cursor, with a negative value counting as 0. For slots of types 1, 3, 2, 3, a search
// for type 3 from cursor 0 returns slot 1 and leaves 2, then returns slot 3 and leaves 4, then
// returns null.
CFamMem* CFam::NextOfType(unsigned type, int* cursor) const {
  if (cursor == nullptr) return nullptr;
  for (int i = std::max(*cursor, 0); static_cast<unsigned>(i) < m_nCount; ++i) {
    if (m_pMembers[i]->GetClientType() == type) {
      *cursor = i + 1;
      return m_pMembers[i];
    }
  }
  *cursor = static_cast<int>(m_nCount);
  return nullptr;
}

CFamMem* CFam::GetHHDepFirst(int* cursor) const {
  if (cursor != nullptr) *cursor = 0;
  return NextOfType(3, cursor);
}

CFamMem* CFam::GetHHDepNext(int* cursor) const { return NextOfType(3, cursor); }

CFamMem* CFam::GetSpsDepFirst(int* cursor) const {
  if (cursor != nullptr) *cursor = 0;
  return NextOfType(4, cursor);
}

CFamMem* CFam::GetSpsDepNext(int* cursor) const { return NextOfType(4, cursor); }

bool CFam::GetFamilyHeadId(int32_t* out) const {
  CFamMem* head = FirstOfType(1, false, false);
  // Written even when there is no head, so the caller reads 0 and not an old value.
  if (out != nullptr) *out = head != nullptr ? head->GetClientId() : 0;
  return head != nullptr;
}

// Accepts an inactive spouse, so it can give an id while GetSps returns null.
bool CFam::GetFamilySpouseId(int32_t* out) const {
  CFamMem* spouse = FirstOfType(2, false, false);
  if (out != nullptr) *out = spouse != nullptr ? spouse->GetClientId() : 0;
  return spouse != nullptr;
}

// --- iteration

CFamMem* CFam::GetFirst(int kind, FamPos_t* pos) {
  if (pos == nullptr) return nullptr;
  if (kind != m_nSortOrder) SortFamilyMembers(kind);
  pos->kind = kind;
  pos->next = 0;
  return GetNext(pos);
}

CFamMem* CFam::GetNext(FamPos_t* pos) {
  if (pos == nullptr) return nullptr;
  if (pos->kind != m_nSortOrder) SortFamilyMembers(pos->kind);
  while (pos->next >= 0 && static_cast<unsigned>(pos->next) < m_nCount) {
    // The position moves on before the result is tested, so a null from GetMember is stepped over
    // and does not end the walk.
    if (CFamMem* m = GetMember(static_cast<unsigned>(pos->next++))) return m;
  }
  return nullptr;
}

bool CFam::SortFamilyMembers(int kind) {
  // Remembered so that later additions and removals rebuild the same order.
  m_nSortOrder = kind;
  BuildOrder(kind, false, m_nOrder);
  return true;
}

unsigned CFam::BuildOrder(int kind, bool all, int32_t order[kCapacity]) const {
  std::fill(order, order + kCapacity, kNoSlot);
  unsigned n = 0;
  bool placed[kCapacity] = {};
  auto passes = [&](unsigned slot) { return all || Passes(m_pMembers[slot]); };
  auto place = [&](unsigned slot) {
    order[n++] = static_cast<int32_t>(slot);
    placed[slot] = true;
  };
  // With mustPass, a first match that does not pass is left out and a later one of the type can
  // take its place.
  auto placeFirst = [&](unsigned type, bool mustPass) {
    for (unsigned i = 0; i < m_nCount; ++i) {
      if (m_pMembers[i]->GetClientType() == type && (!mustPass || passes(i))) {
        place(i);
        return;
      }
    }
  };
  auto placeAll = [&](unsigned type) {
    for (unsigned i = 0; i < m_nCount; ++i) {
      if (!placed[i] && m_pMembers[i]->GetClientType() == type && passes(i)) place(i);
    }
  };
  // For slots of types 3, 1, 4, 2, all passing, kind 0 gives slots 1, 0, 3, 2 and kind 1 gives 1,
  // 3, 0, 2.
  if (kind == 0 || kind == 1 || kind == -1) {
    placeFirst(1, false);  // the head leads, active or not
    if (kind == 0) {
      placeAll(3);
      placeFirst(2, true);
    } else {
      placeFirst(2, true);
      placeAll(3);
    }
    placeAll(4);
    // Members without a place of their own (a second head or spouse, a client
    // type outside 1..4) come last, so every member is still visited and
    // written with the family.
    for (unsigned i = 0; i < m_nCount; ++i) {
      if (!placed[i] && passes(i)) place(i);
    }
  } else {
    for (unsigned i = 0; i < kCapacity; ++i) order[i] = static_cast<int32_t>(i);
    n = m_nCount;
  }
  // Unfilled entries move to the front: 0, 2, 1, -1 becomes -1, 1, 2, 0, and GetNext skips the
  // leading gap.
  if (kind < 0) std::reverse(order, order + m_nCount);
  return n;
}

unsigned CFam::AllMembersInOrder(int kind, CFamMem* out[kCapacity]) const {
  // A local order leaves m_nOrder and the current sort kind untouched, so a running iteration is
  // not disturbed.
  int32_t order[kCapacity];
  BuildOrder(kind, true, order);
  unsigned n = 0;
  for (unsigned i = 0; i < m_nCount; ++i) {
    if (order[i] >= 0 && static_cast<uint32_t>(order[i]) < m_nCount) out[n++] = m_pMembers[order[i]];
  }
  return n;
}

// --- the family record

unsigned CFam::GetSerializeLength() const {
  unsigned length = fr::kMembersOffset;
  for (unsigned i = 0; i < m_nCount; ++i) length += m_pMembers[i]->GetSerializeLength();
  return length;
}

bool CFam::Serialize(void* buffer, unsigned capacity, unsigned* length, int*) {
  if (length == nullptr || buffer == nullptr) return false;
  *length = 0;
  if (capacity < fr::kMembersOffset) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  std::memset(out, 0, fr::kMembersOffset);
  SortFamilyMembers(kOrderByHead);
  CFamMem* members[kCapacity];
  const unsigned n = AllMembersInOrder(kOrderByHead, members);
  unsigned at = fr::kMembersOffset, written = 0;
  for (unsigned i = 0; i < n; ++i) {
    CFamMem* m = members[i];
    // A member header is written whole or not at all.
    if (capacity - at < m->GetSerializeLength()) return false;
    unsigned used = 0;
    if (!m->Serialize(out + at, capacity - at, &used)) return false;
    at += used;
    ++written;
  }
  // Filled in last, because the member count and data length are known only after the members are
  // written. On an earlier failure the buffer may hold some members, but *length stays 0.
  fr::FamBlock_t block{};
  std::memcpy(block.signature, fr::kSignature, sizeof block.signature);
  block.format = fr::kFormat;
  block.count = static_cast<uint8_t>(written);  // the members that follow, as readers walk them
  block.taxYear = static_cast<int16_t>(m_nTaxYear);
  block.flag = static_cast<uint8_t>(m_nFamilyFlag);
  std::memcpy(out + fr::kBlockOffset, &block, sizeof block);
  KVW_FLAT_SetDataLenInHeader(out, static_cast<int32_t>(at - fr::kRecHeaderSize));
  *length = at;
  return true;
}

bool CFam::Load(const void* buffer, unsigned length, unsigned* used) {
  // Runs before any check, so a refused record also leaves the family empty.
  DeleteMembers();
  if (buffer == nullptr || used == nullptr) return false;
  *used = 0;
  if (length < fr::kMembersOffset) return false;
  const auto* in = static_cast<const unsigned char*>(buffer);
  fr::FamBlock_t block;
  std::memcpy(&block, in + fr::kBlockOffset, sizeof block);
  if (std::memcmp(block.signature, fr::kSignature, sizeof block.signature) != 0) return false;
  // Set before the loop because MemberFactory gives each new member this year.
  m_nTaxYear = block.taxYear;
  m_nFamilyFlag = block.flag;

  // Every member header is handed a private copy of exactly the bytes left,
  // so no member can read past the record.
  unsigned at = fr::kMembersOffset, added = 0;
  bool renumber = false;
  int32_t familyFile = 0;
  for (unsigned i = 0; i < block.count && at <= length; ++i) {
    CFamMem* m = MemberFactory();
    unsigned took = 0;
    std::vector<unsigned char> rest(in + at, in + length);
    bool ok = m != nullptr && m->Load(rest.data(), length - at, &took);
    if (ok) {
      // Members of another family file do not belong in this one.
      CKvDbRec* rec = m->GetCKvDbRec();
      int32_t file = rec != nullptr ? rec->GetKvDbRec()->fileId : 0;
      if (file != 0 && familyFile != 0 && file != familyFile) ok = false;
      // The first member decides for the whole record: if its number is 0, all members are
      // numbered by their place, 1, 2, 3 and so on. A refused entry still uses up its number.
      if (i == 0) renumber = m->GetMemberNumber() == 0;
      if (renumber) m->SetMemberNumber(static_cast<int>(i) + 1);
      if (ok && AddMemberAndTakeOwnership(m)) {
        ++added;
        if (familyFile == 0) familyFile = file;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      delete m;
      // A failure before anyone has joined ends the load; after that, a refused member is deleted
      // and the loop goes on past the bytes it took.
      if (added == 0) break;
    }
    at += took;
  }
  *used = std::min(at, length);
  SortFamilyMembers(kOrderByHead);
  return added > 0;
}
