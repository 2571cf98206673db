#include "family/client_lock_mgr.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "platform/env.h"
#include "platform/path.h"

namespace kvw {
namespace {

using platform::Env;
using platform::Err;
using platform::File;
using platform::GetEnv;
using platform::OpenOptions;
using platform::Share;
using platform::Status;

constexpr size_t kRecordSize = sizeof(tagClientLock_t);
constexpr size_t kBufferBytes = kRecordSize * CClientLockMgr::kBufferRecords;  // 1,212
constexpr size_t kUserLength = 4;
// Every record can be found stale once per Lock; a few more passes cover
// records that another process writes in between.
constexpr int kMaxLockPasses = 2 * CClientLockMgr::kBufferRecords + 2;

// The tax-type folder of the context's data root: "<root>\T<n>".
bool TaxTypeFolder(std::string* folder) {
  const Context& c = Ctx();
  if (c.taxType < 1 || c.taxType > 4) return false;
  int n = c.taxType == 4 ? 5013 : c.taxType;
  std::string root(c.dataRoot, strnlen(c.dataRoot, sizeof c.dataRoot));
  *folder = platform::JoinPath(root, "T" + std::to_string(n));
  return true;
}

// A user id as a text: the bytes up to the first zero, at most 4, with
// trailing blanks and zeros dropped.
std::string UserText(const char* user) {
  if (user == nullptr) return {};
  size_t n = 0;
  while (n < kUserLength && user[n] != '\0') ++n;
  while (n > 0 && user[n - 1] == ' ') --n;
  return std::string(user, n);
}

// A user id that names a settings file in the tax-type folder and nothing
// else: no separators, dots, wildcards or control bytes.
bool NamesASettingsFile(const std::string& id) {
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::strchr("/\\:.*?", c) != nullptr) return false;
  }
  return true;
}

bool IsBusy(const Status& s) {
  return s.code == Err::kSharingViolation || s.code == Err::kLockConflict ||
         s.code == Err::kAccessDenied;
}

bool IsMissing(const Status& s) {
  return s.code == Err::kNotFound || s.code == Err::kPathNotFound;
}

// Reads up to n bytes at offset, stopping early only at the end of the file.
Status ReadUpTo(File& f, uint64_t offset, void* out, size_t n, size_t* got) {
  *got = 0;
  Status s = f.Seek(offset);
  auto* p = static_cast<unsigned char*>(out);
  while (s.ok() && *got < n) {
    size_t r = 0;
    s = f.Read(p + *got, n - *got, &r);
    if (r == 0) break;
    *got += r;
  }
  return s;
}

// Reads up to n bytes at offset; what the file does not hold stays zero.
void ReadPadded(File& f, uint64_t offset, char* out, size_t n) {
  std::memset(out, 0, n);
  size_t got = 0;
  ReadUpTo(f, offset, out, n, &got);
}

// Whether a settings file is held by a running instance of `user`; its
// description goes to info.
bool SettingsFileNamesRunningUser(const std::string& path, const std::string& user, char* info) {
  Env* env = GetEnv();
  platform::FileInfo fileInfo;
  if (!env->GetFileInfo(path, &fileInfo).ok() || fileInfo.is_dir) return false;
  // A file nobody holds can be opened exclusively for writing; a running
  // instance keeps its own against that.
  OpenOptions o;
  o.access = platform::Access::kReadWrite;
  o.share = Share::kExclusive;
  std::unique_ptr<File> file;
  if (env->OpenFile(path, o, &file).ok()) return false;
  o.access = platform::Access::kRead;
  o.share = Share::kShared;
  if (!env->OpenFile(path, o, &file).ok()) return false;
  char description[CClientLockMgr::kDescriptionLength + 1];
  char id[kUserLength + 1];
  ReadPadded(*file, CClientLockMgr::kDescriptionOffset, description,
             CClientLockMgr::kDescriptionLength);
  description[CClientLockMgr::kDescriptionLength] = '\0';
  ReadPadded(*file, CClientLockMgr::kUserIdOffset, id, kUserLength);
  id[kUserLength] = '\0';
  if (!SameLockUser(id, user.c_str())) return false;
  if (info != nullptr) std::memcpy(info, description, sizeof description);
  return true;
}

}  // namespace

bool ClientLockFilePath(std::string* path) {
  std::string folder;
  if (path == nullptr || !TaxTypeFolder(&folder)) return false;
  int n = Ctx().taxType == 4 ? 5013 : Ctx().taxType;
  *path = platform::JoinPath(folder, "KV" + std::to_string(n) + "#lock");
  return true;
}

bool SameLockUser(const char* a, const char* b) {
  std::string x = UserText(a), y = UserText(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(x[i])) !=
        std::tolower(static_cast<unsigned char>(y[i]))) {
      return false;
    }
  }
  return true;
}

bool ClientLockHolderRuns(const char user[4], char* info) {
  std::string id = UserText(user);
  std::string folder;
  // An id with a separator or a dot could name a file anywhere; such a lock
  // cannot belong to an instance, whose settings file lies in this folder.
  // An empty id names nobody (a settings file too short for one reads as empty).
  if (id.empty() || !NamesASettingsFile(id) || !TaxTypeFolder(&folder)) return false;
  if (SettingsFileNamesRunningUser(platform::JoinPath(folder, "KV#U" + id + ".SET"), id, info)) {
    return true;
  }
  std::vector<platform::DirEntry> entries;
  GetEnv()->ListDir(folder, "KV#0*.SET", &entries);
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir) continue;
    if (SettingsFileNamesRunningUser(platform::JoinPath(folder, e.name), id, info)) return true;
  }
  return false;
}

}  // namespace kvw

using kvw::platform::GetEnv;

CClientLockMgr::CClientLockMgr() : m_nCount(0), m_nCursor(0), m_pBuffer(nullptr) {}

CClientLockMgr::~CClientLockMgr() { CloseLocks(); }

void CClientLockMgr::CloseLocks() {
  m_pFile.reset();
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_nCount = 0;
  m_nCursor = 0;
}

bool CClientLockMgr::ReadLocks(bool forWriting) {
  m_pFile.reset();
  if (m_pBuffer == nullptr) m_pBuffer = new (std::nothrow) tagClientLock_t[kBufferRecords];
  if (m_pBuffer == nullptr) return false;
  std::memset(static_cast<void*>(m_pBuffer), 0, kvw::kBufferBytes);
  m_nCount = 0;
  m_nCursor = 0;
  std::string path;
  if (!kvw::ClientLockFilePath(&path)) return false;

  kvw::platform::Env* env = GetEnv();
  kvw::platform::OpenOptions o;
  o.share = kvw::platform::Share::kExclusive;
  o.access = forWriting ? kvw::platform::Access::kReadWrite : kvw::platform::Access::kRead;
  o.disposition = forWriting ? kvw::platform::Disposition::kOpenAlways
                             : kvw::platform::Disposition::kOpenExisting;
  std::unique_ptr<kvw::platform::File> file;
  for (int attempt = 1;; ++attempt) {
    kvw::platform::Status s = env->OpenFile(path, o, &file);
    if (s.ok()) break;
    if (!forWriting && kvw::IsMissing(s)) return true;  // no lock file, no locks
    if (!kvw::IsBusy(s) || attempt == kOpenAttempts) return false;
    env->SleepMs(kRetryWaitMs);
  }

  size_t got = 0;
  kvw::platform::Status s = kvw::ReadUpTo(*file, 0, m_pBuffer, kvw::kBufferBytes, &got);
  if (!s.ok()) {
    // Writing back what could not be read would drop every other user's lock.
    if (forWriting) return false;
    got = 0;
  }
  m_nCount = static_cast<int32_t>(got / kvw::kRecordSize);
  // Empty records are the room a shorter list left behind when its writer
  // stopped before cutting the file (see WriteLocks): no lock.
  tagClientLock_t* end = std::remove_if(m_pBuffer, m_pBuffer + m_nCount, [](const tagClientLock_t& r) {
    return r.clientId == 0 && std::all_of(r.user, r.user + sizeof r.user, [](char c) { return c == 0; }) &&
           r.time == 0;
  });
  m_nCount = static_cast<int32_t>(end - m_pBuffer);
  if (forWriting) m_pFile = std::move(file);
  return true;
}

bool CClientLockMgr::WriteLocks() {
  if (!m_pFile || m_pBuffer == nullptr) {
    CloseLocks();
    return false;
  }
  // A write that stops part-way leaves the new records in front of the old
  // tail: every record kept lies at or before its old place, so none is lost.
  // A shorter list is written with empty records over the rest of the old
  // length, in the same write: a writer stopped before the cut leaves the new
  // list and empty records, never its own records followed by old ones (which
  // brought back locks it had just removed).
  size_t bytes = static_cast<size_t>(m_nCount) * kvw::kRecordSize;
  uint64_t oldSize = 0;
  if (!m_pFile->Size(&oldSize).ok()) oldSize = bytes;
  std::vector<uint8_t> image(std::max<size_t>(bytes, static_cast<size_t>(oldSize)), 0);
  std::memcpy(image.data(), m_pBuffer, bytes);
  bool ok = image.empty() || m_pFile->WriteAt(0, image.data(), image.size()).ok();
  // Once the list is written the cut only tidies: empty records say nothing.
  if (ok) m_pFile->Truncate(bytes);
  CloseLocks();
  return ok;
}

void CClientLockMgr::BuildLock(tagClientLock_t* lock, int32_t clientId) {
  std::memset(lock, 0, sizeof *lock);
  lock->clientId = clientId;
  std::memcpy(lock->user, g_strUserId, sizeof lock->user);
  lock->time = static_cast<int32_t>(GetEnv()->NowUnix());
}

void CClientLockMgr::AddLockToBuff(const tagClientLock_t* lock) {
  if (m_pBuffer == nullptr) return;
  // The oldest records make room.
  if (m_nCount >= kMaxLocks) {
    int drop = m_nCount - kMaxLocks + 1;
    std::memmove(static_cast<void*>(m_pBuffer), m_pBuffer + drop,
                 static_cast<size_t>(m_nCount - drop) * kvw::kRecordSize);
    m_nCount -= drop;
  }
  m_pBuffer[m_nCount++] = *lock;
}

bool CClientLockMgr::FindInBuffer(int32_t clientId, tagClientLock_t* lock, const char* exceptUser) {
  for (int32_t i = 0; m_pBuffer != nullptr && i < m_nCount; ++i) {
    const tagClientLock_t& r = m_pBuffer[i];
    if (r.clientId != clientId) continue;
    if (exceptUser != nullptr && kvw::SameLockUser(r.user, exceptUser)) continue;
    if (lock != nullptr) *lock = r;
    return true;
  }
  return false;
}

bool CClientLockMgr::CleanLockBuffer(int32_t clientId, const char* user) {
  if (m_pBuffer == nullptr) return false;
  tagClientLock_t* end = std::remove_if(m_pBuffer, m_pBuffer + m_nCount, [&](const tagClientLock_t& r) {
    return (clientId > 0 && r.clientId == clientId) ||
           (user != nullptr && kvw::SameLockUser(r.user, user));
  });
  int32_t kept = static_cast<int32_t>(end - m_pBuffer);
  bool removed = kept != m_nCount;
  m_nCount = kept;
  return removed;
}

bool CClientLockMgr::CleanLockBuffer(const tagClientLock_t* lock) {
  if (m_pBuffer == nullptr || lock == nullptr) return false;
  tagClientLock_t* end = std::remove_if(m_pBuffer, m_pBuffer + m_nCount, [&](const tagClientLock_t& r) {
    return r.clientId == lock->clientId && kvw::SameLockUser(r.user, lock->user);
  });
  int32_t kept = static_cast<int32_t>(end - m_pBuffer);
  bool removed = kept != m_nCount;
  m_nCount = kept;
  return removed;
}

bool CClientLockMgr::Lock(tagClientLock_t* lock, int32_t clientId, char* holder, char* holderInfo) {
  if (holder != nullptr) std::memset(holder, 0, kvw::kUserLength + 1);
  if (holderInfo != nullptr) std::memset(holderInfo, 0, kDescriptionLength + 1);
  if (lock != nullptr) std::memset(lock, 0, sizeof *lock);
  const char* me = g_strUserId;
  // Holders found without a running instance during this call.
  std::vector<tagClientLock_t> stale;
  for (int pass = 0; pass < kvw::kMaxLockPasses; ++pass) {
    if (!ReadLocks(true)) {
      CloseLocks();
      return false;
    }
    bool removed = false;
    for (const tagClientLock_t& s : stale) removed = CleanLockBuffer(&s) || removed;
    tagClientLock_t other;
    if (!FindInBuffer(clientId, &other, me)) {
      // Free: the user's other locks go (each user holds one), and the new
      // lock counts only once it is in the file.
      CleanLockBuffer(0, me);
      tagClientLock_t mine;
      BuildLock(&mine, clientId);
      AddLockToBuff(&mine);
      if (!WriteLocks()) return false;
      if (lock != nullptr) *lock = mine;
      return true;
    }
    // Held by another user: the caller's own lock stays, since it may still
    // be editing that family; only stale records found go.
    if (removed) {
      WriteLocks();
    } else {
      CloseLocks();
    }
    char info[kDescriptionLength + 1] = {};
    if (kvw::ClientLockHolderRuns(other.user, info)) {
      if (holder != nullptr) {
        std::string id = kvw::UserText(other.user);
        std::memcpy(holder, id.data(), id.size());
      }
      if (holderInfo != nullptr) std::memcpy(holderInfo, info, sizeof info);
      return false;
    }
    stale.push_back(other);
  }
  return false;
}

void CClientLockMgr::UnLock(tagClientLock_t* lock) {
  if (ReadLocks(true)) {
    CleanLockBuffer(0, g_strUserId);
    CleanLockBuffer(lock);
    WriteLocks();
  }
  CloseLocks();
  if (lock != nullptr) std::memset(lock, 0, sizeof *lock);
}

void CClientLockMgr::UnLockByAdministrator(int32_t clientId) {
  if (ReadLocks(true)) {
    CleanLockBuffer(clientId, nullptr);
    WriteLocks();
  }
  CloseLocks();
}

void CClientLockMgr::UnLockByAdministrator(const char* user) {
  if (user != nullptr && ReadLocks(true)) {
    CleanLockBuffer(0, user);
    WriteLocks();
  }
  CloseLocks();
}

bool CClientLockMgr::IsLocked(int32_t clientId, char* holder) {
  if (holder != nullptr) std::memcpy(holder, "????", 5);
  tagClientLock_t found;
  bool locked = ReadLocks(false) && FindInBuffer(clientId, &found);
  CloseLocks();
  if (locked && holder != nullptr) {
    std::memset(holder, 0, kvw::kUserLength + 1);
    size_t n = 0;
    while (n < kvw::kUserLength && found.user[n] != '\0') ++n;
    std::memcpy(holder, found.user, n);
  }
  return locked;
}

bool CClientLockMgr::GetFirstLock(tagClientLock_t* lock) {
  if (!ReadLocks(false)) {
    CloseLocks();
    if (lock != nullptr) std::memset(lock, 0, sizeof *lock);
    return false;
  }
  return GetNextLock(lock);
}

bool CClientLockMgr::GetNextLock(tagClientLock_t* lock) {
  if (m_pBuffer == nullptr || m_nCursor >= m_nCount) {
    CloseLocks();
    if (lock != nullptr) std::memset(lock, 0, sizeof *lock);
    return false;
  }
  if (lock != nullptr) *lock = m_pBuffer[m_nCursor];
  ++m_nCursor;
  return true;
}
