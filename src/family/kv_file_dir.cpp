#include "family/kv_file_dir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/path.h"

namespace kvw {

using platform::Env;
using platform::Err;
using platform::GetEnv;
using platform::Status;

struct KvDirSearch {
  int year = 0;
  std::string folder;
  std::vector<std::string> names;  // family file names, in name order
  size_t next = 0;
};

namespace {

constexpr int kNewestYear = 2026;
constexpr int kOldestYear = 1990;  // below every year a folder can bring
constexpr size_t kCopyChunk = 32768;
// A target the copy cannot take at once is tried again as the container's
// opens are.
constexpr int kReplaceAttempts = 3;
constexpr uint32_t kReplaceWaitMs = 500;
constexpr char kLetters[] = "PCTS";

// What a failed call leaves as the directory's operating-system error number.
// The Env keeps the raw number; injected failures carry none.
int ErrorNumber(const Status& s) {
  if (s.os_error != 0) return s.os_error;
  return s.code == Err::kNotFound || s.code == Err::kPathNotFound ? ENOENT : EIO;
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         EqualNoCase(text.c_str() + (text.size() - tail.size()), tail.c_str());
}

// The numeric value of a name as atol reads it.
int64_t NumberOf(const std::string& name) {
  return kvfile::ReadNumber(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

// The range found for the process context's data root. It is kept for the
// rest of the process (year folders appear rarely, and every caller asks); it
// is tied to the tax type too, since each tax type has folders of its own.
//
// Finding no year folder is remembered as well, but only as long as the
// tax-type folder keeps the modification time it had when it was listed: a
// year folder made since, by any process, changes that time. A folder
// modified within the last seconds is listed again at the next call, since a
// coarse clock could give a folder made in the same moment the same time.
struct RememberedRange {
  bool valid = false;
  std::string root;
  int taxType = 0;
  bool found = false;
  int oldest = 0;
  int newest = 0;
  int64_t folderTime = 0;  // with found unset: the folder's modification time
  uint32_t folderTimeNsec = 0;
};
RememberedRange g_remembered;
constexpr int64_t kSettledFolderSeconds = 2;

bool SameTime(const platform::FileInfo& info, const RememberedRange& memo) {
  return info.is_dir && info.mtime == memo.folderTime && info.mtime_nsec == memo.folderTimeNsec;
}

// Removes the names the container keeps beside a family file while it
// replaces it as a whole: beside a file that is gone or replaced they belong
// to content that is gone, and must never be copied over another file.
void RemoveReplacementNames(const std::string& path) {
  Env* env = GetEnv();
  for (const std::string& name : {KvFilePendingPath(path), KvFileTempPath(path)}) {
    if (env->FileExists(name)) env->DeleteFile(name);
  }
}

// Copies everything readable from `from` (at its current position) into `to`.
int CopyContent(platform::File& from, platform::File& to) {
  std::vector<unsigned char> buf;
  try {
    buf.resize(kCopyChunk);
  } catch (const std::bad_alloc&) {
    return FILE_ERR_NOMEM;
  }
  if (!from.Seek(0).ok()) return FILE_ERR_SEEK;
  for (;;) {
    size_t n = 0;
    if (!from.Read(buf.data(), buf.size(), &n).ok()) return FILE_ERR_READ;
    if (n == 0) return 0;
    if (!to.Write(buf.data(), n).ok()) return FILE_ERR_WRITE;
  }
}

// Deletes a family file under its lock where the system allows it, so no
// other process is part-way through an operation on it; Windows refuses to
// delete an open file, so there it goes once the lock is given back.
Status DeleteFamilyFile(const std::string& path, std::unique_ptr<platform::File> held = nullptr) {
  Env* env = GetEnv();
  if (!held) OpenKvFileHeld(path, &held);
  Status s = env->DeleteFile(path);
  if (!s.ok() && held) {
    held.reset();
    s = env->DeleteFile(path);
  }
  held.reset();
  if (s.ok()) RemoveReplacementNames(path);
  return s;
}

// What the copy behind a move that may not replace answers for a target
// that is there.
constexpr int kTargetTaken = -1;

// The name the copy is written under before it replaces its target; it does
// not match a search for family files.
std::string CopyTempPath(const std::string& target) { return target + ".cpy"; }

}  // namespace

void ForgetRememberedYearRangeForTesting() { g_remembered = RememberedRange(); }

bool RemoveFamilyFile(const std::string& path) { return DeleteFamilyFile(path).ok(); }

}  // namespace kvw

using kvw::platform::GetEnv;
using kvw::platform::Status;

namespace {
constinit CKVFileDir g_fileDir;
}  // namespace

constinit CKVFileDir* g_pCKVFileDir = &g_fileDir;

CKVFileDir::~CKVFileDir() = default;

bool CKVFileDir::Fail(int code) {
  m_nErrorCode = code;
  return false;
}

bool CKVFileDir::Ready() { return m_bInit || Fail(FILE_ERR_NOTINIT); }

int CKVFileDir::FolderNumber() const { return m_nTaxType == 4 ? 5013 : m_nTaxType; }

bool CKVFileDir::PathOf(int32_t fileNumber, int year, std::string* path) {
  if (!kvw::KvFamilyFilePath(m_szRoot, m_nTaxType, year, fileNumber, path)) {
    return Fail(FILE_ERR_BADTYPE);
  }
  return true;
}

bool CKVFileDir::Init(const char* root, int taxType) {
  if (taxType < 1 || taxType > 4) return Fail(FILE_ERR_BADTYPE);
  if (root == nullptr) return Fail(ENOENT);
  if (std::strlen(root) >= sizeof m_szRoot) return Fail(ENAMETOOLONG);
  kvw::platform::FileInfo info;
  Status s = GetEnv()->GetFileInfo(root, &info);
  if (!s.ok()) return Fail(kvw::ErrorNumber(s));
  if (!info.is_dir) return Fail(ENOTDIR);
  std::memset(m_szRoot, 0, sizeof m_szRoot);
  std::memcpy(m_szRoot, root, std::strlen(root));
  m_nTaxType = taxType;
  m_bInit = true;
  return true;
}

bool CKVFileDir::FileExists(int32_t fileNumber, int year) {
  std::string path;
  if (!Ready() || !PathOf(fileNumber, year, &path)) return false;
  kvw::platform::FileInfo info;
  Status s = GetEnv()->GetFileInfo(path, &info);
  if (!s.ok()) return Fail(kvw::ErrorNumber(s));
  return !info.is_dir || Fail(EISDIR);
}

bool CKVFileDir::RemoveFile(int32_t fileNumber, int year) {
  std::string path;
  if (!Ready() || !PathOf(fileNumber, year, &path)) return false;
  kvw::platform::Env* env = GetEnv();
  kvw::platform::FileInfo info;
  Status s = env->GetFileInfo(path, &info);
  if (!s.ok()) return Fail(kvw::ErrorNumber(s));
  s = kvw::DeleteFamilyFile(path);
  return s.ok() || Fail(kvw::ErrorNumber(s));
}

int CKVFileDir::CopyWhole(const std::string& from, const std::string& to, bool replace,
                          std::unique_ptr<kvw::platform::File>* keepSource) {
  kvw::platform::Env* env = GetEnv();
  if (!env->FileExists(from)) return FILE_ERR_COPY;
  if (from == to) return 0;
  // The source is read under its lock, so the copy is one consistent state; a
  // move keeps it held until the source is gone, so nothing written to it in
  // between is lost.
  std::unique_ptr<kvw::platform::File> source;
  if (kvw::OpenKvFileHeld(from, &source) != 0) return FILE_ERR_COPY;
  std::string temp = kvw::CopyTempPath(to);
  {
    kvw::platform::OpenOptions o;
    o.share = kvw::platform::Share::kExclusive;
    o.disposition = kvw::platform::Disposition::kCreateAlways;
    std::unique_ptr<kvw::platform::File> out;
    if (!env->OpenFile(temp, o, &out).ok()) return FILE_ERR_COPY;
    int code = kvw::CopyContent(*source, *out);
    if (code == 0 && !out->Sync().ok()) code = FILE_ERR_WRITE;
    out.reset();
    if (code != 0) {
      env->DeleteFile(temp);
      return FILE_ERR_COPY;
    }
  }
  if (keepSource != nullptr) {
    *keepSource = std::move(source);
  } else {
    source.reset();
  }
  // The complete copy takes the target's name in one step, so the target is
  // always either the old file or the whole copy. A target that exists is
  // held as every container operation holds it (finishing its own
  // interrupted replacement first) until the copy has taken its name: a
  // process part-way through an operation on the old content would otherwise
  // write into a file nobody reads again. Beside a missing target such
  // replacement names are stale.
  std::unique_ptr<kvw::platform::File> held;
  Status renamed;
  if (!replace) {
    if (env->FileExists(to)) {
      env->DeleteFile(temp);
      return kvw::kTargetTaken;
    }
    kvw::RemoveReplacementNames(to);
    renamed = env->RenameFileNoReplace(temp, to);
    if (renamed.code == kvw::platform::Err::kExists) {
      env->DeleteFile(temp);
      return kvw::kTargetTaken;
    }
  } else {
    if (env->FileExists(to)) {
      if (kvw::OpenKvFileHeld(to, &held) != 0) {
        env->DeleteFile(temp);
        return FILE_ERR_COPY;
      }
    } else {
      kvw::RemoveReplacementNames(to);
    }
    renamed = env->RenameFile(temp, to);
    if (!renamed.ok() && held) {
      // Where no file can be renamed over while it is open (Windows), the
      // lock goes first and the rename is tried as an open is.
      held.reset();
      for (int attempt = 1;; ++attempt) {
        renamed = env->RenameFile(temp, to);
        if (renamed.ok() || attempt == kvw::kReplaceAttempts) break;
        env->SleepMs(kvw::kReplaceWaitMs);
      }
    }
  }
  held.reset();
  if (!renamed.ok()) {
    env->DeleteFile(temp);
    return FILE_ERR_COPY;
  }
  if (!env->SyncDir(kvw::platform::DirName(to)).ok()) return FILE_ERR_COPY;
  return 0;
}

bool CKVFileDir::CopyFile(int32_t fileNumber, int year, int32_t targetFileNumber, int targetYear) {
  std::string from, to;
  if (!Ready() || !PathOf(fileNumber, year, &from) || !PathOf(targetFileNumber, targetYear, &to)) {
    return false;
  }
  int code = CopyWhole(from, to, true, nullptr);
  return code == 0 || Fail(code);
}

bool CKVFileDir::MoveFile(int32_t fileNumber, int year, int32_t newFileNumber) {
  return Move(fileNumber, year, newFileNumber, true);
}

bool CKVFileDir::MoveFileNoReplace(int32_t fileNumber, int year, int32_t newFileNumber) {
  return Move(fileNumber, year, newFileNumber, false);
}

bool CKVFileDir::Move(int32_t fileNumber, int year, int32_t newFileNumber, bool replace) {
  std::string from, to;
  if (!Ready() || !PathOf(fileNumber, year, &from) || !PathOf(newFileNumber, year, &to)) {
    return false;
  }
  if (from == to) return GetEnv()->FileExists(from) || Fail(FILE_ERR_MOVE);
  std::unique_ptr<kvw::platform::File> source;
  int code = CopyWhole(from, to, replace, &source);
  if (code == kvw::kTargetTaken) return Fail(EEXIST);
  if (code != 0) return Fail(FILE_ERR_MOVE);
  kvw::DeleteFamilyFile(from, std::move(source));
  return true;
}

CKVFile* CKVFileDir::OpenFile(int32_t fileNumber, int year, bool create, bool stamp) {
  std::string path;
  if (!Ready() || !PathOf(fileNumber, year, &path)) return nullptr;
  std::unique_ptr<CKVFile> file(new (std::nothrow) CKVFile());
  if (!file) {
    Fail(FILE_ERR_NOMEM);
    return nullptr;
  }
  if (!file->Init(path.c_str(), year, create, stamp)) {
    Fail(file->GetErrorCode());
    return nullptr;
  }
  return file.release();
}

bool CKVFileDir::GetFilePath(char* out, unsigned capacity, int32_t fileNumber, int year) {
  std::string path;
  if (!Ready() || !PathOf(fileNumber, year, &path)) return false;
  if (out == nullptr || capacity == 0) return false;
  // Always terminated: a cut path would name another file.
  size_t n = std::min<size_t>(path.size(), capacity - 1);
  std::memcpy(out, path.data(), n);
  out[n] = '\0';
  return n == path.size();
}

bool CKVFileDir::GetYearRange(int* oldest, int* newest) { return YearRange(oldest, newest, false); }

bool CKVFileDir::GetYearRangeAfresh(int* oldest, int* newest) {
  return YearRange(oldest, newest, true);
}

bool CKVFileDir::YearRange(int* oldest, int* newest, bool afresh) {
  int lo = kvw::kNewestYear, hi = kvw::kOldestYear;
  if (oldest != nullptr) *oldest = lo;
  if (newest != nullptr) *newest = hi;
  if (!Ready()) return false;
  kvw::RememberedRange& memo = kvw::g_remembered;
  bool forContext = kvw::EqualNoCase(m_szRoot, kvw::Ctx().dataRoot);
  const bool remembered = !afresh && forContext && memo.valid && memo.taxType == m_nTaxType &&
                          kvw::EqualNoCase(memo.root.c_str(), m_szRoot);
  if (remembered && memo.found) {
    lo = memo.oldest;
    hi = memo.newest;
  } else {
    std::string folder = kvw::platform::JoinPath(m_szRoot, "T" + std::to_string(FolderNumber()));
    // The time is taken before the listing, so that a folder made during it
    // changes the time remembered with what the listing found.
    kvw::platform::FileInfo folderInfo;
    const bool timed = forContext && GetEnv()->GetFileInfo(folder, &folderInfo).ok();
    if (remembered && timed && kvw::SameTime(folderInfo, memo)) return Fail(FILE_ERR_NOFILE);
    const bool settled =
        timed && GetEnv()->NowUnix() - folderInfo.mtime >= kvw::kSettledFolderSeconds;
    std::vector<kvw::platform::DirEntry> entries;
    GetEnv()->ListDir(folder, "????", &entries);
    bool changed = false;
    for (const kvw::platform::DirEntry& e : entries) {
      if (!e.is_dir) continue;
      int64_t y = kvw::NumberOf(e.name);
      if (y <= kvw::kNewestYear && y > hi) {
        hi = static_cast<int>(y);
        changed = true;
      }
      if (y > kvw::kOldestYear && y < lo) {
        lo = static_cast<int>(y);
        changed = true;
      }
    }
    if (!changed) {
      if (forContext) {
        memo = {settled && folderInfo.is_dir, m_szRoot, m_nTaxType, false, lo, hi, folderInfo.mtime,
                folderInfo.mtime_nsec};
      }
      return Fail(FILE_ERR_NOFILE);
    }
    if (forContext) memo = {true, m_szRoot, m_nTaxType, true, lo, hi, 0, 0};
  }
  if (oldest != nullptr) *oldest = lo;
  if (newest != nullptr) *newest = hi;
  return true;
}

bool CKVFileDir::StartSearch(int year, int32_t* fileNumber, KvSearchHandle* search,
                             bool modifiedOnly) {
  if (search != nullptr) *search = nullptr;  // never read: callers pass it unset
  if (!Ready()) return false;
  if (search == nullptr || fileNumber == nullptr) return Fail(FILE_ERR_NOFILE);
  std::unique_ptr<kvw::KvDirSearch> s(new (std::nothrow) kvw::KvDirSearch());
  if (!s) return Fail(FILE_ERR_NOMEM);
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%c%02d", kvw::kLetters[m_nTaxType - 1],
                ((year % 100) + 100) % 100);
  s->year = year;
  s->folder = kvw::platform::JoinPath(
      kvw::platform::JoinPath(m_szRoot, "T" + std::to_string(FolderNumber())),
      std::to_string(year));
  std::vector<kvw::platform::DirEntry> entries;
  if (!GetEnv()->ListDir(s->folder, std::string("*") + tail, &entries).ok()) {
    return Fail(FILE_ERR_NOFILE);
  }
  for (kvw::platform::DirEntry& e : entries) {
    // Windows also matches longer extensions through short names.
    if (!e.is_dir && kvw::EndsWithNoCase(e.name, tail)) s->names.push_back(std::move(e.name));
  }
  std::sort(s->names.begin(), s->names.end());
  *search = s.release();
  return NextMatch(fileNumber, search, modifiedOnly);
}

bool CKVFileDir::NextMatch(int32_t* fileNumber, KvSearchHandle* search, bool modifiedOnly) {
  if (!Ready()) return false;
  if (search == nullptr || *search == nullptr || fileNumber == nullptr) {
    return Fail(FILE_ERR_NOFILE);
  }
  kvw::KvDirSearch* s = *search;
  while (s->next < s->names.size()) {
    const std::string& name = s->names[s->next++];
    if (modifiedOnly) {
      std::string path = kvw::platform::JoinPath(s->folder, name);
      CKVFile file;
      char flag = 0;
      if (!file.Init(path.c_str(), s->year, false, false) || !file.GetModifiedFlag(&flag) ||
          flag != '1') {
        continue;
      }
    }
    *fileNumber = static_cast<int32_t>(kvw::NumberOf(name));
    return true;
  }
  CloseSearch(search);
  return Fail(FILE_ERR_NOFILE);
}

void CKVFileDir::CloseSearch(KvSearchHandle* search) {
  if (search == nullptr) return;
  delete *search;
  *search = nullptr;
}

bool CKVFileDir::FindFirstFile(int year, int32_t* fileNumber, KvSearchHandle* search) {
  return StartSearch(year, fileNumber, search, false);
}

bool CKVFileDir::FindNextFile(int, int32_t* fileNumber, KvSearchHandle* search) {
  return NextMatch(fileNumber, search, false);
}

bool CKVFileDir::FindFirstModified(int year, int32_t* fileNumber, KvSearchHandle* search) {
  return StartSearch(year, fileNumber, search, true);
}

bool CKVFileDir::FindNextModified(int, int32_t* fileNumber, KvSearchHandle* search) {
  return NextMatch(fileNumber, search, true);
}

int CKVFileDir::GetErrorCode() const { return m_nErrorCode; }
