#include "family/fam_file_db.h"

#include <memory>
#include <new>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"

namespace {

constexpr unsigned kPermBufferSize = 16150;
// A corporation's permanent record no longer than its fixed part holds none
// of the permanent data a roll-forward needs.
constexpr unsigned kThinPermanentRecord = 150;
constexpr unsigned char kPermDataInYearly[] = {1, 2};  // byte 93 before conversion

CFamMemAllData* AllData(CFamMem* m) {
  return m != nullptr && m->GetFamMemClassType() == 2 ? static_cast<CFamMemAllData*>(m) : nullptr;
}

bool ReadPermanent(CFamMemAllData* member, std::vector<unsigned char>* buf, unsigned* length) {
  *length = 0;
  CMemRecPerm* perm = member != nullptr ? member->GetPermRec() : nullptr;
  return perm != nullptr && perm->Get(buf->data(), kPermBufferSize, length);
}

}  // namespace

CFamFileDB::CFamFileDB(int32_t fileNumber, int year, int, bool create)
    : CFamFileDB(fileNumber, OpenContainer(fileNumber, year, create)) {}

CFamFileDB::CFamFileDB(int32_t fileNumber, const Opened& opened)
    : CFamFile(fileNumber, opened.year, opened.file, opened.created) {}

CFamFileDB::Opened CFamFileDB::OpenContainer(int32_t fileNumber, int year, bool create) {
  Opened o;
  o.year = year == 0 ? kvw::Ctx().taxYear : year;
  // An empty file's making stopped before its header: it is made again as new.
  bool missing = create && (!g_pCKVFileDir->FileExists(fileNumber, o.year) ||
                            g_pCKVFileDir->FileIsEmpty(fileNumber, o.year));
  o.file = g_pCKVFileDir->OpenFile(fileNumber, o.year, create, false);
  o.created = missing && o.file != nullptr;
  return o;
}

CFamFileDB::~CFamFileDB() = default;

bool CFamFileDB::CopyFrom(CFam* other) {
  if (other == this) return true;
  if (other == nullptr) return false;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]);
  if (!buffer) return false;
  unsigned length = 0, used = 0;
  if (!other->Serialize(buffer.get(), kCopyBufferSize, &length, nullptr)) return false;
  return CFam::Load(buffer.get(), length, &used);
}

bool CFamFileDB::Commit(int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  bool committed = CFamFile::Commit(err);
  RemoveSectionsOfRemovedMembers();
  if (!committed) return false;
  // What was written is no longer a change of this object's own. Left
  // marked, every later commit wrote these records again, and the manager
  // never read the object again after another process's commit (it holds
  // changes, so it seemed): its next commit put back the old records over
  // the other process's.
  for (unsigned i = 0; i < m_nCount; ++i) {
    CFamMemAllData* m = AllData(m_pMembers[i]);
    unsigned pos = 0;
    for (CMemRec* r = m != nullptr ? m->GetFirstLocalRec(&pos) : nullptr; r != nullptr;
         r = m->GetNextLocalRec(&pos)) {
      r->SetDirty(false);
    }
  }
  if (g_pCKvDb == nullptr) return true;

  int32_t knownHead = 0;
  int status = 0;
  const bool databaseKnowsHead =
      g_pCKvDb->GetHouseHeadForFileId(m_nFileNumber, &knownHead, nullptr, nullptr, &status);
  CFamMem* members[kCapacity];
  const unsigned n = AllMembersInOrder(kOrderByHead, members);
  bool couplesRecordChanged = false;
  for (unsigned i = 0; i < n; ++i) {
    CKvDbRec* rec = members[i]->GetCKvDbRec();
    unsigned type = members[i]->GetClientType();
    if (rec != nullptr && (type == 1 || type == 2) && rec->IsDirty()) couplesRecordChanged = true;
  }
  bool result = true;
  for (unsigned i = 0; i < n; ++i) {
    CKvDbRec* rec = members[i]->GetCKvDbRec();
    if (rec == nullptr) continue;
    unsigned type = members[i]->GetClientType();
    if (type == 1 && (!databaseKnowsHead || couplesRecordChanged)) rec->SetDirty(true);
    if (type == 2 && couplesRecordChanged) rec->SetDirty(true);
    if (!rec->IsDirty()) continue;
    int written = 0;
    if (g_pCKvDb->Commit(rec, false, &written)) {
      rec->SetDirty(false);
    } else if (result) {
      // The first failure is the one reported; the record stays dirty, so the
      // next commit stores it.
      result = false;
      *err = written;
    }
  }
  return result;
}

bool CFamFileDB::RemoveMember(int32_t clientId) {
  return RemoveMember(AllData(GetMemberById(clientId)));
}

bool CFamFileDB::RemoveMember(CFamMemAllData* member) {
  // Only a member of this family: the sections of whoever carries the number
  // would go otherwise.
  if (member == nullptr || !DetachMember(member)) return false;
  m_removedNumbers.push_back(member->GetMemberNumber());
  delete member;
  return true;
}

void CFamFileDB::RemoveSectionsOfRemovedMembers() {
  // Only once the file's family record no longer lists them; a number another
  // member carries now is that member's.
  if (m_pFile == nullptr || MembersDifferFromRead()) return;
  std::vector<int> left;
  for (int number : m_removedNumbers) {
    bool carried = false;
    for (unsigned i = 0; i < m_nCount; ++i) carried = carried || m_pMembers[i]->GetMemberNumber() == number;
    int first = 0, last = 0;
    if (carried || !g_pCSectionMap->GetMemberSectionRange(number, &first, &last)) continue;
    if (!m_pFile->RemoveSectionsInRange(first, last)) left.push_back(number);
  }
  m_removedNumbers = std::move(left);
}

bool CFamFileDB::Renumber(int32_t oldId, int32_t newId) {
  if (!InitializeFromFile(false) || GetReadSecurityFail()) return false;
  CFamMem* members[kCapacity];
  const unsigned n = AllMembersInOrder(kOrderByHead, members);
  for (unsigned i = 0; i < n; ++i) {
    if (CFamMemAllData* m = AllData(members[i])) m->Renumber(oldId, newId);
  }
  return true;
}

bool CFamFileDB::ChangeAcct(int32_t clientId, const char* account) {
  if (clientId < 1) {
    CFamMem* members[kCapacity];
    const unsigned n = AllMembersInOrder(kOrderByHead, members);
    for (unsigned i = 0; i < n; ++i) {
      if (CFamMemAllData* m = AllData(members[i])) m->ChangeAcct(account);
    }
    return true;
  }
  CFamMemAllData* m = AllData(GetMemberById(clientId));
  if (m == nullptr) return false;
  m->ChangeAcct(account);
  return true;
}

bool CFamFileDB::RollForwardFrom(CFamFile* source) {
  if (source == nullptr || m_pFile == nullptr) return false;
  int32_t count = 0;
  if (!m_pFile->GetWriteCount(&count, nullptr)) return false;
  if (count > 1) {
    // The file holds changes of its own (another process may have filled it
    // meanwhile): it is kept aside, and this object holds what it holds, so
    // the caller's commit writes nothing over it.
    m_pFile->BackupCopy("rl");
    return LoadOwnRecord();
  }
  // A file never written since it was made holds no sections. Removing them
  // anyway would count as a change, and a second process rolling the same
  // year forward could then remove what this one commits meanwhile; left as
  // it is, the second one's commit is refused and it takes this family.
  if (count < 1 && !m_pFile->RemoveAllSections()) return false;
  NoteFileHoldsNoRecord();
  m_bNewFile = true;

  if (kvw::Ctx().taxType == 2) {
    std::vector<unsigned char> perm;
    try {
      perm.assign(kPermBufferSize, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    FamPos_t pos;
    CFamMemAllData* first = AllData(source->GetFirst(kOrderByHead, &pos));
    unsigned length = 0;
    bool read = ReadPermanent(first, &perm, &length);
    if (read && length > kvw::perm::kConversionMark &&
        (perm[kvw::perm::kConversionMark] == kPermDataInYearly[0] ||
         perm[kvw::perm::kConversionMark] == kPermDataInYearly[1])) {
      source->ConvertT2Perm();
      read = ReadPermanent(first, &perm, &length);
    }
    if (!read || length <= kThinPermanentRecord) return false;
  }

  const int year = GetTaxYear();
  if (!CopyFrom(source)) return false;
  // The copy brought the source's year; its members belong to this one (the
  // carry-forward of a member follows only into the year after its source).
  SetTaxYear(year);
  CFamMem* members[kCapacity];
  const unsigned n = AllMembersInOrder(kOrderByHead, members);
  for (unsigned i = 0; i < n; ++i) {
    members[i]->SetTaxYear(year);
    CFamMemAllData* mine = AllData(members[i]);
    CFamMemAllData* theirs = AllData(source->GetMemberById(members[i]->GetClientId()));
    if (mine != nullptr && theirs != nullptr) mine->RollForward(theirs);
  }
  return true;
}

bool CFamFileDB::HasUncommittedChanges() {
  if (m_bNewFile || MembersDifferFromRead() || !m_removedNumbers.empty()) return true;
  for (unsigned i = 0; i < m_nCount; ++i) {
    CFamMemAllData* m = AllData(m_pMembers[i]);
    if (m != nullptr && m->IsDirty()) return true;
    CKvDbRec* rec = m_pMembers[i]->GetCKvDbRec();
    if (g_pCKvDb != nullptr && rec != nullptr && rec->IsDirty()) return true;
  }
  return false;
}
