// A stand-in for the external record manager, built only for the tests: the
// same call entry over a simple store of its own. Keys are sorted sets of
// (collated key bytes, record id); a record's id is its position.
//
// Several processes share a file as they do the real one's: every call on an
// open file runs under an exclusive lock of the file's operation byte, reads
// the file again when its generation changed since this process last saw it,
// and writes the whole file back (with the next generation) when it changed
// anything. Every process that has the file open holds a shared lock on its
// use byte, so a Create that would replace it sees it in use (25); an open in
// mode -4 holds it exclusively, and any open that clashes with that, in this
// process or another, is refused with 85 (it takes no operation lock and its
// changes are written at its close, as nobody else can look meanwhile). A Create
// writes the new file beside the path and moves it there in one step, so the
// path holds the old file or the whole new one, and of two creators that must
// not replace a file one gets 59.
//
// File layout (little-endian): "FC" 0 0, record length (2), page size (2),
// version (2), number of keys k (2), file flags (2), 0 (2), generation (4), k
// key specifications of 16 bytes, the 256-byte collating table, the next
// record id (4), the number of records (4), then per record its id (4), its
// length (2) and its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "recmgr/record_manager.h"

#if defined(_WIN32)
#define DOUBLE_EXPORT __declspec(dllexport)
#else
#define DOUBLE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" DOUBLE_EXPORT int KVW_RECORD_MANAGER_CC BTRCALL(uint16_t operation, void* positionBlock,
                                                           void* data, uint32_t* dataLength,
                                                           void* keyBuffer, uint8_t keyLength,
                                                           int8_t keyNumber);
static_assert(std::is_same_v<decltype(&BTRCALL), kvw::recmgr::RecordManagerEntry>);

namespace {

// Statuses in the record manager's numbering.
enum : int {
  kOk = 0,
  kInvalidOperation = 1,
  kIoError = 2,
  kNotOpen = 3,
  kKeyNotFound = 4,
  kDuplicate = 5,
  kInvalidKeyNumber = 6,
  kKeyNumberDiffers = 7,
  kInvalidPositioning = 8,
  kEndOfFile = 9,
  kKeyNotModifiable = 10,
  kFileNotFound = 12,
  kKeyBufferTooShort = 21,
  kDataBufferTooShort = 22,
  kCreateIoError = 25,
  kInvalidKeyCount = 26,
  kInvalidKeyPosition = 27,
  kInvalidRecordLength = 28,
  kInvalidKeyLength = 29,
  kNotRecordManagerFile = 30,
  kInvalidRecordAddress = 43,
  kFileExists = 59,
  kFileLocked = 85,
};

// The open mode that keeps every other open out, in this process or another.
constexpr int kOpenExclusive = -4;

enum : uint16_t {
  kFlagDuplicates = 1,
  kFlagModifiable = 2,
  kFlagBinary = 4,
  kFlagNullKey = 8,
  kFlagAltCollate = 32,
  kFlagExtendedType = 0x100,
};

// Extended key types (descriptor offset 10) read as numbers.
enum : uint8_t {
  kTypeInteger = 1,
  kTypeUnsignedBinary = 14,
  kTypeAutoIncrement = 15,
};

constexpr size_t kHeaderFixed = 20;
constexpr size_t kGenerationAt = 16;
// Lock bytes far past the data: the operation lock and the use lock.
constexpr uint64_t kOperationByte = uint64_t{1} << 61;
constexpr uint64_t kUseByte = kOperationByte + 1;
constexpr size_t kKeySpecSize = 16;
constexpr int kMaxKeys = 119;
constexpr uint16_t kVersion = 0x0700;
constexpr char kHandleMagic[4] = {'D', 'B', 'L', '1'};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Store32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One open file of the operating system, with byte-range locks.
class OsFile {
 public:
  OsFile() = default;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  ~OsFile() { Close(); }

  // 0, kFileNotFound or kIoError.
  int Open(const std::string& path) {
    Close();
#if defined(_WIN32)
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kFileNotFound : kIoError;
    }
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return errno == ENOENT ? kFileNotFound : kIoError;
#endif
    return kOk;
  }
  // A new file that must not exist yet.
  bool CreateNew(const std::string& path) {
    Close();
#if defined(_WIN32)
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    return h_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd_ >= 0;
#endif
  }
  bool IsOpen() const {
#if defined(_WIN32)
    return h_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }
  void Close() {
#if defined(_WIN32)
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

  bool ReadAll(std::vector<uint8_t>* out) {
    out->clear();
    uint8_t buf[65536];
    for (uint64_t at = 0;;) {
      size_t got = 0;
      if (!ReadAt(at, buf, sizeof buf, &got)) return false;
      if (got == 0) return true;
      out->insert(out->end(), buf, buf + got);
      at += got;
    }
  }
  bool ReadAt(uint64_t at, void* buf, size_t n, size_t* got) {
#if defined(_WIN32)
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(n), &done, &o)) {
      *got = 0;
      return GetLastError() == ERROR_HANDLE_EOF;
    }
    *got = done;
    return true;
#else
    ssize_t r;
    do {
      r = ::pread(fd_, buf, n, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    *got = r > 0 ? static_cast<size_t>(r) : 0;
    return r >= 0;
#endif
  }
  // The whole content, replacing what was there.
  bool WriteAll(const std::vector<uint8_t>& bytes) {
#if defined(_WIN32)
    OVERLAPPED o = {};
    DWORD done = 0;
    if (!WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &o) ||
        done != bytes.size()) {
      return false;
    }
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(bytes.size());
    return SetFilePointerEx(h_, end, nullptr, FILE_BEGIN) && SetEndOfFile(h_);
#else
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t w = ::pwrite(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    return ::ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0;
#endif
  }

  // A one-byte lock; wait: block until it is granted.
  bool Lock(uint64_t at, bool exclusive, bool wait) {
#if defined(_WIN32)
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD flags =
        (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return LockFileEx(h_, flags, 0, 1, 0, &o) != 0;
#else
    struct flock fl = {};
    fl.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
#endif
  }
  void Unlock(uint64_t at) {
#if defined(_WIN32)
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    UnlockFileEx(h_, 0, 1, 0, &o);
#else
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    ::fcntl(fd_, F_OFD_SETLK, &fl);
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// Moves a finished file to the path in one step: over what is there
// (replace), or only when nothing is there.
bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace) {
#if defined(_WIN32)
  return MoveFileExA(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) != 0;
#else
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  bool ok = ::link(from.c_str(), to.c_str()) == 0;
  ::unlink(from.c_str());
  return ok;
#endif
}

void RemoveFile(const std::string& path) {
#if defined(_WIN32)
  DeleteFileA(path.c_str());
#else
  ::unlink(path.c_str());
#endif
}

int ProcessNumber() {
#if defined(_WIN32)
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

struct KeySpec {
  uint16_t position = 1;  // 1-based
  uint16_t length = 0;
  uint16_t flags = 0;
  uint8_t raw[kKeySpecSize] = {};
};

using Index = std::set<std::pair<std::string, uint32_t>>;

struct Store {
  std::string path;
  uint16_t recordLength = 0;
  uint16_t pageSize = 0;
  uint16_t fileFlags = 0;
  std::vector<KeySpec> keys;
  uint8_t collate[256] = {};
  uint32_t nextId = 1;
  std::map<uint32_t, std::vector<uint8_t>> records;
  std::vector<Index> indexes;
  int handles = 0;
  bool exclusive = false;  // opened with mode -4: no second open anywhere
  bool dirty = false;
  uint32_t generation = 0;  // of the content held, 0: none yet
  OsFile file;

  // The key bytes of a record as stored (missing bytes of a short record are 0).
  std::string RawKey(const std::vector<uint8_t>& rec, size_t k) const {
    const KeySpec& ks = keys[k];
    std::string out(ks.length, '\0');
    for (size_t i = 0; i < ks.length; ++i) {
      size_t at = ks.position - 1 + i;
      if (at < rec.size()) out[i] = static_cast<char>(rec[at]);
    }
    return out;
  }

  // A form whose byte order is the key's order: binary keys are little-endian
  // unsigned numbers, so they are reversed, and an integer of the extended
  // types signed or unsigned as its type says (a signed one with its sign bit
  // flipped, so that negative values come first); text keys go through the
  // table.
  std::string Sortable(const std::string& raw, size_t k) const {
    const KeySpec& ks = keys[k];
    std::string out = raw;
    const uint8_t type = ks.raw[10];
    const bool extended = (ks.flags & kFlagExtendedType) != 0;
    const bool integer = extended && (type == kTypeInteger || type == kTypeUnsignedBinary ||
                                      type == kTypeAutoIncrement);
    if ((ks.flags & kFlagBinary) || integer) {
      std::reverse(out.begin(), out.end());
      if (extended && (type == kTypeInteger || type == kTypeAutoIncrement) && !out.empty()) {
        out[0] = static_cast<char>(static_cast<uint8_t>(out[0]) ^ 0x80u);
      }
    } else if (ks.flags & kFlagAltCollate) {
      for (char& c : out) c = static_cast<char>(collate[static_cast<uint8_t>(c)]);
    }
    return out;
  }

  bool Indexed(const std::string& raw, size_t k) const {
    if (!(keys[k].flags & kFlagNullKey)) return true;
    return raw.find_first_not_of('\0') != std::string::npos;
  }

  void AddToIndexes(uint32_t id, const std::vector<uint8_t>& rec) {
    for (size_t k = 0; k < keys.size(); ++k) {
      std::string raw = RawKey(rec, k);
      if (Indexed(raw, k)) indexes[k].insert({Sortable(raw, k), id});
    }
  }

  void RemoveFromIndexes(uint32_t id, const std::vector<uint8_t>& rec) {
    for (size_t k = 0; k < keys.size(); ++k) indexes[k].erase({Sortable(RawKey(rec, k), k), id});
  }

  // Another record than `self` holding the same value of a unique key.
  bool Clashes(const std::vector<uint8_t>& rec, uint32_t self) const {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].flags & kFlagDuplicates) continue;
      std::string raw = RawKey(rec, k);
      if (!Indexed(raw, k)) continue;
      std::string s = Sortable(raw, k);
      auto it = indexes[k].lower_bound({s, 0});
      for (; it != indexes[k].end() && it->first == s; ++it) {
        if (it->second != self) return true;
      }
    }
    return false;
  }

  std::vector<uint8_t> Encode() const {
    std::vector<uint8_t> out = {'F', 'C', 0, 0};
    Put16(&out, recordLength);
    Put16(&out, pageSize);
    Put16(&out, kVersion);
    Put16(&out, static_cast<uint16_t>(keys.size()));
    Put16(&out, fileFlags);
    Put16(&out, 0);
    Put32(&out, generation);
    for (const KeySpec& ks : keys) out.insert(out.end(), ks.raw, ks.raw + kKeySpecSize);
    out.insert(out.end(), collate, collate + 256);
    Put32(&out, nextId);
    Put32(&out, static_cast<uint32_t>(records.size()));
    for (const auto& [id, rec] : records) {
      Put32(&out, id);
      Put16(&out, static_cast<uint16_t>(rec.size()));
      out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
  }

  // False when the bytes are not a whole file of this kind.
  bool Decode(const std::vector<uint8_t>& in) {
    if (in.size() < kHeaderFixed || std::memcmp(in.data(), "FC\0\0", 4) != 0) return false;
    recordLength = Get16(&in[4]);
    pageSize = Get16(&in[6]);
    size_t k = Get16(&in[10]);
    fileFlags = Get16(&in[12]);
    generation = Get32(&in[kGenerationAt]);
    size_t at = kHeaderFixed + k * kKeySpecSize;
    if (k < 1 || static_cast<int>(k) > kMaxKeys || in.size() < at + 256 + 8) return false;
    keys.assign(k, KeySpec());
    for (size_t i = 0; i < k; ++i) {
      KeySpec& ks = keys[i];
      std::memcpy(ks.raw, &in[kHeaderFixed + i * kKeySpecSize], kKeySpecSize);
      ks.position = Get16(ks.raw);
      ks.length = Get16(ks.raw + 2);
      ks.flags = Get16(ks.raw + 4);
    }
    std::memcpy(collate, &in[at], 256);
    at += 256;
    nextId = Get32(&in[at]);
    uint32_t count = Get32(&in[at + 4]);
    at += 8;
    indexes.assign(k, Index());
    records.clear();
    for (uint32_t i = 0; i < count; ++i) {
      if (in.size() < at + 6) return false;
      uint32_t id = Get32(&in[at]);
      size_t len = Get16(&in[at + 4]);
      at += 6;
      if (in.size() < at + len) return false;
      std::vector<uint8_t> rec(in.begin() + static_cast<std::ptrdiff_t>(at),
                               in.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      AddToIndexes(id, rec);
      records[id] = std::move(rec);
    }
    return true;
  }
};

bool FileExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

struct Handle {
  std::shared_ptr<Store> store;
  int currentKey = -1;     // key of the last keyed get, -1 after a step
  uint32_t currentId = 0;  // 0: no current record
};

struct State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Store>> open;  // by path
  std::map<uint32_t, Handle> handles;
  uint32_t nextHandle = 1;
  uint32_t nextScratch = 1;
};

// Brings the store up to what its file holds now; under the operation lock.
int Refresh(Store& s) {
  uint8_t head[kHeaderFixed];
  size_t got = 0;
  if (!s.file.ReadAt(0, head, sizeof head, &got)) return kIoError;
  if (got == sizeof head && s.generation != 0 && Get32(head + kGenerationAt) == s.generation) {
    return kOk;
  }
  std::vector<uint8_t> bytes;
  if (!s.file.ReadAll(&bytes)) return kIoError;
  Store fresh;
  if (!fresh.Decode(bytes)) return kNotRecordManagerFile;
  s.recordLength = fresh.recordLength;
  s.pageSize = fresh.pageSize;
  s.fileFlags = fresh.fileFlags;
  s.keys = std::move(fresh.keys);
  std::memcpy(s.collate, fresh.collate, sizeof s.collate);
  s.nextId = fresh.nextId;
  s.records = std::move(fresh.records);
  s.indexes = std::move(fresh.indexes);
  s.generation = fresh.generation;
  s.dirty = false;
  return kOk;
}

// Writes a changed store back under the next generation; under the operation lock.
int WriteBack(Store& s) {
  if (!s.dirty) return kOk;
  s.dirty = false;
  ++s.generation;
  if (s.generation == 0) s.generation = 1;
  if (s.file.WriteAll(s.Encode())) return kOk;
  s.generation = 0;  // what the file holds is read again next time
  return kIoError;
}

State& TheState() {
  static State state;
  return state;
}

std::string PathFrom(const void* keyBuffer, uint8_t keyLength) {
  const char* p = static_cast<const char*>(keyBuffer);
  size_t n = 0;
  while (n < keyLength && p[n] != '\0') ++n;
  return std::string(p, n);
}

Handle* HandleOf(State& st, void* positionBlock) {
  if (positionBlock == nullptr) return nullptr;
  auto* pb = static_cast<uint8_t*>(positionBlock);
  if (std::memcmp(pb, kHandleMagic, 4) != 0) return nullptr;
  auto it = st.handles.find(Get32(pb + 4));
  return it == st.handles.end() ? nullptr : &it->second;
}

// Hands a record to the caller: cut to the buffer (status 22) when it is longer.
int Deliver(const Store& s, const std::vector<uint8_t>& rec, int key, void* data,
            uint32_t* dataLength, void* keyBuffer, uint8_t keyLength) {
  if (keyBuffer != nullptr && key >= 0) {
    std::string raw = s.RawKey(rec, static_cast<size_t>(key));
    std::memcpy(keyBuffer, raw.data(), std::min<size_t>(raw.size(), keyLength));
  }
  if (*dataLength < rec.size()) {
    if (data != nullptr) std::memcpy(data, rec.data(), *dataLength);
    return kDataBufferTooShort;
  }
  if (data != nullptr && !rec.empty()) std::memcpy(data, rec.data(), rec.size());
  *dataLength = static_cast<uint32_t>(rec.size());
  return kOk;
}

int OpenFile(State& st, void* positionBlock, void* keyBuffer, uint8_t keyLength, int mode) {
  if (positionBlock == nullptr || keyBuffer == nullptr) return kFileNotFound;
  std::string path = PathFrom(keyBuffer, keyLength);
  const bool exclusive = mode == kOpenExclusive;
  std::shared_ptr<Store> store;
  auto it = st.open.find(path);
  if (it != st.open.end()) {
    if (exclusive || it->second->exclusive) return kFileLocked;
    store = it->second;
  } else {
    store = std::make_shared<Store>();
    store->path = path;
    int rc = store->file.Open(path);
    if (rc != kOk) return rc;
    // In use from now on: a Create does not replace the file under us. An
    // exclusive open holds the use byte alone, so any other opener (and an
    // exclusive opener while others hold it) is refused with 85.
    if (!store->file.Lock(kUseByte, exclusive, false)) return kFileLocked;
    store->exclusive = exclusive;
    store->file.Lock(kOperationByte, true, true);
    rc = Refresh(*store);
    store->file.Unlock(kOperationByte);
    if (rc != kOk) return rc;
    st.open[path] = store;
  }
  store->handles++;
  uint32_t id = st.nextHandle++;
  st.handles[id] = Handle{store};
  auto* pb = static_cast<uint8_t*>(positionBlock);
  std::memcpy(pb, kHandleMagic, 4);
  Store32(pb + 4, id);
  return kOk;
}

void ReleaseHandle(State& st, uint32_t id) {
  auto it = st.handles.find(id);
  if (it == st.handles.end()) return;
  std::shared_ptr<Store> store = it->second.store;
  st.handles.erase(it);
  if (--store->handles == 0) {
    // What an exclusive opener changed reaches the file at its close.
    store->file.Lock(kOperationByte, true, true);
    WriteBack(*store);
    store->file.Unlock(kOperationByte);
    st.open.erase(store->path);  // closes the file
  }
}

// Whether another process has the file open (it holds its use byte).
bool InUseElsewhere(const std::string& path) {
  OsFile probe;
  if (probe.Open(path) != kOk) return false;
  if (!probe.Lock(kUseByte, true, false)) return true;
  probe.Unlock(kUseByte);
  return false;
}

int CreateStore(State& st, const void* data, uint32_t length, void* keyBuffer, uint8_t keyLength,
                int8_t keyNumber) {
  if (keyBuffer == nullptr) return kFileNotFound;
  std::string path = PathFrom(keyBuffer, keyLength);
  const bool keep = keyNumber == -1;
  if (keep && FileExists(path)) return kFileExists;
  if (st.open.count(path) != 0) return kCreateIoError;
  if (data == nullptr || length < 16) return kDataBufferTooShort;
  const auto* b = static_cast<const uint8_t*>(data);
  Store s;
  s.path = path;
  s.recordLength = Get16(b);
  s.pageSize = Get16(b + 2);
  int k = static_cast<int16_t>(Get16(b + 4));
  s.fileFlags = Get16(b + 10);
  if (k < 1 || k > kMaxKeys) return kInvalidKeyCount;
  if (s.recordLength == 0) return kInvalidRecordLength;
  // The record manager's Create buffer: 16 bytes of file specification, then the keys.
  size_t specsEnd = 16 + static_cast<size_t>(k) * kKeySpecSize;
  if (length < specsEnd) return kDataBufferTooShort;
  bool altCollate = false;
  s.keys.assign(static_cast<size_t>(k), KeySpec());
  for (size_t i = 0; i < s.keys.size(); ++i) {
    KeySpec& ks = s.keys[i];
    std::memcpy(ks.raw, b + 16 + i * kKeySpecSize, kKeySpecSize);
    ks.position = Get16(ks.raw);
    ks.length = Get16(ks.raw + 2);
    ks.flags = Get16(ks.raw + 4);
    if (ks.length == 0 || ks.length > 255) return kInvalidKeyLength;
    if (ks.position < 1 || ks.position + ks.length - 1 > s.recordLength) return kInvalidKeyPosition;
    if (ks.flags & kFlagAltCollate) altCollate = true;
  }
  for (int v = 0; v < 256; ++v) s.collate[v] = static_cast<uint8_t>(v);
  if (altCollate) {
    // A marker byte and an 8-byte name precede the table.
    if (length < specsEnd + 9 + 256) return kDataBufferTooShort;
    std::memcpy(s.collate, b + specsEnd + 9, 256);
  }
  s.indexes.assign(s.keys.size(), Index());
  s.generation = 1;
  if (!keep && InUseElsewhere(path)) return kCreateIoError;
  // The whole new file beside the path first.
  const std::string scratch =
      path + ".new" + std::to_string(ProcessNumber()) + "-" + std::to_string(st.nextScratch++);
  {
    OsFile out;
    if (!out.CreateNew(scratch)) return kCreateIoError;
    if (!out.WriteAll(s.Encode())) {
      out.Close();
      RemoveFile(scratch);
      return kCreateIoError;
    }
  }
  if (MoveIntoPlace(scratch, path, !keep)) return kOk;
  RemoveFile(scratch);
  return keep && FileExists(path) ? kFileExists : kCreateIoError;
}

int Stat(const Store& s, void* data, uint32_t* dataLength) {
  std::vector<uint8_t> out;
  Put16(&out, s.recordLength);
  Put16(&out, s.pageSize);
  Put16(&out, static_cast<uint16_t>(s.keys.size()));
  Put32(&out, static_cast<uint32_t>(s.records.size()));
  Put16(&out, s.fileFlags);
  Put32(&out, 0);
  for (const KeySpec& ks : s.keys) out.insert(out.end(), ks.raw, ks.raw + kKeySpecSize);
  if (data == nullptr) return kDataBufferTooShort;
  if (*dataLength < out.size()) {
    std::memcpy(data, out.data(), *dataLength);
    return kDataBufferTooShort;
  }
  std::memcpy(data, out.data(), out.size());
  *dataLength = static_cast<uint32_t>(out.size());
  return kOk;
}

int Insert(Handle& h, const void* data, uint32_t* dataLength, void* keyBuffer, uint8_t keyLength,
           int keyNumber) {
  Store& s = *h.store;
  if (data == nullptr || *dataLength < s.recordLength) return kDataBufferTooShort;
  const auto* b = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> rec(b, b + *dataLength);
  if (s.Clashes(rec, 0)) return kDuplicate;
  uint32_t id = s.nextId++;
  s.AddToIndexes(id, rec);
  bool keyed = keyNumber >= 0 && static_cast<size_t>(keyNumber) < s.keys.size();
  if (keyed && keyBuffer != nullptr) {
    std::string raw = s.RawKey(rec, static_cast<size_t>(keyNumber));
    std::memcpy(keyBuffer, raw.data(), std::min<size_t>(raw.size(), keyLength));
  }
  s.records[id] = std::move(rec);
  s.dirty = true;
  h.currentId = id;
  h.currentKey = keyed ? keyNumber : -1;
  return kOk;
}

int Update(Handle& h, const void* data, uint32_t* dataLength) {
  Store& s = *h.store;
  auto it = s.records.find(h.currentId);
  if (it == s.records.end()) return kInvalidPositioning;
  if (data == nullptr || *dataLength < s.recordLength) return kDataBufferTooShort;
  const auto* b = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> rec(b, b + *dataLength);
  for (size_t k = 0; k < s.keys.size(); ++k) {
    if (!(s.keys[k].flags & kFlagModifiable) && s.RawKey(rec, k) != s.RawKey(it->second, k)) {
      return kKeyNotModifiable;
    }
  }
  if (s.Clashes(rec, h.currentId)) return kDuplicate;
  s.RemoveFromIndexes(h.currentId, it->second);
  s.AddToIndexes(h.currentId, rec);
  it->second = std::move(rec);
  s.dirty = true;
  return kOk;
}

int Delete(Handle& h) {
  Store& s = *h.store;
  auto it = s.records.find(h.currentId);
  if (it == s.records.end()) return kInvalidPositioning;
  s.RemoveFromIndexes(h.currentId, it->second);
  s.records.erase(it);
  s.dirty = true;
  h.currentId = 0;
  h.currentKey = -1;
  return kOk;
}

// Where the current record stands in the index of key k (end when it is not there).
Index::const_iterator CurrentEntry(const Handle& h, size_t k) {
  const Store& s = *h.store;
  const Index& index = s.indexes[k];
  auto rec = s.records.find(h.currentId);
  if (rec == s.records.end()) return index.end();
  return index.find({s.Sortable(s.RawKey(rec->second, k), k), h.currentId});
}

int KeyedGet(Handle& h, uint16_t operation, void* data, uint32_t* dataLength, void* keyBuffer,
             uint8_t keyLength, int keyNumber) {
  Store& s = *h.store;
  if (keyNumber < 0 || static_cast<size_t>(keyNumber) >= s.keys.size()) return kInvalidKeyNumber;
  auto k = static_cast<size_t>(keyNumber);
  const Index& index = s.indexes[k];
  Index::const_iterator it = index.end();
  bool needsKey = operation == 5 || operation == 9 || operation == 11 || operation == 55;
  std::string wanted;
  if (needsKey) {
    if (keyBuffer == nullptr || keyLength < s.keys[k].length) return kKeyBufferTooShort;
    wanted = s.Sortable(std::string(static_cast<const char*>(keyBuffer), s.keys[k].length), k);
  }
  switch (operation) {
    case 5:
    case 55:
      it = index.lower_bound({wanted, 0});
      if (it == index.end() || it->first != wanted) return kKeyNotFound;
      if (operation == 55) return kOk;  // an existence test: no record, no new position
      break;
    case 9:
      it = index.lower_bound({wanted, 0});
      if (it == index.end()) return kEndOfFile;
      break;
    case 11:
      it = index.upper_bound({wanted, UINT32_MAX});
      if (it == index.begin()) return kEndOfFile;
      --it;
      break;
    case 12:
      if (index.empty()) return kEndOfFile;
      it = index.begin();
      break;
    case 13:
      if (index.empty()) return kEndOfFile;
      it = std::prev(index.end());
      break;
    case 6:
    case 7:
    case 56:
    case 57: {
      if (h.currentKey != keyNumber) return kKeyNumberDiffers;
      it = CurrentEntry(h, k);
      if (it == index.end()) return kInvalidPositioning;
      if (operation == 6 || operation == 56) {
        if (++it == index.end()) return kEndOfFile;
      } else {
        if (it == index.begin()) return kEndOfFile;
        --it;
      }
      break;
    }
    case 44: {
      if (data == nullptr || *dataLength < 2) return kDataBufferTooShort;
      if (index.empty()) return kEndOfFile;
      uint64_t pct = std::min<uint16_t>(Get16(static_cast<uint8_t*>(data)), 10000);
      it = std::next(index.begin(), static_cast<std::ptrdiff_t>(pct * (index.size() - 1) / 10000));
      break;
    }
    default:
      return kInvalidOperation;
  }
  h.currentId = it->second;
  h.currentKey = keyNumber;
  if (operation == 56 || operation == 57) {  // the key alone
    uint32_t none = 0;
    Deliver(s, s.records[it->second], keyNumber, nullptr, &none, keyBuffer, keyLength);
    return kOk;
  }
  return Deliver(s, s.records[it->second], keyNumber, data, dataLength, keyBuffer, keyLength);
}

int GetDirect(Handle& h, void* data, uint32_t* dataLength, void* keyBuffer, uint8_t keyLength,
              int keyNumber) {
  Store& s = *h.store;
  if (data == nullptr || *dataLength < 4) return kDataBufferTooShort;
  if (keyNumber < 0 || static_cast<size_t>(keyNumber) >= s.keys.size()) return kInvalidKeyNumber;
  uint32_t id = Get32(static_cast<uint8_t*>(data));
  auto rec = s.records.find(id);
  if (rec == s.records.end()) return kInvalidRecordAddress;
  h.currentId = id;
  h.currentKey = keyNumber;
  return Deliver(s, rec->second, keyNumber, data, dataLength, keyBuffer, keyLength);
}

int FindPercentage(Handle& h, void* data, uint32_t* dataLength, int keyNumber) {
  Store& s = *h.store;
  if (keyNumber < 0 || static_cast<size_t>(keyNumber) >= s.keys.size()) return kInvalidKeyNumber;
  if (h.currentKey != keyNumber) return kKeyNumberDiffers;
  if (data == nullptr || *dataLength < 2) return kDataBufferTooShort;
  const Index& index = s.indexes[static_cast<size_t>(keyNumber)];
  auto it = CurrentEntry(h, static_cast<size_t>(keyNumber));
  if (it == index.end()) return kInvalidPositioning;
  auto rank = static_cast<uint64_t>(std::distance(index.begin(), it));
  auto pct = static_cast<uint16_t>(rank * 10000 / index.size());
  auto* b = static_cast<uint8_t*>(data);
  b[0] = static_cast<uint8_t>(pct);
  b[1] = static_cast<uint8_t>(pct >> 8);
  *dataLength = 2;
  return kOk;
}

int Step(Handle& h, uint16_t operation, void* data, uint32_t* dataLength) {
  Store& s = *h.store;
  auto& recs = s.records;
  std::map<uint32_t, std::vector<uint8_t>>::iterator it;
  switch (operation) {
    case 33:
      it = recs.begin();
      break;
    case 34:
      it = recs.empty() ? recs.end() : std::prev(recs.end());
      break;
    case 24:
      if (h.currentId == 0) return kInvalidPositioning;
      it = recs.upper_bound(h.currentId);
      break;
    default:  // 35
      if (h.currentId == 0) return kInvalidPositioning;
      it = recs.lower_bound(h.currentId);
      it = it == recs.begin() ? recs.end() : std::prev(it);
      break;
  }
  if (it == recs.end()) return kEndOfFile;
  h.currentId = it->first;
  h.currentKey = -1;
  return Deliver(s, it->second, -1, data, dataLength, nullptr, 0);
}

int OnOpenFile(Handle& handle, uint16_t operation, void* positionBlock, void* data,
               uint32_t* dataLength, void* keyBuffer, uint8_t keyLength, int8_t keyNumber);

int Call(State& st, uint16_t operation, void* positionBlock, void* data, uint32_t* dataLength,
         void* keyBuffer, uint8_t keyLength, int8_t keyNumber) {
  switch (operation) {
    case 0:
      return OpenFile(st, positionBlock, keyBuffer, keyLength, keyNumber);
    case 14:
      return CreateStore(st, data, *dataLength, keyBuffer, keyLength, keyNumber);
    case 25:  // Stop: the process is done with every file
      while (!st.handles.empty()) ReleaseHandle(st, st.handles.begin()->first);
      return kOk;
    case 28:  // Reset: every change is in its file already
      return kOk;
    default:
      break;
  }
  Handle* h = HandleOf(st, positionBlock);
  if (h == nullptr) return kNotOpen;
  if (operation == 1) {
    auto* pb = static_cast<uint8_t*>(positionBlock);
    ReleaseHandle(st, Get32(pb + 4));
    std::memset(pb, 0, 8);
    return kOk;
  }
  std::shared_ptr<Store> store = h->store;
  // Nobody else can see or change a file opened exclusively: it needs no
  // operation lock, and its changes are written once, at the close, which
  // keeps bulk loads of test files linear.
  if (store->exclusive) {
    return OnOpenFile(*h, operation, positionBlock, data, dataLength, keyBuffer, keyLength,
                      keyNumber);
  }
  // Every other call sees the file as it is now, and leaves it so.
  store->file.Lock(kOperationByte, true, true);
  int rc = Refresh(*store);
  if (rc == kOk) {
    rc = OnOpenFile(*h, operation, positionBlock, data, dataLength, keyBuffer, keyLength,
                    keyNumber);
    int written = WriteBack(*store);
    if (rc == kOk && written != kOk) rc = written;
  }
  store->file.Unlock(kOperationByte);
  return rc;
}

int OnOpenFile(Handle& handle, uint16_t operation, void* positionBlock, void* data,
               uint32_t* dataLength, void* keyBuffer, uint8_t keyLength, int8_t keyNumber) {
  (void)positionBlock;
  Handle* h = &handle;
  switch (operation) {
    case 2:
      return Insert(*h, data, dataLength, keyBuffer, keyLength, keyNumber);
    case 3:
      return Update(*h, data, dataLength);
    case 4:
      return Delete(*h);
    case 5:
    case 6:
    case 7:
    case 9:
    case 11:
    case 12:
    case 13:
    case 44:
    case 55:
    case 56:
    case 57:
      return KeyedGet(*h, operation, data, dataLength, keyBuffer, keyLength, keyNumber);
    case 15:
      return Stat(*h->store, data, dataLength);
    case 22:
      if (h->store->records.count(h->currentId) == 0) return kInvalidPositioning;
      if (data == nullptr || *dataLength < 4) return kDataBufferTooShort;
      Store32(data, h->currentId);
      *dataLength = 4;
      return kOk;
    case 23:
      return GetDirect(*h, data, dataLength, keyBuffer, keyLength, keyNumber);
    case 24:
    case 33:
    case 34:
    case 35:
      return Step(*h, operation, data, dataLength);
    case 45:
      return FindPercentage(*h, data, dataLength, keyNumber);
    default:
      return kInvalidOperation;
  }
}

}  // namespace

extern "C" DOUBLE_EXPORT int KVW_RECORD_MANAGER_CC BTRCALL(uint16_t operation, void* positionBlock,
                                                           void* data, uint32_t* dataLength,
                                                           void* keyBuffer, uint8_t keyLength,
                                                           int8_t keyNumber) {
  uint32_t noLength = 0;
  if (dataLength == nullptr) dataLength = &noLength;
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mu);
  return Call(st, operation, positionBlock, data, dataLength, keyBuffer, keyLength, keyNumber);
}
