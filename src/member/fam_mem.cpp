/*
 * Holds one family member in memory and moves its data to and from the family file. CFamMem owns
 * copies of the client record and the summary record; CFamMemAllData adds a list of records that
 * GetRec makes on first request and owns until CleanUp. Records reach the file through the Owner
 * methods, which lead to ReadSection, WriteSection and ClearSections and from there to m_pFamily.
 * Changes and deletion marks stay in the records until Commit carries them out, except in
 * CopyPrintQueueToLockedJur, which commits its targets itself. Several facts, such as member type
 * and account code, are stored in more than one of these records, so the methods that change them
 * update each copy.
 */
#include "member/fam_mem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "member/keyword_area.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"
#include "member/record_read.h"
#include "member/t2_perm_data.h"
#include "summary/status_bits.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"

namespace bytes = kvw::bytes;
namespace perm = kvw::perm;

// ----- CFamMem

CFamMem::CFamMem()
    : m_bValid(false),
      m_nTaxYear(0),
      m_nClientNumber(0),
      m_nMemberNumber(0),
      m_bMarkForDelete(false),
      m_pSumRec(nullptr),
      m_pClientRec(nullptr) {}

CFamMem::CFamMem(int taxYear) : CFamMem() { m_nTaxYear = taxYear; }

// A constructor cannot return the result of CopyFrom or Init, so callers learn of a failure from
// m_bValid.
CFamMem::CFamMem(CFamMem* other) : CFamMem() { CFamMem::CopyFrom(other); }

CFamMem::CFamMem(CKvDbRec* rec, int taxYear) : CFamMem() { CFamMem::Init(rec, taxYear); }

CFamMem::~CFamMem() { CFamMem::CleanUp(); }

int CFamMem::GetFamMemClassType() { return 1; }

// Forgets the two records without deleting them. Call it directly only when they are already freed
// or owned elsewhere; otherwise use CleanUp.
void CFamMem::Clear() {
  m_bValid = false;
  m_nTaxYear = 0;
  m_nClientNumber = 0;
  m_nMemberNumber = 0;
  m_bMarkForDelete = false;
  m_pSumRec = nullptr;
  m_pClientRec = nullptr;
}

void CFamMem::CleanUp() {
  delete m_pSumRec;
  delete m_pClientRec;
  CFamMem::Clear();
}

// Makes its own copy of rec, which stays the caller's. rec must not be this member's own
// m_pClientRec, because CleanUp deletes that before rec is read.
bool CFamMem::Init(CKvDbRec* rec, int taxYear) {
  // The member number is where the member lives in its family, not its data.
  const int member = m_nMemberNumber;
  CleanUp();
  m_nMemberNumber = member;
  m_nTaxYear = taxYear;
  if (rec != nullptr) {
    m_nClientNumber = rec->GetClientId();
    m_pClientRec = new (std::nothrow) CKvDbRec(rec->GetKvDbRec());
    // The summary is built from the client record, so that one must exist first.
    if (m_pClientRec != nullptr) m_pSumRec = new (std::nothrow) CSumRec(m_pClientRec);
  }
  // A summary object without data inside does not count, so a valid member has both records to
  // work with.
  m_bValid = m_pClientRec != nullptr && m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr;
  return m_bValid;
}

// Empties this member first: a failed copy does not bring the old content back, and other must be
// a different object.
bool CFamMem::CopyFrom(CFamMem* other) {
  CleanUp();
  if (other == nullptr || other->m_pClientRec == nullptr || other->m_pSumRec == nullptr) {
    return false;
  }
  m_pClientRec = new (std::nothrow) CKvDbRec(other->m_pClientRec);
  m_pSumRec = new (std::nothrow) CSumRec(other->m_pSumRec->GetSumRec());
  // m_bValid is still false from CleanUp; a record that was allocated stays owned here and is
  // freed by the next CleanUp.
  if (m_pClientRec == nullptr || m_pSumRec == nullptr) return false;
  m_bValid = other->m_bValid;
  m_nTaxYear = other->m_nTaxYear;
  m_nClientNumber = other->m_nClientNumber;
  m_nMemberNumber = other->m_nMemberNumber;
  m_bMarkForDelete = other->m_bMarkForDelete;
  return true;
}

// Reads the fixed layout that Serialize writes: member number, client record, summary. The tax
// year is not part of it and keeps its value.
bool CFamMem::Load(void* src, unsigned length, unsigned* outLength) {
  m_bValid = false;
  if (src == nullptr) return false;
  // Reported before the length is checked, so a caller with too short a buffer learns the size
  // needed.
  if (outLength != nullptr) *outLength = kSerializeLength;
  if (length < kSerializeLength) return false;
  const auto* p = static_cast<const uint8_t*>(src);
  // The old records go only now; a null or short source returns earlier and leaves them in place,
  // though the member is already marked invalid.
  delete m_pSumRec;
  delete m_pClientRec;
  m_pSumRec = nullptr;
  m_pClientRec = nullptr;
  m_nMemberNumber = bytes::GetI32(p);
  KvDbRec_t rec;
  // Copied into a local because the bytes at src need not be aligned for the structure.
  std::memcpy(&rec, p + kClientRecordOffset, sizeof rec);
  m_pClientRec = new (std::nothrow) CKvDbRec(&rec);
  if (m_pClientRec != nullptr) m_nClientNumber = m_pClientRec->GetClientId();
  m_pSumRec = new (std::nothrow) CSumRec();
  if (m_pSumRec != nullptr && !m_pSumRec->Load(p + kSummaryOffset, kSummaryLength)) {
    // A summary that did not load is removed, which leaves a client record alone and makes the
    // member invalid.
    delete m_pSumRec;
    m_pSumRec = nullptr;
  }
  m_bValid = m_pClientRec != nullptr && m_pSumRec != nullptr;
  return m_bValid;
}

bool CFamMem::Serialize(void* dst, unsigned capacity, unsigned* outLength) {
  if (outLength != nullptr) *outLength = 0;
  // The capacity is checked: the header is never written past the caller's
  // buffer.
  if (dst == nullptr || !m_bValid || m_pClientRec == nullptr || m_pSumRec == nullptr ||
      capacity < kSerializeLength) {
    return false;
  }
  auto* p = static_cast<uint8_t*>(dst);
  // Bytes that no field covers go out as zeros instead of whatever the caller's buffer held.
  std::memset(p, 0, kSerializeLength);
  bytes::PutI32(p, m_nMemberNumber);
  std::memcpy(p + kClientRecordOffset, m_pClientRec->GetKvDbRec(), sizeof(KvDbRec_t));
  unsigned summary_len = 0;
  // On this failure the reported length stays 0, although part of dst has been written.
  if (!m_pSumRec->Serialize(p + kSummaryOffset, kSummaryLength, &summary_len)) return false;
  if (outLength != nullptr) *outLength = kSerializeLength;
  return true;
}

// The summary's three type bits win; 0 there means no type is set, and the client record is asked
// instead.
unsigned CFamMem::GetClientType() const {
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) {
    const unsigned t = (m_pSumRec->GetSumRec()->flags >> kvw::kSumClientTypeShift) & 7u;
    if (t != 0) return t;
  }
  return m_pClientRec != nullptr ? m_pClientRec->GetClientType() : 0;
}

// Fills exactly four bytes without adding a terminator. The summary's code counts as missing when
// its first byte is NUL, and then the client record supplies it.
void CFamMem::GetAcct(char* out) const {
  if (out == nullptr) return;
  std::memset(out, 0, 4);
  const SumRec_t* s = m_pSumRec != nullptr ? m_pSumRec->GetSumRec() : nullptr;
  if (s != nullptr && bytes::FieldText(s->acct, 4).size() != 0) {
    std::memcpy(out, s->acct, 4);
  } else if (m_pClientRec != nullptr) {
    std::memcpy(out, m_pClientRec->GetKvDbRec()->acct, 4);
  }
}

// The result lives in one buffer shared by all members and holds until the next call, so copy it
// before asking for another.
const char* CFamMem::GetAcct() const {
  static char shared[5];
  GetAcct(shared);
  shared[4] = '\0';
  return shared;
}

void CFamMem::GetName(char* out, unsigned capacity) const {
  if (out == nullptr || capacity == 0) return;
  std::memset(out, 0, capacity);
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) {
    m_pSumRec->GetClientName(out, capacity, 0);
    return;
  }
  if (m_pClientRec == nullptr) return;
  const KvDbRec_t* r = m_pClientRec->GetKvDbRec();
  const auto* raw = reinterpret_cast<const char*>(r);
  char text[64];
  // Each name part is padded or cut to ten characters, which keeps the second part in the same
  // column whatever the length of the first.
  std::snprintf(text, sizeof text, "%-10.10s                    %-10.10s",
                std::string(bytes::FieldText(raw + 8, 10)).c_str(),
                std::string(bytes::FieldText(raw + 18, 10)).c_str());
  // The terminator is not copied: a capacity no longer than the text gives a filled field without
  // a NUL, and a longer one ends in the zeros set above.
  std::memcpy(out, text, std::min<size_t>(capacity, std::strlen(text)));
}

uint32_t CFamMem::GetYearProcStat() const {
  return m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr
             ? m_pSumRec->GetSumRec()->yearStatus
             : 0;
}

int CFamMem::IsActiveInYear() const {
  return m_pClientRec != nullptr && m_pClientRec->IsActive(m_nTaxYear) ? 1 : 0;
}

// False also covers a member without a summary record.
bool CFamMem::IsRestricted() const {
  return m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr &&
         (m_pSumRec->GetSumRec()->flags & kvw::kSumRestricted) != 0;
}

// ----- CFamMemAllData

CFamMemAllData::CFamMemAllData(kvw::MemberFile* family, int memberNumber)
    : m_pFamily(family), m_localRecs(6) {
  // These members belong to the base class, so they are set in the body and not in the initializer
  // list. Without a family the tax year stays 0.
  m_nMemberNumber = memberNumber;
  if (family != nullptr) m_nTaxYear = family->FileTaxYear();
}

CFamMemAllData::~CFamMemAllData() { CFamMemAllData::CleanUp(); }

int CFamMemAllData::GetFamMemClassType() { return 2; }

// Like the base version this only forgets: the records in the list must have been deleted before.
void CFamMemAllData::Clear() {
  CFamMem::Clear();
  m_localRecs.Cleanup();
  m_bSumRecRefused = false;
}

void CFamMemAllData::CleanUp() {
  // The walk continues from pos, not from the record, so each one can be deleted on the way. The
  // list holds untyped pointers, hence the cast that lets the destructor run.
  unsigned pos = 0;
  for (void* r = m_localRecs.GetFirst(&pos); r != nullptr; r = m_localRecs.GetNext(&pos)) {
    delete static_cast<CMemRec*>(r);
  }
  m_localRecs.Cleanup();
  delete m_pSumRec;
  delete m_pClientRec;
  // Sets both pointers to null, so the base destructor, which runs CleanUp again, deletes nothing
  // twice.
  CFamMemAllData::Clear();
}

CFamFile* CFamMemAllData::GetParentFamFile() const {
  return m_pFamily != nullptr ? m_pFamily->FileAsFamFile() : nullptr;
}

// Copies the base part; the local records of other are not taken along.
bool CFamMemAllData::CopyFrom(CFamMemAllData* other) { return CFamMem::CopyFrom(other); }

// ----- records

bool CFamMemAllData::AddLocalRec(CMemRec* rec) { return rec != nullptr && m_localRecs.AddObj(rec); }

// Picks the class by record number: 1 is the permanent record, which needs a client record to be
// made, 7 and 8 are paragraph managers, and the rest are plain records. Null can therefore mean a
// missing client record as well as short memory.
CMemRec* CFamMemAllData::MemRecFactory(int recordId, int planId) {
  if (recordId == 1) {
    if (m_pClientRec == nullptr) return nullptr;
    return new (std::nothrow) CMemRecPerm(this, m_pClientRec->GetKvDbRec());
  }
  if (recordId == 7 || recordId == 8)
    return new (std::nothrow) CMemRecParaMgr(this, recordId, planId);
  return new (std::nothrow) CMemRec(this, recordId, planId);
}

// Finds or makes the record. One object per pair of record and plan means that all callers see the
// same changes. The member keeps ownership, so callers must not delete the result, and must expect
// null.
CMemRec* CFamMemAllData::GetRec(int recordId, int planId, bool) {
  unsigned pos = 0;
  for (CMemRec* r = GetFirstLocalRec(&pos); r != nullptr; r = GetNextLocalRec(&pos)) {
    if (r->GetRecId() == recordId && r->GetPlanId() == planId) return r;
  }
  CMemRec* made = MemRecFactory(recordId, planId);
  if (made == nullptr) return nullptr;
  // A record that the list refuses would have no owner, so it is freed here.
  if (!AddLocalRec(made)) {
    delete made;
    return nullptr;
  }
  return made;
}

CMemRecPerm* CFamMemAllData::GetPermRec() { return dynamic_cast<CMemRecPerm*>(GetRec(1, 0)); }

// Record 7 has a manager for each plan, record 8 for plan 0 alone: (7, 3) gives one, (8, 3) gives
// null.
CMemRecParaMgr* CFamMemAllData::GetMemRecParaMgr(int recordId, int planId) {
  if (recordId != 7 && !(recordId == 8 && planId == 0)) return nullptr;
  return dynamic_cast<CMemRecParaMgr*>(GetRec(recordId, planId));
}

CMemRec* CFamMemAllData::GetFirstLocalRec(unsigned* position) {
  return static_cast<CMemRec*>(m_localRecs.GetFirst(position));
}

CMemRec* CFamMemAllData::GetNextLocalRec(unsigned* position) {
  return static_cast<CMemRec*>(m_localRecs.GetNext(position));
}

int CFamMemAllData::GetRecordSection(int recordId, int planId) const {
  return g_pCSectionMap->GetSection(m_nMemberNumber, recordId, planId);
}

bool CFamMemAllData::AccessRec(int recordId, int planId) {
  const int section = GetRecordSection(recordId, planId);
  return m_pFamily != nullptr && section > 0 && m_pFamily->FileAccessSection(section);
}

bool CFamMemAllData::MakeAllRecordsLocal() {
  if (m_pFamily == nullptr || m_nMemberNumber == 0) return false;
  // types, sections and present share one index: entry i of each describes the same record. Only
  // plan 0 is looked at.
  std::vector<int> types;
  std::vector<int> sections;
  int position = 0;
  for (int t = g_pCSectionMap->GetFirstDefinedRecord(&position); t != 0;
       t = g_pCSectionMap->GetNextDefinedRecord(&position)) {
    types.push_back(t);
    sections.push_back(GetRecordSection(t, 0));
  }
  // One look at the directory for all of them.
  std::vector<char> present(sections.size(), 0);
  if (!m_pFamily->FileSectionsExist(sections.data(), present.data(),
                                    static_cast<int>(sections.size()))) {
    // Without a directory no records are made, and the result is still true.
    return true;
  }
  for (size_t i = 0; i < types.size(); ++i) {
    if (present[i] != 0 && sections[i] > 0) GetRec(types[i], 0);
  }
  return true;
}

// Goes on after a failure so that one record cannot keep the others from being dropped. The
// objects stay in the list, so pointers from GetRec remain good.
bool CFamMemAllData::DropLocalData(bool commitFirst) {
  // A record whose commit fails keeps its changes; the caller learns of it.
  bool ok = true;
  unsigned pos = 0;
  for (CMemRec* r = GetFirstLocalRec(&pos); r != nullptr; r = GetNextLocalRec(&pos)) {
    if (!r->DropLocalData(commitFirst)) ok = false;
  }
  return ok;
}

bool CFamMemAllData::IsDirty() {
  // A member to be deleted has work for Commit even when no record has changed.
  if (m_bMarkForDelete) return true;
  unsigned pos = 0;
  for (CMemRec* r = GetFirstLocalRec(&pos); r != nullptr; r = GetNextLocalRec(&pos)) {
    if (r->IsDirty()) return true;
  }
  return false;
}

// ----- sections

bool CFamMemAllData::ReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                                 int* error) {
  // Both outputs are cleared first, so a missing family reports length 0 and code 0 with its
  // false.
  if (length != nullptr) *length = 0;
  if (error != nullptr) *error = 0;
  if (m_pFamily == nullptr) return false;
  unsigned got = 0;
  int code = 0;
  const bool ok = m_pFamily->FileReadSection(section, buffer, capacity, &got, &code);
  // The length is passed on for a failed read too; look at the result before using it.
  if (length != nullptr) *length = got;
  if (error != nullptr) *error = code;
  return ok;
}

bool CFamMemAllData::WriteSection(int section, const void* data, unsigned length, int* error) {
  if (m_pFamily == nullptr) return false;
  int code = 0;
  const bool ok = m_pFamily->FileWriteSection(section, data, length, &code);
  if (error != nullptr) *error = code;
  return ok;
}

// The last parameter is ignored here and in ClearSectionsInRange: a failed removal shows in the
// result, without a code.
bool CFamMemAllData::ClearSections(int* sections, unsigned count, int*) {
  return m_pFamily != nullptr && m_pFamily->FileRemoveSections(sections, count);
}

bool CFamMemAllData::ClearSectionsInRange(int first, int last, int*) {
  return m_pFamily != nullptr && m_pFamily->FileRemoveSectionsInRange(first, last);
}

// ----- MemRecOwner

int32_t CFamMemAllData::OwnerFileNumber() {
  return m_pFamily != nullptr ? m_pFamily->FileNumber() : 0;
}

int CFamMemAllData::OwnerFamilyTaxYear() {
  // The family file's year takes precedence; the member's own year serves when there is no family.
  return m_pFamily != nullptr ? m_pFamily->FileTaxYear() : m_nTaxYear;
}

bool CFamMemAllData::OwnerReadSection(int section, void* buffer, unsigned capacity,
                                      unsigned* length, int* error) {
  return ReadSection(section, buffer, capacity, length, error);
}

bool CFamMemAllData::OwnerWriteSection(int section, const void* data, unsigned length, int* error) {
  return WriteSection(section, data, length, error);
}

bool CFamMemAllData::OwnerRemoveSections(int* sections, unsigned count, int* error) {
  return ClearSections(sections, count, error);
}

bool CFamMemAllData::OwnerReadSecurityFailed() {
  return m_pFamily != nullptr && m_pFamily->FileReadSecurityFailed();
}

void CFamMemAllData::OwnerGetNotification(int recordId, int planId, void* buffer, unsigned length) {
  GetRecBuffNotification(recordId, planId, buffer, length);
}

void CFamMemAllData::OwnerSetNotification(int recordId, int planId, const void* source,
                                          unsigned length) {
  SetRecBuffNotification(recordId, planId, source, length);
}

const KvDbRec_t* CFamMemAllData::OwnerClientRecord() {
  return m_pClientRec != nullptr ? m_pClientRec->GetKvDbRec() : nullptr;
}

// True guarantees an id other than 0. id must not be null, while GetHHId accepts a null out.
bool CFamMemAllData::OwnerFamilyHeadId(int32_t* id) {
  *id = 0;
  return m_pFamily != nullptr && m_pFamily->FileFamilyHeadId(id) && *id != 0;
}

bool CFamMemAllData::OwnerFamilySpouseId(int32_t* id) {
  *id = 0;
  return m_pFamily != nullptr && m_pFamily->FileFamilySpouseId(id) && *id != 0;
}

bool CFamMemAllData::GetHHId(int32_t* out) {
  int32_t id = 0;
  const bool ok = OwnerFamilyHeadId(&id);
  if (out != nullptr) *out = id;
  return ok;
}

// ----- commit

bool CFamMemAllData::Commit(int* error) {
  // Removes the whole section range of the member in one step, then drops the records uncommitted
  // so that none writes its section back. The mark itself stays set, so a later Commit tries again
  // after a failure.
  if (m_bMarkForDelete) {
    int first = 0;
    int last = 0;
    const bool ok = g_pCSectionMap->GetMemberSectionRange(m_nMemberNumber, &first, &last) &&
                    ClearSectionsInRange(first, last, nullptr);
    DropLocalData(false);
    return ok;
  }
  bool result = true;
  // The detailed code of the first record that failed to commit.
  int first_error = 0;
  // Records to remove go to the family file in one call. A record stays dirty
  // until its section is gone, so a removal that fails is tried again at the
  // next commit.
  std::vector<int> removals;
  // Runs parallel to removals and remembers which records the batch covers.
  std::vector<CMemRec*> removed;
  unsigned pos = 0;
  for (CMemRec* r = GetFirstLocalRec(&pos); r != nullptr; r = GetNextLocalRec(&pos)) {
    // Marked records beyond this limit are not lost; the second walk removes them one at a time.
    if (removals.size() >= kMaxCollectedRemovals) break;
    if (!r->IsDirty() || !r->IsMarkForDeletion()) continue;
    const int section = r->GetStorageSection();
    // A record without a section has nothing on file. It is left to the second walk, which just
    // marks it clean.
    if (section <= 0) continue;
    removals.push_back(section);
    removed.push_back(r);
  }
  const bool batch_failed =
      !removals.empty() &&
      !ClearSections(removals.data(), static_cast<unsigned>(removals.size()), nullptr);
  if (batch_failed) {
    result = false;
  } else {
    // Clean records are skipped below. With two marked records and one changed one, the batch
    // removes two sections and the second walk writes only the third record.
    for (CMemRec* r : removed) r->SetDirty(false);
  }
  pos = 0;
  for (CMemRec* r = GetFirstLocalRec(&pos); r != nullptr; r = GetNextLocalRec(&pos)) {
    if (!r->IsDirty()) continue;
    if (r->IsMarkForDeletion()) {
      // The records of a failed batch wait for the next commit.
      if (std::find(removed.begin(), removed.end(), r) != removed.end()) continue;
      int section = r->GetStorageSection();
      if (section > 0 && !ClearSections(&section, 1, nullptr)) {
        result = false;
      } else {
        r->SetDirty(false);
      }
    } else if (!r->Commit()) {
      // One failed record does not stop the rest from being written; the failed one is left for a
      // later Commit.
      result = false;
      if (first_error == 0) first_error = r->GetCommitError();
    }
  }
  // A failed removal has no code to report, so false can be returned with *error untouched.
  if (first_error != 0 && error != nullptr) *error = first_error;
  return result;
}

// ----- whole member

void CFamMemAllData::ChangeAcct(const char* acct) {
  // The client and summary records change first, so the permanent record is read with the new code
  // already in place.
  if (m_pClientRec != nullptr) m_pClientRec->ChangeAcct(acct);
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) m_pSumRec->ChangeAcct(acct);
  // Reading fills in the new account code; storing it makes it the record's.
  CMemRecPerm* p = GetPermRec();
  kvw::RecordBytes bytes_read;
  if (p != nullptr && kvw::ReadPermRecord(p, &bytes_read)) {
    p->Set(bytes_read.data(), bytes_read.length(), true);
  }
}

void CFamMemAllData::Renumber(int32_t oldId, int32_t newId) {
  if (m_pClientRec != nullptr) m_pClientRec->Renumber(oldId, newId);
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) m_pSumRec->Renumber(oldId, newId);
  // An unset number takes the new id as well. Renumber(5, 9) turns 5 or 0 into 9 but leaves 7
  // alone.
  if (m_nClientNumber == oldId || m_nClientNumber == 0) m_nClientNumber = newId;
}

// The second parameter is ignored; the change always applies to m_nTaxYear.
bool CFamMemAllData::SetActive(bool active, int, bool thisAndLater) {
  if (m_pClientRec == nullptr) return false;
  return m_pClientRec->SetActive(active, m_nTaxYear, thisAndLater);
}

void CFamMemAllData::SetSumRecSeqNum(int n) {
  if (m_pClientRec != nullptr) m_pClientRec->SetSumRecSeqNum(static_cast<unsigned>(n));
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) m_pSumRec->SetSumRecSeqNum(n);
}

// A sequence number of 0 in the summary means none, and the client record's number is used.
// SetSumRecSeqNum writes to both.
uint32_t CFamMemAllData::SummarySeqNum() const {
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr &&
      m_pSumRec->GetSumRec()->seqNum != 0) {
    return m_pSumRec->GetSumRec()->seqNum;
  }
  return m_pClientRec != nullptr ? m_pClientRec->GetKvDbRec()->sumRecSeqNum : 0;
}

// The type is kept in the summary flags, the client record and the permanent record. The result
// tells whether one of the first two was there to change; the permanent record does not affect it.
bool CFamMemAllData::ChangeMemberType(unsigned type) {
  if (type < 1 || type > 4) return false;
  bool result = false;
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) {
    SumRec_t* s = m_pSumRec->GetSumRec();
    // Clears the three old bits before setting the new ones; without that, changing 1 to 2 would
    // leave 3.
    s->flags = (s->flags & ~(7u << kvw::kSumClientTypeShift)) | (type << kvw::kSumClientTypeShift);
    result = true;
  }
  bool type_changed = false;
  if (m_pClientRec != nullptr) {
    if (m_pClientRec->GetClientType() != type) {
      m_pClientRec->SetClientType(static_cast<unsigned short>(type));
      m_pClientRec->SetDirty(true);
      type_changed = true;
    }
    result = true;
  }
  CMemRecPerm* p = GetPermRec();
  kvw::RecordBytes r;
  // The fields below are read at fixed offsets, so a record shorter than its fixed part is left
  // alone.
  if (p != nullptr && kvw::ReadPermRecord(p, &r) && r.length() >= perm::kFixedSize) {
    uint8_t* b = r.data();
    // A changed client type forces a store even when the byte in the permanent record already
    // agrees.
    bool store = b[perm::kMemberType] != type || type_changed;
    b[perm::kMemberType] = static_cast<uint8_t>(type);
    if (type == 3 || type == 4) {
      const int32_t relation = bytes::FieldNumber(b + perm::kRelation, 2);
      // For types 3 and 4 these relations are replaced according to the byte at kCode702: '1'
      // gives "03", '2' gives "04", and other values give two blanks. The field is two characters
      // wide and takes no terminator.
      if (relation == 1 || relation == 2 || relation == 15) {
        const char code702 = static_cast<char>(b[perm::kCode702]);
        std::memcpy(b + perm::kRelation, code702 == '1' ? "03" : code702 == '2' ? "04" : "  ", 2);
        store = true;
      }
    }
    if (store) p->Set(b, r.length(), true);
  }
  return result;
}

// Operation 0 reads the summary's inactivity word; 1 and 2 both write the permanent record's. Bits
// 0 to 5 hold the code and bits 6 to 11 the year less 1980, so 0x545 is code 5 and year 21, which
// is 2001.
void CFamMemAllData::In_Re_Activate(int operation, int* code, int* year) {
  if (code == nullptr || m_pSumRec == nullptr || m_pSumRec->GetSumRec() == nullptr) return;
  if (operation == 0) {
    const unsigned w = m_pSumRec->GetSumRec()->inactivity;
    *code = static_cast<int>(w & 0x3F);
    // Stored year 0 means none, and *year then keeps the caller's value.
    if (year != nullptr && ((w >> 6) & 0x3F) != 0) *year = static_cast<int>((w >> 6) & 0x3F) + 1980;
    return;
  }
  if (operation != 1 && operation != 2) return;
  CMemRecPerm* p = GetPermRec();
  kvw::RecordBytes r;
  if (p == nullptr || !kvw::ReadPermRecord(p, &r) || r.length() < perm::kFixedSize) return;
  uint8_t* b = r.data();
  unsigned w = bytes::GetU16(b + perm::kInactivity);
  w = (w & ~0x3Fu) | (static_cast<unsigned>(*code) & 0x3Fu);
  // Adding 4 and taking the remainder by 64 equals subtracting 1980, because 1984 is 31 times 64:
  // 2001 + 4 = 2005 leaves 21. Years from 1981 to 2043 read back unchanged. The four top bits of
  // the word are kept.
  if (year != nullptr) w = (w & ~0xFC0u) | ((static_cast<unsigned>(*year + 4) % 64u) << 6);
  bytes::PutU16(b + perm::kInactivity, static_cast<uint16_t>(w));
  p->Set(b, r.length(), true);
}

// ----- calculated results

void CFamMemAllData::MarkForDeletion(std::initializer_list<int> ids, int plan) {
  for (const int id : ids) {
    // GetRec makes the object when needed, so a record that was never read in is marked too. The
    // file changes at the next Commit.
    if (CMemRec* r = GetRec(id, plan)) r->MarkForDeletion(true);
  }
}

void CFamMemAllData::RemoveCalcEfile(int plan) { MarkForDeletion({11, 12}, plan); }

void CFamMemAllData::RemoveCalcPrint(int plan) {
  MarkForDeletion({30, 31, 32, 33, 34, 35, 36, 37, 38, 39}, plan);
}

void CFamMemAllData::RemoveCalcResults(int plan) {
  RemoveCalcPrint(plan);
  RemoveCalcEfile(plan);
  // The limit is tested against the year of the context, not m_nTaxYear. For later years record 23
  // stays, and RollForward can read it as the carry-forward.
  if (kvw::Ctx().taxYear <= 2001) MarkForDeletion({23}, plan);
}

void CFamMemAllData::RemoveCalcResultsAllPlans() {
  for (int plan = 0; plan <= 6; ++plan) RemoveCalcResults(plan);
}

// Copies records 30 to 39 of plan 0 to 50 to 59 for jurisdiction 2 and to 40 to 49 for the others.
// Code 1 means there is no queue; 99 stands in where no more exact code is known.
bool CFamMemAllData::CopyPrintQueueToLockedJur(int jurisdiction, int* error) {
  int local = 0;
  // A local target lets the code below set *error without testing for null each time.
  if (error == nullptr) error = &local;
  // A queue buffer starts with a fixed header; its byte 98 says whether the
  // next buffer continues the queue. A shorter buffer has no such byte and
  // ends it.
  constexpr unsigned kFixedHeader = 100;
  constexpr unsigned kChainFlag = 98;
  constexpr int kBuffers = 10;
  const int first_target = jurisdiction == 2 ? 50 : 40;

  // The whole queue is read before anything of the snapshot changes: a buffer
  // that cannot be read leaves the snapshot as it was.
  std::vector<kvw::RecordBytes> queue;
  for (int i = 0; i < kBuffers; ++i) {
    CMemRec* source = GetRec(30 + i, 0);
    kvw::RecordBytes r;
    // A failed read can mean short memory, a load error or nothing stored; only the last may end
    // the queue normally, so the other two are ruled out first.
    if (source == nullptr || !kvw::ReadRecord(source, &r)) {
      if (r.out_of_memory() || source == nullptr) {
        *error = 99;
        return false;
      }
      if (source->IsLoadFailed()) {
        *error = source->GetLoadError() != 0 ? source->GetLoadError() : 99;
        return false;
      }
      // Nothing stored: no queue at all, or the queue ends with the buffers
      // it has (as its reader sees it).
      if (i == 0) {
        *error = 1;
        return false;
      }
      break;
    }
    // The length is tested first so that a short buffer is not read past its end, and the flag is
    // taken before the move empties r.
    const bool chained = r.length() >= kFixedHeader && r.data()[kChainFlag] != 0;
    queue.push_back(std::move(r));
    if (!chained) break;
  }

  // Every target is replaced: by its buffer, or removed at the member's next
  // commit. Each buffer is written at once; a record written is clean.
  for (int t = 0; t < kBuffers; ++t) {
    CMemRec* target = GetRec(first_target + t, 0);
    if (target == nullptr) {
      *error = 99;
      return false;
    }
    // With a queue of three buffers, targets 0 to 2 are written and 3 to 9 are marked, so nothing
    // of a longer old snapshot remains after the next commit.
    if (static_cast<size_t>(t) >= queue.size()) {
      target->MarkForDeletion(true);
      continue;
    }
    kvw::RecordBytes& r = queue[static_cast<size_t>(t)];
    // Targets before t are already on file when this one fails, so a repeated copy begins again
    // with the first.
    if (!target->Set(r.data(), r.length(), true) || !target->Commit()) {
      *error = target->GetCommitError() != 0 ? target->GetCommitError() : 99;
      // What could not be written is not kept for a later commit: the
      // snapshot on file stays what it is until the copy is repeated.
      target->UndoAllChanges();
      return false;
    }
    target->SetDirty(false);
  }
  return true;
}

// ----- copies between members

bool CFamMemAllData::CopyRecsFrom(CFamMemAllData* source) {
  // No source means nothing to copy, which counts as success here, whereas RollForward returns
  // false for it.
  if (source == nullptr) return true;
  for (const int id : {8, 22, 7}) {
    for (int plan = 0; plan <= 6; ++plan) {
      // Record 8 exists for plan 0 alone; GetMemRecParaMgr would return null for the other plans.
      if (id == 8 && plan != 0) break;
      if (id == 22) {
        CMemRec* from = source->GetRec(22, plan);
        kvw::RecordBytes r;
        // A plan that the source does not have leaves this member's own record 22 untouched.
        if (from == nullptr || !kvw::ReadRecord(from, &r)) continue;
        if (CMemRec* to = GetRec(22, plan)) to->Set(r.data(), r.length(), true);
        continue;
      }
      kvw::CopyParagraphs(source->GetMemRecParaMgr(id, plan), GetMemRecParaMgr(id, plan));
    }
  }
  return true;
}

// Carries a member over from the source in four steps: reset the yearly fields of the summary,
// take over the permanent record, copy the master paragraphs, and turn last year's carry-forward
// into the yearly record. The steps are not undone when a later one fails, so false can come with
// part of the work done in memory.
bool CFamMemAllData::RollForward(CFamMemAllData* source) {
  if (source == nullptr) return false;
  // What belongs to a year starts afresh.
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) {
    SumRec_t* s = m_pSumRec->GetSumRec();
    s->printStatus = 0;
    s->yearStatus = 0;
    s->yearlyCode = 0;
    // A copy: the packed field is not aligned for the bit helpers.
    uint32_t client_status = s->clientStatus;
    // Bits 3 to 7 are cleared; the rest of the client status lives on into the new year.
    for (unsigned bit = 3; bit <= 7; ++bit) ClearStatusBit(bit, &client_status);
    s->clientStatus = client_status;
    s->efileCodes = 0;
    // The table gives offsets from the start of the record, so the offset of text is taken off to
    // index inside it. A NUL in the first byte is enough to make the field empty.
    s->text[kvw::SumTextFieldOf(3).offset - offsetof(SumRec_t, text)] = '\0';
    s->text[kvw::SumTextFieldOf(4).offset - offsetof(SumRec_t, text)] = '\0';
    s->prevYrSaveLevel = 0;
  }
  const int source_year = source->m_pFamily != nullptr ? source->m_pFamily->FileTaxYear() : 0;

  // The permanent record.
  CMemRecPerm* mine = GetPermRec();
  CMemRecPerm* theirs = source->GetPermRec();
  if (mine == nullptr || theirs == nullptr) return false;
  mine->CopyFrom(theirs);
  kvw::RecordBytes src;
  if (!kvw::ReadPermRecord(theirs, &src)) {
    // Other failed reads are accepted: the member goes on with what CopyFrom brought over.
    if (src.out_of_memory()) return false;
  } else {
    const int tax_type = kvw::Ctx().taxType;
    if (tax_type == 2 || tax_type == 4) {
      static constexpr int16_t kYearly[] = {20130, 20135, 20140, 20141, 20142, 20145, 20146,
                                            20147, 20149, 27737, 20517, 20507, 27399, 27124,
                                            28169, 28567, 28568, 28569, 28570};
      size_t len = src.length();
      // Keyword entries start after the fixed part, so a record no longer than that has none to
      // remove. The yearly keywords are taken out of the copy in src; the source member's record
      // is not stored again.
      if (len > perm::kFixedSize) {
        len = kvw::kwarea::RemoveEntries(src.data(), len, perm::kFixedSize,
                                         kvw::kwarea::Stop::kShortTailOrZero,
                                         [](const kvw::kwarea::Entry& e) {
                                           return std::find(std::begin(kYearly), std::end(kYearly),
                                                            e.keyword) != std::end(kYearly);
                                         });
      }
      mine->Set(src.data(), static_cast<unsigned>(len), true);
    } else if (mine->GetRecLen() == 0) {
      // Nothing was stored for the source: keep what its read built, not an
      // empty record.
      mine->Set(src.data(), src.length(), true);
    }
    const uint8_t mark = src.length() > perm::kRollFlag ? src.data()[perm::kRollFlag] : 0;
    // Mark 1 counts for each tax type, mark 12 for tax type 3 alone.
    if (mark == 1 || (mark == 12 && tax_type == 3)) {
      kvw::RecordBytes own;
      // Read back from this member, so the change builds on the record as just stored and not on
      // the source's.
      if (kvw::ReadPermRecord(mine, &own) && own.length() >= perm::kFixedSize) {
        uint8_t* b = own.data();
        b[perm::kRollFlag] = 0;
        // The mark becomes the inactivity code only when moving to a later year; the year bits
        // keep their value. The flag itself is cleared either way, so it does not act again from
        // this record.
        if (source_year < m_nTaxYear) {
          uint32_t status = bytes::GetU32(b + perm::kClientStatus);
          SetStatusBit(0, &status);
          bytes::PutU32(b + perm::kClientStatus, status);
          const unsigned w = bytes::GetU16(b + perm::kInactivity);
          bytes::PutU16(b + perm::kInactivity, static_cast<uint16_t>((w & ~0x3Fu) | mark));
        }
        mine->Set(b, own.length(), true);
      }
    }
  }

  // Master paragraphs.
  kvw::CopyParagraphs(source->GetMemRecParaMgr(8, 0), GetMemRecParaMgr(8, 0));

  // Last year's carry-forward becomes this year's yearly record.
  bool result = true;
  // Only the year directly before counts: 2003 to 2004 carries over, 2002 to 2004 does not. A
  // source without a family has year 0 and so normally brings nothing.
  CMemRec* carry = source_year + 1 == m_nTaxYear ? source->GetRec(23, 0) : nullptr;
  kvw::RecordBytes cf;
  if (carry != nullptr && kvw::ReadRecord(carry, &cf)) {
    CMemRec* yearly = GetRec(22, 0);
    kvw::RecordBytes existing;
    if (yearly == nullptr) return false;
    // Yearly data that cannot be read is still this member's: only a record
    // that is empty or not stored at all is replaced.
    if (kvw::ReadRecord(yearly, &existing) ? existing.length() != 0 : !yearly->IsNothingStored()) {
      return false;
    }
    unsigned len = cf.length();
    const int tax_type = kvw::Ctx().taxType;
    // The first 20 bytes stay as they are and the removal works on what follows. From 500 bytes it
    // is given 480; if it keeps 450, the new length is 470.
    if ((tax_type == 2 || tax_type == 4) && len > 20) {
      unsigned kept = 0;
      RemoveT2PermDataFromYearBuff(reinterpret_cast<char*>(cf.data()) + 20, len - 20, &kept,
                                   nullptr, 0, nullptr);
      len = 20 + kept;
    }
    if (!yearly->Set(cf.data(), len, true)) result = false;
    if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) {
      // Level 1 stands when last year's summary file or record cannot be had.
      unsigned level = 1;
      if (g_pCSumFileMgr != nullptr) {
        if (CSumFile* file = g_pCSumFileMgr->GetSumFile(source_year, true)) {
          int err = 0;
          // The record returned here is owned by last and is freed at the end of the block.
          std::unique_ptr<CSumRec> last(file->orphanSumRec(SummarySeqNum(), &err));
          if (last && last->GetSumRec() != nullptr) level = last->GetSumRec()->calcSaveLevel;
        }
      }
      m_pSumRec->GetSumRec()->prevYrSaveLevel = static_cast<uint16_t>(level);
    }
  }
  return result;
}

// ----- client record

bool CFamMemAllData::UpdateKvDbRec() {
  if (m_pClientRec == nullptr) return false;
  // Works on a copy, so a failed update leaves the client record as it was.
  KvDbRec_t copy;
  std::memcpy(&copy, m_pClientRec->GetKvDbRec(), sizeof copy);
  CMemRecPerm* p = GetPermRec();
  bool changed = false;
  if (p == nullptr || !p->UpdateDbRec(&copy, &changed, nullptr)) return false;
  if (m_pSumRec != nullptr && m_pSumRec->GetSumRec() != nullptr) {
    const unsigned inactivity = m_pSumRec->GetSumRec()->inactivity;
    const unsigned code = inactivity & 0x3F;
    const unsigned year = (inactivity >> 6) & 0x3F;
    const unsigned flags = copy.statusFlags;
    // A differing code or year counts as a change even if the permanent record brought none.
    if (((flags >> kvw::kKvDbInactCodeShift) & 0x3F) != code ||
        ((flags >> kvw::kKvDbInactYearShift) & 0x3F) != year) {
      changed = true;
    }
    // 0x7FF8 covers bits 3 to 14, the twelve bits that hold the six-bit code and the six-bit year.
    // Bits 0 to 2 and bit 15 pass through unchanged.
    copy.statusFlags =
        static_cast<uint16_t>((flags & ~0x7FF8u) | (code << kvw::kKvDbInactCodeShift) |
                              (year << kvw::kKvDbInactYearShift));
  }
  // An unchanged record is not marked dirty, which spares it a needless write.
  if (changed) {
    if (!m_pClientRec->SetKvDbRec(&copy, m_nTaxYear)) return false;
    m_pClientRec->SetDirty(true);
  }
  return true;
}
