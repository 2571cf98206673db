// POSIX (Linux) implementation of the Env.
//
// Exclusive opens are open-file-description write locks over the whole file
// (F_OFD_SETLK, l_len = 0): they conflict between any two opens, also inside one
// process, as Windows share modes do, and they work on NFSv4 and SMB mounts.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/path.h"

// StartProcessWithOutput hands this to posix_spawn, so a started program gets this process's
// environment as it is at that moment.
extern char** environ;

namespace kvw::platform {
namespace {

// Turns an errno value into one of the Env's own codes and keeps the raw number beside it in the
// Status. ListDir and the tests compare the code, so moving a value to another case changes what
// they see: ENOENT gives kNotFound, while ENOTDIR, where a file stands in the path in place of a
// folder, gives kPathNotFound. A value not listed becomes kIo.
Status FromErrno(int e) {
  switch (e) {
    case 0:
      return Status::Ok();
    case ENOENT:
      return Status::Error(Err::kNotFound, e);
    case ENOTDIR:
      return Status::Error(Err::kPathNotFound, e);
    case EEXIST:
      return Status::Error(Err::kExists, e);
    case EACCES:
    case EPERM:
    // Opening a folder for writing fails with EISDIR; OpenFile gives the same code for a folder
    // that a read-only open lets through.
    case EISDIR:
    case EROFS:
      return Status::Error(Err::kAccessDenied, e);
    case EAGAIN:
      return Status::Error(Err::kLockConflict, e);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Status::Error(Err::kDiskFull, e);
    case ENOMEM:
      return Status::Error(Err::kNoMemory, e);
    case EINVAL:
      return Status::Error(Err::kInvalidArgument, e);
    default:
      return Status::Error(Err::kIo, e);
  }
}

// Has to run before any other call that may change errno, so cleanup paths build the Status first
// and close the descriptor afterwards.
Status Errno() { return FromErrno(errno); }

// A read or write of an open descriptor is refused with EACCES (or EAGAIN)
// only where it meets another's byte-range lock that the file system
// enforces: an SMB (cifs) mount, whose server holds Windows' mandatory
// locks, or a local mandatory lock. Callers wait for those as for any lock.
Status IoErrno() {
  int e = errno;
  if (e == EACCES || e == EAGAIN) return Status::Error(Err::kLockConflict, e);
  return FromErrno(e);
}

// F_OFD_SETLK on a range; length 0 means "to the end, however far it grows".
int OfdLock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for OFD locks
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Owns one descriptor from construction on. Read, Write and Seek share the descriptor's file
// position; PositionedRead and PositionedWrite neither use nor move it.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the close
  }

  // One successful read call is enough, so *got may be smaller than n. Zero bytes with an Ok
  // status mean the end of the file, which is what ends the loop in CopyFile.
  Status Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) {
        *got = static_cast<size_t>(r);
        return Status::Ok();
      }
      if (errno != EINTR) return IoErrno();
    }
  }

  // Repeats until all n bytes are out, since write may take only part of them: if 3 of 10 go
  // through, p moves on by 3 and 7 remain. After an error, the bytes already written stay in the
  // file.
  Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return IoErrno();
      }
      // No progress and no error would keep the loop running for ever, so it is reported as a full
      // disk.
      if (w == 0) return Status::Error(Err::kDiskFull, ENOSPC);
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Status::Ok();
  }

  Status Seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Errno();
    return Status::Ok();
  }

  Status PositionedRead(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0) {
        *got = static_cast<size_t>(r);
        return Status::Ok();
      }
      if (errno != EINTR) return IoErrno();
    }
  }

  Status PositionedWrite(uint64_t offset, const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        return IoErrno();
      }
      if (w == 0) return Status::Error(Err::kDiskFull, ENOSPC);
      p += w;
      n -= static_cast<size_t>(w);
      // The offset moves together with p and n, so the rest of a short write lands right behind
      // the part already written.
      offset += static_cast<uint64_t>(w);
    }
    return Status::Ok();
  }

  Status Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno();
    *size = static_cast<uint64_t>(st.st_size);
    return Status::Ok();
  }

  // The three values come from one fstat and so belong together. The link count is 0 once the last
  // name of an open file is gone. The time is in nanoseconds since 1970: 2 s and 5 ns give
  // 2000000005.
  Status SizeAndLinks(uint64_t* size, uint32_t* links, int64_t* modified) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno();
    *size = static_cast<uint64_t>(st.st_size);
    *links = static_cast<uint32_t>(st.st_nlink);
    *modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return Status::Ok();
  }

  // Works in both directions: a larger size extends the file with zero bytes. The file position
  // stays where it was.
  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Errno();
    return Status::Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Errno();
    return Status::Ok();
  }

  Status LockRange(uint64_t offset, uint64_t length, LockMode mode) override {
    // fcntl reads a length of 0 as "to the end of the file", so an empty range would lock far more
    // than was asked for.
    if (length == 0) return Status::Error(Err::kInvalidArgument);
    short type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
    if (OfdLock(fd_, type, offset, length) != 0) {
      int e = errno;
      // EACCES is caught here because FromErrno would turn it into kAccessDenied, and a caller
      // waiting for the lock could not tell that it is merely taken.
      if (e == EAGAIN || e == EACCES) return Status::Error(Err::kLockConflict, e);
      return FromErrno(e);
    }
    return Status::Ok();
  }

  Status UnlockRange(uint64_t offset, uint64_t length) override {
    if (length == 0) return Status::Error(Err::kInvalidArgument);
    if (OfdLock(fd_, F_UNLCK, offset, length) != 0) return Errno();
    return Status::Ok();
  }

  // Device and inode number: two opens of one file give the same pair. An inode number can be used
  // again once its file is gone, so a comparison holds only while the files compared still exist
  // or are open.
  Status Identity(uint64_t* id_hi, uint64_t* id_lo) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno();
    *id_hi = static_cast<uint64_t>(st.st_dev);
    *id_lo = static_cast<uint64_t>(st.st_ino);
    return Status::Ok();
  }

 private:
  int fd_;
};

// Owns a dlopen handle and gives it back in the destructor. Addresses got from Symbol may point at
// unloaded code after that, so the object has to outlive their use.
class PosixLibrary final : public Library {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { ::dlclose(handle_); }
  void* Symbol(const char* name) override { return ::dlsym(handle_, name); }

 private:
  void* handle_;
};

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  // Reaps a child nobody has waited for, so that it does not stay behind as a zombie. This blocks
  // until the child ends.
  ~PosixProcess() override {
    if (pid_ > 0) Wait();
  }
  // The first call waits and sets pid_ to 0, because the system may give the number of a reaped
  // child to another process; later calls return the stored code. A normal exit gives its own
  // status, death by a signal gives 128 plus the signal number (signal 9 gives 137), and a failed
  // waitpid gives -1.
  int Wait() override {
    if (pid_ <= 0) return code_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = 0;
    if (r < 0) {
      code_ = -1;
    } else if (WIFEXITED(status)) {
      code_ = WEXITSTATUS(status);
    } else {
      code_ = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return code_;
  }

 private:
  pid_t pid_;
  int code_ = -1;
};

class PosixEnv final : public Env {
 public:
  // Opens, then locks, then truncates, and fills *file only when all of that has worked; on
  // failure *file stays empty. A share other than kExclusive and kDenyWrite takes no lock.
  Status OpenFile(const std::string& path, const OpenOptions& o,
                  std::unique_ptr<File>* file) override {
    file->reset();
    // A program started later must not inherit the descriptor: its copy would keep the open file
    // description, and the lock with it, alive after this process has closed its own.
    int flags = O_CLOEXEC;
    // A write lock needs a descriptor opened for writing: an exclusive
    // read-only open becomes a read-write open holding the lock.
    bool writable = o.access == Access::kReadWrite || o.share == Share::kExclusive;
    flags |= writable ? O_RDWR : O_RDONLY;
    switch (o.disposition) {
      case Disposition::kOpenExisting:
        break;
      case Disposition::kCreateNew:
        // With O_EXCL the check and the creation are one step, so of two callers creating the same
        // name one gets kExists.
        flags |= O_CREAT | O_EXCL;
        break;
      case Disposition::kCreateAlways:  // truncated below, once the lock is held
      case Disposition::kOpenAlways:
        flags |= O_CREAT;
        break;
    }
    // Each write then returns only after its data has been handed to the storage device.
    if (o.write_through) flags |= O_DSYNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    // Only an exclusive open for reading gets in here, as it asked for O_RDWR just for the sake of
    // the lock. A caller that wants to write gets the error instead.
    if (fd < 0 && writable && o.access == Access::kRead && errno == EACCES) {
      // Read-only medium or permissions: keep readers consistent with a read lock.
      fd = ::open(path.c_str(), (flags & ~O_RDWR) | O_RDONLY, 0666);
      writable = false;
    }
    if (fd < 0) return Errno();
    struct stat st;
    // A read-only open of a folder succeeds, so the kind is checked on the descriptor itself
    // rather than by a second look at the path.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Status::Error(Err::kAccessDenied, EISDIR);
    }
    if (o.share == Share::kExclusive || o.share == Share::kDenyWrite) {
      // Read locks coexist, so several kDenyWrite opens can hold a file together, yet each of them
      // keeps a write lock out. An exclusive open that fell back to a read-only descriptor also
      // takes the read lock.
      short type = o.share == Share::kExclusive && writable ? F_WRLCK : F_RDLCK;
      if (OfdLock(fd, type, 0, 0) != 0) {
        int e = errno;
        ::close(fd);
        // A refused open is a sharing violation; kLockConflict is kept for the byte ranges of
        // LockRange and for refused reads and writes.
        if (e == EAGAIN || e == EACCES) return Status::Error(Err::kSharingViolation, e);
        return FromErrno(e);
      }
    }
    if (o.disposition == Disposition::kCreateAlways && ::ftruncate(fd, 0) != 0) {
      Status s = Errno();
      ::close(fd);
      return s;
    }
    *file = std::make_unique<PosixFile>(fd);
    return Status::Ok();
  }

  // Follows symbolic links. The time is split in two: 1.5 s after 1970 gives mtime 1 and
  // mtime_nsec 500000000.
  Status GetFileInfo(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Errno();
    info->is_dir = S_ISDIR(st.st_mode);
    info->size = static_cast<uint64_t>(st.st_size);
    info->mtime = static_cast<int64_t>(st.st_mtime);
    info->mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    return Status::Ok();
  }

  Status DeleteFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Errno();
    return Status::Ok();
  }

  // Replaces an existing target file in one step, so others see either the old file or the new one
  // under that name.
  Status RenameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Errno();
    return Status::Ok();
  }

  Status RenameFileNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Status::Ok();
    }
    int e = errno;
    // These three say that the kernel or the file system lacks the flag. Any other error, EEXIST
    // for a taken name among them, is the real answer.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return FromErrno(e);
    // A file system without it: a second name (refused where the target
    // exists), then the first one goes.
    if (::link(from.c_str(), to.c_str()) != 0) return Errno();
    ::unlink(from.c_str());
    return Status::Ok();
  }

  // A new, renamed or deleted name is stored in its folder, so syncing the file alone does not
  // make the name durable. An empty dir means the current folder.
  Status SyncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Errno();
    int rc = ::fsync(fd);
    // Saved at once, because close may change errno.
    int e = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; their renames are as durable as they get.
    if (rc != 0 && e != EINVAL && e != EROFS) return FromErrno(e);
    return Status::Ok();
  }

  Status CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) override {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Errno();
    // Either the target must not exist yet, and O_EXCL turns an existing one into kExists, or its
    // old content is dropped before the copy starts.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
    int out = ::open(to.c_str(), flags, 0666);
    if (out < 0) {
      Status s = Errno();
      ::close(in);
      return s;
    }
    // From here on the two objects own the descriptors, so the early returns in the loop close
    // both.
    PosixFile src(in), dst(out);
    std::unique_ptr<char[]> buf(new char[65536]);
    for (;;) {
      size_t got = 0;
      Status s = src.Read(buf.get(), 65536, &got);
      if (!s.ok()) return s;
      if (got == 0) break;
      s = dst.Write(buf.get(), got);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  Status CreateDir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return Errno();
    return Status::Ok();
  }

  Status RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return Errno();
    return Status::Ok();
  }

  // Entries come in the order the file system gives them, unsorted; a caller that needs an order
  // sorts them itself.
  Status ListDir(const std::string& dir, const std::string& pattern,
                 std::vector<DirEntry>* entries) override {
    entries->clear();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Status s = Errno();
      // The missing thing is the folder that was to be searched, not a file in it, so the code
      // says path.
      if (s.code == Err::kNotFound) s.code = Err::kPathNotFound;
      return s;
    }
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // FNM_PERIOD keeps a leading dot from matching a wildcard: "*" does not list ".x", while
      // ".*" does. Upper and lower case are distinct.
      if (::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
      DirEntry entry;
      entry.name = e->d_name;
      struct stat st;
      std::string full = JoinPath(dir, entry.name);
      // An entry that cannot be examined, such as a link to nowhere, is still listed, with just
      // its name filled in.
      if (::stat(full.c_str(), &st) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.mtime = static_cast<int64_t>(st.st_mtime);
      }
      entries->push_back(std::move(entry));
    }
    ::closedir(d);
    return Status::Ok();
  }

  // Creates the file under a name not in use and returns it open and locked like an exclusive
  // open. An empty dir falls back to TMP, then TMPDIR, then /tmp.
  Status CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path,
                        std::unique_ptr<File>* file) override {
    std::string folder = dir;
    if (folder.empty() && !GetEnvVar("TMP", &folder)) {
      if (!GetEnvVar("TMPDIR", &folder)) folder = "/tmp";
    }
    std::string templ = JoinPath(folder, prefix + "XXXXXX");
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    // mkostemp replaces the six X's in place, hence the writable copy with its own terminator. It
    // creates the file for the owner only; the fchmod after it gives the mode an ordinary create
    // would, such as 0644 under a umask of 022.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Errno();
    ::fchmod(fd, 0666 & ~CurrentUmask());
    if (OfdLock(fd, F_WRLCK, 0, 0) != 0) {
      Status s = Errno();
      ::close(fd);
      ::unlink(name.data());
      return s;
    }
    *path = name.data();
    *file = std::make_unique<PosixFile>(fd);
    return Status::Ok();
  }

  // A variable set to nothing counts as not set, and *value is then left alone.
  bool GetEnvVar(const std::string& name, std::string* value) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') return false;
    *value = v;
    return true;
  }

  bool ComputerName(std::string* name) override {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return false;
    // gethostname need not terminate a name that it had to cut.
    buf[sizeof buf - 1] = '\0';
    std::string n(buf);
    if (n.empty()) return false;
    if (n.size() > 15) n.resize(15);
    *name = n;
    return true;
  }

  std::string NewUuidText() override {
    unsigned char b[16];
    size_t have = 0;
    // getrandom may return fewer bytes than asked for, so it is called until all 16 are there.
    while (have < sizeof b) {
      ssize_t r = ::getrandom(b + have, sizeof b - have, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      have += static_cast<size_t>(r);
    }
    if (have < sizeof b) {
      // No kernel randomness: fall back to a clock-seeded mix rather than fail.
      struct timespec ts;
      ::clock_gettime(CLOCK_REALTIME, &ts);
      uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                   static_cast<uint64_t>(::getpid());
      for (unsigned char& c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<unsigned char>(x);
      }
    }
    // Only the upper bits are fixed, the rest stay random: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in the next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the terminator.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
  }

  int ProcessId() override { return static_cast<int>(::getpid()); }

  std::string ExecutablePath() override {
    char buf[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
  }

  void SleepMs(uint32_t ms) override {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep stores the time still left in ts, so the next round sleeps only the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  // Wraps to 0 after 2^32 ms, about 49.7 days. The unsigned difference of two readings stays right
  // across one wrap; comparing the readings themselves does not.
  uint32_t TickMs() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

  int64_t NowUnix() override { return static_cast<int64_t>(::time(nullptr)); }

  Status LoadLibrary(const std::string& name, std::unique_ptr<Library>* lib) override {
    lib->reset();
    // RTLD_NOW resolves the library's functions now, so a missing one fails this call and not some
    // later one. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded afterwards.
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return Status::Error(Err::kNotFound);
    *lib = std::make_unique<PosixLibrary>(h);
    return Status::Ok();
  }

  Status StartProcess(const std::vector<std::string>& argv,
                      std::unique_ptr<Process>* process) override {
    // Empty paths leave the child's output where this process's own goes.
    return StartProcessWithOutput(argv, std::string(), std::string(), process);
  }

  Status StartProcessWithOutput(const std::vector<std::string>& argv,
                                const std::string& stdout_path, const std::string& stderr_path,
                                std::unique_ptr<Process>* process) override {
    process->reset();
    if (argv.empty()) return Status::Error(Err::kInvalidArgument);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These point into the strings of argv, which outlives the spawn call; nothing is copied.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0) return FromErrno(rc);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (!stdout_path.empty()) {
      rc = ::posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), flags, 0666);
    }
    if (rc == 0 && !stderr_path.empty()) {
      rc = ::posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), flags, 0666);
    }
    pid_t pid = 0;
    // Takes argv[0] as a path and does not search PATH. The posix_spawn family returns the error
    // number instead of setting errno, hence FromErrno(rc) rather than Errno().
    if (rc == 0) rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return FromErrno(rc);
    *process = std::make_unique<PosixProcess>(pid);
    return Status::Ok();
  }

 private:
  static mode_t CurrentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }
};

}  // namespace

bool IsTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

Env* Env::Default() {
  // Never destroyed (used until the last unload), and kept in the library's
  // own storage rather than the heap, so an unload leaves nothing behind.
  alignas(PosixEnv) static unsigned char storage[sizeof(PosixEnv)];
  // A function's static is initialised once even when several threads arrive together, so they all
  // get the same object.
  static PosixEnv* env = new (storage) PosixEnv;
  return env;
}

}  // namespace kvw::platform
