// Win32 implementation of the Env (the library's original target).
#include <rpc.h>
#include <windows.h>

#include <io.h>

// windows.h maps these names to their A/W forms; the Env methods keep theirs.
#undef DeleteFile
#undef CopyFile
#undef LoadLibrary
#undef CreateDirectory

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/env.h"
#include "platform/path.h"

namespace kvw::platform {
namespace {

// Sorts Win32 codes into the portable Err classes that callers branch on, and keeps the raw code
// in the Status for diagnosis. Several codes can share a class: a missing directory, an invalid
// drive and an unreachable network path all become kPathNotFound, while a missing file stays apart
// as kNotFound. A code without a case becomes kIo.
Status FromWin32(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS:
      return Status::Ok();
    case ERROR_FILE_NOT_FOUND:
      return Status::Error(Err::kNotFound, static_cast<int>(e));
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return Status::Error(Err::kPathNotFound, static_cast<int>(e));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Status::Error(Err::kExists, static_cast<int>(e));
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return Status::Error(Err::kAccessDenied, static_cast<int>(e));
    case ERROR_SHARING_VIOLATION:
      return Status::Error(Err::kSharingViolation, static_cast<int>(e));
    case ERROR_LOCK_VIOLATION:
      return Status::Error(Err::kLockConflict, static_cast<int>(e));
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Status::Error(Err::kDiskFull, static_cast<int>(e));
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Status::Error(Err::kNoMemory, static_cast<int>(e));
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return Status::Error(Err::kInvalidArgument, static_cast<int>(e));
    default:
      return Status::Error(Err::kIo, static_cast<int>(e));
  }
}

// Call this straight after the API that failed, because any other Win32 call in between may
// overwrite the thread's last error.
Status LastError() { return FromWin32(GetLastError()); }

// Divides before subtracting, so the result is rounded down to whole seconds, also for times
// before 1970. For example, 116444736000000000 ticks / 10000000 = 11644473600, and taking off the
// offset gives 0, the Unix epoch.
int64_t FileTimeToUnix(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  return static_cast<int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

// Owns the handle and closes it in the destructor, so a handle must be given to one WinFile and
// closed nowhere else. Read and Write work at the handle's file pointer, while the positioned
// calls carry their own offset.
class WinFile final : public File {
 public:
  explicit WinFile(HANDLE h) : h_(h) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  // May return fewer bytes than asked. At the end of the file ReadFile succeeds with zero bytes,
  // so callers see Ok with *got == 0 and have to check the count.
  Status Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    DWORD r = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(n), &r, nullptr)) return LastError();
    *got = r;
    return Status::Ok();
  }

  // Loops until everything is written, since WriteFile may accept only part of the buffer. With n
  // == 0 the loop is skipped and the result is Ok.
  Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD w = 0;
      if (!WriteFile(h_, p, static_cast<DWORD>(n), &w, nullptr)) return LastError();
      // A successful call that wrote nothing would repeat forever, so it is reported as a full
      // disk.
      if (w == 0) return Status::Error(Err::kDiskFull, ERROR_DISK_FULL);
      p += w;
      n -= w;
    }
    return Status::Ok();
  }

  // The handle is opened without FILE_FLAG_OVERLAPPED, so the OVERLAPPED only supplies the offset
  // and the call still blocks. Windows moves the file pointer as well, so a plain Read or Write
  // afterwards needs a Seek first.
  Status PositionedRead(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    // The 64-bit offset is split into halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD r = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(n), &r, &ov)) {
      // With an offset given, a read at or past the end is an error, not 0 bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) return Status::Ok();
      return LastError();
    }
    *got = r;
    return Status::Ok();
  }

  Status PositionedWrite(uint64_t offset, const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      // Built anew on each pass, because offset has moved on by the bytes already written. If 4096
      // bytes at offset 8192 are written as 1000 and then 3096, the second pass starts at 9192.
      OVERLAPPED ov;
      std::memset(&ov, 0, sizeof ov);
      ov.Offset = static_cast<DWORD>(offset);
      ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD w = 0;
      if (!WriteFile(h_, p, static_cast<DWORD>(n), &w, &ov)) return LastError();
      if (w == 0) return Status::Error(Err::kDiskFull, ERROR_DISK_FULL);
      p += w;
      n -= w;
      offset += w;
    }
    return Status::Ok();
  }

  // Seeking past the end is allowed and does not change the size; the file grows on a later write
  // or on SetEndOfFile.
  Status Seek(uint64_t offset) override {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN)) return LastError();
    return Status::Ok();
  }

  Status Size(uint64_t* size) override {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h_, &li)) return LastError();
    *size = static_cast<uint64_t>(li.QuadPart);
    return Status::Ok();
  }

  Status SizeAndLinks(uint64_t* size, uint32_t* links, int64_t* modified) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info)) return LastError();
    *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    *links = 1;  // an open file cannot be deleted here
    const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime;
    *modified = static_cast<int64_t>(ticks) * 100;  // from 1601: only compared
    return Status::Ok();
  }

  // SetEndOfFile cuts or extends the file at the current file pointer, so the Seek must come first
  // and must have succeeded. The pointer is left at the new end.
  Status Truncate(uint64_t size) override {
    Status s = Seek(size);
    if (!s.ok()) return s;
    if (!SetEndOfFile(h_)) return LastError();
    return Status::Ok();
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) return LastError();
    return Status::Ok();
  }

  // Never waits: a range held by someone else comes back at once as kLockConflict, and retrying is
  // up to the caller. Without the exclusive flag the lock is shared. The range may lie beyond the
  // end of the file.
  Status LockRange(uint64_t offset, uint64_t length, LockMode mode) override {
    if (length == 0) return Status::Error(Err::kInvalidArgument);
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
    if (mode == LockMode::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    if (!LockFileEx(h_, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
                    &ov)) {
      DWORD e = GetLastError();
      // Both codes mean that the lock could not be had immediately, so they are reported as
      // contention and not as an I/O failure.
      if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
        return Status::Error(Err::kLockConflict, static_cast<int>(e));
      }
      return FromWin32(e);
    }
    return Status::Ok();
  }

  // Windows releases a region only if offset and length match an earlier LockRange exactly; part
  // of a locked range, or two adjacent ranges in one call, cannot be unlocked.
  Status UnlockRange(uint64_t offset, uint64_t length) override {
    if (length == 0) return Status::Error(Err::kInvalidArgument);
    if (!UnlockFile(h_, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                    static_cast<DWORD>(length), static_cast<DWORD>(length >> 32))) {
      return LastError();
    }
    return Status::Ok();
  }

  // Volume serial number and file index together name the file itself, so two handles opened
  // through different paths can be recognised as the same file. Compare both values, since an
  // index is unique only within its volume.
  Status Identity(uint64_t* id_hi, uint64_t* id_lo) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info)) return LastError();
    *id_hi = info.dwVolumeSerialNumber;
    *id_lo = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return Status::Ok();
  }

 private:
  HANDLE h_;
};

// Holds one reference on the module and drops it in the destructor. Pointers obtained from Symbol
// must not be used after that, as the code behind them may be unmapped.
class WinLibrary final : public Library {
 public:
  explicit WinLibrary(HMODULE h) : h_(h) {}
  ~WinLibrary() override { FreeLibrary(h_); }
  void* Symbol(const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(h_, name));
  }

 private:
  HMODULE h_;
};

// Owns the process handle until the first Wait. Destroying the object without having waited blocks
// until the child exits.
class WinProcess final : public Process {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}
  ~WinProcess() override {
    if (h_ != nullptr) {
      Wait();
    }
  }
  int Wait() override {
    // A null handle marks a child that was already waited for, so repeated calls return the stored
    // exit code.
    if (h_ == nullptr) return code_;
    WaitForSingleObject(h_, INFINITE);
    DWORD code = 0;
    // An exit code that cannot be read is reported as -1.
    code_ = GetExitCodeProcess(h_, &code) ? static_cast<int>(code) : -1;
    CloseHandle(h_);
    h_ = nullptr;
    return code_;
  }

 private:
  HANDLE h_;
  int code_ = -1;
};

// Quotes one argument the way CommandLineToArgvW and the C runtime split it.
void AppendQuoted(std::string* cmd, const std::string& arg) {
  // An argument without blanks or quotes goes in unchanged, since backslashes are literal unless a
  // quote follows them. An empty one must be quoted, or it would vanish from the child's argument
  // list.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    cmd->append(arg);
    return;
  }
  cmd->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: one
      // backslash and a quote in the argument become three backslashes and a quote.
      cmd->append(backslashes * 2 + 1, '\\');
      cmd->push_back('"');
      backslashes = 0;
    } else {
      // Backslashes followed by an ordinary character are literal and are written as counted.
      cmd->append(backslashes, '\\');
      cmd->push_back(c);
      backslashes = 0;
    }
  }
  // Trailing backslashes end up before the closing quote, so they are doubled to keep it from
  // being escaped. An argument ending in one backslash ends in two, then the quote.
  cmd->append(backslashes * 2, '\\');
  cmd->push_back('"');
}

class WinEnv final : public Env {
 public:
  Status OpenFile(const std::string& path, const OpenOptions& o,
                  std::unique_ptr<File>* file) override {
    file->reset();
    DWORD access = GENERIC_READ | (o.access == Access::kReadWrite ? GENERIC_WRITE : 0);
    // None of the modes passes FILE_SHARE_DELETE, so Windows refuses to delete or rename the file
    // while it is open here.
    DWORD share = o.share == Share::kExclusive    ? 0
                  : o.share == Share::kDenyWrite ? FILE_SHARE_READ
                                                 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
    DWORD disp = OPEN_EXISTING;
    switch (o.disposition) {
      case Disposition::kOpenExisting:
        disp = OPEN_EXISTING;
        break;
      case Disposition::kCreateNew:
        disp = CREATE_NEW;
        break;
      case Disposition::kCreateAlways:
        disp = CREATE_ALWAYS;
        break;
      case Disposition::kOpenAlways:
        disp = OPEN_ALWAYS;
        break;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (o.write_through ? FILE_FLAG_WRITE_THROUGH : 0);
    HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disp, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    *file = std::make_unique<WinFile>(h);
    return Status::Ok();
  }

  Status GetFileInfo(const std::string& path, FileInfo* info) override {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d)) return LastError();
    info->is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    info->mtime = FileTimeToUnix(d.ftLastWriteTime);
    // The part of a second that FileTimeToUnix drops, in nanoseconds: a remainder of 1234567 ticks
    // gives 123456700.
    info->mtime_nsec = static_cast<uint32_t>(
        ((static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32 |
          d.ftLastWriteTime.dwLowDateTime) %
         10000000ULL) *
        100);
    return Status::Ok();
  }

  Status DeleteFile(const std::string& path) override {
    if (!DeleteFileA(path.c_str())) return LastError();
    return Status::Ok();
  }

  // Replaces an existing target. MOVEFILE_COPY_ALLOWED is not set, so a move of a file to another
  // volume fails instead of turning into a copy.
  Status RenameFile(const std::string& from, const std::string& to) override {
    if (!MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastError();
    }
    return Status::Ok();
  }

  // Without the replace flag an existing target makes the move fail, which callers see as kExists.
  Status RenameFileNoReplace(const std::string& from, const std::string& to) override {
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return LastError();
    return Status::Ok();
  }

  // Does nothing and reports success; the renames above ask for write-through themselves.
  Status SyncDir(const std::string&) override { return Status::Ok(); }

  Status CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) override {
    if (!CopyFileA(from.c_str(), to.c_str(), fail_if_exists ? TRUE : FALSE)) return LastError();
    return Status::Ok();
  }

  Status CreateDir(const std::string& path) override {
    if (!CreateDirectoryA(path.c_str(), nullptr)) return LastError();
    return Status::Ok();
  }

  Status RemoveDir(const std::string& path) override {
    if (!RemoveDirectoryA(path.c_str())) return LastError();
    return Status::Ok();
  }

  Status ListDir(const std::string& dir, const std::string& pattern,
                 std::vector<DirEntry>* entries) override {
    entries->clear();
    WIN32_FIND_DATAA fd;
    std::string spec = JoinPath(dir, pattern);
    HANDLE h = FindFirstFileA(spec.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // A pattern without matches is an empty listing, not an error. A missing directory gives
      // ERROR_PATH_NOT_FOUND and is still reported.
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return Status::Ok();
      return FromWin32(e);
    }
    do {
      // In a do-while loop, continue jumps to the condition, so FindNextFileA still moves on to
      // the next entry.
      if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
      DirEntry entry;
      entry.name = fd.cFileName;
      entry.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
      entry.mtime = FileTimeToUnix(fd.ftLastWriteTime);
      entries->push_back(std::move(entry));
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return Status::Ok();
  }

  Status CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path,
                        std::unique_ptr<File>* file) override {
    std::string folder = dir;
    // An empty dir falls back to TMP, then TEMP, then the system's temporary path, and finally the
    // current directory. GetEnvVar leaves folder untouched when it fails, so each step starts from
    // an empty string.
    if (folder.empty() && !GetEnvVar("TMP", &folder)) {
      if (!GetEnvVar("TEMP", &folder)) {
        char buf[MAX_PATH + 1];
        DWORD n = GetTempPathA(sizeof buf, buf);
        folder = (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string(".");
      }
    }
    char name[MAX_PATH + 1];
    // With 0 as the unique number, Windows picks a free name and creates an empty file under it,
    // which reserves the name.
    if (GetTempFileNameA(folder.c_str(), prefix.c_str(), 0, name) == 0) return LastError();
    OpenOptions o;
    o.access = Access::kReadWrite;
    o.share = Share::kExclusive;
    // The file already exists at this point, so kCreateNew would fail.
    o.disposition = Disposition::kCreateAlways;
    Status s = OpenFile(name, o, file);
    if (!s.ok()) {
      // Removes the placeholder made above. The status was saved in s beforehand, so this call
      // cannot disturb it.
      DeleteFileA(name);
      return s;
    }
    *path = name;
    return Status::Ok();
  }

  bool GetEnvVar(const std::string& name, std::string* value) override {
    char buf[32768];
    DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
    // Zero means unset or empty, and both count as absent. If the buffer is too small, the return
    // value is the size needed, which is not less than sizeof buf.
    if (n == 0 || n >= sizeof buf) return false;
    value->assign(buf, n);
    return true;
  }

  bool ComputerName(std::string* name) override {
    char buf[MAX_COMPUTERNAME_LENGTH + 1];
    // On input n is the buffer size, on output the length without the terminator.
    DWORD n = sizeof buf;
    if (!GetComputerNameA(buf, &n) || n == 0) return false;
    std::string s(buf, n);
    if (s.size() > 15) s.resize(15);
    *name = s;
    return true;
  }

  std::string NewUuidText() override {
    UUID u;
    if (UuidCreate(&u) != RPC_S_OK) std::memset(&u, 0, sizeof u);
    RPC_CSTR text = nullptr;
    std::string out;
    if (UuidToStringA(&u, &text) == RPC_S_OK && text != nullptr) {
      out = reinterpret_cast<const char*>(text);
      RpcStringFreeA(&text);
    }
    for (char& c : out) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  int ProcessId() override { return static_cast<int>(GetCurrentProcessId()); }

  std::string ExecutablePath() override {
    char buf[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A path that does not fit is cut off and returns the full buffer size, so it yields an empty
    // string rather than a wrong path.
    if (n == 0 || n >= sizeof buf) return {};
    return std::string(buf, n);
  }

  void SleepMs(uint32_t ms) override { Sleep(ms); }
  uint32_t TickMs() override { return GetTickCount(); }
  int64_t NowUnix() override { return static_cast<int64_t>(std::time(nullptr)); }

  Status LoadLibrary(const std::string& name, std::unique_ptr<Library>* lib) override {
    lib->reset();
    HMODULE h = LoadLibraryA(name.c_str());
    if (h == nullptr) return LastError();
    *lib = std::make_unique<WinLibrary>(h);
    return Status::Ok();
  }

  Status StartProcess(const std::vector<std::string>& argv,
                      std::unique_ptr<Process>* process) override {
    return StartProcessWithOutput(argv, std::string(), std::string(), process);
  }

  // Empty output paths leave that stream as it is. On success the returned Process owns the
  // child's handle; on failure *process stays null.
  Status StartProcessWithOutput(const std::vector<std::string>& argv,
                                const std::string& stdout_path, const std::string& stderr_path,
                                std::unique_ptr<Process>* process) override {
    process->reset();
    if (argv.empty()) return Status::Error(Err::kInvalidArgument);
    std::string cmd;
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) cmd.push_back(' ');
      AppendQuoted(&cmd, argv[i]);
    }
    // CreateProcessA takes a non-const command line, so it gets a writable, terminated copy.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    // Inheritable handles of the output files, closed here once the child has its own.
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    auto open_output = [](const std::string& path, HANDLE* h) {
      SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      *h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      return *h != INVALID_HANDLE_VALUE;
    };
    auto close_outputs = [&out, &err]() {
      if (out != nullptr && out != INVALID_HANDLE_VALUE) CloseHandle(out);
      if (err != nullptr && err != INVALID_HANDLE_VALUE) CloseHandle(err);
    };
    if ((!stdout_path.empty() && !open_output(stdout_path, &out)) ||
        (!stderr_path.empty() && !open_output(stderr_path, &err))) {
      // Read the error before closing the handles, since CloseHandle may change it.
      Status s = LastError();
      close_outputs();
      return s;
    }
    // STARTF_USESTDHANDLES applies to all three streams at once, so those not redirected must be
    // filled with the parent's own handles.
    if (out != nullptr || err != nullptr) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = out != nullptr ? out : GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = err != nullptr ? err : GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    // argv[0] is passed as the application name, so PATH is not searched for it. Handle
    // inheritance is on for the output files; handles from OpenFile are created without an
    // inheritable security descriptor and stay out of the child.
    BOOL started = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    Status failure = started ? Status::Ok() : LastError();
    close_outputs();
    if (!started) return failure;
    // The thread handle is not needed, and closing it does not affect the running child.
    CloseHandle(pi.hThread);
    *process = std::make_unique<WinProcess>(pi.hProcess);
    return Status::Ok();
  }
};

}  // namespace

bool IsTerminal(std::FILE* stream) { return stream != nullptr && _isatty(_fileno(stream)) != 0; }

// Initialisation of a function-local static is thread-safe, so concurrent first calls get the same
// object. Callers must not delete it.
Env* Env::Default() {
  static WinEnv* env = new WinEnv;  // never destroyed: used until the last unload
  return env;
}

}  // namespace kvw::platform
