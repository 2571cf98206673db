/*
 * Sets up and tears down the library's global managers and shared context, opens family files as
 * handles, and moves single records between callers' buffers and those files. KVFlat_Init fills
 * the context, then creates whichever globals are still null; KVFlat_Close deletes the ones it
 * made. Reads and writes take a handle: a member id other than 0 leads to that member's record
 * objects, id 0 to a whole family-level section. The scrambler ties the two halves together: a
 * counter rises when it is replaced, each flat handle keeps the count it was opened under, and
 * writing or committing through a handle with an old count is refused.
 */
#include "flatapi/flat_frame.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "clientdb/kv_db.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/section_map.h"
#include "flatapi/flat_managers.h"
#include "flatapi/kvflat_op.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "member/record_codec.h"
#include "platform/entry_point.h"
#include "platform/env.h"
#include "platform/path.h"
#include "summary/sum_file.h"

// The record's layout is part of the interface: on 32-bit Windows every field
// is four bytes at the offset the callers were built with.
static_assert(sizeof(int) == 4 && sizeof(unsigned) == 4);
static_assert(sizeof(KVW_BOOL) == 1);
#if defined(_WIN32) && !defined(_WIN64)
static_assert(offsetof(FlatInit_t, rootPath) == 0);
static_assert(offsetof(FlatInit_t, taxType) == 4);
static_assert(offsetof(FlatInit_t, taxYear) == 8);
static_assert(offsetof(FlatInit_t, clientDb) == 12);
static_assert(offsetof(FlatInit_t, key) == 16);
static_assert(offsetof(FlatInit_t, keyLen) == 20);
static_assert(offsetof(FlatInit_t, versionValue) == 24);
static_assert(offsetof(FlatInit_t, versionLen) == 28);
static_assert(offsetof(FlatInit_t, versionData) == 32);
static_assert(offsetof(FlatInit_t, appNumber) == 36);
static_assert(offsetof(FlatInit_t, userId) == 40);
static_assert(offsetof(FlatInit_t, auditEvents) == 44);
static_assert(offsetof(FlatInit_t, auditSysEvents) == 48);
static_assert(offsetof(FlatInit_t, featureMode) == 52);
static_assert(offsetof(FlatInit_t, options) == 56);
static_assert(offsetof(FlatInit_t, optionsAll) == 60);
static_assert(sizeof(FlatInit_t) == 64);
#elif UINTPTR_MAX == UINT64_MAX
// The same order, naturally aligned.
static_assert(offsetof(FlatInit_t, taxType) == 8);
static_assert(offsetof(FlatInit_t, clientDb) == 16);
// versionLen ends at 44, so four bytes of padding bring the pointer to 48.
static_assert(offsetof(FlatInit_t, versionData) == 48);
static_assert(offsetof(FlatInit_t, userId) == 64);
static_assert(offsetof(FlatInit_t, optionsAll) == 88);
static_assert(sizeof(FlatInit_t) == 96);
#endif

namespace kvw::flat {
namespace {

// Only ever raised. Comparing counts instead of Encrypt pointers also catches a new scrambler that
// was allocated at the address of a deleted one.
uint64_t g_keyEpoch = 1;

// What KVFlat_Init made, so KVFlat_Close deletes only the library's own
// objects (a caller of the classes may have set a pointer to one of its own).
CSumFileMgr* g_ownSumFileMgr = nullptr;
CKvDb* g_ownKvDb = nullptr;
Encrypt* g_ownEncrypt = nullptr;

void DetachFromLibrary() { KVFlat_Close(); }

}  // namespace

bool IsMemberRecord(int recordType, int plan) {
  return g_pCSectionMap->GetSection(1, recordType, plan) > 0;
}

CFamMemAllData* MemberOf(CFamFile* handle, int32_t memberId) {
  if (handle == nullptr || memberId == 0) return nullptr;
  CFamMem* m = handle->GetMemberById(memberId);
  // The class type check is what makes the static_cast valid; a member of another class type comes
  // back as null, just like an unknown id.
  return m != nullptr && m->GetFamMemClassType() == 2 ? static_cast<CFamMemAllData*>(m) : nullptr;
}

bool CompressWhole(const unsigned char* plain, unsigned n, std::vector<unsigned char>* stream) {
  // No stream of the format stands for no bytes (the expander refuses the
  // shortest ones): nothing is kept as an empty section.
  if (n == 0) {
    stream->clear();
    return true;
  }
  try {
    // Sized for the codec's worst case, so data that does not shrink still fits; the resize at the
    // end drops the slack, because callers store stream->size() bytes.
    stream->assign(static_cast<size_t>(kvw::MaxCompressedLen(n)), 0);
  } catch (const std::exception&) {
    return false;
  }
  unsigned got = 0;
  static const unsigned char kNothing = 0;
  if (CompBuff(plain != nullptr ? plain : &kNothing, n, stream->data(),
               static_cast<unsigned>(stream->size()), &got) == 0) {
    return false;
  }
  stream->resize(got);
  return true;
}

int ExpandWhole(const unsigned char* stream, unsigned n, unsigned char* buffer, unsigned capacity,
                unsigned* length) {
  *length = 0;
  // The counterpart of CompressWhole's empty stream: success with length 0, without asking the
  // expander.
  if (n == 0) return 0;
  unsigned got = 0;
  int code = 0;
  unsigned char scratch = 0;
  // A buffer of no bytes still lets the stream be checked.
  DecompBuff(stream, n, capacity > 0 ? buffer : &scratch, capacity, &got, &code);
  if (code != 0) return code;
  if (got == capacity) {
    // Full: only a second expansion with one byte more tells whether it all fit.
    std::vector<unsigned char> probe;
    try {
      // With a capacity of 500 the probe has 501 bytes: a plain length of 500 leaves all at 500
      // and passes, a longer one reaches 501 and is reported as FILE_ERR_DIRSIZE with *length
      // still 0.
      probe.resize(static_cast<size_t>(capacity) + 1);
    } catch (const std::exception&) {
      return FILE_ERR_NOMEM;
    }
    unsigned all = 0;
    DecompBuff(stream, n, probe.data(), capacity + 1, &all, &code);
    if (code != 0) return code;
    if (all > capacity) return FILE_ERR_DIRSIZE;
  }
  *length = got;
  return 0;
}

// A read that does not fill the buffer is taken as complete. For a section of 200,000 bytes the
// first read fills 131,072, the section length then sets the capacity to 200,001, and the second
// read ends one byte short of it.
bool ReadWholeSection(CFamFile* family, int section, std::vector<unsigned char>* out, int* err) {
  int local = 0;
  if (err == nullptr) err = &local;
  // A first guess that holds every family record and audit section; a longer
  // section is read again at its length.
  unsigned capacity = 131072;
  // More than two tries are needed only if the section grows between the reads; if it outgrows the
  // last buffer too, the result is FILE_ERR_READ.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      out->assign(capacity, 0);
    } catch (const std::exception&) {
      *err = FILE_ERR_NOMEM;
      return false;
    }
    unsigned got = 0;
    if (!family->ReadSection(section, out->data(), capacity, &got, err)) return false;
    if (got < capacity) {
      out->resize(got);
      return true;
    }
    unsigned length = family->GetSectionLength(section);
    // A section of exactly the capacity also fills the buffer; its length tells it apart from one
    // that was cut.
    if (length <= capacity) {
      out->resize(got);
      return true;
    }
    capacity = length + 1;
  }
  *err = FILE_ERR_READ;
  return false;
}

FlatFamHandle::FlatFamHandle(int32_t fileNumber, int year)
    : CFamFile(fileNumber, year, nullptr, false), keyEpoch_(g_keyEpoch) {
  // Has to be on before InitializeFromFile, which KVFlat_GetFamHandle calls right after
  // construction.
  EnableReadAhead();
}

bool FlatFamHandle::KeyIsCurrent() const { return keyEpoch_ == g_keyEpoch; }

bool MayWrite(CFamFile* handle, int* err) {
  // A CFamFile that is not a flat handle carries no count and passes. So does a null handle, which
  // is why the callers test for null first.
  auto* own = dynamic_cast<FlatFamHandle*>(handle);
  if (own == nullptr || own->KeyIsCurrent()) return true;
  if (err != nullptr) *err = KVFLAT_ERR_KEY_CHANGED;
  return false;
}

void NoteScramblerChanged() { ++g_keyEpoch; }

void AdoptScrambler(Encrypt* scrambler) {
  // The scrambler held before is not deleted here; whoever replaces one has to deal with the old
  // object.
  g_pCEncrypt = g_ownEncrypt = scrambler;
  NoteScramblerChanged();
}

// Bad arguments and unknown members return 0 with *err untouched, so a caller that reads *err
// after a failure should preset it.
int GetMemberRecord(CFamFile* handle, int32_t memberId, int recordType, int plan, void* buffer,
                    unsigned size, unsigned* length, int* err, bool* absent) {
  if (length != nullptr) *length = 0;
  if (absent != nullptr) *absent = false;
  if (buffer == nullptr || !IsMemberRecord(recordType, plan)) return 0;
  CFamMemAllData* member = MemberOf(handle, memberId);
  if (member == nullptr) return 0;
  unsigned got = 0;
  CMemRec* rec = nullptr;
  bool ok = false;
  if (recordType == 1) {
    CMemRecPerm* perm = member->GetPermRec();
    rec = perm;
    ok = perm != nullptr && perm->Get(buffer, size, &got);
  } else {
    rec = member->GetRec(recordType, plan);
    // The print queue's first buffer and the snapshots' headers are read for
    // their start alone.
    const bool cut = recordType == 30 || recordType == 40 || (recordType == 50 && size == 100);
    // The last argument asks for the whole record. A 500-byte record of type 40 fills a 10-byte
    // buffer and succeeds, while type 22 fails with 499; type 50 is cut at a size of exactly 100
    // and refused at 101.
    ok = rec != nullptr && rec->Get(buffer, size, &got, !cut);
  }
  if (ok) {
    if (length != nullptr) *length = got;
    return 1;
  }
  if (rec != nullptr) {
    // The record's state explains the failure: a failed load passes on its own error, a loaded
    // record did not fit the buffer, and anything else is reported through *absent alone.
    if (rec->IsLoadFailed()) {
      if (err != nullptr) *err = rec->GetLoadError();
    } else if (rec->IsLoaded()) {
      if (err != nullptr) *err = FILE_ERR_DIRSIZE;
    } else if (absent != nullptr) {
      *absent = rec->IsNothingStored();
    }
  }
  return 0;
}

}  // namespace kvw::flat

using kvw::Ctx;
namespace flat = kvw::flat;

// Stops at the first step that fails and undoes none of the earlier ones: a tax year of 0 returns
// with the root and tax type already stored. Globals that exist are kept, so a second call changes
// the context but neither the managers nor the key.
KVW_C_API int KVFlat_Init(const FlatInit_t* init) {
  // Registered before anything is made, so the close at detach finds it all.
  kvw::platform::SetDetachHandler(&flat::DetachFromLibrary);
  if (init == nullptr || init->rootPath == nullptr) return 0;
  // Looks at one character more than allowed, which is enough to spot a root that is too long. The
  // check precedes the memset, so a refused root leaves the stored one as it was.
  const size_t rootLength = strnlen(init->rootPath, KVFLAT_MAX_ROOT + 1);
  if (rootLength > KVFLAT_MAX_ROOT) return 0;

  kvw::Context& c = Ctx();
  std::memset(c.dataRoot, 0, sizeof c.dataRoot);
  std::memcpy(c.dataRoot, init->rootPath, rootLength);
  // A root of one character is kept, since stripping a lone separator would leave an empty path.
  // Only one trailing separator goes.
  if (rootLength > 1) {
    char& last = c.dataRoot[rootLength - 1];
    if (last == '\\' || kvw::platform::IsPathSep(last)) last = '\0';
  }
  c.taxType = init->taxType == 0 ? 1 : init->taxType;
  c.taxYear = init->taxYear;
  if (c.taxYear == 0) return 0;

  if (g_pCSumFileMgr == nullptr) {
    auto* sums = new (std::nothrow) CSumFileMgr();
    if (sums == nullptr) return 0;
    if (!sums->Init(c.dataRoot, c.taxType, c.taxYear)) {
      delete sums;
      return 0;
    }
    // Published only after its Init succeeded, so the global does not point to a half-made
    // manager.
    g_pCSumFileMgr = flat::g_ownSumFileMgr = sums;
  }
  if (!flat::CreateFamilyFileManager(c.dataRoot, c.taxType, c.taxYear)) return 0;

  // A client database already in use stays: replacing it would leave the
  // caller's objects that hold it with a deleted one.
  if (init->clientDb != nullptr && g_pCKvDb == nullptr) {
    auto* db = new (std::nothrow) CKvDb();
    if (db != nullptr) {
      db->Init(init->clientDb, c.taxType);
      flat::g_ownKvDb = db;
      kvw::SetClientDatabase(db);
    }
  }

  if (g_pCEncrypt == nullptr) {
    // Without a key every record would be stored unscrambled.
    if (init->key == nullptr || init->keyLen <= 0) return 0;
    auto* scrambler = new (std::nothrow) Encrypt();
    if (scrambler == nullptr) return 0;
    // keyLen was found positive above, so the cast keeps its value. The scrambler is adopted only
    // once it holds the key.
    if (!scrambler->SetKey(static_cast<const unsigned char*>(init->key),
                           static_cast<unsigned>(init->keyLen))) {
      delete scrambler;
      return 0;
    }
    flat::AdoptScrambler(scrambler);
  }

  // Bounds the memcpy below; an excessive length is refused even when versionData is null.
  if (init->versionLen > KVFLAT_MAX_VERSION_DATA) return 0;
  kvw::VersionStamp& stamp = c.versionStamp;
  std::memset(stamp.data, 0, sizeof stamp.data);
  if (init->versionData != nullptr) {
    std::memcpy(stamp.data, init->versionData, init->versionLen);
    stamp.length = init->versionLen;
    stamp.value = init->versionValue;
  } else {
    stamp.length = 0;
    stamp.value = 0;
  }
  // Defaults for callers of plain KVFlat_Init, whose record may end after versionData;
  // KVFlat_InitEx replaces them from fields beyond it.
  c.statusOption1 = true;
  c.statusOption2 = true;
  return 1;
}

// Applies the fields behind versionData whether or not KVFlat_Init succeeds, and returns that
// call's result. The user id is set before it, the rest after it.
KVW_C_API int KVFlat_InitEx(const FlatInit_t* init) {
  if (init == nullptr) return KVFlat_Init(init);
  if (init->userId != nullptr) kvw::SetUserId(init->userId);
  const int result = KVFlat_Init(init);
  kvw::Context& c = Ctx();
  // Keeps the low 16 bits: 0x12345 becomes 0x2345.
  c.appNumber = static_cast<int16_t>(init->appNumber & 0xFFFF);
  std::memset(c.auditWorkArea, 0, sizeof c.auditWorkArea);
  c.eventAuditEnabled = init->auditEvents != 0;
  c.sysEventAuditEnabled = init->auditSysEvents != 0;
  std::string name;
  if (kvw::platform::GetEnv()->ComputerName(&name) && !name.empty()) {
    kvw::SetComputerName(name.c_str());
  } else {
    kvw::SetComputerName("UNKNOWN");
  }
  // featureMode travels in the pointer argument as a number, not as the address of one.
  KVFlatOp(10, reinterpret_cast<void*>(static_cast<intptr_t>(init->featureMode)), nullptr);
  c.statusOption1 = (init->options & KVFLAT_OPTION_STATUS1) != 0;
  c.statusOption2 = (init->options & KVFLAT_OPTION_STATUS2) != 0;
  if (init->optionsAll == KVFLAT_OPTIONS_ALL) c.statusOption1 = c.statusOption2 = true;
  // Comes last because it overrides both the option bits and optionsAll: type 3 with year 2014
  // ends with both options off, 2015 keeps them.
  if ((c.taxType == 3 && c.taxYear < 2015) || (c.taxType == 4 && c.taxYear < 2014)) {
    c.statusOption1 = c.statusOption2 = false;
  }
  return result;
}

KVW_C_API int KVFlat_Close(void) {
  if (g_pCSumFileMgr == flat::g_ownSumFileMgr) delete flat::g_ownSumFileMgr;
  g_pCSumFileMgr = flat::g_ownSumFileMgr = nullptr;
  flat::DeleteFamilyFileManager();
  // Remembered first, because the next call clears g_pCKvDb and the ownership test needs the old
  // value.
  CKvDb* db = g_pCKvDb;
  kvw::SetClientDatabase(nullptr);
  if (db == flat::g_ownKvDb) delete flat::g_ownKvDb;
  flat::g_ownKvDb = nullptr;
  // Makes handles that are still open stale before their scrambler goes; they can be released
  // afterwards, but not committed.
  if (g_pCEncrypt != nullptr) flat::NoteScramblerChanged();
  if (g_pCEncrypt == flat::g_ownEncrypt) delete flat::g_ownEncrypt;
  g_pCEncrypt = flat::g_ownEncrypt = nullptr;
  return 1;
}

KVW_C_API CFamFile* KVFlat_GetFamHandle(int32_t fileNumber, int year, int, int*) {
  if (year <= 0) year = Ctx().taxYear;
  char path[256];
  // Tells early whether a path can be formed at all; the load does not use this buffer.
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, fileNumber, year)) return nullptr;
  // The load opens the file at that path: a container made here first would
  // only open it once more.
  auto* handle = new (std::nothrow) flat::FlatFamHandle(fileNumber, year);
  if (handle == nullptr) return nullptr;
  if (!handle->InitializeFromFile(false)) {
    delete handle;
    return nullptr;
  }
  return handle;
}

// The handle is deleted even when the commit fails, so its unsaved changes are lost and the caller
// must not use it again.
KVW_C_API int KVFlat_ReleaseFamHandle(CFamFile* handle, int commit, int* err) {
  if (handle == nullptr) return 0;
  int result = 1;
  if (commit != 0) result = flat::MayWrite(handle, err) && handle->Commit(err) ? 1 : 0;
  delete handle;
  return result;
}

KVW_C_API int KVFlat_GetRec(CFamFile* handle, int32_t memberId, int recordType, int plan,
                            void* buffer, unsigned size, unsigned* length, int* err) {
  if (length != nullptr) *length = 0;
  if (handle == nullptr) return 0;
  if (memberId != 0) {
    return flat::GetMemberRecord(handle, memberId, recordType, plan, buffer, size, length, err,
                                 nullptr);
  }
  if (recordType != flat::kAuditSection && recordType != flat::kFamilySection) return 0;
  if (buffer == nullptr) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  int local = 0;
  if (err == nullptr) err = &local;
  std::vector<unsigned char> stored;
  if (recordType == flat::kFamilySection) {
    if (size < kvw::kRecHeaderSize) return 0;
    if (!flat::ReadWholeSection(handle, recordType, &stored, err)) return 0;
    if (stored.size() < kvw::kRecHeaderSize) {
      *err = kvw::kPackNoBuffer;
      return 0;
    }
    // Added in 64 bits, so a stored length near the 32-bit limit cannot wrap round and pass as a
    // small one.
    const uint64_t plain = uint64_t{kvw::codec::DataLength(stored.data())} + kvw::kRecHeaderSize;
    if (plain > size) {
      *err = FILE_ERR_DIRSIZE;
      return 0;
    }
    unsigned got = 0;
    int code = 0;
    if (!kvw::codec::UnpackWhole(stored.data(), static_cast<unsigned>(stored.size()), out, size,
                                 &got, &code)) {
      *err = code;
      return 0;
    }
    if (length != nullptr) *length = got;
    return 1;
  }
  if (!flat::ReadWholeSection(handle, recordType, &stored, err)) return 0;
  // Unlike the family record, this section has no header giving its plain length, so a short
  // buffer shows only during expansion.
  unsigned got = 0;
  int code =
      flat::ExpandWhole(stored.data(), static_cast<unsigned>(stored.size()), out, size, &got);
  if (code != 0) {
    *err = code;
    return 0;
  }
  if (length != nullptr) *length = got;
  return 1;
}

// A member's record is set in the handle and reaches the file at commit; the audit section is
// written to the file at once, whether or not the handle is committed later.
KVW_C_API int KVFlat_SetRec(CFamFile* handle, int32_t memberId, int recordType, int plan,
                            const void* data, unsigned length, int* err) {
  if (handle == nullptr || !flat::MayWrite(handle, err)) return 0;
  if (memberId != 0) {
    CFamMemAllData* member = flat::MemberOf(handle, memberId);
    if (member == nullptr || !flat::IsMemberRecord(recordType, plan)) return 0;
    CMemRec* rec = member->GetRec(recordType, plan);
    return rec != nullptr && rec->Set(data, length, true) ? 1 : 0;
  }
  if (recordType != flat::kAuditSection) return 0;
  // Null data with length 0 is accepted and stores an empty section.
  if (data == nullptr && length > 0) return 0;
  std::vector<unsigned char> stream;
  if (!flat::CompressWhole(static_cast<const unsigned char*>(data), length, &stream)) {
    if (err != nullptr) *err = FILE_ERR_NOMEM;
    return 0;
  }
  return handle->WriteSection(recordType, stream.data(), static_cast<unsigned>(stream.size()), err)
             ? 1
             : 0;
}

KVW_C_API int KVFlat_AccessRec(CFamFile* handle, int32_t memberId, int recordType, int plan) {
  CFamMemAllData* member = flat::MemberOf(handle, memberId);
  return member != nullptr && member->AccessRec(recordType, plan) ? 1 : 0;
}

// The public header has its own constants for these codes; if either side changes, the build stops
// here instead of callers misreading an error.
static_assert(KVFLAT_FILE_ERR_BADTYPE == FILE_ERR_BADTYPE);
static_assert(KVFLAT_FILE_ERR_DIRSIZE == FILE_ERR_DIRSIZE);
static_assert(KVFLAT_FILE_ERR_OPEN == FILE_ERR_OPEN);
static_assert(KVFLAT_ERR_TOO_LARGE == kMemRecErrTooLarge);
static_assert(KVFLAT_ERR_COMMIT_REFUSED == kFamErrCommitRefused);
static_assert(KVFLAT_ERR_NO_CONTAINER == kFamErrNoContainer);
