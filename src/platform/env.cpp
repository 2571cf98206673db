/*
 * Supplies the parts of the OS seam that need no system call of their own: each is composed from
 * the virtual primitives, so a wrapping Env or File sees every step. File's positioned operations
 * are a Seek followed by Read or Write, and so move the shared file position. Env's folder helpers
 * look at a path first and then act on it, recursing up for creation and down for removal. GetEnv
 * falls back to the default Env until SetEnv installs another.
 */
#include "platform/env.h"

#include "platform/path.h"

namespace kvw::platform {

const char* ErrName(Err e) {
  switch (e) {
    case Err::kOk:
      return "ok";
    case Err::kNotFound:
      return "not found";
    case Err::kPathNotFound:
      return "path not found";
    case Err::kExists:
      return "exists";
    case Err::kAccessDenied:
      return "access denied";
    case Err::kSharingViolation:
      return "sharing violation";
    case Err::kLockConflict:
      return "lock conflict";
    case Err::kDiskFull:
      return "disk full";
    case Err::kIo:
      return "i/o error";
    case Err::kInvalidArgument:
      return "invalid argument";
    case Err::kUnsupported:
      return "unsupported";
    case Err::kNoMemory:
      return "out of memory";
  }
  return "unknown";
}

// Fallback for a File that can tell only its size: one link, and 0 for an unknown time.
Status File::SizeAndLinks(uint64_t* size, uint32_t* links, int64_t* modified) {
  *links = 1;
  *modified = 0;
  return Size(size);
}

Status File::PositionedRead(uint64_t offset, void* buf, size_t n, size_t* got) {
  return ReadAt(offset, buf, n, got);
}

Status File::PositionedWrite(uint64_t offset, const void* buf, size_t n) {
  return WriteAt(offset, buf, n);
}

// Issues a single Read, so *got may be less than n; it is 0 if the seek fails.
Status File::ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  Status s = Seek(offset);
  if (!s.ok()) return s;
  return Read(buf, n, got);
}

Status File::ReadExactAt(uint64_t offset, void* buf, size_t n) {
  Status s = Seek(offset);
  if (!s.ok()) return s;
  auto* p = static_cast<unsigned char*>(buf);
  // Read may deliver less than asked, so the loop continues from where it stopped. With n = 10 and
  // 6 bytes left in the file, it gets 6, then 0, and returns kIo with those 6 already in buf.
  while (n > 0) {
    size_t got = 0;
    s = Read(p, n, &got);
    if (!s.ok()) return s;
    if (got == 0) return Status::Error(Err::kIo);
    p += got;
    n -= got;
  }
  return Status::Ok();
}

Status File::WriteAt(uint64_t offset, const void* buf, size_t n) {
  Status s = Seek(offset);
  if (!s.ok()) return s;
  return Write(buf, n);
}

Status Env::CreateDirs(const std::string& path) {
  if (path.empty()) return Status::Error(Err::kInvalidArgument);
  FileInfo info;
  Status s = GetFileInfo(path, &info);
  if (s.ok()) return info.is_dir ? Status::Ok() : Status::Error(Err::kExists);
  std::string parent = DirName(path);
  if (!parent.empty() && parent != path) {
    // A drive ("C:") or the root ("/") has no parent to create.
    bool is_root = parent.size() <= 1 || (parent.size() == 2 && parent[1] == ':');
    if (!is_root) {
      s = CreateDirs(parent);
      if (!s.ok()) return s;
    }
  }
  s = CreateDir(path);
  // Another process may have created the folder since the lookup above, so kExists counts as
  // success.
  if (s.code == Err::kExists) return Status::Ok();
  return s;
}

Status Env::CreateTempDir(const std::string& prefix, std::string* path) {
  // A temporary file's name is unique only while the file exists (Windows
  // hands out a deleted name again), so the folder beside it is claimed with
  // one CreateDir, which fails for everyone but the first, and a loser tries
  // again with a new name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string file;
    std::unique_ptr<File> f;
    Status s = CreateTempFile("", prefix, &file, &f);
    if (!s.ok()) return s;
    f.reset();
    std::string dir = file + ".d";
    s = CreateDir(dir);
    // Deleted only after CreateDir, so the file reserves its name while the folder is claimed.
    DeleteFile(file);
    if (s.ok()) {
      *path = dir;
      return s;
    }
    if (s.code != Err::kExists) return s;
  }
  return Status::Error(Err::kExists);
}

Status Env::RemoveTree(const std::string& path) {
  FileInfo info;
  Status s = GetFileInfo(path, &info);
  if (!s.ok()) {
    return (s.code == Err::kNotFound || s.code == Err::kPathNotFound) ? Status::Ok() : s;
  }
  if (!info.is_dir) return DeleteFile(path);
  std::vector<DirEntry> entries;
  s = ListDir(path, "*", &entries);
  if (!s.ok()) return s;
  // Children go before their folder. The first failure ends the walk, leaving what was already
  // deleted gone.
  for (const DirEntry& e : entries) {
    std::string child = JoinPath(path, e.name);
    s = e.is_dir ? RemoveTree(child) : DeleteFile(child);
    if (!s.ok()) return s;
  }
  return RemoveDir(path);
}

bool Env::FileExists(const std::string& path) {
  FileInfo info;
  return GetFileInfo(path, &info).ok();
}

namespace {
Env* g_env = nullptr;
}

Env* GetEnv() { return g_env != nullptr ? g_env : Env::Default(); }

Env* SetEnv(Env* env) {
  // Taken through GetEnv, so with nothing installed the caller receives the default Env, not null.
  Env* previous = GetEnv();
  g_env = env;
  return previous;
}

}  // namespace kvw::platform
