#include "family/kv_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "family/kv_file_format.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/path.h"

namespace kvw {

namespace kf = kvfile;
using platform::Disposition;
using platform::Env;
using platform::Err;
using platform::File;
using platform::GetEnv;
using platform::Status;

// One exclusive open of the family file with its header and directory as read.
struct KvFileSession {
  std::unique_ptr<File> file;
  kf::FileHeader header;
  size_t headerBytes = 0;
  std::vector<kf::DirEntry> entries;
  // Bytes behind the header read with it: the directory of a file that kept
  // the count it was created with, or its start.
  std::array<unsigned char, kvfile::kEntrySize * kvfile::kInitialEntries> ahead;
  size_t aheadBytes = 0;
};

namespace {

constexpr int kOpenAttempts = 3;
constexpr int kWriteAttempts = 3;
constexpr uint32_t kRetryWaitMs = 500;
constexpr size_t kCopyChunk = 32768;
constexpr int kMessageSize = 260;
constexpr int kStampSection = 4;
constexpr unsigned char kStamp[8] = {'0', '0', '1', 0, 0, 0, 0, 0};

// Process-wide and unprotected, like the quiet-write switch: a stamp write in
// progress is not stamped again.
int g_stampNesting = 0;

platform::OpenOptions FamilyFileOptions(Disposition disposition) {
  platform::OpenOptions o;
  o.access = platform::Access::kReadWrite;
  o.share = platform::Share::kExclusive;
  o.disposition = disposition;
  o.write_through = true;
  return o;
}

bool IsMissing(Err e) { return e == Err::kNotFound || e == Err::kPathNotFound; }

template <class T>
bool TryResize(std::vector<T>& v, size_t n, const T& value = T()) {
  try {
    v.assign(n, value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Reads up to n bytes at offset, stopping early only at the end of the file.
// A positioned read: one call where a seek and a read would be two, which
// counts on the small reads every operation starts with.
int ReadAt(File& f, uint64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (*got < n) {
    size_t r = 0;
    Status s = f.PositionedRead(offset + *got, p + *got, n - *got, &r);
    if (!s.ok()) return s.code == Err::kInvalidArgument ? FILE_ERR_SEEK : FILE_ERR_READ;
    if (r == 0) break;
    *got += r;
  }
  return 0;
}

// Writes keep the seek apart: a failed positioning is reported as such, and
// against a write-through write the extra call does not count.
int WriteAt(File& f, uint64_t offset, const void* buf, size_t n) {
  if (!f.Seek(offset).ok()) return FILE_ERR_SEEK;
  if (n > 0 && !f.Write(buf, n).ok()) return FILE_ERR_WRITE;
  return 0;
}

// Header and directory as they lie at offset 0.
std::vector<unsigned char> HeadImage(const kf::FileHeader& header,
                                     const std::vector<kf::DirEntry>& entries) {
  std::vector<unsigned char> image(kf::kHeaderSize + kf::kEntrySize * entries.size());
  std::memcpy(image.data(), header.bytes.data(), kf::kHeaderSize);
  if (!entries.empty()) {
    std::memcpy(image.data() + kf::kHeaderSize, entries.data(), kf::kEntrySize * entries.size());
  }
  return image;
}

int WriteHead(File& f, const kf::FileHeader& header, const std::vector<kf::DirEntry>& entries) {
  std::vector<unsigned char> image;
  try {
    image = HeadImage(header, entries);
  } catch (const std::bad_alloc&) {
    return FILE_ERR_NOMEM;
  }
  return WriteAt(f, 0, image.data(), image.size());
}

// The directory the header's count announces; FILE_ERR_READ when the count
// cannot be one or the file ends before the directory does. The entries that
// came with the header's read (ReadHead) are taken from there.
int ReadEntries(KvFileSession& s) {
  int count = s.header.Count();
  if (count < 0 || count > kf::kMaxReadableEntries) return FILE_ERR_READ;
  if (!TryResize(s.entries, static_cast<size_t>(count))) return FILE_ERR_NOMEM;
  const size_t want = kf::kEntrySize * static_cast<size_t>(count);
  const size_t have = std::min(want, s.aheadBytes);
  if (have > 0) std::memcpy(s.entries.data(), s.ahead.data(), have);
  if (have == want) return 0;
  // The file ended inside the entries that were read ahead.
  if (s.aheadBytes < s.ahead.size()) return FILE_ERR_READ;
  size_t got = 0;
  if (ReadAt(*s.file, kf::kHeaderSize + have,
             reinterpret_cast<unsigned char*>(s.entries.data()) + have, want - have, &got) != 0 ||
      got < want - have) {
    return FILE_ERR_READ;
  }
  return 0;
}

// Reads the header and, in the same call, the directory of a file with the
// count it is created with: most operations then need no read of their own
// for it.
int ReadHead(KvFileSession& s) {
  unsigned char buf[kf::kHeaderSize + sizeof s.ahead];
  size_t got = 0;
  if (ReadAt(*s.file, 0, buf, sizeof buf, &got) != 0) return FILE_ERR_READ;
  s.headerBytes = std::min(got, kf::kHeaderSize);
  std::memcpy(s.header.bytes.data(), buf, s.headerBytes);
  s.aheadBytes = got - s.headerBytes;
  std::memcpy(s.ahead.data(), buf + s.headerBytes, s.aheadBytes);
  return 0;
}

int OpenFamilyFile(const std::string& path, Disposition disposition, bool finishPending,
                   std::unique_ptr<File>* out) {
  Env* env = GetEnv();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (env->OpenFile(path, FamilyFileOptions(disposition), out).ok()) {
      if (!finishPending) return 0;
      int code = FinishKvFileReplacement(path, **out);
      if (code != 0) out->reset();
      return code;
    }
    // The wait follows every failed attempt, the last one too.
    env->SleepMs(kRetryWaitMs);
  }
  return FILE_ERR_OPEN;
}

// Copies the committed image "<path>.new" over the family file from offset 0
// in chunks, truncates it to the image's length when asked, syncs, and deletes
// the image. A failure part-way leaves the image in place, so the next opener
// starts the copy again; nothing writes the family file while an image waits.
int ApplyPending(const std::string& path, File& family, bool truncate) {
  Env* env = GetEnv();
  std::string pending = KvFilePendingPath(path);
  {
    std::unique_ptr<File> image;
    platform::OpenOptions o;
    o.access = platform::Access::kRead;
    if (!env->OpenFile(pending, o, &image).ok()) return FILE_ERR_READ;
    // Only a complete image is ever renamed to this name; anything too short to
    // hold its own directory (the empty name a replacement starts with, or
    // something not of ours) is dropped.
    uint64_t length = 0;
    kf::FileHeader header;
    size_t got = 0;
    if (!image->Size(&length).ok()) return FILE_ERR_READ;
    int code = ReadAt(*image, 0, header.bytes.data(), kf::kHeaderSize, &got);
    if (code != 0) return FILE_ERR_READ;
    int count = header.Count();
    bool plausible = got == kf::kHeaderSize && count >= 0 && count <= kf::kMaxReadableEntries &&
                     static_cast<int64_t>(length) >= kf::DataStart(count);
    if (plausible) {
      std::vector<unsigned char> buf;
      if (!TryResize(buf, kCopyChunk)) return FILE_ERR_NOMEM;
      if (!image->Seek(0).ok()) return FILE_ERR_READ;
      if (!family.Seek(0).ok()) return FILE_ERR_SEEK;
      uint64_t copied = 0;
      for (;;) {
        size_t n = 0;
        if (!image->Read(buf.data(), buf.size(), &n).ok()) return FILE_ERR_READ;
        if (n == 0) break;
        if (!family.Write(buf.data(), n).ok()) return FILE_ERR_WRITE;
        copied += n;
      }
      if (copied != length) return FILE_ERR_READ;
      if (truncate && !family.Truncate(copied).ok()) return FILE_ERR_WRITE;
      if (!family.Sync().ok()) return FILE_ERR_WRITE;
    }
  }
  if (!env->DeleteFile(pending).ok()) return FILE_ERR_WRITE;
  return 0;
}

// Writes the complete new content of the family file beside it: "<path>.tmp",
// synced, then renamed to "<path>.new". From the rename on the new content is
// committed: if anything stops before it has been copied over the family file,
// the next opener finishes the copy.
//
// An empty "<path>.new" is made before "<path>.tmp", and the rename replaces
// it. So wherever the process stops, "<path>.tmp" does not lie there without
// "<path>.new", and an opener needs to probe that one name only: an empty or
// short one is dropped together with "<path>.tmp" (ApplyPending). (A power
// loss may keep the second name and lose the first; such a "<path>.tmp" is
// never applied, and the next replacement writes over it.)
int WriteReplacement(const std::string& path, const std::function<int(File&)>& fill) {
  Env* env = GetEnv();
  std::string temp = KvFileTempPath(path);
  std::string pending = KvFilePendingPath(path);
  platform::OpenOptions o;
  o.access = platform::Access::kReadWrite;
  o.share = platform::Share::kExclusive;
  o.disposition = Disposition::kCreateAlways;
  std::unique_ptr<File> out;
  if (!env->OpenFile(pending, o, &out).ok()) return FILE_ERR_TEMP;
  out.reset();
  int code = env->OpenFile(temp, o, &out).ok() ? fill(*out) : FILE_ERR_TEMP;
  if (code == 0 && !out->Sync().ok()) code = FILE_ERR_WRITE;
  out.reset();
  if (code == 0 && !env->RenameFile(temp, pending).ok()) code = FILE_ERR_WRITE;
  if (code != 0) {
    env->DeleteFile(temp);
    env->DeleteFile(pending);
    return code;
  }
  // The new name must be on disk before the family file is overwritten.
  if (!env->SyncDir(platform::DirName(path)).ok()) return FILE_ERR_WRITE;
  return 0;
}

// Copies length bytes at offset of `from` to the current position of `to`.
int CopyRange(File& from, int64_t offset, int64_t length, File& to,
              std::vector<unsigned char>& buf) {
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    size_t got = 0;
    if (ReadAt(from, static_cast<uint64_t>(offset), buf.data(), n, &got) != 0 || got < n) {
      return FILE_ERR_READ;
    }
    if (!to.Write(buf.data(), n).ok()) return FILE_ERR_WRITE;
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return 0;
}

size_t BoundedLength(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// A folder name of its own: no separators, not "." or "..".
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') return false;
  }
  return true;
}

}  // namespace

bool KvFamilyFilePath(const char* root, int taxType, int year, int32_t fileNumber,
                      std::string* path) {
  static const char kLetters[] = "PCTS";
  if (taxType < 1 || taxType > 4 || path == nullptr) return false;
  const std::string sep(1, platform::kPathSep);
  char name[40];
  std::snprintf(name, sizeof name, "%ld.%c%02d", static_cast<long>(fileNumber),
                kLetters[taxType - 1], ((year % 100) + 100) % 100);
  std::string p = root != nullptr ? root : "";
  p.append(sep).append("T").append(std::to_string(taxType == 4 ? 5013 : taxType));
  p.append(sep).append(std::to_string(year)).append(sep).append(name);
  *path = std::move(p);
  return true;
}

std::string KvFilePendingPath(const std::string& path) { return path + ".new"; }
std::string KvFileTempPath(const std::string& path) { return path + ".tmp"; }

int FinishKvFileReplacement(const std::string& path, File& family) {
  Env* env = GetEnv();
  platform::FileInfo info;
  // One probe: "<path>.tmp" only ever lies beside "<path>.new" (WriteReplacement).
  Status s = env->GetFileInfo(KvFilePendingPath(path), &info);
  if (!s.ok()) return IsMissing(s.code) ? 0 : FILE_ERR_OPEN;  // else cannot tell what waits
  // The recovered file takes exactly the image's length.
  int code = ApplyPending(path, family, true);
  if (code != 0) return code;
  // New content that never got committed: holding the lock, nobody is writing it.
  std::string temp = KvFileTempPath(path);
  if (env->GetFileInfo(temp, &info).ok()) env->DeleteFile(temp);
  return 0;
}

int FinishKvFileReplacement(const std::string& path) {
  std::unique_ptr<File> file;
  return OpenFamilyFile(path, Disposition::kOpenExisting, true, &file);
}

int OpenKvFileHeld(const std::string& path, std::unique_ptr<File>* out) {
  return OpenFamilyFile(path, Disposition::kOpenExisting, true, out);
}

int OpenKvFileForReading(const std::string& path, std::unique_ptr<File>* out) {
  return OpenFamilyFile(path, Disposition::kOpenExisting, false, out);
}

}  // namespace kvw

using kvw::KvFileSession;
using kvw::platform::Disposition;
using kvw::platform::File;
using kvw::platform::GetEnv;
namespace kf = kvw::kvfile;

CKVFile::CKVFile()
    : m_szPath{},
      m_bOpen(false),
      m_bStreamOpen(false),
      m_nErrorCode(0),
      m_hStream(nullptr),
      m_szSignature{'K', 'V', 'L', 'Y', 'N', 0, 0, 0},
      m_szTag{},
      m_bPinned(0) {}

CKVFile::~CKVFile() { CloseStream(); }

bool CKVFile::Fail(int code) {
  m_nErrorCode = code;
  return false;
}

int CKVFile::Begin(KvFileSession& s, bool withDirectory) {
  if (!m_bOpen) return FILE_ERR_NOTINIT;
  int code = kvw::OpenFamilyFile(m_szPath, Disposition::kOpenExisting, true, &s.file);
  if (code != 0) return code;
  if (kvw::ReadHead(s) != 0) return FILE_ERR_READ;
  if (s.headerBytes < kf::kHeaderSize) return FILE_ERR_HEADER;
  if (!s.header.HasSignature(m_szSignature)) return FILE_ERR_SIGNATURE;
  return withDirectory ? kvw::ReadEntries(s) : 0;
}

template <class Work>
bool CKVFile::Run(bool withDirectory, Work&& work) {
  // Nothing is thrown across the library boundary.
  try {
    m_nLastCounter = -1;
    KvFileSession s;
    int code = Begin(s, withDirectory);
    if (code == 0) code = work(s);
    if (code != 0) return Fail(code);
    m_nLastCounter = s.header.Counter();
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(FILE_ERR_NOMEM);
  }
}

namespace kvw {
namespace {

int RewriteHeader(KvFileSession& s) {
  return WriteAt(*s.file, 0, s.header.bytes.data(), kf::kHeaderSize);
}

// A removal is a change like a write, but always marks the file modified.
int FinishRemoval(KvFileSession& s) {
  s.header.SetTime(GetEnv()->NowUnix());
  s.header.SetCounter(s.header.Counter() + 1);
  s.header.SetModified('1');
  return WriteHead(*s.file, s.header, s.entries);
}

}  // namespace
}  // namespace kvw

bool CKVFile::Init(const char* path, int taxYear, bool create, bool stamp) {
  try {
    if (path == nullptr || std::strlen(path) >= sizeof m_szPath) return Fail(FILE_ERR_NOTINIT);
    std::memset(m_szPath, 0, sizeof m_szPath);
    std::memcpy(m_szPath, path, std::strlen(path));
    m_bOpen = false;

    kvw::platform::FileInfo info;
    kvw::platform::Status st = GetEnv()->GetFileInfo(m_szPath, &info);
    // A missing folder of the path counts as a missing file on both targets.
    bool missing = !st.ok() && kvw::IsMissing(st.code);
    if (!st.ok() && !missing) {
      kvw::ReportMessagef(st.os_error, 0, kvw::kMessageSize, "CKVFile::Init: file access denied %s",
                          m_szPath);
      return false;
    }
    std::unique_ptr<File> held;
    if (!missing) {
      int code = kvw::OpenFamilyFile(m_szPath, Disposition::kOpenExisting, true, &held);
      if (code != 0) {
        m_nErrorCode = code;
        kvw::ReportMessagef(2, m_nErrorCode, kvw::kMessageSize,
                            "CKVFile::Init: INVALID_HANDLE_VALUE on %s", m_szPath);
        return false;
      }
      uint64_t size = 0;
      if (!held->Size(&size).ok()) {
        m_nErrorCode = FILE_ERR_READ;
        kvw::ReportMessagef(2, m_nErrorCode, kvw::kMessageSize,
                            "CKVFile::Init: INVALID_FILE_SIZE on %s", m_szPath);
        return false;
      }
      if (size > 0) {
        m_bOpen = true;
        return true;
      }
      // An empty file is created afresh, still under this lock.
    }
    if (!create) return Fail(FILE_ERR_NOTINIT);
    bool createdHere = false;
    int code = CreateNew(std::move(held), taxYear, &createdHere);
    if (code != 0) return Fail(code);
    m_bOpen = true;
    if (!createdHere || !stamp || kvw::g_stampNesting > 0) return true;
    ++kvw::g_stampNesting;
    bool ok = WriteSection(kvw::kStampSection, kvw::kStamp, sizeof kvw::kStamp);
    --kvw::g_stampNesting;
    return ok;
  } catch (const std::bad_alloc&) {
    return Fail(FILE_ERR_NOMEM);
  }
}

int CKVFile::CreateNew(std::unique_ptr<File> held, int taxYear, bool* createdHere) {
  kvw::platform::Env* env = GetEnv();
  if (held) {
    BackupFrom(*held, "cr");
  } else {
    int code = kvw::OpenFamilyFile(m_szPath, Disposition::kOpenAlways, false, &held);
    if (code != 0) return code;
    uint64_t size = 0;
    if (!held->Size(&size).ok()) return FILE_ERR_READ;
    if (size > 0) return 0;  // another process created it meanwhile
    // A replacement left beside a file that is gone belongs to content that is
    // gone with it; it must never be copied over the new file.
    std::string pending = kvw::KvFilePendingPath(m_szPath);
    if (env->FileExists(pending) && !env->DeleteFile(pending).ok()) return FILE_ERR_WRITE;
    std::string temp = kvw::KvFileTempPath(m_szPath);
    if (env->FileExists(temp)) env->DeleteFile(temp);
  }
  std::vector<kf::DirEntry> entries(kf::kInitialEntries, kf::DirEntry::Fresh());
  kf::FileHeader header = kf::FileHeader::New(m_szSignature, taxYear, env->NowUnix(), m_szTag);
  // One write: a new file is either complete or can be created again (an
  // empty file counts as missing).
  if (kvw::WriteHead(*held, header, entries) != 0) {
    held->Truncate(0);
    return FILE_ERR_WRITE;
  }
  *createdHere = true;
  return 0;
}

bool CKVFile::SectionsExist(const int* sections, char* flags, int n) {
  try {
    if (n > 0 && (sections == nullptr || flags == nullptr)) return Fail(FILE_ERR_DIRSIZE);
    if (n > 0) std::memset(flags, 0, static_cast<size_t>(n));
    KvFileSession s;
    int code = Begin(s, false);
    if (code != 0) return Fail(code);
    for (int i = 0; i < n; ++i) {
      if (sections[i] == 0) flags[i] = 1;
    }
    // From here on the answer is true; an unreadable directory only leaves its
    // code behind.
    code = kvw::ReadEntries(s);
    if (code != 0) {
      m_nErrorCode = code;
      return true;
    }
    for (int i = 0; i < n; ++i) {
      if (sections[i] != 0 && kf::FindUsed(s.entries, sections[i]) >= 0) flags[i] = 1;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(FILE_ERR_NOMEM);
  }
}

bool CKVFile::AccessSection(int section) {
  return Run(true, [section](KvFileSession& s) {
    return section == 0 || kf::FindUsed(s.entries, section) >= 0 ? 0 : FILE_ERR_NOSECTION;
  });
}

unsigned CKVFile::GetSectionLength(int section) {
  unsigned length = 0;
  Run(true, [section, &length](KvFileSession& s) {
    if (section == 0) {
      length = 1;
      return 0;
    }
    int i = kf::FindUsed(s.entries, section);
    if (i < 0) return FILE_ERR_NOSECTION;
    int64_t stored = s.entries[static_cast<size_t>(i)].Length();
    length = static_cast<unsigned>(std::clamp<int64_t>(stored, 0, UINT32_MAX));
    return 0;
  });
  return length;
}

namespace kvw {
namespace {

// Reads at most capacity bytes of a section on the session's open; from
// `image` when it holds them (they were read on this open).
int ReadSectionOnSession(KvFileSession& s, int section, void* buffer, unsigned capacity,
                         unsigned* read, const KvFileImage* image) {
  if (section == 0) return 0;
  int i = kf::FindUsed(s.entries, section);
  if (i < 0) return FILE_ERR_NOSECTION;
  const kf::DirEntry& e = s.entries[static_cast<size_t>(i)];
  const auto want = static_cast<uint64_t>(std::clamp<int64_t>(e.Length(), 0, capacity));
  if (want > 0 && buffer == nullptr) return FILE_ERR_DIRSIZE;
  if (e.Offset() < 0) return FILE_ERR_SEEK;
  const auto offset = static_cast<uint64_t>(e.Offset());
  size_t got = 0;
  const uint64_t have = image != nullptr ? image->bytes.size() : 0;
  if (have > 0 && (image->whole || offset + want <= have)) {
    // The read stops at the end of the file, as one from the file would.
    got = offset >= have ? 0 : static_cast<size_t>(std::min(want, have - offset));
    if (got > 0) std::memcpy(buffer, image->bytes.data() + offset, got);
  } else if (int code = ReadAt(*s.file, offset, buffer, static_cast<size_t>(want), &got);
             code != 0) {
    return code;
  }
  if (read != nullptr) *read = static_cast<unsigned>(got);
  return 0;
}

}  // namespace
}  // namespace kvw

bool CKVFile::ReadSection(int section, void* buffer, unsigned capacity, unsigned* read) {
  if (read != nullptr) *read = 0;
  return Run(true, [=](KvFileSession& s) {
    return kvw::ReadSectionOnSession(s, section, buffer, capacity, read, nullptr);
  });
}

bool CKVFile::ReadSectionWithImage(int section, void* buffer, unsigned capacity, unsigned* read,
                                   kvw::KvFileImage* image) {
  if (read != nullptr) *read = 0;
  image->counter = -1;
  image->entries.clear();
  image->bytes.clear();
  image->whole = false;
  return Run(true, [=](KvFileSession& s) {
    image->counter = s.header.Counter();
    image->entries = s.entries;
    uint64_t size = 0;
    if (image->limit > 0 && s.file->Size(&size).ok()) {
      // One read from the start: the section wanted usually lies in it too.
      const auto n = static_cast<size_t>(std::min<uint64_t>(size, image->limit));
      size_t got = 0;
      image->bytes.resize(n);
      if (kvw::ReadAt(*s.file, 0, image->bytes.data(), n, &got) == 0) {
        image->bytes.resize(got);
        image->whole = got == size;
      } else {
        image->bytes.clear();
      }
    }
    return kvw::ReadSectionOnSession(s, section, buffer, capacity, read, image);
  });
}

bool CKVFile::AppendToSection(int section, const void* data, unsigned length) {
  if (!m_bOpen) return Fail(FILE_ERR_NOTINIT);
  if (section < 1 || section > kf::kMaxSection) return Fail(FILE_ERR_NOSECTION);
  if (length > 0 && data == nullptr) return Fail(FILE_ERR_WRITE);
  // Read and write on one exclusive open, so no other process can change the
  // section between the two.
  const auto* bytes = static_cast<const unsigned char*>(data);
  return Run(true, [=, this](KvFileSession& s) {
    int i = kf::FindUsed(s.entries, section);
    int64_t existing = i >= 0 ? s.entries[static_cast<size_t>(i)].Length() : 0;
    if (existing <= 0) return WriteOnSession(s, section, bytes, length);
    if (existing + static_cast<int64_t>(length) > kf::kDataLimit) return FILE_ERR_WRITE;
    std::vector<unsigned char> whole;
    if (!kvw::TryResize(whole, static_cast<size_t>(existing) + length)) return FILE_ERR_NOMEM;
    const kf::DirEntry& e = s.entries[static_cast<size_t>(i)];
    if (e.Offset() < 0) return FILE_ERR_SEEK;
    size_t got = 0;
    int code = kvw::ReadAt(*s.file, static_cast<uint64_t>(e.Offset()), whole.data(),
                           static_cast<size_t>(existing), &got);
    if (code != 0) return code;
    // The new data follows the bytes actually read.
    if (length > 0) std::memcpy(whole.data() + got, bytes, length);
    return WriteOnSession(s, section, whole.data(), static_cast<unsigned>(got + length));
  });
}

namespace kvw {
namespace {

// What a section holds on the session's open (*exists false, no bytes, for
// one that is absent). 0 or the code of the failed read.
int ReadCurrentSection(KvFileSession& s, int section, std::vector<unsigned char>* current,
                       bool* exists) {
  current->clear();
  int i = kf::FindUsed(s.entries, section);
  *exists = i >= 0;
  if (i < 0) return 0;
  const kf::DirEntry& e = s.entries[static_cast<size_t>(i)];
  if (e.Offset() < 0 || e.Length() < 0 || e.Length() > kf::kDataLimit) return FILE_ERR_READ;
  if (!TryResize(*current, static_cast<size_t>(e.Length()))) return FILE_ERR_NOMEM;
  size_t got = 0;
  int code = ReadAt(*s.file, static_cast<uint64_t>(e.Offset()), current->data(), current->size(),
                    &got);
  if (code != 0) return code;
  current->resize(got);
  return 0;
}

}  // namespace
}  // namespace kvw

bool CKVFile::RewriteSection(int section, const SectionRewrite& rewrite) {
  if (!m_bOpen) return Fail(FILE_ERR_NOTINIT);
  if (section < 1 || section > kf::kMaxSection) return Fail(FILE_ERR_NOSECTION);
  return Run(true, [&, this](KvFileSession& s) {
    std::vector<unsigned char> current;
    bool exists = false;
    if (int code = kvw::ReadCurrentSection(s, section, &current, &exists); code != 0) return code;
    std::vector<unsigned char> next;
    int answer = rewrite(current.data(), static_cast<unsigned>(current.size()), exists, &next);
    if (answer != 0 || next.empty()) return answer;
    if (next.size() > static_cast<size_t>(kf::kDataLimit)) return FILE_ERR_WRITE;
    return WriteOnSession(s, section, next.data(), static_cast<unsigned>(next.size()));
  });
}

bool CKVFile::WriteSection(int section, const void* data, unsigned length) {
  if (!m_bOpen) return Fail(FILE_ERR_NOTINIT);
  // The section field holds seven digits.
  if (section < 1 || section > kf::kMaxSection) return Fail(FILE_ERR_NOSECTION);
  if (length > 0 && data == nullptr) return Fail(FILE_ERR_WRITE);
  const auto* bytes = static_cast<const unsigned char*>(data);
  return Run(true,
             [=, this](KvFileSession& s) { return WriteOnSession(s, section, bytes, length); });
}

// Stores the data as the section's content. The order of the steps keeps the
// file readable at every point: data goes into free space (or over the
// section's own bytes), and header and directory are written last.
int CKVFile::WriteOnSession(KvFileSession& s, int section, const unsigned char* data,
                            unsigned length) {
  const int64_t len = length;
  if (len > kf::kDataLimit) return FILE_ERR_WRITE;
  kvw::platform::Env* env = GetEnv();
  const int64_t now = env->NowUnix();
  kf::FileHeader& h = s.header;
  h.SetTime(now);
  h.SetCounter(h.Counter() + 1);
  if (!kvw::Ctx().quietWrite) h.SetModified('1');
  std::vector<kf::DirEntry>& entries = s.entries;

  int found = kf::FindUsed(entries, section);
  bool placed = false;
  if (found >= 0) {
    kf::DirEntry& e = entries[static_cast<size_t>(found)];
    if (e.Length() >= len && kf::PlacementIsClear(entries, e.Offset(), len, found)) {
      int code = kvw::WriteAt(*s.file, static_cast<uint64_t>(e.Offset()), data, length);
      if (code != 0) return code;
      e.Rewritten(len, now);
      placed = true;
    } else {
      e.Free();
    }
  }
  if (!placed) {
    int slot = -1;
    int64_t offset = 0;
    if (!kf::FirstFit(entries, len, &slot, &offset) ||
        !kf::PlacementIsClear(entries, offset, len, slot)) {
      int count = static_cast<int>(entries.size());
      if (count + kf::kEntriesStep > kf::kMaxEntries) return FILE_ERR_WRITE;
      if (m_szTag[0] != '\0') h.SetTag(m_szTag);
      return Relayout(s, count + kf::kEntriesStep, section, data, length, now, false);
    }
    if (!kf::WithinLimits(offset, len)) return FILE_ERR_WRITE;
    int code = 0;
    for (int attempt = 0; attempt < kvw::kWriteAttempts; ++attempt) {
      if (attempt > 0) env->SleepMs(kvw::kRetryWaitMs);
      code = kvw::WriteAt(*s.file, static_cast<uint64_t>(offset), data, length);
      if (code == 0) break;
    }
    // The directory still describes the old content, so the file keeps it.
    if (code != 0) return code;
    entries[static_cast<size_t>(slot)].Fill(section, offset, len, now);
  }
  if (m_szTag[0] != '\0') h.SetTag(m_szTag);
  return kvw::WriteHead(*s.file, h, entries);
}

// Rewrites the whole file with a directory of newCount entries: every used
// section in directory order, contiguous from the end of the directory, then
// (for section > 0) the new section. The complete new content, final header and
// directory included, is committed beside the file before the file is touched.
int CKVFile::Relayout(KvFileSession& s, int newCount, int section, const unsigned char* data,
                      unsigned length, int64_t now, bool truncate) {
  struct Move {
    int64_t from;
    int64_t length;
  };
  std::vector<kf::DirEntry> fresh;
  std::vector<Move> moves;
  if (!kvw::TryResize(fresh, static_cast<size_t>(newCount), kf::DirEntry::Fresh())) {
    return FILE_ERR_NOMEM;
  }
  moves.reserve(s.entries.size());
  int64_t pos = kf::DataStart(newCount);
  size_t next = 0;
  for (const kf::DirEntry& e : s.entries) {
    if (!e.Used()) continue;
    if (e.Offset() < 0 || e.Length() < 0) return FILE_ERR_READ;
    if (!kf::WithinLimits(pos, e.Length())) return FILE_ERR_WRITE;
    fresh[next] = e;
    fresh[next].SetOffset(pos);
    moves.push_back({e.Offset(), e.Length()});
    pos += e.Length();
    ++next;
  }
  if (section > 0) {
    if (next >= fresh.size() || !kf::WithinLimits(pos, length)) return FILE_ERR_WRITE;
    fresh[next].Fill(section, pos, length, now);
  }
  s.header.SetCount(newCount);

  int code = kvw::WriteReplacement(m_szPath, [&](File& out) {
    int c = kvw::WriteHead(out, s.header, fresh);
    if (c != 0) return c == FILE_ERR_NOMEM ? c : FILE_ERR_WRITE;
    std::vector<unsigned char> buf;
    if (!kvw::TryResize(buf, kvw::kCopyChunk)) return FILE_ERR_NOMEM;
    for (const Move& m : moves) {
      c = kvw::CopyRange(*s.file, m.from, m.length, out, buf);
      if (c != 0) return c;
    }
    if (section > 0 && length > 0 && !out.Write(data, length).ok()) return FILE_ERR_WRITE;
    return 0;
  });
  if (code != 0) return code;
  return kvw::ApplyPending(m_szPath, *s.file, truncate);
}

bool CKVFile::RemoveSections(const int* sections, int n) {
  if (n <= 0) return true;
  if (sections == nullptr) return Fail(FILE_ERR_DIRSIZE);
  return Run(true, [sections, n](KvFileSession& s) {
    for (int i = 0; i < n; ++i) {
      int found = kf::FindUsed(s.entries, sections[i]);
      if (found >= 0) s.entries[static_cast<size_t>(found)].Free();
    }
    return kvw::FinishRemoval(s);
  });
}

bool CKVFile::RemoveSectionsInRange(int low, int high) {
  return Run(true, [low, high](KvFileSession& s) {
    for (kf::DirEntry& e : s.entries) {
      if (e.Used() && e.Section() >= low && e.Section() <= high) e.Free();
    }
    return kvw::FinishRemoval(s);
  });
}

bool CKVFile::RemoveAllSections() { return RemoveSectionsInRange(1, 32767); }

bool CKVFile::ReadDirectory(void* header, void* entries, int* count, int capacity,
                            unsigned* fileSize) {
  try {
    if (count == nullptr) return Fail(FILE_ERR_DIRSIZE);
    *count = 0;
    if (!m_bOpen) return Fail(FILE_ERR_NOTINIT);
    KvFileSession s;
    int code = kvw::OpenFamilyFile(m_szPath, Disposition::kOpenExisting, true, &s.file);
    if (code != 0) return Fail(code);
    if (fileSize != nullptr) {
      uint64_t size = 0;
      if (!s.file->Size(&size).ok()) return Fail(FILE_ERR_READ);
      *fileSize = static_cast<unsigned>(std::min<uint64_t>(size, UINT32_MAX));
    }
    if (kvw::ReadHead(s) != 0) return Fail(FILE_ERR_READ);
    if (header != nullptr) std::memcpy(header, s.header.bytes.data(), s.headerBytes);
    if (s.headerBytes < kf::kHeaderSize) return Fail(FILE_ERR_HEADER);
    if (!s.header.HasSignature(m_szSignature)) return Fail(FILE_ERR_SIGNATURE);
    int n = s.header.Count();
    if (n < 0 || n > kf::kMaxReadableEntries) return Fail(FILE_ERR_READ);
    *count = n;
    if (n >= capacity || entries == nullptr) return Fail(FILE_ERR_DIRSIZE);
    code = kvw::ReadEntries(s);
    if (code != 0) return Fail(code);
    if (n > 0) std::memcpy(entries, s.entries.data(), kf::kEntrySize * static_cast<size_t>(n));
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(FILE_ERR_NOMEM);
  }
}

bool CKVFile::Pack() {
  return Run(true, [this](KvFileSession& s) {
    // Packing changes no content: the counter and the modified flag stay.
    int64_t now = GetEnv()->NowUnix();
    s.header.SetTime(now);
    return Relayout(s, static_cast<int>(s.entries.size()), 0, nullptr, 0, now, true);
  });
}

bool CKVFile::GetSpaceInfo(int* freeBytes, int* size) {
  return Run(true, [freeBytes, size](KvFileSession& s) {
    uint64_t fileSize = 0;
    if (!s.file->Size(&fileSize).ok()) return FILE_ERR_READ;
    int64_t used = kf::DataStart(static_cast<int64_t>(s.entries.size()));
    // A damaged length field can hold 16 digits; 999 of those would overflow.
    constexpr int64_t kLengthCap = int64_t{1} << 40;
    for (const kf::DirEntry& e : s.entries) {
      if (e.Used()) used += std::clamp<int64_t>(e.Length(), -kLengthCap, kLengthCap);
    }
    int64_t total = static_cast<int64_t>(fileSize);
    if (size != nullptr) *size = static_cast<int>(std::clamp<int64_t>(total, INT32_MIN, INT32_MAX));
    if (freeBytes != nullptr) {
      *freeBytes = static_cast<int>(std::clamp<int64_t>(total - used, INT32_MIN, INT32_MAX));
    }
    return 0;
  });
}

bool CKVFile::OpenStream(bool packFirst) {
  try {
    if (!m_bOpen) return Fail(FILE_ERR_NOTINIT);
    if (m_bStreamOpen) return Fail(FILE_ERR_OPEN);
    if (packFirst && !Pack()) return false;
    std::unique_ptr<File> file;
    int code = kvw::OpenFamilyFile(m_szPath, Disposition::kOpenExisting, true, &file);
    if (code != 0) return Fail(code);
    if (!file->Seek(0).ok()) return Fail(FILE_ERR_SEEK);
    m_hStream = file.release();
    m_bStreamOpen = true;
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(FILE_ERR_NOMEM);
  }
}

bool CKVFile::CloseStream() {
  delete m_hStream;
  m_hStream = nullptr;
  m_bStreamOpen = false;
  return true;
}

bool CKVFile::RewindStream() {
  if (!m_bStreamOpen) return Fail(FILE_ERR_OPEN);
  if (!m_hStream->Seek(0).ok()) return Fail(FILE_ERR_SEEK);
  return true;
}

bool CKVFile::ReadStream(void* buffer, unsigned n, unsigned* read) {
  if (read != nullptr) *read = 0;
  if (!m_bStreamOpen) return Fail(FILE_ERR_OPEN);
  if (n > 0 && buffer == nullptr) return Fail(FILE_ERR_DIRSIZE);
  size_t got = 0;
  if (!m_hStream->Read(buffer, n, &got).ok() || got == 0) return Fail(FILE_ERR_READ);
  if (read != nullptr) *read = static_cast<unsigned>(got);
  return true;
}

bool CKVFile::WriteStream(const void* buffer, unsigned n) {
  if (!m_bStreamOpen) return Fail(FILE_ERR_OPEN);
  if (n > 0 && (buffer == nullptr || !m_hStream->Write(buffer, n).ok())) {
    return Fail(FILE_ERR_WRITE);
  }
  return true;
}

bool CKVFile::GetModifiedFlag(char* flag) {
  return Run(false, [flag](KvFileSession& s) {
    if (flag != nullptr) *flag = s.header.Modified();
    return 0;
  });
}

bool CKVFile::SetModifiedFlag(char flag) {
  return Run(false, [flag](KvFileSession& s) {
    s.header.SetModified(flag);
    return kvw::RewriteHeader(s);
  });
}

int CKVFile::GetErrorCode() const { return m_nErrorCode; }

void CKVFile::Destroy() { delete this; }

const char* CKVFile::GetPath() const { return m_szPath; }

void CKVFile::SetPinned(unsigned char pinned) { m_bPinned = pinned; }

unsigned char CKVFile::IsPinned() const { return m_bPinned; }

bool CKVFile::GetWriteCount(int32_t* count, int32_t* time) {
  return Run(false, [count, time](KvFileSession& s) {
    if (count != nullptr) *count = static_cast<int32_t>(s.header.Counter());
    if (time != nullptr) *time = static_cast<int32_t>(s.header.Time());
    return 0;
  });
}

bool CKVFile::SetWriteCount(int32_t count) {
  return Run(false, [count](KvFileSession& s) {
    s.header.SetCounter(count);
    return kvw::RewriteHeader(s);
  });
}

bool CKVFile::GetTag(char* buffer, int size) {
  if (buffer == nullptr || size < 3) return Fail(FILE_ERR_DIRSIZE);
  std::memset(buffer, 0, static_cast<size_t>(size));
  return Run(false, [buffer](KvFileSession& s) {
    std::memcpy(buffer, s.header.bytes.data() + kf::kTagField.offset, kf::kTagField.width);
    return 0;
  });
}

void CKVFile::SetTag(const char* tag) {
  std::memset(m_szTag, 0, sizeof m_szTag);
  if (tag != nullptr) std::memcpy(m_szTag, tag, kvw::BoundedLength(tag, sizeof m_szTag));
}

void CKVFile::SetSignature(const char* signature) {
  std::memset(m_szSignature, 0, sizeof m_szSignature);
  if (signature != nullptr) {
    std::memcpy(m_szSignature, signature, kvw::BoundedLength(signature, sizeof m_szSignature));
  }
}

void CKVFile::BackupCopy(const char* subfolder) {
  try {
    if (!m_bOpen || !kvw::IsPlainName(subfolder) || kvw::Ctx().dataRoot[0] == '\0') return;
    kvw::platform::FileInfo info;
    if (!GetEnv()->GetFileInfo(m_szPath, &info).ok()) return;
    std::unique_ptr<File> file;
    if (kvw::OpenFamilyFile(m_szPath, Disposition::kOpenExisting, true, &file) != 0) return;
    BackupFrom(*file, subfolder);
  } catch (const std::bad_alloc&) {
  }
}

// Copies the file through its held handle, so the copy is a consistent one,
// to <data root>/T<n>/backup/<subfolder>/<local time>__<file name>.
void CKVFile::BackupFrom(File& file, const char* subfolder) {
  const kvw::Context& c = kvw::Ctx();
  // Without a data root there is no backup folder: never write at the top of a drive.
  if (c.dataRoot[0] == '\0' || !kvw::IsPlainName(subfolder)) return;
  kvw::platform::Env* env = GetEnv();
  std::string typeFolder = "T";
  typeFolder.append(std::to_string(c.taxType == 4 ? 5013 : c.taxType));
  std::string folder = std::string(c.dataRoot, kvw::BoundedLength(c.dataRoot, 256));
  for (const std::string& part : {typeFolder, std::string("backup"), std::string(subfolder)}) {
    folder = kvw::platform::JoinPath(folder, part);
  }
  env->CreateDirs(folder);
  std::time_t now = static_cast<std::time_t>(env->NowUnix());
  const std::tm* local = std::localtime(&now);
  char stamp[64] = {};
  if (local == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%Hh%Mm%Ss", local) == 0) {
    return;
  }
  std::string name = stamp;
  name.append("__").append(kvw::platform::BaseName(m_szPath));
  std::string target = kvw::platform::JoinPath(folder, name);
  kvw::platform::OpenOptions o;
  o.disposition = Disposition::kCreateAlways;
  std::unique_ptr<File> out;
  if (!env->OpenFile(target, o, &out).ok()) return;
  std::vector<unsigned char> buf;
  if (!kvw::TryResize(buf, kvw::kCopyChunk)) return;
  uint64_t size = 0;
  if (!file.Size(&size).ok()) return;
  kvw::CopyRange(file, 0, static_cast<int64_t>(size), *out, buf);
}

bool CKVFile::WriteSectionIf(
    int section, const void* data, unsigned length,
    const std::function<int(const unsigned char* current, unsigned length)>& check) {
  if (!m_bOpen) return Fail(FILE_ERR_NOTINIT);
  if (section < 1 || section > kf::kMaxSection) return Fail(FILE_ERR_NOSECTION);
  if (length > 0 && data == nullptr) return Fail(FILE_ERR_WRITE);
  const auto* bytes = static_cast<const unsigned char*>(data);
  return Run(true, [&, this](KvFileSession& s) {
    std::vector<unsigned char> current;
    bool exists = false;
    if (int code = kvw::ReadCurrentSection(s, section, &current, &exists); code != 0) return code;
    int answer = check(current.empty() ? nullptr : current.data(),
                       static_cast<unsigned>(current.size()));
    if (answer != 0) return answer;
    return WriteOnSession(s, section, bytes, length);
  });
}
