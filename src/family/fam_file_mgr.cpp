/*
 * Hands out family files by file number or client and year, and carries out changes that touch a
 * client's files in several years together with the client database. A lookup by client tries the
 * cached objects, then the file on disk, then a roll-forward from another year or a build from the
 * database. Objects from GetFamFileForClient stay owned by the cache and are counted, while the
 * other lookups give the caller an uncached object to delete. The whole-range operations open
 * objects of their own, year by year, and change the client's database record last, so a failure
 * in the files leaves it standing. Init has to succeed first, since without it lookups give null
 * and changes give false.
 */
#include "family/fam_file_mgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/family_file.h"
#include "family/family_record.h"
#include "family/family_sources.h"
#include "family/kv_file.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec_perm.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"

namespace kvw {
namespace {

// Not owned here; while it is null, events are dropped.
FamilyAudit* g_audit = nullptr;

// Audit events of the manager.
constexpr uint16_t kEventFamilyCreated = 28;
constexpr uint16_t kEventClientRenumbered = 22;
constexpr int kSysEventClientRenumbered = 134;

// Limits the source years CreateFamilyForYear tries. The neighbouring years head that list and the
// rest run newest first, so the limit cuts off the oldest.
constexpr int kMaxCandidateYears = 50;
constexpr unsigned kFamilyRecordProbe = 15000;
constexpr unsigned kPermCopySize = 20000;
// Limits the years YearsWithFile returns; years without a file do not count towards it.
constexpr int kMaxYears = 64;

void AuditEvent(uint16_t code, int32_t fileNumber, int v1, int v2, int v3, const char* text) {
  if (g_audit != nullptr) g_audit->RecordEvent(code, fileNumber, v1, v2, v3, text);
}

void AuditSysEvent(int code, int v1, int v2, int v3, const char* text) {
  if (g_audit != nullptr) g_audit->RecordSysEvent(code, v1, v2, v3, text);
}

// The class type is tested because the static_cast checks nothing itself. A null member and a
// member of another class both give null, so callers need one test.
CFamMemAllData* AllData(CFamMem* m) {
  return m != nullptr && m->GetFamMemClassType() == 2 ? static_cast<CFamMemAllData*>(m) : nullptr;
}

// The years of the family files of a file number, newest first, with the
// year folders as they are now.
std::vector<int> YearsWithFile(int32_t fileNumber) {
  std::vector<int> years;
  int oldest = 0, newest = 0;
  if (!g_pCKVFileDir->GetYearRangeAfresh(&oldest, &newest)) return years;
  // With a range of 2018 to 2021 and no file in 2019 the result is 2021, 2020, 2018. RemoveClient
  // relies on this order when it takes front() as the newest year.
  for (int y = newest; y >= oldest && static_cast<int>(years.size()) < kMaxYears; --y) {
    if (g_pCKVFileDir->FileExists(fileNumber, y)) years.push_back(y);
  }
  return years;
}

// The family files' source of a family for a file being created: the manager
// rolls one forward or builds it from the database.
class ManagerSource final : public FamilyManagerSource {
 public:
  // The caller takes ownership of the family. Null comes back without a manager, when none could
  // be made, or when the one made has no members; status then holds what CreateFamilyForYear left
  // there.
  CFam* orphanFamilyForNewFile(int32_t fileNumber, int year, int* status) override {
    *status = 0;
    if (g_pCFamFileMgr == nullptr) return nullptr;
    CFamFileDB* made = g_pCFamFileMgr->CreateFamilyForYear(fileNumber, year, status);
    if (made != nullptr && made->GetMemberCount(true) == 0) {
      delete made;
      return nullptr;
    }
    return made;
  }
};

// Static, so the pointer registered by SetFamilyFileManager stays valid between calls, and its
// address shows whether the registered source is this one.
ManagerSource g_managerSource;

}  // namespace

// Returns the previous audit so a caller can put it back afterwards; ownership of neither passes.
FamilyAudit* SetFamilyAudit(FamilyAudit* audit) {
  FamilyAudit* previous = g_audit;
  g_audit = audit;
  return previous;
}

// Installs the manager together with the source that new family files are filled from. The manager
// is not owned and has to outlive its time here; clearing it takes the source away only if it is
// still this one, so a source registered by someone else stays.
void SetFamilyFileManager(CFamFileMgr_DB* manager) {
  g_pCFamFileMgr = manager;
  if (manager != nullptr) {
    SetFamilyManagerSource(&g_managerSource);
  } else if (GetFamilyManagerSource() == &g_managerSource) {
    SetFamilyManagerSource(nullptr);
  }
}

}  // namespace kvw

CFamFileMgr_DB* g_pCFamFileMgr = nullptr;

using kvw::AllData;

// --- CFamFileMgr

CFamFileMgr::CFamFileMgr()
    : CObjArray(100),
      m_nOptions(0),
      m_pszRoot(nullptr),
      m_nTaxType(0),
      m_nTaxYear(0),
      m_bReady(false) {}

CFamFileMgr::~CFamFileMgr() { std::free(m_pszRoot); }

// May be called again for another root: the old copy is freed and readiness is worked out anew.
// Cached objects are not touched.
bool CFamFileMgr::Init(const char* root, int taxType, int year, int options) {
  m_nOptions = options;
  std::free(m_pszRoot);
  m_pszRoot = nullptr;
  if (root != nullptr) {
    size_t n = std::strlen(root);
    m_pszRoot = static_cast<char*>(std::malloc(n + 1));
    if (m_pszRoot != nullptr) std::memcpy(m_pszRoot, root, n + 1);
  }
  // A type outside 1 to 4, such as 5, becomes 0, which later lets callers report FILE_ERR_BADTYPE
  // rather than FILE_ERR_NOTINIT.
  m_nTaxType = taxType >= 1 && taxType <= 4 ? taxType : 0;
  m_nTaxYear = year;
  // A root the directory refuses would leave it on another root: the manager
  // then works on nothing rather than on that.
  m_bReady = m_nTaxType != 0 && m_pszRoot != nullptr && g_pCKVFileDir->Init(root, m_nTaxType);
  return m_bReady;
}

// The caller owns the result, which is not cached. Without create a missing file gives null; a
// file that exists but cannot be opened still gives an object, whose container is then null.
CFamFileDB* CFamFileMgr::GetFamFile(int32_t fileNumber, int year, bool create) {
  if (!Ready()) return nullptr;
  year = YearOr(year);
  if (!create && !FileExists(fileNumber, year)) return nullptr;
  return new (std::nothrow) CFamFileDB(fileNumber, year, m_nTaxType, create);
}

bool CFamFileMgr::FileExists(int32_t fileNumber, int year) {
  return Ready() && g_pCKVFileDir->FileExists(fileNumber, YearOr(year));
}

bool CFamFileMgr::FileIsEmpty(int32_t fileNumber, int year) {
  return Ready() && g_pCKVFileDir->FileIsEmpty(fileNumber, YearOr(year));
}

// Reads the family section straight from the container, so no family is loaded or created on the
// way. Only the success of the read counts; the bytes are dropped. A failed open or allocation
// also gives false.
bool CFamFileMgr::HasFamilyRecord(int32_t fileNumber, int year) {
  if (!FileExists(fileNumber, year)) return false;
  std::unique_ptr<CKVFile> file(g_pCKVFileDir->OpenFile(fileNumber, YearOr(year), false, false));
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kvw::kFamilyRecordProbe]);
  unsigned got = 0;
  return file && buf &&
         file->ReadSection(kvw::famrec::kFamilySection, buf.get(), kvw::kFamilyRecordProbe, &got);
}

// The search handle carries the position on to GetNextFamFile, so the same handle and year go into
// both. The caller owns each object; null means no further file, a manager that is not ready or a
// failed allocation.
CFamFile* CFamFileMgr::GetFirstFamFile(int year, KvSearchHandle* search) {
  int32_t fileNumber = 0;
  if (!Ready() || !g_pCKVFileDir->FindFirstFile(YearOr(year), &fileNumber, search)) return nullptr;
  return new (std::nothrow) CFamFile(fileNumber, YearOr(year), m_nTaxType, false);
}

CFamFile* CFamFileMgr::GetNextFamFile(int year, KvSearchHandle* search) {
  int32_t fileNumber = 0;
  if (!Ready() || !g_pCKVFileDir->FindNextFile(YearOr(year), &fileNumber, search)) return nullptr;
  return new (std::nothrow) CFamFile(fileNumber, YearOr(year), m_nTaxType, false);
}

// --- CFamFileMgr_DB

CFamFileMgr_DB::CFamFileMgr_DB() = default;

// Deletes the cached objects whatever their usage count, so pointers handed out earlier end with
// the manager. If this manager is the installed one it is also uninstalled, which keeps the global
// from pointing at a dead object.
CFamFileMgr_DB::~CFamFileMgr_DB() {
  unsigned pos = 0;
  for (void* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) delete static_cast<CFamFileDB*>(p);
  if (g_pCFamFileMgr == this) kvw::SetFamilyFileManager(nullptr);
}

bool CFamFileMgr_DB::Init(const char* root, int taxType, int year, int options) {
  return CFamFileMgr::Init(root, taxType, year, options);
}

// A client without a usable file number in the database is taken to have a file under its own
// number. Client 301 stored with file 300 gives 300; client 300 stored with file 0, or not found,
// gives 300 as well.
int32_t CFamFileMgr_DB::FileNumberOf(int32_t clientId) {
  int32_t fileNumber = 0;
  int status = 0;
  if (g_pCKvDb != nullptr && g_pCKvDb->GetFileId(clientId, &fileNumber, &status) && fileNumber > 0) {
    return fileNumber;
  }
  return clientId;
}

// Unlike GetFamFile this does not look whether the file exists, so callers that pass create as
// false have to expect an object without a container. The caller owns it.
CFamFileDB* CFamFileMgr_DB::NewFamFileDB(int32_t fileNumber, int year, bool create) {
  if (!Ready()) return nullptr;
  return new (std::nothrow) CFamFileDB(fileNumber, YearOr(year), m_nTaxType, create);
}

// Compares the year as given, so it must already have gone through YearOr. The id matches either a
// member or the file number itself.
CFamFileDB* CFamFileMgr_DB::FindCachedFamFile(int32_t clientId, int year) {
  unsigned pos = 0;
  for (void* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    auto* f = static_cast<CFamFileDB*>(p);
    if (f->GetTaxYear() == year && (f->GetMemberById(clientId) != nullptr || f->GetFileId() == clientId)) {
      return f;
    }
  }
  return nullptr;
}

// Second lookup, for a client whose database record names a file that is cached but does not list
// the client. Without it the same file and year would get a second cached object.
CFamFileDB* CFamFileMgr_DB::FindCachedByFile(int32_t fileNumber, int year) {
  unsigned pos = 0;
  for (void* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    auto* f = static_cast<CFamFileDB*>(p);
    if (f->GetTaxYear() == year && f->GetFileId() == fileNumber) return f;
  }
  return nullptr;
}

// Passes ownership to the cache; the object is deleted by ReleaseUnused or with the manager.
void CFamFileMgr_DB::Cache(CFamFileDB* file) {
  if (file != nullptr) AddObj(file);
}

// Every non-null result carries one usage for the caller, to be given back with ReleaseFile and
// not by deleting. Null can come with err 0, for example when there is no file, no roll-forward is
// asked for and there is no client database.
CFamFileDB* CFamFileMgr_DB::GetFamFileForClient(int32_t clientId, int year, int buildFlag,
                                                bool rollForward, bool buildFromDatabase,
                                                int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  *err = 0;
  if (!Ready()) {
    *err = m_nTaxType == 0 ? FILE_ERR_BADTYPE : FILE_ERR_NOTINIT;
    return nullptr;
  }
  if (clientId <= 0) {
    *err = kFamErrBadClientId;
    return nullptr;
  }
  year = YearOr(year);
  int32_t fileNumber = 0;
  CFamFileDB* found = FindCachedFamFile(clientId, year);
  if (found == nullptr) {
    // Needed only on a cache miss: the file number found here also names the file to open or
    // create below.
    fileNumber = FileNumberOf(clientId);
    found = FindCachedByFile(fileNumber, year);
  }
  if (found != nullptr) {
    // Nobody holds it and it holds nothing of its own: it follows its file,
    // which another process may have changed since.
    if (found->GetUsageCount() < 1 && !found->HasUncommittedChanges() &&
        found->FileChangedSinceRead()) {
      found->InitializeFromFile(false);
    }
    // Counted after the reload test, which has to see whether anybody else holds the object.
    found->IncUsageCount();
    return found;
  }

  CFamFileDB* made = nullptr;
  // An empty file is a family file whose making stopped before its header
  // (a process that died there): it is made again like a missing one, since
  // opening it without creation fails for ever.
  if (FileExists(fileNumber, year) && !FileIsEmpty(fileNumber, year)) {
    made = NewFamFileDB(fileNumber, year, false);
  } else if (rollForward) {
    // This family has already been committed where a source was found, unlike the database build
    // below, which stays in memory until the caller commits.
    made = CreateFamilyForYear(fileNumber, year, err);
  } else if (g_pCKvDb != nullptr) {
    // Without buildFromDatabase the built family is dropped again and null returned; only the code
    // in err remains of it.
    std::unique_ptr<CFam> built(g_pCKvDb->orphanMakeFam(clientId, year, buildFlag != 0, err));
    if (built && buildFromDatabase) {
      made = new (std::nothrow) CFamFileDB(fileNumber, year, m_nTaxType, true);
      if (made != nullptr) made->CopyFrom(built.get());
    }
  }
  if (made != nullptr) {
    Cache(made);
    made->IncUsageCount();
  }
  return made;
}

CFamFileDB* CFamFileMgr_DB::CreateFamilyForYear(int32_t clientId, int year) {
  int status = 0;
  return CreateFamilyForYear(clientId, year, &status);
}

// The caller owns the result, which is not cached and may have no members when neither another
// year nor the database gave a family. Status is set only when a source year could not be read and
// no other year filled the file.
CFamFileDB* CFamFileMgr_DB::CreateFamilyForYear(int32_t clientId, int year, int* status) {
  int local = 0;
  if (status == nullptr) status = &local;
  *status = 0;
  if (!Ready() || clientId <= 0) return nullptr;
  year = YearOr(year);
  const int32_t fileNumber = FileNumberOf(clientId);
  std::unique_ptr<CFamFileDB> made(NewFamFileDB(fileNumber, year, true));
  if (!made) return nullptr;
  // Kept in a variable because it is needed after the object has been released, to decide whether
  // the file may be deleted again.
  const bool madeTheFile = made->IsNewFile();

  // The years next to this one first, then every other year, newest first.
  std::vector<int> candidates = {year - 1, year + 1};
  int oldest = 0, newest = 0;
  if (g_pCKVFileDir->GetYearRangeAfresh(&oldest, &newest)) {
    // For 2020 and a range of 2017 to 2022 the order becomes 2019, 2021, 2022, 2018, 2017.
    for (int y = newest; y >= oldest; --y) {
      if (y != year && y != year - 1 && y != year + 1) candidates.push_back(y);
    }
  }
  if (candidates.size() > static_cast<size_t>(kvw::kMaxCandidateYears)) {
    candidates.resize(kvw::kMaxCandidateYears);
  }

  bool unreadable = false, filled = false;
  int sourceYear = 0;
  for (int candidate : candidates) {
    if (!FileExists(fileNumber, candidate)) continue;
    std::unique_ptr<CFamFileDB> source(GetFamFile(fileNumber, candidate, false));
    if (!source) continue;
    // The return value is not used: the read failure flag and the member count below decide
    // whether this year can serve as a source.
    source->InitializeFromFile(false);
    if (source->GetReadSecurityFail()) {
      // An unreadable year does not end the search, as another year may still fill the file; the
      // flag matters only when none does.
      unreadable = true;
      continue;
    }
    if (source->GetMemberCount(true) == 0 || !made->RollForwardFrom(source.get())) continue;
    int err = 0;
    // Another process may have filled the file first: this object then
    // takes that family instead of writing its own over it.
    if (!made->Commit(&err) && err == kFamErrChangedElsewhere) made->LoadOwnRecord();
    sourceYear = candidate;
    filled = true;
    break;
  }
  if (!filled) {
    if (unreadable) {
      // A family whose file failed to read is never replaced by one built from
      // elsewhere; the empty file made for it goes again, or the next open
      // would fill it from the database.
      std::string path = made->GetKVFile() != nullptr ? made->GetKVFile()->GetPath() : "";
      // The object is let go before its file is checked and removed, which is why the path was
      // copied out first.
      made.reset();
      // The file goes only if this call made it and it still has no family record, since another
      // process may have written one in the meantime.
      if (madeTheFile && !path.empty() && !HasFamilyRecord(fileNumber, year)) {
        kvw::RemoveFamilyFile(path);
      }
      *status = kFamErrCommitRefused;
      return nullptr;
    }
    if (g_pCKvDb != nullptr) {
      int err = 0;
      std::unique_ptr<CFam> built(g_pCKvDb->orphanMakeFam(clientId, year, true, &err));
      if (built) {
        built->SetIncludeInactiveInGet(true);
        made->CopyFrom(built.get());
        built.reset();
        if (!made->Commit(&err) && err == kFamErrChangedElsewhere) made->LoadOwnRecord();
      }
    }
  }

  char text[16];
  // The audit text names the source year: "(2019)" for a roll-forward from 2019, "(0)" when no
  // other year was used.
  std::snprintf(text, sizeof text, "(%d)", sourceYear);
  made->SetIncludeInactiveInGet(true);
  for (unsigned i = 0; i < made->GetMemberCount(true); ++i) {
    if (CFamMem* m = made->GetMember(i)) {
      kvw::AuditEvent(kvw::kEventFamilyCreated, fileNumber, m->GetClientId(), 0, 0, text);
    }
  }
  return made.release();
}

// Collects first and removes afterwards, so the array does not change during the walk. Only the
// usage count is looked at, so changes have to be committed before the last holder releases the
// object. Returns whether anything was deleted.
bool CFamFileMgr_DB::ReleaseUnused() {
  std::vector<CFamFileDB*> unused;
  unsigned pos = 0;
  for (void* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    auto* f = static_cast<CFamFileDB*>(p);
    if (f->GetUsageCount() < 1) unused.push_back(f);
  }
  for (CFamFileDB* f : unused) {
    RemoveObj(f);
    delete f;
  }
  return !unused.empty();
}

// --- whole-range operations

void CFamFileMgr_DB::PutBack(int32_t fileNumber, int32_t oldId, int32_t newId,
                             const std::vector<int>& years, const std::vector<char>& moved) {
  // Undoes RenumberClient for the years it touched; years and moved run in parallel. After 300
  // became 900, a moved year is opened as 900, renumbered back and then moved to 300, while a year
  // not yet moved is opened as 300. It works through the whole list even when one year fails, and
  // reports nothing.
  for (size_t i = 0; i < years.size(); ++i) {
    int32_t named = moved[i] != 0 ? newId : fileNumber;
    std::unique_ptr<CFamFileDB> f(NewFamFileDB(named, years[i], false));
    int err = 0;
    if (f && f->Renumber(newId, oldId)) f->CFamFile::Commit(&err);
    // Let go before the move, so no object holds the file while its name changes.
    f.reset();
    if (moved[i] != 0) g_pCKVFileDir->MoveFileNoReplace(newId, years[i], fileNumber);
  }
}

// Does its checks before changing anything, then the family files, then the database. A failure in
// either puts the touched years back, and err keeps the code of that first failure.
bool CFamFileMgr_DB::RenumberClient(int32_t oldId, int32_t newId, int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  *err = 0;
  if (!Ready()) {
    *err = m_nTaxType == 0 ? FILE_ERR_BADTYPE : FILE_ERR_NOTINIT;
    return false;
  }
  if (oldId <= 0 || newId <= 0 || oldId == newId) {
    *err = kFamErrBadClientId;
    return false;
  }
  if (g_pCKvDb == nullptr) return false;
  if (g_pCKvDb->IsExist(newId)) {
    *err = kFamErrClientExists;
    return false;
  }
  int32_t fileNumber = 0;
  int status = 0;
  if (!g_pCKvDb->GetFileId(oldId, &fileNumber, &status)) {
    *err = status;
    return false;
  }
  if (fileNumber <= 0) fileNumber = oldId;
  const std::vector<int> years = kvw::YearsWithFile(fileNumber);
  // When the new number is the family's own file number, the files found there are this family's
  // and no obstacle.
  if (newId != fileNumber && !kvw::YearsWithFile(newId).empty()) {
    *err = kFamErrFileExists;
    return false;
  }
  CClientLockMgr locks;
  char holder[5] = {};
  // Only a lock of another user stops the renumbering; the user's own lock on the file does not.
  if (locks.IsLocked(fileNumber, holder) && !kvw::SameLockUser(holder, g_strUserId)) {
    *err = kFamErrLockedByOther;
    return false;
  }

  // Year by year, newest first. The client records follow in the database
  // only once every year is done (it moves each record under its own
  // sequence number), so the years commit as plain family files.
  const bool renames = oldId == fileNumber;
  // Both lists grow together, one entry a year, and tell PutBack which years to undo and under
  // which number each file now lies.
  std::vector<int> touched;
  std::vector<char> moved;
  bool failed = false;
  for (int year : years) {
    // A year whose commit fails part-way is put back with the others.
    touched.push_back(year);
    moved.push_back(0);
    std::unique_ptr<CFamFileDB> f(NewFamFileDB(fileNumber, year, false));
    int code = 0;
    // Renumber loads the family itself, so no load comes before it. The call names
    // CFamFile::Commit to pass by the override, which would store the client records in the
    // database now.
    if (!f || !f->Renumber(oldId, newId) || !f->CFamFile::Commit(&code)) {
      *err = code != 0 ? code : FILE_ERR_OPEN;
      failed = true;
      break;
    }
    f.reset();
    char text[24];
    std::snprintf(text, sizeof text, "( %d )", static_cast<int>(oldId));
    kvw::AuditEvent(kvw::kEventClientRenumbered, fileNumber, newId, 0, year, text);
    std::snprintf(text, sizeof text, "%d", year);
    kvw::AuditSysEvent(kvw::kSysEventClientRenumbered, newId, 0, 0, text);
    // Files are named by file number, so they move only when that number changes: renumbering 300
    // in file 300 moves them, renumbering 301 in file 300 does not.
    if (renames) {
      // Never replaces a file, so one that appeared under the new number since the check above is
      // kept and reported as kFamErrFileExists.
      if (!g_pCKVFileDir->MoveFileNoReplace(fileNumber, year, newId)) {
        *err = g_pCKVFileDir->GetErrorCode() == EEXIST ? kFamErrFileExists : FILE_ERR_MOVE;
        failed = true;
        break;
      }
      // Set only once the move has succeeded, as PutBack opens the file by this flag.
      moved.back() = 1;
    }
  }
  if (!failed && !g_pCKvDb->Renumber(oldId, newId, &status)) {
    *err = status;
    failed = true;
  }
  if (failed) {
    PutBack(fileNumber, oldId, newId, touched, moved);
    return false;
  }
  return true;
}

// A year that fails does not stop the others or the database update, but makes the result false.
// The client number has to be positive, because ChangeAcct of a family file takes a number below 1
// to mean every member.
bool CFamFileMgr_DB::ChangeClientAcct(int32_t clientId, const char* account) {
  if (!Ready() || clientId <= 0 || g_pCKvDb == nullptr) return false;
  int32_t fileNumber = 0;
  int status = 0;
  if (!g_pCKvDb->GetFileId(clientId, &fileNumber, &status)) return false;
  if (fileNumber <= 0) fileNumber = clientId;
  bool ok = true;
  for (int year : kvw::YearsWithFile(fileNumber)) {
    std::unique_ptr<CFamFileDB> f(NewFamFileDB(fileNumber, year, false));
    int err = 0;
    if (!f || !f->InitializeFromFile(false) || f->GetReadSecurityFail()) {
      ok = false;
      continue;
    }
    // A false ChangeAcct means the client is not in that year's family, which is no failure; the
    // year is then left unwritten.
    if (f->ChangeAcct(clientId, account) && !f->Commit(&err)) ok = false;
  }
  // The database holds the client whether or not it has family files.
  return g_pCKvDb->ChangeAcct(clientId, account) && ok;
}

// The active state is changed in the client's database record. The family object is made and
// deleted at once, just for its constructor, which creates the missing file.
bool CFamFileMgr_DB::SetClientActive(int32_t clientId, bool active, int year, bool thisAndLater) {
  if (!Ready() || clientId <= 0 || g_pCKvDb == nullptr) return false;
  int32_t fileNumber = 0;
  int status = 0;
  if (!g_pCKvDb->GetFileId(clientId, &fileNumber, &status)) return false;
  if (fileNumber <= 0) fileNumber = clientId;
  // The year's family file is there afterwards (made empty when missing).
  delete NewFamFileDB(fileNumber, year, true);
  std::unique_ptr<CKvDbRec> rec(g_pCKvDb->orphanGetKvDbRec(clientId));
  if (!rec || !rec->SetActive(active, YearOr(year), thisAndLater)) return false;
  return g_pCKvDb->Commit(rec.get(), false, &status);
}

// Works through the years newest first and removes the database record last. A year that fails
// ends the call with that record in place, so the removal can be called again; years already done
// stay done.
bool CFamFileMgr_DB::RemoveClient(int32_t clientId, bool wholeFamily) {
  if (!Ready() || clientId <= 0 || g_pCKvDb == nullptr) return false;
  KvDbRec_t client{};
  int status = 0;
  // A copy of the record, because its file number, type and summary number are needed throughout
  // the removal.
  if (!g_pCKvDb->GetKvDbRec(clientId, &client, &status)) return false;
  CKvDbRec clientRec(&client);
  const unsigned type = clientRec.GetClientType();
  const int32_t storedFile = client.fileId;  // a packed field
  const int32_t fileNumber = storedFile > 0 ? storedFile : clientId;
  const std::vector<int> years = kvw::YearsWithFile(fileNumber);
  int newest = years.empty() ? m_nTaxYear : years.front();

  // The family as the database holds it in the newest year.
  std::unique_ptr<CFam> family(g_pCKvDb->orphanMakeFam(clientId, newest, true, &status));
  // Type 1 counts as a head and type 2 as the spouse; others counts the members besides this
  // client, so 0 means the client is the whole family.
  unsigned heads = 0, others = 0;
  int32_t spouse = 0;
  std::vector<uint32_t> familySeqs;
  if (family) {
    family->SetIncludeInactiveInGet(true);
    for (unsigned i = 0; i < family->GetMemberCount(true); ++i) {
      CFamMem* m = family->GetMember(i);
      if (m == nullptr) continue;
      if (m->GetClientType() == 1) ++heads;
      if (m->GetClientType() == 2) spouse = m->GetClientId();
      if (m->GetClientId() != clientId) ++others;
      if (m->GetCKvDbRec() != nullptr) {
        const uint32_t seq = m->GetCKvDbRec()->GetKvDbRec()->sumRecSeqNum;  // a packed field
        familySeqs.push_back(seq);
      }
    }
  }
  // The file goes with the whole family (unless it has two heads), and with
  // a client that is all the family there is.
  const bool removeFile = family && ((wholeFamily && heads <= 1) || others == 0);

  // With head 300 and spouse 301, removing 301 alone leaves one other member, so the files stay
  // and only 301 is taken out; removing the whole family deletes them. If the family could not be
  // built, the files stay too.
  for (int year : years) {
    bool ok = true;
    if (removeFile) {
      ok = g_pCKVFileDir->RemoveFile(fileNumber, year);
    } else {
      std::unique_ptr<CFamFileDB> f(NewFamFileDB(fileNumber, year, false));
      int err = 0;
      ok = f && f->InitializeFromFile(false) && !f->GetReadSecurityFail();
      // A year whose family does not list the client needs no change and counts as done.
      if (ok && f->GetMemberById(clientId) != nullptr) {
        ok = f->RemoveMember(clientId) && f->Commit(&err);
      }
    }
    // The client stays in the database, and with it in the years not reached.
    if (!ok) return false;
    if (g_pCSumFileMgr != nullptr) {
      std::unique_ptr<CSumFile> sums(g_pCSumFileMgr->orphanSumFile(year, false));
      if (sums) {
        int err = 0;
        // The code is not looked at, so a summary record that cannot be deleted does not hold up
        // the removal.
        sums->DeleteSumRec(client.sumRecSeqNum, &err);
        if (removeFile) {
          for (uint32_t seq : familySeqs) sums->DeleteSumRec(seq, &err);
        }
      }
    }
  }

  if (!g_pCKvDb->Remove(clientId, wholeFamily)) return false;
  // When a head goes alone, the spouse's database record becomes type 1, so the remaining family
  // has a head again.
  if (!wholeFamily && type == 1 && spouse != 0) {
    std::unique_ptr<CKvDbRec> rec(g_pCKvDb->orphanGetKvDbRec(spouse));
    if (rec) {
      rec->SetClientType(1);
      g_pCKvDb->Commit(rec.get(), false, &status);
    }
  }
  return true;
}

// Creates the new client record first, then copies the member's data within the manager's tax year
// only. Both family files are opened with create, so either may be missing beforehand.
bool CFamFileMgr_DB::CloneClient(int32_t sourceId, int32_t targetFileNumber, int32_t newId,
                                 int memberType, int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  *err = 0;
  if (!Ready()) {
    *err = m_nTaxType == 0 ? FILE_ERR_BADTYPE : FILE_ERR_NOTINIT;
    return false;
  }
  if (sourceId <= 0 || targetFileNumber <= 0 || newId <= 0 || newId == sourceId) {
    *err = kFamErrBadClientId;
    return false;
  }
  if (g_pCKvDb == nullptr) return false;
  int32_t sourceFile = 0;
  int status = 0;
  if (!g_pCKvDb->GetFileId(sourceId, &sourceFile, &status)) return false;
  if (sourceFile <= 0) sourceFile = sourceId;
  if (!g_pCKvDb->Clone(sourceId, targetFileNumber, newId, static_cast<unsigned>(memberType), err)) {
    return false;
  }
  // From here the new client record exists: unless the member joins its
  // family, it goes again.
  auto undo = [&] {
    // Removes just the new client and leaves err as it stands; it returns false so that callers
    // can return its result directly.
    g_pCKvDb->Remove(newId, false);
    return false;
  };
  KvDbRec_t made{};
  if (!g_pCKvDb->GetKvDbRec(newId, &made, &status)) return undo();

  const int year = m_nTaxYear;
  std::unique_ptr<CFamFileDB> source(NewFamFileDB(sourceFile, year, true));
  int loadErr = 0;
  if (!source) return undo();
  source->LoadWithCreate(sourceFile, year, true, true, &loadErr);
  // Points into source, which has to stay alive until CopyRecsFrom has run.
  CFamMemAllData* from = AllData(source->GetMemberById(sourceId));
  CMemRecPerm* fromPerm = from != nullptr ? from->GetPermRec() : nullptr;
  if (fromPerm == nullptr) return undo();
  std::vector<unsigned char> perm(kvw::kPermCopySize);
  unsigned permLength = 0;
  fromPerm->Get(perm.data(), kvw::kPermCopySize, &permLength);

  std::unique_ptr<CFamFileDB> target(NewFamFileDB(targetFileNumber, year, true));
  if (!target) return undo();
  target->LoadWithCreate(targetFileNumber, year, true, true, &loadErr);
  // A family that could not be read is not committed with the new member in it, which would put an
  // incomplete family over the file.
  if (target->GetReadSecurityFail()) {
    *err = kFamErrCommitRefused;
    return undo();
  }
  // The new client is already in the database, so a target file just built from there can list it;
  // that member is then filled instead of adding a second one.
  CFamMemAllData* member = AllData(target->GetMemberById(newId));
  std::unique_ptr<CFamMemAllData> fresh;
  if (member == nullptr) {
    fresh.reset(new (std::nothrow) CFamMemAllData(target.get(), 1));
    if (!fresh) return undo();
    CKvDbRec rec(&made);
    fresh->Init(&rec, year);
    // Set before the records are filled and the member is added; 0 means the family has no free
    // number.
    fresh->SetMemberNumber(target->GetUnusedMemberNumberForNewMember());
    if (fresh->GetMemberNumber() == 0) {
      *err = kFamErrNoMemberNumber;
      return undo();
    }
    member = fresh.get();
  }
  if (CMemRecPerm* perms = member->GetPermRec()) {
    perms->Set(perm.data(), permLength, true);
    // Read back through the record's own read, which fills in the member's
    // identity, and stored so.
    std::vector<unsigned char> back(kvw::kPermCopySize);
    unsigned backLength = 0;
    if (perms->Get(back.data(), kvw::kPermCopySize, &backLength)) {
      perms->Set(back.data(), backLength, true);
    }
  }
  member->CopyRecsFrom(from);
  // Follows the copying, so the requested type is applied to the copied records; the two updates
  // come last and see the finished member.
  member->ChangeMemberType(static_cast<unsigned>(memberType));
  member->UpdateSumRec();
  member->UpdateKvDbRec();
  if (fresh) {
    // The member stays owned by fresh until the family has accepted it, so a refusal frees it
    // here; err is set only if the cause is a lack of free numbers.
    if (!target->AddMemberAndTakeOwnership(fresh.get())) {
      if (target->GetUnusedMemberNumberForNewMember() == 0) *err = kFamErrNoMemberNumber;
      return undo();
    }
    fresh.release();
  }
  if (!target->Commit(err)) {
    // A record of the member that failed after the family record listed it:
    // the member has joined, and its client record stays with it.
    if (target->ReadRecordListsClient(newId)) return false;
    return undo();
  }
  return true;
}
