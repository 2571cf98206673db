#include "family/family_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/family_record.h"
#include "family/family_sources.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/kv_file_format.h"
#include "family/watched_sections.h"
#include "foundation/context.h"
#include "foundation/implode.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "member/t2_perm_data.h"
#include "platform/env.h"
#include "platform/path.h"
#include "summary/sum_file.h"

namespace kvw {
namespace {

namespace fr = famrec;

FamilySource* g_source = nullptr;  // both halves, when installed as one
FamilyDatabaseSource* g_databaseSource = nullptr;
FamilyManagerSource* g_managerSource = nullptr;

// Loads in progress in this process. Recovery that opens other family files
// runs only in the outermost load, which bounds the recursion.
int g_loadNesting = 0;

struct LoadNesting {
  LoadNesting() { ++g_loadNesting; }
  ~LoadNesting() { --g_loadNesting; }
  LoadNesting(const LoadNesting&) = delete;
  LoadNesting& operator=(const LoadNesting&) = delete;
};

constexpr int kLoadPasses = 2;
// Load states reported with a load's failure.
constexpr int kStateRead = 0;
constexpr int kStateNoRecord = 2;    // section 5 could not be read
constexpr int kStateBadRecord = 3;   // it could not be unpacked
constexpr int kStateIncomplete = 4;  // a corporation family without its permanent data

constexpr unsigned kPermBufferSize = 16150;
constexpr unsigned kYearBufferSize = 32020;
// A permanent record this short holds no more than its fixed part.
constexpr unsigned kThinPermanentRecord = 156;
constexpr unsigned kThinYearlyRecord = 20;
constexpr unsigned kConvertedMark = 3;  // permanent record byte 93 once converted
constexpr int kTextSize = 80;

CFamMemAllData* AllData(CFamMem* m) {
  return m != nullptr && m->GetFamMemClassType() == 2 ? static_cast<CFamMemAllData*>(m) : nullptr;
}

bool IsMissingFile(const char* path) {
  platform::FileInfo info;
  platform::Status s = platform::GetEnv()->GetFileInfo(path, &info);
  return !s.ok() && (s.code == platform::Err::kNotFound || s.code == platform::Err::kPathNotFound);
}

// The unpacked size of a packed family record from its header: at least
// kMinUnpackSize; *cut when the header asks for more than kMaxUnpackSize.
unsigned UnpackSize(const unsigned char* header, bool* cut) {
  uint64_t size = static_cast<uint64_t>(KVW_FLAT_GetDataLenFromHeader(header)) + fr::kRecHeaderSize;
  *cut = size > CFamFile::kMaxUnpackSize;
  return static_cast<unsigned>(
      std::clamp<uint64_t>(size, CFamFile::kMinUnpackSize, CFamFile::kMaxUnpackSize));
}

template <class T>
bool TryAssign(std::vector<T>& v, size_t n) {
  try {
    v.assign(n, T());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Unpacks a packed family record of `length` bytes (descrambled in place).
// 0, or the unpacking code; a record of no more than its header is code 9.
int UnpackFamilyRecord(unsigned char* packed, unsigned length, std::vector<unsigned char>* plain,
                       unsigned* plainLength, bool* cut) {
  *plainLength = 0;
  *cut = false;
  if (length < fr::kRecHeaderSize) return kPackNoBuffer;
  if (!TryAssign(*plain, UnpackSize(packed, cut))) return kPackNoBuffer;
  int code = 0;
  bool ok = UnpackRecBuff(packed, length, plain->data(), static_cast<unsigned>(plain->size()),
                          plainLength, &code);
  if (!ok && code == 0) code = kPackNoBuffer;
  if (code == 0 && *plainLength <= fr::kRecHeaderSize) code = kPackNoBuffer;
  // The unpacker hands out the readable start of a stream that ends early (a
  // cut file); a family record is taken whole or not at all, since the
  // members missing from a part of it would be lost at the next commit.
  if (code == 0 && static_cast<uint64_t>(*plainLength) !=
                       static_cast<uint64_t>(KVW_FLAT_GetDataLenFromHeader(plain->data())) +
                           fr::kRecHeaderSize) {
    code = dcl::kAborted;
  }
  return code;
}

}  // namespace

FamilyDatabaseSource* SetFamilyDatabaseSource(FamilyDatabaseSource* source) {
  FamilyDatabaseSource* previous = g_databaseSource;
  g_databaseSource = source;
  if (g_source != nullptr && source != g_source) g_source = nullptr;
  return previous;
}

FamilyManagerSource* SetFamilyManagerSource(FamilyManagerSource* source) {
  FamilyManagerSource* previous = g_managerSource;
  g_managerSource = source;
  if (g_source != nullptr && source != g_source) g_source = nullptr;
  return previous;
}

FamilyDatabaseSource* GetFamilyDatabaseSource() { return g_databaseSource; }
FamilyManagerSource* GetFamilyManagerSource() { return g_managerSource; }

FamilySource* SetFamilySource(FamilySource* source) {
  FamilySource* previous = g_source;
  g_databaseSource = source;
  g_managerSource = source;
  g_source = source;
  return previous;
}

}  // namespace kvw

using kvw::AllData;
namespace fr = kvw::famrec;

// --- construction

CFamFile::CFamFile(int32_t fileNumber, int year, int, bool create)
    : m_pFile(nullptr),
      m_nUsageCount(0),
      m_nFileNumber(fileNumber),
      m_bReadSecurityFail(false),
      m_bNewFile(false) {
  if (year == 0) year = kvw::Ctx().taxYear;
  SetTaxYear(year);
  char path[256];
  if (!BuildFamilyFilePath(path, sizeof path, fileNumber, year)) return;
  m_pFile = new (std::nothrow) CKVFile();
  if (m_pFile == nullptr) return;
  if (create && !kvw::platform::GetEnv()->FileExists(path)) m_bNewFile = true;
  m_pFile->Init(path, year, create, false);
}

CFamFile::CFamFile(const char* path, int year)
    : m_pFile(nullptr),
      m_nUsageCount(0),
      m_nFileNumber(0),
      m_bReadSecurityFail(false),
      m_bNewFile(false) {
  SetTaxYear(year);
  if (path == nullptr) return;
  std::string name = kvw::platform::BaseName(path);
  m_nFileNumber = static_cast<int32_t>(std::strtol(name.c_str(), nullptr, 10));
  m_pFile = new (std::nothrow) CKVFile();
  if (m_pFile != nullptr) m_pFile->Init(path, year, false, false);
}

CFamFile::CFamFile(int32_t fileNumber, int year, CKVFile* file, bool newFile)
    : m_pFile(file),
      m_nUsageCount(0),
      m_nFileNumber(fileNumber),
      m_bReadSecurityFail(false),
      m_bNewFile(newFile) {
  SetTaxYear(year == 0 ? kvw::Ctx().taxYear : year);
}

CFamFile::~CFamFile() { CleanUp(); }

void CFamFile::Clear() {
  CFam::Clear();
  m_pFile = nullptr;
  m_nUsageCount = 0;
  m_nFileNumber = 0;
  m_bReadSecurityFail = false;
  m_bNewFile = false;
  m_bRemoveFile = false;
  DropReadAhead();
}

void CFamFile::CleanUp() {
  DropReadAhead();
  delete m_pFile;
  m_pFile = nullptr;
  CFam::CleanUp();
}

bool CFamFile::BuildFamilyFilePath(char* out, unsigned capacity, int32_t fileNumber, int year) {
  const kvw::Context& c = kvw::Ctx();
  if (year == 0) year = c.taxYear;
  std::string root(c.dataRoot, strnlen(c.dataRoot, sizeof c.dataRoot));
  std::string path;
  if (!kvw::KvFamilyFilePath(root.c_str(), c.taxType, year, fileNumber, &path)) return false;
  if (out == nullptr || capacity == 0) return false;
  size_t n = std::min<size_t>(path.size(), capacity - 1);
  std::memcpy(out, path.data(), n);
  out[n] = '\0';
  return path.size() + 1 < capacity;
}

// --- members

CFamMem* CFamFile::MemberFactory() {
  // The family record gives the members it loads their numbers; this one only
  // has to be free among them.
  int number = FreeMemberNumber(false);
  if (number == 0) return nullptr;
  return new (std::nothrow) CFamMemAllData(this, number);
}

int CFamFile::GetUnusedMemberNumberForNewMember() const { return FreeMemberNumber(true); }

int CFamFile::FreeMemberNumber(bool askFile) const {
  // Every member counts, also one an iteration leaves out: two members with
  // one number would share their sections.
  bool used[kMaxMemberNumber + 1] = {};
  for (unsigned i = 0; i < m_nCount; ++i) {
    int n = m_pMembers[i]->GetMemberNumber();
    if (n >= 1 && n <= kMaxMemberNumber) used[n] = true;
  }
  int count = 0;
  if (askFile && m_pFile != nullptr) {
    m_pFile->ReadDirectory(nullptr, nullptr, &count, 0, nullptr);
  }
  std::vector<kvw::kvfile::DirEntry> entries;
  if (count > 0 && kvw::TryAssign(entries, static_cast<size_t>(count) + 1) &&
      m_pFile->ReadDirectory(nullptr, entries.data(), &count, count + 1, nullptr)) {
    for (int i = 0; i < count; ++i) {
      const kvw::kvfile::DirEntry& e = entries[static_cast<size_t>(i)];
      int64_t section = e.Section();
      if (!e.Used() || section < 1010) continue;
      int64_t n = (section - 10) / 1000;  // member n's range is n*1000+10 .. n*1000+1009
      if (n >= 1 && n <= kMaxMemberNumber) used[n] = true;
    }
  }
  for (int n = 1; n <= kMaxMemberNumber; ++n) {
    if (!used[n]) return n;
  }
  return 0;
}

bool CFamFile::AddMemberAndTakeOwnership(CFamMem* member) {
  return CFam::AddMemberAndTakeOwnership(member);
}

bool CFamFile::AddMemberNoTakeOwnership(CFamMem* source) {
  return CFam::AddMemberNoTakeOwnership(source);
}

bool CFamFile::AddMemberAndTakeOwnership(CFamMemAllData* member) {
  if (member == nullptr) return false;
  if (member->GetMemberNumber() == 0) member->SetMemberNumber(GetUnusedMemberNumberForNewMember());
  bool clash = false;
  for (unsigned i = 0; i < m_nCount; ++i) {
    CFamMem* other = m_pMembers[i];
    if (member->GetClientId() != 0 && other->GetClientId() == member->GetClientId()) return false;
    clash = clash || other->GetMemberNumber() == member->GetMemberNumber();
  }
  if (clash) member->SetMemberNumber(GetUnusedMemberNumberForNewMember());
  if (member->GetMemberNumber() == 0) return false;  // all numbers taken
  if (!CFam::AddMemberAndTakeOwnership(member)) return false;
  member->SetParentFam(this);
  return true;
}

bool CFamFile::AddMemberNoTakeOwnership(CFamMemAllData* source) {
  if (source == nullptr) return false;
  int number = GetUnusedMemberNumberForNewMember();
  if (number == 0) return false;
  std::unique_ptr<CFamMemAllData> member(new (std::nothrow) CFamMemAllData(this, number));
  if (!member || !member->CopyFrom(source)) return false;
  if (!AddMemberAndTakeOwnership(member.get())) return false;
  member.release();
  return true;
}

bool CFamFile::GetClientRec(int32_t clientId, int recordType, int plan, void* buffer,
                            unsigned capacity, unsigned* length) {
  if (length != nullptr) *length = 0;
  CFamMemAllData* member = AllData(GetMemberById(clientId));
  CMemRec* rec = member != nullptr ? member->GetRec(recordType, plan) : nullptr;
  return rec != nullptr && rec->Get(buffer, capacity, length, true);
}

// --- sections

bool CFamFile::ReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                           int* err) {
  if (length != nullptr) *length = 0;
  if (err != nullptr) *err = 0;
  if (m_pFile == nullptr) return false;
  unsigned got = 0;
  bool ok = m_pFile->ReadSection(section, buffer, capacity, &got);
  if (length != nullptr) *length = got;
  if (!ok && err != nullptr) *err = m_pFile->GetErrorCode();
  return ok;
}

template <class Write>
bool CFamFile::VerifiedWrite(const char* what, int section, unsigned length, int* code,
                             Write&& write) {
  DropReadAhead();
  // The watched sections are checked before and after the write, so a write
  // that damages a sound file is reported the moment it happens.
  char label[kvw::kTextSize];
  std::snprintf(label, sizeof label, "-%s S=%d L=%d", what, section, static_cast<int>(length));
  intptr_t before = kvw::CheckWatchedSections(m_pFile, label);
  bool ok = write();
  m_nOwnWriteCounter = ok ? m_pFile->LastCounter() : -1;
  // The check after the write reads the file, which leaves its own code in
  // the container (a watched section that is not there): the write's comes first.
  if (code != nullptr) *code = ok ? 0 : m_pFile->GetErrorCode();
  std::snprintf(label, sizeof label, "+%s S=%d L=%d", what, section, static_cast<int>(length));
  intptr_t after = kvw::CheckWatchedSections(m_pFile, label);
  if (after == -1 && before == 0 && std::strcmp(what, "Wr") == 0) {
    char text[kvw::kTextSize];
    std::snprintf(text, sizeof text, "!!!! CORRUPTION CAUSED BY WRITE SECTION %d len %d", section,
                  static_cast<int>(length));
    kvw::ReportLog(2, text);
  }
  return ok;
}

bool CFamFile::WriteSection(int section, const void* data, unsigned length, int* err) {
  if (err != nullptr) *err = kFamErrWritePath;
  if (m_pFile == nullptr) return false;
  return VerifiedWrite("Wr", section, length, nullptr, [&] {
    for (;;) {
      if (m_pFile->WriteSection(section, data, length)) return true;
      if (err == nullptr) return false;
      *err = m_pFile->GetErrorCode();
      char text[kvw::kTextSize];
      std::snprintf(text, sizeof text, *err == FILE_ERR_OPEN ? "%d (opening)" : "%d)",
                    static_cast<int>(m_nFileNumber));
      if (kvw::ReportMessage(4, *err, text) != 1) return false;
    }
  });
}

bool CFamFile::AppendToSection(int section, const void* data, unsigned length, int* err) {
  if (err != nullptr) *err = kFamErrWritePath;
  if (m_pFile == nullptr) return false;
  int code = 0;
  bool ok = VerifiedWrite("Ap", section, length, &code,
                          [&] { return m_pFile->AppendToSection(section, data, length); });
  if (!ok && err != nullptr) *err = code;
  return ok;
}

bool CFamFile::RemoveSections(int* const sections, unsigned n) {
  DropReadAhead();
  const bool ok = m_pFile != nullptr && m_pFile->RemoveSections(sections, static_cast<int>(n));
  m_nOwnWriteCounter = ok ? m_pFile->LastCounter() : -1;
  return ok;
}

bool CFamFile::RemoveSectionsInRange(int low, int high) {
  DropReadAhead();
  const bool ok = m_pFile != nullptr && m_pFile->RemoveSectionsInRange(low, high);
  m_nOwnWriteCounter = ok ? m_pFile->LastCounter() : -1;
  return ok;
}

unsigned CFamFile::GetSectionLength(int section) {
  return m_pFile != nullptr ? m_pFile->GetSectionLength(section) : 0;
}

bool CFamFile::AccessSection(int section) {
  return m_pFile != nullptr && m_pFile->AccessSection(section);
}

void CFamFile::SetModified(char flag) {
  if (m_pFile != nullptr) m_pFile->SetModifiedFlag(flag);
}

// --- kvw::MemberFile

void CFamFile::DropReadAhead() { m_pReadAhead.reset(); }

int CFamFile::ReadAheadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                               int* error, bool* ok) {
  if (m_pReadAhead == nullptr || m_pFile == nullptr || section == 0) return 0;
  const kvw::KvFileImage& image = *m_pReadAhead;
  if (length != nullptr) *length = 0;
  if (error != nullptr) *error = 0;
  const int i = kvw::kvfile::FindUsed(image.entries, section);
  if (i < 0) {
    // Not in the file when it was read: what the container says of a missing section.
    if (error != nullptr) *error = FILE_ERR_NOSECTION;
    *ok = false;
    return 1;
  }
  const kvw::kvfile::DirEntry& e = image.entries[static_cast<size_t>(i)];
  const int64_t offset = e.Offset();
  const int64_t want = std::clamp<int64_t>(e.Length(), 0, capacity);
  const auto have = static_cast<int64_t>(image.bytes.size());
  // Anything the read did not cover (or an odd entry) goes to the file.
  if (offset < 0 || have == 0 || (!image.whole && offset + want > have) ||
      (want > 0 && buffer == nullptr)) {
    return 0;
  }
  const int64_t got = offset >= have ? 0 : std::min(want, have - offset);
  if (got > 0) std::memcpy(buffer, image.bytes.data() + offset, static_cast<size_t>(got));
  if (length != nullptr) *length = static_cast<unsigned>(got);
  *ok = true;
  return 1;
}

bool CFamFile::FileReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                               int* error) {
  bool ok = false;
  if (ReadAheadSection(section, buffer, capacity, length, error, &ok) != 0) return ok;
  return ReadSection(section, buffer, capacity, length, error);
}

bool CFamFile::FileWriteSection(int section, const void* data, unsigned length, int* error) {
  return WriteSection(section, data, length, error);
}

bool CFamFile::FileAppendToSection(int section, const void* data, unsigned length, int* error) {
  return AppendToSection(section, data, length, error);
}

bool CFamFile::FileRemoveSections(int* sections, unsigned count) {
  return RemoveSections(sections, count);
}

bool CFamFile::FileRemoveSectionsInRange(int low, int high) {
  return RemoveSectionsInRange(low, high);
}

bool CFamFile::FileAccessSection(int section) {
  if (m_pReadAhead != nullptr && m_pFile != nullptr) {
    return section == 0 || kvw::kvfile::FindUsed(m_pReadAhead->entries, section) >= 0;
  }
  return AccessSection(section);
}

bool CFamFile::FileSectionsExist(const int* sections, char* flags, int count) {
  if (m_pFile == nullptr) return false;
  if (m_pReadAhead == nullptr || (count > 0 && (sections == nullptr || flags == nullptr))) {
    return m_pFile->SectionsExist(sections, flags, count);
  }
  for (int i = 0; i < count; ++i) {
    flags[i] = sections[i] == 0 || kvw::kvfile::FindUsed(m_pReadAhead->entries, sections[i]) >= 0;
  }
  return true;
}

bool CFamFile::FileFamilyHeadId(int32_t* id) { return GetFamilyHeadId(id); }

bool CFamFile::FileFamilySpouseId(int32_t* id) { return GetFamilySpouseId(id); }

// --- loading

bool CFamFile::Load(int32_t fileNumber, int year, bool force, int* err) {
  return LoadWithCreate(fileNumber, year, force, false, err);
}

bool CFamFile::InitializeFromFile(bool) {
  int err = 0;
  return Load(m_nFileNumber, GetTaxYear(), true, &err);
}

bool CFamFile::LoadWithCreate(int32_t fileNumber, int year, bool force, bool create, int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  kvw::LoadNesting nesting;
  const bool outermost = kvw::g_loadNesting <= 1;
  *err = 0;
  m_bReadSecurityFail = false;
  if (year == 0) year = kvw::Ctx().taxYear;
  const bool pinned = m_pFile != nullptr && m_pFile->IsPinned() != 0;

  // Loaded already: the family of this year holds the file's head, or is this file's.
  if (!force && year == GetTaxYear() &&
      (GetMemberById(fileNumber) != nullptr || (fileNumber == m_nFileNumber && m_nCount > 0))) {
    return true;
  }
  for (;;) {
    // Each attempt is judged by what happened in it alone.
    *err = 0;
    int state = kvw::kStateRead;
    // Whether *err tells of the family record itself: the unpacker's code 4 (a
    // stream that ends early) is a damaged record, not a missing file.
    bool recordErr = false;
    bool result = OpenAndRead(fileNumber, year, create, outermost, pinned, err, &state, &recordErr);
    if (*err == 0 || *err == FILE_ERR_NOSECTION || (*err == kFamErrMissing && !recordErr)) {
      return result;
    }
    char text[kvw::kTextSize];
    std::snprintf(text, sizeof text, *err == FILE_ERR_OPEN ? "%d (opening)" : "%d",
                  static_cast<int>(fileNumber));
    if (kvw::ReportMessage(state, *err, text) == 1) continue;
    // Unresolved: the family in memory may be incomplete and must never be
    // written over the file.
    m_bReadSecurityFail = true;
    return result;
  }
}

bool CFamFile::OpenAndRead(int32_t fileNumber, int year, bool create, bool outermost, bool pinned,
                           int* err, int* state, bool* recordErr) {
  bool missing = false;
  bool usable = pinned;
  if (!pinned) {
    CleanUp();
    char path[256];
    bool havePath = BuildFamilyFilePath(path, sizeof path, fileNumber, year);
    if (havePath) {
      missing = kvw::IsMissingFile(path);
      m_pFile = new (std::nothrow) CKVFile();
    }
    if (havePath && m_pFile != nullptr) {
      if (create && missing) {
        m_bNewFile = true;
        *err = kFamErrMissing;
        BackUpOtherFamilyFile(fileNumber, year);
      }
      usable = m_pFile->Init(path, year, create, false);
      if (!usable) {
        *err = missing || fileNumber == 0 ? kFamErrMissing : m_pFile->GetErrorCode();
      }
    } else if (havePath) {
      *err = FILE_ERR_NOMEM;
    }
  }
  SetTaxYear(year);
  m_nFileNumber = fileNumber;
  if (!usable) return false;
  return ReadPasses(fileNumber, year, create, missing, outermost, pinned, err, state, recordErr);
}

bool CFamFile::ReadPasses(int32_t fileNumber, int year, bool create, bool missing, bool outermost,
                          bool pinned, int* err, int* state, bool* recordErr) {
  std::vector<unsigned char> packed, plain;
  if (!kvw::TryAssign(packed, kReadBufferSize)) {
    *err = FILE_ERR_NOMEM;
    return false;
  }
  const int taxType = kvw::Ctx().taxType;
  bool result = false;
  int previous = kvw::kStateRead;
  DropReadAhead();
  // What the open that reads the family record sees of the file: its change
  // counter, and with read-ahead its first bytes.
  auto image = std::make_unique<kvw::KvFileImage>();
  image->limit = m_bReadAhead ? kReadAheadLimit : 0;
  // Whether the family comes from the family record that read found: a
  // recovery may have written the file since.
  bool asRead = false;
  for (int pass = 0; pass < kvw::kLoadPasses; ++pass) {
    // A file being created gets its family from the family file manager.
    if (create && missing && outermost &&
        (*err == kFamErrMissing ||
         (pass > 0 && (previous == kvw::kStateNoRecord || previous == kvw::kStateIncomplete)))) {
      kvw::FamilyManagerSource* source = kvw::GetFamilyManagerSource();
      int status = 0;
      std::unique_ptr<CFam> built(
          source != nullptr ? source->orphanFamilyForNewFile(fileNumber, year, &status) : nullptr);
      if (status == kFamErrCommitRefused) {
        // Another year's file of this family could not be read, so nothing
        // may be built for this one: the file this load made goes again, or
        // the next open would fill it from the database.
        std::string path = m_pFile->GetPath();
        delete m_pFile;
        m_pFile = nullptr;
        kvw::RemoveFamilyFile(path);
        *err = kFamErrCommitRefused;
        *recordErr = true;
        return false;
      }
      if (built) {
        CopyFrom(built.get());
        built.reset();
        m_bNewFile = true;
        // The manager may have written this family into the file itself
        // (rolling it forward commits): that record is the one this object
        // now holds, so it is the one the commit may replace.
        std::vector<unsigned char> current;
        unsigned length = 0;
        if (kvw::TryAssign(current, kReadBufferSize) &&
            m_pFile->ReadSection(fr::kFamilySection, current.data(), kReadBufferSize, &length)) {
          m_readMembers = MembersOfPacked(current.data(), length);
        }
        int commitErr = 0;
        Commit(&commitErr);
      }
    }
    *state = kvw::kStateRead;

    std::memset(packed.data(), 0, fr::kRecHeaderSize);
    unsigned got = 0, plainLength = 0;
    int code = 0;
    if (!m_pFile->ReadSectionWithImage(fr::kFamilySection, packed.data(), kReadBufferSize, &got,
                                       image.get())) {
      *state = kvw::kStateNoRecord;
      code = m_pFile->GetErrorCode();
    } else {
      bool cut = false;
      code = kvw::UnpackFamilyRecord(packed.data(), got, &plain, &plainLength, &cut);
      if (cut) *state = kvw::kStateBadRecord;
    }
    // What the file itself holds, whatever the family is then recovered from:
    // a commit checks that nobody has changed it meanwhile.
    NoteFileAsRead(code == 0 ? plain.data() : nullptr, code == 0 ? plainLength : 0);
    asRead = code == 0;
    if (code != 0) {
      *err = code;
      *recordErr = true;
      if (*state != kvw::kStateNoRecord) *state = kvw::kStateBadRecord;
      // A file another process holds is not damaged: it is asked about (and
      // retried), never rebuilt.
      if (code != FILE_ERR_OPEN &&
          Recover(fileNumber, year, outermost, pinned, err, &plain, &plainLength)) {
        *state = kvw::kStateRead;
      }
    }
    if (*state == kvw::kStateBadRecord) break;
    if (*state != kvw::kStateRead) {
      previous = *state;
      continue;
    }

    unsigned used = 0;
    result = CFam::Load(plain.data(), plainLength, &used);
    // A member stored without number behind a numbered one reaches no section
    // of its own; it gets a free number, or the record it is written to would
    // be renumbered when read and every member would take another's sections.
    for (unsigned i = 0; i < m_nCount; ++i) {
      if (m_pMembers[i]->GetMemberNumber() == 0) {
        // Not a new member: the sections it finds under its number may well
        // be its own, so only the other members' numbers are avoided.
        m_pMembers[i]->SetMemberNumber(FreeMemberNumber(false));
      }
    }
    if (year > 1996 && year != GetTaxYear()) {
      SetTaxYear(year);
      for (unsigned i = 0; i < m_nCount; ++i) m_pMembers[i]->SetTaxYear(year);
    }
    // A corporation or partnership family whose permanent data still lies in
    // its yearly record is incomplete; it is read again (a file being created
    // gets built by the manager). The last pass keeps what it read, since
    // reading the same bytes again cannot change them and an empty family
    // must never be written over the file.
    if ((taxType == 2 || taxType == 4) && create && pass + 1 < kvw::kLoadPasses &&
        LacksPermanentData()) {
      CFam::CleanUp();
      SetTaxYear(year);
      result = false;
      *state = previous = kvw::kStateIncomplete;
      continue;
    }
    break;
  }
  // The counter as the last read of the family record found it: nothing has
  // written the file since, and a change by another process after that read
  // must still show. After a recovery the file is asked again.
  if (asRead && image->counter >= 0) {
    m_nReadWriteCount = static_cast<int32_t>(image->counter);
    if (m_bReadAhead && !image->bytes.empty()) m_pReadAhead = std::move(image);
  } else {
    NoteWriteCount();
  }
  return result;
}

bool CFamFile::LoadOwnRecord() {
  m_bOwnRecordOnly = true;
  int err = 0;
  LoadWithCreate(m_nFileNumber, GetTaxYear(), true, false, &err);
  m_bOwnRecordOnly = false;
  return !m_bReadSecurityFail;
}

bool CFamFile::Recover(int32_t fileNumber, int year, bool outermost, bool pinned, int* err,
                       std::vector<unsigned char>* plain, unsigned* plainLength) {
  if (m_bOwnRecordOnly) return false;
  kvw::FamilyDatabaseSource* source = kvw::GetFamilyDatabaseSource();
  if (source != nullptr && source->HasClientDatabase()) {
    int status = 0;
    std::unique_ptr<CFam> built(source->orphanFamilyFromDatabase(fileNumber, year, &status));
    if (built && status == 0) {
      unsigned need = std::max<unsigned>(built->GetSerializeLength(), kMinUnpackSize);
      unsigned length = 0;
      if (kvw::TryAssign(*plain, need) && built->Serialize(plain->data(), need, &length, nullptr)) {
        *plainLength = length;
        *err = 0;
        return true;
      }
    }
    if (built || status == 1) return false;
  }
  if (!outermost || pinned) return false;
  // The previous year's family record, read raw from its file.
  CFamFile previous(fileNumber, year - 1, 0, false);
  previous.InitializeFromFile(false);
  std::vector<unsigned char> packed;
  if (!kvw::TryAssign(packed, kReadBufferSize)) return false;
  unsigned got = 0;
  int readErr = 0;
  if (!previous.ReadSection(fr::kFamilySection, packed.data(), kReadBufferSize, &got, &readErr)) {
    return false;
  }
  bool cut = false;
  unsigned length = 0;
  if (kvw::UnpackFamilyRecord(packed.data(), got, plain, &length, &cut) != 0) return false;
  *plainLength = length;
  return true;  // the failure code stays: the family is not this file's own
}

bool CFamFile::LacksPermanentData() {
  CFamMemAllData* member = AllData(SlotMember(0));
  if (member == nullptr) return false;
  CMemRecPerm* perm = member->GetPermRec();
  std::vector<unsigned char> buf;
  if (perm == nullptr || !kvw::TryAssign(buf, kvw::kPermBufferSize)) return false;
  unsigned length = 0;
  if (!perm->Get(buf.data(), kvw::kPermBufferSize, &length) || length > kvw::kThinPermanentRecord) {
    return false;
  }
  CMemRec* yearly = member->GetRec(22, 0);
  if (yearly == nullptr) return false;
  unsigned char head[kvw::kThinYearlyRecord + 1];
  return !yearly->Get(head, sizeof head, &length, false) || length <= kvw::kThinYearlyRecord;
}

void CFamFile::BackUpOtherFamilyFile(int32_t fileNumber, int year) {
  // A file created for a client the database places in another family's file:
  // that file is copied aside first, as it stands.
  kvw::FamilyDatabaseSource* source = kvw::GetFamilyDatabaseSource();
  int32_t other = 0;
  if (source == nullptr || !source->ClientFileNumber(fileNumber, &other) || other == 0 ||
      other == fileNumber) {
    return;
  }
  char path[256];
  if (!BuildFamilyFilePath(path, sizeof path, other, year) || kvw::IsMissingFile(path)) return;
  std::time_t now = static_cast<std::time_t>(kvw::platform::GetEnv()->NowUnix());
  const std::tm* local = std::localtime(&now);
  char stamp[32] = {};
  if (local == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%d_%Hh%Mm%Ss", local) == 0) {
    return;
  }
  CKVFile file;
  if (file.Init(path, year, false, false)) file.BackupCopy(stamp);
}

// --- committing

bool CFamFile::WriteFamilyRecord(const unsigned char* plain, unsigned plainLength, int* err) {
  std::vector<unsigned char> packed;
  if (!kvw::TryAssign(packed, kvw::MaxPackedLen(plainLength - fr::kRecHeaderSize))) {
    *err = FILE_ERR_NOMEM;
    return false;
  }
  if (m_bNewFile) {
    // A new file carries the application's version stamp: value, length, data.
    const kvw::VersionStamp& v = kvw::Ctx().versionStamp;
    unsigned n = std::min<unsigned>(v.length, kvw::kMaxVersionStampData);
    unsigned char stamp[8 + kvw::kMaxVersionStampData];
    std::memcpy(stamp, &v.value, 4);
    uint32_t length = n;
    std::memcpy(stamp + 4, &length, 4);
    std::memcpy(stamp + 8, v.data, n);
    if (!VerifiedWrite("Wr", fr::kVersionSection, 8 + n, err,
                       [&] { return m_pFile->WriteSection(fr::kVersionSection, stamp, 8 + n); })) {
      return false;
    }
    m_bNewFile = false;
  }
  unsigned packedLength = 0;
  int code = 0;
  if (!PackRecBuff(plain, packed.data(), static_cast<unsigned>(packed.size()), &packedLength, true,
                   &code) ||
      packedLength <= fr::kRecHeaderSize) {
    *err = code != 0 ? code : FILE_ERR_NOMEM;
    return false;
  }
  // Written only over the family record this object read (or last wrote):
  // members another process committed meanwhile would otherwise be dropped
  // and their sections taken by members of this object.
  return VerifiedWrite("Wr", fr::kFamilySection, packedLength, err, [&] {
    return m_pFile->WriteSectionIf(fr::kFamilySection, packed.data(), packedLength,
                                   [this](const unsigned char* current, unsigned length) {
                                     return MembersOfPacked(current, length) == m_readMembers
                                                ? 0
                                                : kFamErrChangedElsewhere;
                                   });
  });
}

void CFamFile::NoteFileAsRead(const unsigned char* plain, unsigned plainLength) {
  m_readMembers = fr::MembersOf(plain, plainLength);
}

void CFamFile::NoteWriteCount() {
  int32_t count = -1;
  if (m_pFile == nullptr || !m_pFile->GetWriteCount(&count, nullptr)) count = -1;
  m_nReadWriteCount = count;
}

bool CFamFile::FileChangedSinceRead() {
  int32_t count = -1;
  if (m_pFile == nullptr || m_nReadWriteCount < 0 || !m_pFile->GetWriteCount(&count, nullptr)) {
    return false;
  }
  return count != m_nReadWriteCount;
}

bool CFamFile::MembersDifferFromRead() const {
  fr::MemberList held;
  for (unsigned i = 0; i < m_nCount; ++i) {
    held.emplace_back(m_pMembers[i]->GetMemberNumber(), m_pMembers[i]->GetClientId());
  }
  std::sort(held.begin(), held.end());
  return held != m_readMembers;
}

bool CFamFile::ReadRecordListsClient(int32_t clientId) const {
  return std::any_of(m_readMembers.begin(), m_readMembers.end(),
                     [clientId](const std::pair<int32_t, int32_t>& m) { return m.second == clientId; });
}

fr::MemberList CFamFile::MembersOfPacked(const unsigned char* packed, unsigned length) {
  if (packed == nullptr) return {};
  // The unpacker descrambles in place: it works on a copy.
  std::vector<unsigned char> copy(packed, packed + length), plain;
  unsigned plainLength = 0;
  bool cut = false;
  if (kvw::UnpackFamilyRecord(copy.data(), length, &plain, &plainLength, &cut) != 0) return {};
  return fr::MembersOf(plain.data(), plainLength);
}

bool CFamFile::Commit(int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  if (m_bReadSecurityFail) {
    *err = kFamErrCommitRefused;
    return false;
  }
  *err = 0;
  // A member numbered outside 1..29 has no sections: its records would be lost.
  for (unsigned i = 0; i < m_nCount; ++i) {
    int number = m_pMembers[i]->GetMemberNumber();
    if (number < 1 || number > kMaxMemberNumber) {
      *err = kFamErrNoMemberNumber;
      return false;
    }
  }

  // Derived records first, noting the roles as they then stand.
  CFamMem* members[kCapacity];
  unsigned n = AllMembersInOrder(kOrderByHead, members);
  CFamMem *first = nullptr, *head = nullptr, *secondHead = nullptr, *spouse = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    CFamMem* m = members[i];
    if (CFamMemAllData* all = AllData(m)) {
      all->UpdateSumRec();
      all->UpdateKvDbRec();
    }
    if (first == nullptr) first = m;
    unsigned type = m->GetClientType();
    if (type == 1 && head == nullptr) {
      head = m;
    } else if (type == 1 && secondHead == nullptr) {
      secondHead = m;
    } else if (type == 2) {
      spouse = m;
    }
  }
  // A family always has a head: the spouse (else the first member) becomes
  // it; of two heads without a spouse the second becomes the spouse.
  if (head == nullptr && (spouse != nullptr || first != nullptr)) {
    CFamMem* target = spouse != nullptr ? spouse : first;
    if (CFamMemAllData* all = AllData(target)) all->ChangeMemberType(1);
    if (target->GetCKvDbRec() != nullptr) target->GetCKvDbRec()->SetDirty(true);
  } else if (secondHead != nullptr && spouse == nullptr) {
    if (CFamMemAllData* all = AllData(secondHead)) all->ChangeMemberType(2);
  }

  std::vector<unsigned char> plain;
  unsigned plainLength = 0;
  if (!kvw::TryAssign(plain, GetSerializeLength())) {
    *err = FILE_ERR_NOMEM;
    return false;
  }
  // A family that cannot be serialized whole is not written at all.
  if (!Serialize(plain.data(), static_cast<unsigned>(plain.size()), &plainLength, nullptr)) {
    *err = kFamErrWritePath;
    return false;
  }

  bool result = true;
  m_nOwnWriteCounter = -1;
  if (m_pFile == nullptr) {
    *err = kFamErrNoContainer;
    result = false;
  } else if (m_nCount == 0 && m_readMembers.empty() && !m_bNewFile) {
    // No family here and none in the file: there is nothing to write.
  } else {
    for (;;) {
      int code = 0;
      if (WriteFamilyRecord(plain.data(), plainLength, &code)) {
        NoteFileAsRead(plain.data(), plainLength);
        break;
      }
      *err = code;
      // Asking again cannot help: the file holds another writer's family.
      if (code == kFamErrChangedElsewhere) return false;
      char text[kvw::kTextSize];
      std::snprintf(text, sizeof text, code == FILE_ERR_OPEN ? "%d  (opening)" : "%d",
                    static_cast<int>(m_nFileNumber));
      if (kvw::ReportMessage(4, code, text) != 1) {
        // The members' sections are written only behind a family record that
        // lists them: a member missing from it would leave sections that a
        // later new member of that number would take for its own.
        return false;
      }
    }
  }
  plain = std::vector<unsigned char>();

  // The roles repaired above may have changed the order.
  n = AllMembersInOrder(kOrderByHead, members);
  for (unsigned i = 0; i < n; ++i) {
    CFamMem* m = members[i];
    CFamMemAllData* all = AllData(m);
    if (all != nullptr && !all->Commit(err)) result = false;
    // A summary record the member could not build is not stored as this commit's.
    if (g_pCSumFileMgr != nullptr && m->GetCSummaryRec() != nullptr &&
        (all == nullptr || !all->SumRecBuildRefused())) {
      if (CSumFile* file = g_pCSumFileMgr->GetSumFile(GetTaxYear(), true)) {
        int sumErr = 0;
        file->Write(m->GetCSummaryRec(), &sumErr);
      }
    }
  }
  // The counter as this commit's last write left it, from that write's own
  // open: a change another process makes after it must still show.
  if (m_nOwnWriteCounter >= 0) {
    m_nReadWriteCount = static_cast<int32_t>(m_nOwnWriteCounter);
  } else {
    NoteWriteCount();
  }
  return result;
}

bool CFamFile::DropLocalData(bool commitFirst) {
  bool ok = true;
  CFamMem* members[kCapacity];
  unsigned n = AllMembersInOrder(kOrderByHead, members);
  for (unsigned i = 0; i < n; ++i) {
    CFamMem* m = members[i];
    if (CFamMemAllData* all = AllData(m)) ok = all->DropLocalData(commitFirst) && ok;
  }
  return ok;
}

bool CFamFile::ConvertT2Perm() {
  std::vector<unsigned char> permBuf, recBuf;
  if (!kvw::TryAssign(permBuf, kvw::kPermBufferSize) ||
      !kvw::TryAssign(recBuf, kvw::kYearBufferSize)) {
    return false;
  }
  CFamMem* members[kCapacity];
  unsigned n = AllMembersInOrder(kOrderByHead, members);
  for (unsigned i = 0; i < n; ++i) {
    CFamMem* m = members[i];
    CFamMemAllData* member = AllData(m);
    CMemRecPerm* perm = member != nullptr ? member->GetPermRec() : nullptr;
    unsigned permLength = 0;
    // Only a permanent record read whole can take the data over.
    if (perm == nullptr || !perm->Get(permBuf.data(), kvw::kPermBufferSize, &permLength) ||
        permLength < kvw::perm::kFixedSize) {
      continue;
    }
    bool pending = permBuf[kvw::perm::kConversionMark] != kvw::kConvertedMark;
    for (int type : {22, 23}) {
      for (int plan = 0; plan <= 6; ++plan) {
        CMemRec* rec = member->GetRec(type, plan);
        if (rec == nullptr) continue;
        std::vector<unsigned char>* buf = &recBuf;
        std::vector<unsigned char> large;
        unsigned length = 0;
        if (!rec->Get(buf->data(), kvw::kYearBufferSize, &length, true)) {
          // A longer record is read whole too: it is stored back shortened.
          if (rec->GetRecLen() <= kvw::kYearBufferSize ||
              !kvw::TryAssign(large, rec->GetRecLen()) ||
              !rec->Get(large.data(), rec->GetRecLen(), &length, true)) {
            continue;
          }
          buf = &large;
        }
        if (length <= kvw::kThinYearlyRecord) continue;
        char* body = reinterpret_cast<char*>(buf->data()) + kvw::kThinYearlyRecord;
        unsigned newLength = 0, moved = 0;
        bool fitted = RemoveT2PermDataFromYearBuff(
            body, length - kvw::kThinYearlyRecord, &newLength,
            pending ? reinterpret_cast<char*>(permBuf.data()) + permLength : nullptr,
            pending ? kvw::kPermBufferSize - permLength : 0, pending ? &moved : nullptr);
        // Data the permanent record has no room for stays where it is.
        if (pending && !fitted) continue;
        if (newLength < length - kvw::kThinYearlyRecord) {
          rec->Set(buf->data(), kvw::kThinYearlyRecord + newLength, true);
        }
        if (pending && moved > 0) {
          permLength += moved;
          permBuf[kvw::perm::kConversionMark] = kvw::kConvertedMark;
          perm->Set(permBuf.data(), permLength, true);
          pending = false;
        }
      }
    }
  }
  int err = 0;
  Commit(&err);
  return true;
}
