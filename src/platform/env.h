// The operating-system seam. Every file, lock, clock, process and loader call the
// library makes goes through an Env; env_posix.cpp and env_windows.cpp implement
// it for the two targets, and FaultEnv (fault_env.h) wraps one for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kvw::platform {

// Portable classification of an OS failure; os_error keeps the raw number
// (errno on POSIX, GetLastError() on Windows) for reports.
enum class Err : int {
  kOk = 0,
  kNotFound,          // no such file
  kPathNotFound,      // a folder of the path is missing
  kExists,            // create-new on an existing file
  kAccessDenied,      // permissions, or a folder where a file was expected
  kSharingViolation,  // another open holds the file exclusively
  kLockConflict,      // a byte range is locked by another open
  kDiskFull,
  kIo,  // any other read/write/seek failure
  kInvalidArgument,
  kUnsupported,
  kNoMemory,
};

struct Status {
  Err code = Err::kOk;
  int os_error = 0;

  bool ok() const { return code == Err::kOk; }
  static Status Ok() { return {}; }
  static Status Error(Err e, int os = 0) { return Status{e, os}; }
};

const char* ErrName(Err e);

enum class Access { kRead, kReadWrite };
// kExclusive: no other open of the file may coexist (Windows share mode 0; on
// POSIX an open-file-description write lock over the whole file, which also
// conflicts between two opens inside one process). kDenyWrite: others may
// still open the file to read it, but no exclusive open succeeds (Windows
// FILE_SHARE_READ; on POSIX a whole-file read lock of the same kind, which only
// exclusive opens respect), as a running program holds a file it owns.
enum class Share { kExclusive, kShared, kDenyWrite };
enum class Disposition {
  kOpenExisting,  // fail with kNotFound when missing
  kCreateNew,     // fail with kExists when present
  kCreateAlways,  // create or truncate (truncation happens after the lock is held)
  kOpenAlways,    // open, creating when missing
};

struct OpenOptions {
  Access access = Access::kReadWrite;
  Share share = Share::kShared;
  Disposition disposition = Disposition::kOpenExisting;
  bool write_through = false;  // FILE_FLAG_WRITE_THROUGH / O_DSYNC
};

enum class LockMode { kExclusive, kShared };

// An open file with a current position. All operations are synchronous.
class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at the current position; *got = 0 at end of file.
  virtual Status Read(void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at the current position, or fails (a short write is a
  // failure, kDiskFull when the disk is full; part of the data may be on disk).
  virtual Status Write(const void* buf, size_t n) = 0;
  virtual Status Seek(uint64_t offset) = 0;
  virtual Status Size(uint64_t* size) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  virtual Status Sync() = 0;
  // Non-blocking byte-range lock; may lie past the end of the file.
  // kLockConflict when another open holds a conflicting lock.
  virtual Status LockRange(uint64_t offset, uint64_t length, LockMode mode) = 0;
  virtual Status UnlockRange(uint64_t offset, uint64_t length) = 0;
  // Identity of the file object this handle refers to (device and inode on
  // POSIX, volume serial and file index on Windows): lets an opener check that
  // the path still names the file it locked.
  virtual Status Identity(uint64_t* id_hi, uint64_t* id_lo) = 0;
  // The size, the number of links (names) and the time of the last change of
  // the open file in one call: 0 links when it was deleted while open
  // (POSIX); where an open file cannot be deleted (Windows), 1. The time is in
  // nanoseconds since the epoch (0 where it is not known): with the size, it
  // tells whether anything wrote to the file since the last look.
  virtual Status SizeAndLinks(uint64_t* size, uint32_t* links, int64_t* modified);

  // Positioned read and write in one call (pread/pwrite, or an OVERLAPPED
  // offset on Windows): what ReadAt/WriteAt do, without the separate seek. The
  // file position afterwards is unspecified. *got = 0 at or past the end.
  virtual Status PositionedRead(uint64_t offset, void* buf, size_t n, size_t* got);
  virtual Status PositionedWrite(uint64_t offset, const void* buf, size_t n);

  // Helpers built on the primitives above.
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got);
  // Reads exactly n bytes or fails (kIo for a short read).
  Status ReadExactAt(uint64_t offset, void* buf, size_t n);
  Status WriteAt(uint64_t offset, const void* buf, size_t n);
};

struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the Unix epoch
  uint32_t mtime_nsec = 0;  // and the part of a second, where the file system keeps it
};

struct DirEntry {
  std::string name;  // without the folder
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// A loaded dynamic library; closed on destruction.
class Library {
 public:
  virtual ~Library() = default;
  virtual void* Symbol(const char* name) = 0;
};

// A started child process.
class Process {
 public:
  virtual ~Process() = default;
  // Waits for the end and returns its exit code (-1 when it could not be told).
  virtual int Wait() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The real operating system of this build.
  static Env* Default();

  // --- files
  virtual Status OpenFile(const std::string& path, const OpenOptions& options,
                          std::unique_ptr<File>* file) = 0;
  // kNotFound / kPathNotFound when nothing is at the path.
  virtual Status GetFileInfo(const std::string& path, FileInfo* info) = 0;
  virtual Status DeleteFile(const std::string& path) = 0;
  // Replaces an existing target (MoveFileEx with replace-existing on Windows).
  virtual Status RenameFile(const std::string& from, const std::string& to) = 0;
  // Gives the file the new name only while nothing has it: kExists when the
  // target is there, decided in one step.
  virtual Status RenameFileNoReplace(const std::string& from, const std::string& to) = 0;
  // Makes the names in a folder (a rename into it) durable: fsync of the folder
  // on POSIX; nothing to do on Windows, whose renames are written through.
  virtual Status SyncDir(const std::string& dir) = 0;
  virtual Status CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) = 0;
  // One folder level; kExists when it is there already.
  virtual Status CreateDir(const std::string& path) = 0;
  virtual Status RemoveDir(const std::string& path) = 0;
  // Entries of a folder whose names match a pattern of '*' and '?'
  // (case-insensitive on Windows, case-sensitive on POSIX); "." and ".." are
  // never listed. kPathNotFound when the folder is missing.
  virtual Status ListDir(const std::string& dir, const std::string& pattern,
                         std::vector<DirEntry>* entries) = 0;
  // Creates a new, uniquely named file with the prefix in dir (or, for an empty
  // dir, in TMP, else TMPDIR, else the platform's temporary folder), opened
  // exclusively for reading and writing.
  virtual Status CreateTempFile(const std::string& dir, const std::string& prefix,
                                std::string* path, std::unique_ptr<File>* file) = 0;

  // --- environment and identity
  virtual bool GetEnvVar(const std::string& name, std::string* value) = 0;
  // At most 15 characters; false when the system cannot tell.
  virtual bool ComputerName(std::string* name) = 0;
  // A new random UUID in the usual 36-character text form, lower case.
  virtual std::string NewUuidText() = 0;
  virtual int ProcessId() = 0;
  virtual std::string ExecutablePath() = 0;

  // --- time
  virtual void SleepMs(uint32_t ms) = 0;
  // Monotonic milliseconds (wraps like GetTickCount).
  virtual uint32_t TickMs() = 0;
  // Wall-clock seconds since the Unix epoch.
  virtual int64_t NowUnix() = 0;

  // --- dynamic loading
  virtual Status LoadLibrary(const std::string& name, std::unique_ptr<Library>* lib) = 0;

  // --- processes (used by tests that need several real processes)
  virtual Status StartProcess(const std::vector<std::string>& argv,
                              std::unique_ptr<Process>* process) = 0;
  // The same with the child's standard output and standard error going to
  // files (created, or emptied when present); an empty name leaves that stream
  // to the child as this process has it.
  virtual Status StartProcessWithOutput(const std::vector<std::string>& argv,
                                        const std::string& stdout_path,
                                        const std::string& stderr_path,
                                        std::unique_ptr<Process>* process) = 0;

  // --- helpers built on the primitives above
  // Creates the folder with every missing parent; ok when it exists.
  Status CreateDirs(const std::string& path);
  // Creates a new, uniquely named, empty folder with the prefix in the
  // temporary folder. The name is taken by creating the folder itself, so two
  // processes that start in the same moment never share one.
  Status CreateTempDir(const std::string& prefix, std::string* path);
  // Removes a folder with everything below it; ok when it is missing.
  Status RemoveTree(const std::string& path);
  bool FileExists(const std::string& path);
};

// The Env the library uses. Defaults to Env::Default(); tests install a
// FaultEnv with SetEnv and restore the previous one afterwards.
Env* GetEnv();
Env* SetEnv(Env* env);  // returns the previous one

// Whether the stream (stdout or stderr) is a terminal, where a program may
// redraw a progress line; false for files and pipes.
bool IsTerminal(std::FILE* stream);

}  // namespace kvw::platform
