/*
 * Keeps a whole file system in memory behind the Env interface, imitating the host's error codes,
 * share modes and byte-range locks. One State, guarded by one mutex, maps normalized paths to
 * entries; a file's entry points to a Node with its bytes, and OpenFile ties a MemFile to that
 * Node. Reads, writes and locks then go through the MemFile under the same mutex. Open files share
 * ownership of the State, so they can outlive the Env. Time comes from a fake clock, while
 * environment variables, libraries and child processes go to the base Env.
 */
#include "platform/mem_env.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/path.h"

namespace kvw::platform {
namespace {

#ifdef _WIN32
// A constant tested with plain if, so both hosts' branches must compile everywhere: a kOs name
// added here needs a counterpart in the #else part.
constexpr bool kWindows = true;
// The Win32 error numbers the real Env would report.
constexpr int kOsNotFound = 2, kOsPathNotFound = 3, kOsAccessDenied = 5, kOsSharing = 32,
              kOsLockViolation = 33, kOsExists = 80, kOsAlreadyExists = 183, kOsInvalid = 87,
              kOsDiskFull = 112, kOsNotEmpty = 145, kOsNotLocked = 158, kOsNotADir = 267,
              kOsBadAccess = 5;
#else
constexpr bool kWindows = false;
// Sharing and lock conflicts are both EAGAIN here, so only the Err code tells them apart.
// UnlockRange returns before it could need kOsNotLocked on this side.
constexpr int kOsNotFound = ENOENT, kOsPathNotFound = ENOTDIR, kOsAccessDenied = EACCES,
              kOsSharing = EAGAIN, kOsLockViolation = EAGAIN, kOsExists = EEXIST,
              kOsAlreadyExists = EEXIST, kOsInvalid = EINVAL, kOsDiskFull = EFBIG,
              kOsNotEmpty = ENOTEMPTY, kOsNotLocked = 0, kOsNotADir = ENOTDIR, kOsBadAccess = EBADF;
#endif

constexpr uint64_t kToTheEnd = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDevice = 0x4D454D;  // the identity's high word for every file here

// The end saturates instead of wrapping. With offset kToTheEnd - 5 and length 10, 10 > 5 gives
// kToTheEnd, where the plain sum would wrap round to 4 and the range would overlap nothing it
// should.
uint64_t EndOf(uint64_t offset, uint64_t length) {
  return length > kToTheEnd - offset ? kToTheEnd : offset + length;
}

// A locked byte range [start, end) of one open.
struct Range {
  uint64_t start;
  uint64_t end;
  LockMode mode;
  // Half-open ends keep neighbours apart: for [0, 10) and [10, 20) the test s < end is 10 < 10, so
  // they do not overlap.
  bool Overlaps(uint64_t s, uint64_t e) const { return start < e && s < end; }
};

struct Node;

// What the Env keeps of one open of a file.
struct Handle {
  Access access = Access::kReadWrite;
  Share share = Share::kShared;
  bool can_write = true;
  // Holds the ranges from LockRange and, on POSIX, the whole-file lock that OpenFile gives an
  // exclusive or deny-write open.
  std::vector<Range> locks;
};

// A file's content, shared by its name and its opens (which keep it after the
// name is gone, as POSIX does).
struct Node {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  int64_t mtime = 0;
  // 1 while a name leads to the node, 0 once it was deleted, replaced by a rename or cleared.
  uint32_t links = 1;
  // Not owned: each points to the h_ inside a live MemFile, which enters it in its constructor and
  // takes it out in its destructor.
  std::vector<Handle*> opens;
};

// What one map key stands for. A file's size and time are read from its node, so the mtime here
// counts for folders only.
struct Entry {
  std::string name;  // the last part of the path as it was created
  bool is_dir = false;
  std::shared_ptr<Node> node;  // files only
  int64_t mtime = 0;
};

bool IsSep(char c) { return c == kPathSep; }

// The map key of a path: the host's separator, no doubled or trailing one,
// and on Windows in lower case (names there match without regard to case).
std::string Key(const std::string& path) {
  std::string k;
  k.reserve(path.size());
  for (char c : path) {
    if (kWindows) {
      if (c == '/') c = '\\';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Drops a repeated separator, so "/a//b/" ends up as "/a/b" after the trailing one is cut
    // below. On Windows a pair at the very start stays, since it marks a network path.
    if (IsSep(c) && !k.empty() && IsSep(k.back()) && !(kWindows && k.size() == 1)) continue;
    k.push_back(c);
  }
  while (k.size() > 1 && IsSep(k.back())) k.pop_back();
  return k;
}

// Folders that always exist: the current one (""), the root, a drive.
bool IsRoot(const std::string& key) {
  // These folders need no entry in the map, which is why IsDir, OpenFile, CreateDir and RemoveDir
  // ask here before they look one up.
  if (key.empty()) return true;
  if (key.size() == 1 && IsSep(key[0])) return true;
  // Key has already cut the trailing separator, so the root of a drive arrives as two characters,
  // such as "c:".
  return kWindows && key.size() == 2 && key[1] == ':';
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives "", the current folder. A root can be
// its own parent, so a walk upwards must stop at IsRoot.
std::string ParentKey(const std::string& key) {
  size_t pos = key.find_last_of(kPathSep);
  if (pos == std::string::npos) return kWindows && key.size() == 2 && key[1] == ':' ? key : "";
  if (pos == 0) return key.substr(0, 1);
  return key.substr(0, pos);
}

Status Fail(Err e, int os) { return Status::Error(e, os); }

// Glob of '*' and '?' with backtracking over the last '*'.
bool Glob(const std::string& name, const std::string& pattern) {
  auto same = [](char a, char b) {
    if (kWindows) {
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    }
    return a == b;
  };
  // star is the place of the last '*' in the pattern, resume the place in the name up to which
  // that '*' has swallowed characters.
  size_t n = 0, p = 0, star = std::string::npos, resume = 0;
  // "ab.c.d" against "*.d": the '*' swallows "ab", '.' matches, then 'c' is not 'd'. The search
  // goes back to just after the '*' with resume moved from 2 to 3, swallows "c" as well as the
  // first '.', and matches ".d" at the end. Going back to the last '*' alone is enough, as an
  // earlier one could gain nothing by taking more.
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here. Pattern text other than '*' still left over means no match.
  return p == pattern.size();
}

bool Matches(const std::string& name, const std::string& pattern) {
  if (kWindows) {
    if (Glob(name, pattern)) return true;
    // "x.*" finds "x" too, and "*.*" every name, as directory searches there do.
    return pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
           name.find('.') == std::string::npos && Glob(name, pattern.substr(0, pattern.size() - 2));
  }
  // A leading '.' is matched only by a '.' (FNM_PERIOD).
  if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  return Glob(name, pattern);
}

}  // namespace

// Everything the Env and its open files share, held by shared_ptr from both sides. The methods
// that touch entries or nodes take no lock themselves: the caller must hold mu, which is not
// recursive.
struct MemEnv::State {
  std::mutex mu;
  // Indexed by Key(path). The order matters: everything below a folder lies in one run that
  // lower_bound finds. Pointers to entries also stay valid while other entries come and go, which
  // Find's callers rely on.
  std::map<std::string, Entry> entries;
  uint64_t next_id = 1;
  uint64_t next_temp = 0;
  // 256 MiB, that is 268435456 bytes; writes and truncations past it report a full disk.
  uint64_t max_file_size = uint64_t{256} << 20;
  std::string temp_folder;
  FakeClock clock;
  int64_t start_unix = 0;

  int64_t Now() const { return clock.NowUnix(start_unix); }

  // A name made or taken away in a folder changes the folder's time, as on
  // the hosts' file systems.
  void NamesChanged(const std::string& key) {
    // A root usually has no entry and so no time to change; it is passed over.
    auto it = entries.find(ParentKey(key));
    if (it != entries.end() && it->second.is_dir) it->second.mtime = Now();
  }

  bool IsDir(const std::string& key) const {
    if (IsRoot(key)) return true;
    auto it = entries.find(key);
    return it != entries.end() && it->second.is_dir;
  }

  // Why a path whose folder (parent key) is not a folder cannot be reached:
  // POSIX says ENOTDIR when a part of it is a file and ENOENT when it is
  // missing; Windows says the path is not found.
  Status Unreachable(const std::string& parent) const {
    if (kWindows) return Fail(Err::kPathNotFound, kOsPathNotFound);
    // Walks up to the nearest part that exists. For a parent "/a/b/c" where only "/a" exists, a
    // file at "/a" gives kPathNotFound and a folder there gives kNotFound. Each step shortens the
    // key, so the walk ends at a root.
    for (std::string k = parent; !IsRoot(k); k = ParentKey(k)) {
      auto it = entries.find(k);
      if (it != entries.end()) {
        return it->second.is_dir ? Fail(Err::kNotFound, kOsNotFound)
                                 : Fail(Err::kPathNotFound, kOsPathNotFound);
      }
    }
    return Fail(Err::kNotFound, kOsNotFound);
  }

  // The entry at a path, or why there is none.
  Status Find(const std::string& key, Entry** entry) {
    *entry = nullptr;
    auto it = entries.find(key);
    if (it != entries.end()) {
      *entry = &it->second;
      return Status::Ok();
    }
    // With the folder in place only the last part is missing; otherwise the error has to describe
    // the folder.
    if (!IsDir(ParentKey(key))) return Unreachable(ParentKey(key));
    return Fail(Err::kNotFound, kOsNotFound);
  }

  // Keys of the entries directly in a folder.
  std::vector<std::string> Children(const std::string& dir) const {
    std::string prefix = dir;
    // The closing separator keeps "/ab" out of the children of "/a". The current folder keeps an
    // empty prefix, since its keys start with the name itself.
    if (!prefix.empty() && !IsSep(prefix.back())) prefix.push_back(kPathSep);
    std::vector<std::string> out;
    for (auto it = entries.lower_bound(prefix);
         it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // Only direct children pass: under "/", "/tmp" is taken, but "/tmp/x" has another separator
      // after the prefix and is left out.
      if (it->first.size() > prefix.size() &&
          it->first.find(kPathSep, prefix.size()) == std::string::npos) {
        out.push_back(it->first);
      }
    }
    return out;
  }

  // An open of the file conflicts with another one: on Windows by their share
  // modes, on POSIX by the whole-file lock it takes (exclusive and deny-write
  // opens) against the locks others hold.
  bool ShareConflict(const Node& node, const Handle& h) const {
    // The new open h must not be in node.opens yet, or it would be compared with itself. OpenFile
    // asks before it builds the MemFile that registers it.
    for (const Handle* o : node.opens) {
      if (kWindows) {
        auto allows_write = [](Share s) { return s == Share::kShared; };
        auto allows_read = [](Share s) { return s != Share::kExclusive; };
        bool h_writes = h.access == Access::kReadWrite;
        bool o_writes = o->access == Access::kReadWrite;
        if (!allows_read(o->share) || !allows_read(h.share)) return true;
        // The test runs both ways: neither open may write if the other one denies writing,
        // whichever came first. Two deny-write opens that only read can live side by side.
        if ((h_writes && !allows_write(o->share)) || (o_writes && !allows_write(h.share))) {
          return true;
        }
      } else if (h.share != Share::kShared) {
        // front() exists because OpenFile gives each POSIX open that is not kShared its whole-file
        // lock before asking. A kShared open takes no such lock and so is not refused here.
        const Range& mine = h.locks.front();
        for (const Range& r : o->locks) {
          if (r.Overlaps(mine.start, mine.end) &&
              (r.mode == LockMode::kExclusive || mine.mode == LockMode::kExclusive)) {
            return true;
          }
        }
      }
    }
    return false;
  }

  // Windows' locks are mandatory: another open's exclusive lock refuses
  // reads, any other open's lock and one's own shared lock refuse writes.
  bool IoRefused(const Node& node, const Handle* self, uint64_t offset, size_t n,
                 bool write) const {
    if (!kWindows || n == 0) return false;
    uint64_t end = EndOf(offset, n);
    for (const Handle* o : node.opens) {
      for (const Range& r : o->locks) {
        if (!r.Overlaps(offset, end)) continue;
        // One's own exclusive lock meets neither this test nor the next, so its holder can read
        // and write the range.
        if (o != self && (write || r.mode == LockMode::kExclusive)) return true;
        if (o == self && write && r.mode == LockMode::kShared) return true;
      }
    }
    return false;
  }

  // The number comes from a counter that Clear leaves alone, so a new file does not get the
  // identity of one that is gone but still open.
  std::shared_ptr<Node> NewNode() {
    auto node = std::make_shared<Node>();
    node->id = next_id++;
    node->mtime = Now();
    return node;
  }

  Status Rename(const std::string& from, const std::string& to, bool replace);
};

namespace {

// One open file with its own position, access and locks; the content belongs to the shared node.
// The address of h_ is kept in the node, so the object must stay where it was built.
class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<MemEnv::State> state, std::shared_ptr<Node> node, const Handle& h)
      : state_(std::move(state)), node_(std::move(node)), h_(h) {
    // Takes no lock, because OpenFile builds the object while holding the mutex.
    node_->opens.push_back(&h_);
  }
  ~MemFile() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& opens = node_->opens;
    // Taking the handle out also drops its locks and share mode, since conflicts are looked for
    // only among the node's opens.
    opens.erase(std::remove(opens.begin(), opens.end(), &h_), opens.end());
  }

  Status Read(void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    Status s = ReadLocked(pos_, buf, n, got);
    // ReadLocked sets *got to 0 before anything can fail, so a refused read leaves the position
    // alone.
    pos_ += *got;
    return s;
  }

  Status Write(const void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    Status s = WriteLocked(pos_, buf, n);
    // A write is carried out in full or not at all, so the position moves by n or stays.
    if (s.ok()) pos_ += n;
    return s;
  }

  Status Seek(uint64_t offset) override {
    // File offsets are signed on POSIX, so one above the int64_t maximum is refused. Any other
    // offset may lie past the end: reads there return 0 bytes, a write fills the gap.
    if (!kWindows && offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Err::kInvalidArgument, kOsInvalid);
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    pos_ = offset;
    return Status::Ok();
  }

  Status PositionedRead(uint64_t offset, void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return ReadLocked(offset, buf, n, got);
  }

  Status PositionedWrite(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return WriteLocked(offset, buf, n);
  }

  Status Size(uint64_t* size) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    *size = node_->data.size();
    return Status::Ok();
  }

  Status SizeAndLinks(uint64_t* size, uint32_t* links, int64_t* modified) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    *size = node_->data.size();
    *links = node_->links;
    // Times here run in whole seconds, too coarse to tell a change from none.
    *modified = 0;
    return Status::Ok();
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!h_.can_write)
      return Fail(kWindows ? Err::kAccessDenied : Err::kInvalidArgument, kOsBadAccess);
    if (size > state_->max_file_size) return Fail(Err::kDiskFull, kOsDiskFull);
    // Growing fills the new part with zeros. The position is left alone, even when it now lies
    // past the end.
    node_->data.resize(static_cast<size_t>(size));
    node_->mtime = state_->Now();
    return Status::Ok();
  }

  // A write is in the shared node as soon as it returns, so there is nothing left to flush.
  Status Sync() override { return Status::Ok(); }

  Status LockRange(uint64_t offset, uint64_t length, LockMode mode) override {
    if (length == 0) return Fail(Err::kInvalidArgument, kOsInvalid);
    // The last byte must stay within a signed offset. The offset is tested first, so the
    // subtraction cannot wrap below zero.
    if (!kWindows &&
        (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
         length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - offset)) {
      return Fail(Err::kInvalidArgument, kOsInvalid);
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    const uint64_t end = EndOf(offset, length);
    // All conflicts are looked for before any lock changes, so a refused call leaves the earlier
    // locks as they were. It does not wait; retrying is up to the caller.
    for (const Handle* o : node_->opens) {
      // POSIX locks of one open never conflict with each other; Windows'
      // exclusive locks overlap no lock at all, shared ones no exclusive one.
      if (!kWindows && o == &h_) continue;
      for (const Range& r : o->locks) {
        if (r.Overlaps(offset, end) &&
            (mode == LockMode::kExclusive || r.mode == LockMode::kExclusive)) {
          return Fail(Err::kLockConflict, kOsLockViolation);
        }
      }
    }
    // With a shared lock on [0, 100), an exclusive lock on [40, 60) leaves shared [0, 40) and [60,
    // 100) beside it. Without this step the old shared lock would still cover the middle.
    if (!kWindows) Unlock(offset, end);  // a new POSIX lock replaces what it covers
    h_.locks.push_back(Range{offset, end, mode});
    return Status::Ok();
  }

  Status UnlockRange(uint64_t offset, uint64_t length) override {
    if (length == 0) return Fail(Err::kInvalidArgument, kOsInvalid);
    std::lock_guard<std::mutex> lock(state_->mu);
    const uint64_t end = EndOf(offset, length);
    if (!kWindows) {
      // Unlocking a range that holds no lock succeeds too. The whole-file lock from the open is in
      // the same list, so it can be cut as well.
      Unlock(offset, end);
      return Status::Ok();
    }
    // Windows unlocks only a range exactly as it was locked.
    auto& locks = h_.locks;
    auto it = std::find_if(locks.begin(), locks.end(),
                           [&](const Range& r) { return r.start == offset && r.end == end; });
    if (it == locks.end()) return Fail(Err::kIo, kOsNotLocked);
    // Removes one lock per call: a range locked shared twice by this open needs two unlocks.
    locks.erase(it);
    return Status::Ok();
  }

  Status Identity(uint64_t* id_hi, uint64_t* id_lo) override {
    *id_hi = kDevice;
    *id_lo = node_->id;
    return Status::Ok();
  }

 private:
  Status ReadLocked(uint64_t offset, void* buf, size_t n, size_t* got) {
    *got = 0;
    // Reads and writes are refused for the whole range if any byte of it is locked against them;
    // no part is transferred first.
    if (state_->IoRefused(*node_, &h_, offset, n, false)) {
      return Fail(Err::kLockConflict, kOsLockViolation);
    }
    const auto& data = node_->data;
    // At or past the end a read succeeds with 0 bytes. Just before it the read is cut short: 5
    // bytes asked for at offset 8 of a 10-byte file give 2.
    if (offset >= data.size()) return Status::Ok();
    size_t count = std::min<uint64_t>(n, data.size() - offset);
    if (count > 0) std::memcpy(buf, data.data() + offset, count);
    *got = count;
    return Status::Ok();
  }

  Status WriteLocked(uint64_t offset, const void* buf, size_t n) {
    if (!h_.can_write) return Fail(kWindows ? Err::kAccessDenied : Err::kIo, kOsBadAccess);
    if (state_->IoRefused(*node_, &h_, offset, n, true)) {
      return Fail(Err::kLockConflict, kOsLockViolation);
    }
    if (n == 0) return Status::Ok();
    // Written as a subtraction so that offset + n cannot overflow. With a limit of 100 and offset
    // 90, 10 bytes fit and 11 are refused.
    if (offset > state_->max_file_size || n > state_->max_file_size - offset) {
      return Fail(Err::kDiskFull, kOsDiskFull);
    }
    auto& data = node_->data;
    // When offset lies past the old end, resize fills the gap with zeros.
    if (offset + n > data.size()) data.resize(static_cast<size_t>(offset + n));
    std::memcpy(data.data() + offset, buf, n);
    node_->mtime = state_->Now();
    return Status::Ok();
  }

  // Removes this open's POSIX locks over [start, end), splitting those that reach past it.
  void Unlock(uint64_t start, uint64_t end) {
    std::vector<Range> kept;
    for (const Range& r : h_.locks) {
      if (!r.Overlaps(start, end)) {
        kept.push_back(r);
        continue;
      }
      // Cutting [40, 60) out of a lock on [0, 100) keeps [0, 40) here and [60, 100) on the next
      // line, both in the old mode. A lock wholly inside the cut leaves neither piece.
      if (r.start < start) kept.push_back(Range{r.start, start, r.mode});
      if (end < r.end) kept.push_back(Range{end, r.end, r.mode});
    }
    h_.locks = std::move(kept);
  }

  std::shared_ptr<MemEnv::State> state_;
  std::shared_ptr<Node> node_;
  Handle h_;
  uint64_t pos_ = 0;
};

}  // namespace

MemEnv::MemEnv(Env* base) : base_(base), state_(std::make_shared<State>()) {
  // The base clock is read once; later times are worked out by the fake clock from this start.
  state_->start_unix = base_->NowUnix();
  state_->temp_folder = kWindows ? "C:\\TEMP" : "/tmp";
  CreateDirs(state_->temp_folder);
}

MemEnv::~MemEnv() = default;

const std::string& MemEnv::temp_folder() const { return state_->temp_folder; }

void MemEnv::SetMaxFileSize(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->max_file_size = bytes;
}

void MemEnv::Clear() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& [key, e] : state_->entries) {
      // Files still open keep their node and data, but from now on report 0 links, as after a
      // delete.
      if (e.node) e.node->links = 0;
    }
    state_->entries.clear();
  }
  // Runs after the block has released the mutex, because this Env's own file methods lock it
  // again.
  CreateDirs(state_->temp_folder);
}

uint32_t MemEnv::fake_ms() const { return state_->clock.Ms(); }
std::vector<uint32_t> MemEnv::sleeps() const { return state_->clock.Sleeps(); }
void MemEnv::SetNowUnix(int64_t t) { state_->clock.SetNowUnix(t); }

Status MemEnv::OpenFile(const std::string& path, const OpenOptions& o,
                        std::unique_ptr<File>* file) {
  // The caller's old file must go before the mutex is taken: a MemFile's destructor locks the same
  // mutex and would deadlock further down.
  file->reset();
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string key = Key(path);
  if (path.empty())
    return kWindows ? Fail(Err::kPathNotFound, kOsPathNotFound) : Fail(Err::kNotFound, kOsNotFound);
  // An empty path also has a root's key, so it was answered above with its own error.
  if (IsRoot(key)) return Fail(Err::kAccessDenied, kOsAccessDenied);
  const std::string parent = ParentKey(key);
  if (!st.IsDir(parent)) return st.Unreachable(parent);

  Handle h;
  h.access = o.access;
  h.share = o.share;
  // On POSIX an exclusive open needs a descriptor it can lock for writing.
  h.can_write = o.access == Access::kReadWrite || (!kWindows && o.share == Share::kExclusive);
  if (!kWindows && o.share != Share::kShared) {
    LockMode mode = o.share == Share::kExclusive ? LockMode::kExclusive : LockMode::kShared;
    // The range runs to kToTheEnd, so it conflicts with ranges others locked through LockRange at
    // any offset.
    h.locks.push_back(Range{0, kToTheEnd, mode});
  }

  auto it = st.entries.find(key);
  std::shared_ptr<Node> node;
  if (it != st.entries.end()) {
    // Comes before the folder test, so kCreateNew reports kExists for a folder too.
    if (o.disposition == Disposition::kCreateNew) return Fail(Err::kExists, kOsExists);
    if (it->second.is_dir) return Fail(Err::kAccessDenied, kOsAccessDenied);
    node = it->second.node;
    // Must come before the truncation below, or a refused open would already have emptied the
    // file.
    if (st.ShareConflict(*node, h)) return Fail(Err::kSharingViolation, kOsSharing);
    if (o.disposition == Disposition::kCreateAlways && !node->data.empty()) {
      // The node is emptied in place, not replaced, so other opens of the file see it empty and
      // its identity stays.
      node->data.clear();
      node->mtime = st.Now();
    }
  } else {
    if (o.disposition == Disposition::kOpenExisting) return Fail(Err::kNotFound, kOsNotFound);
    node = st.NewNode();
    st.entries[key] = Entry{BaseName(path), false, node, node->mtime};
    st.NamesChanged(key);
  }
  *file = std::make_unique<MemFile>(state_, node, h);
  return Status::Ok();
}

Status MemEnv::GetFileInfo(const std::string& path, FileInfo* info) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string key = Key(path);
  *info = FileInfo();
  // An empty path has a root's key too, but goes on to Find and is reported as not found.
  if (IsRoot(key) && !path.empty()) {
    info->is_dir = true;
    return Status::Ok();
  }
  Entry* e = nullptr;
  Status s = st.Find(key, &e);
  if (!s.ok()) return s;
  info->is_dir = e->is_dir;
  if (e->node) {
    info->size = e->node->data.size();
    info->mtime = e->node->mtime;
  } else {
    info->mtime = e->mtime;
  }
  return Status::Ok();
}

Status MemEnv::DeleteFile(const std::string& path) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string key = Key(path);
  Entry* e = nullptr;
  Status s = st.Find(key, &e);
  if (!s.ok()) return s;
  if (e->is_dir) return Fail(Err::kAccessDenied, kWindows ? kOsAccessDenied : EISDIR);
  // An open file cannot lose its name on Windows.
  if (kWindows && !e->node->opens.empty()) return Fail(Err::kSharingViolation, kOsSharing);
  // Set before the erase, which may destroy the node. On POSIX files still open hold the node and
  // see the 0.
  e->node->links = 0;
  st.entries.erase(key);
  st.NamesChanged(key);
  return Status::Ok();
}

Status MemEnv::State::Rename(const std::string& from_path, const std::string& to_path,
                             bool replace) {
  const std::string from = Key(from_path), to = Key(to_path);
  Entry* src = nullptr;
  Status s = Find(from, &src);
  if (!s.ok()) return s;
  const std::string to_parent = ParentKey(to);
  if (!IsDir(to_parent)) return Unreachable(to_parent);
  // Follows Find, so renaming a missing path to itself still fails. Equal keys may be spelled
  // differently, as "/a" and "/a/".
  if (from == to) return Status::Ok();
  // Tells whether a file, or any file at any depth below a folder, is open. Windows refuses to
  // rename either.
  auto open_below = [&](const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return false;
    if (it->second.node) return !it->second.node->opens.empty();
    std::string prefix = key + kPathSep;
    for (auto c = entries.lower_bound(prefix);
         c != entries.end() && c->first.compare(0, prefix.size(), prefix) == 0; ++c) {
      if (c->second.node && !c->second.node->opens.empty()) return true;
    }
    return false;
  };
  if (kWindows && open_below(from)) return Fail(Err::kSharingViolation, kOsSharing);
  auto target = entries.find(to);
  if (target != entries.end()) {
    if (!replace) return Fail(Err::kExists, kOsAlreadyExists);
    // Only a file can replace a file. A folder moved onto a file reports kOsNotADir; an existing
    // folder as target reports kOsAccessDenied.
    if (target->second.is_dir || src->is_dir) {
      return Fail(src->is_dir && !target->second.is_dir ? Err::kPathNotFound : Err::kAccessDenied,
                  src->is_dir && !target->second.is_dir ? kOsNotADir : kOsAccessDenied);
    }
    if (kWindows && !target->second.node->opens.empty()) {
      return Fail(Err::kAccessDenied, kOsAccessDenied);
    }
    target->second.node->links = 0;
    entries.erase(target);
  }
  // A copy, because src points into the map and its entry is erased below.
  Entry moved = *src;
  moved.name = BaseName(to_path);
  if (moved.is_dir) {
    // The separator is part of the comparison, so "/a" may become "/ab" but not "/a/b". The test
    // comes before any key below the folder is changed.
    if (to.compare(0, from.size() + 1, from + kPathSep) == 0) {
      return Fail(Err::kInvalidArgument, kOsInvalid);  // into itself
    }
    std::string prefix = from + kPathSep;
    std::vector<std::pair<std::string, Entry>> below;
    for (auto c = entries.lower_bound(prefix);
         c != entries.end() && c->first.compare(0, prefix.size(), prefix) == 0;) {
      // Swaps the front of each key: from "/a" to "/b", "/a/x" keeps "/x" and becomes "/b/x". They
      // are gathered first and put back after the walk, so the loop meets old keys only. Nodes are
      // shared, so open files go on working.
      below.emplace_back(to + c->first.substr(from.size()), c->second);
      c = entries.erase(c);
    }
    for (auto& [k, e] : below) entries[k] = e;
  }
  entries.erase(from);
  entries[to] = moved;
  NamesChanged(from);
  NamesChanged(to);
  return Status::Ok();
}

Status MemEnv::RenameFile(const std::string& from, const std::string& to) {
  // State::Rename takes no lock itself and relies on the one held here.
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->Rename(from, to, true);
}

Status MemEnv::RenameFileNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->Rename(from, to, false);
}

Status MemEnv::SyncDir(const std::string& dir) {
  if (kWindows) return Status::Ok();
  std::lock_guard<std::mutex> lock(state_->mu);
  const std::string key = Key(dir);
  if (state_->IsDir(key)) return Status::Ok();
  Entry* e = nullptr;
  Status s = state_->Find(key, &e);
  // Find succeeding after IsDir said no means that the path is a file.
  return s.ok() ? Fail(Err::kPathNotFound, kOsNotADir) : s;
}

Status MemEnv::CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  Entry* src = nullptr;
  Status s = st.Find(Key(from), &src);
  if (!s.ok()) return s;
  if (src->is_dir) return Fail(Err::kAccessDenied, kWindows ? kOsAccessDenied : EISDIR);
  if (kWindows) {
    // Copying has to read the source, which another open's exclusive share mode forbids.
    for (const Handle* o : src->node->opens) {
      if (o->share == Share::kExclusive) return Fail(Err::kSharingViolation, kOsSharing);
    }
  }
  const std::string key = Key(to);
  const std::string parent = ParentKey(key);
  if (!st.IsDir(parent)) return st.Unreachable(parent);
  auto it = st.entries.find(key);
  if (it != st.entries.end()) {
    if (fail_if_exists) return Fail(Err::kExists, kOsExists);
    if (it->second.is_dir) return Fail(Err::kAccessDenied, kWindows ? kOsAccessDenied : EISDIR);
    // An existing target keeps its node, so its identity and, on POSIX, its opens stay and see the
    // new content.
    Node& dst = *it->second.node;
    if (kWindows && !dst.opens.empty()) return Fail(Err::kSharingViolation, kOsSharing);
    if (&dst != src->node.get()) dst.data = src->node->data;
    dst.mtime = st.Now();
    return Status::Ok();
  }
  auto node = st.NewNode();
  // The bytes are copied into a node of their own, so later writes to one file do not show in the
  // other.
  node->data = src->node->data;
  st.entries[key] = Entry{BaseName(to), false, node, node->mtime};
  st.NamesChanged(key);
  return Status::Ok();
}

Status MemEnv::CreateDir(const std::string& path) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string key = Key(path);
  if (IsRoot(key) || st.entries.count(key) != 0) {
    return Fail(Err::kExists, kWindows ? kOsAlreadyExists : kOsExists);
  }
  const std::string parent = ParentKey(key);
  // Makes one level only: the parent must already be there.
  if (!st.IsDir(parent)) return st.Unreachable(parent);
  st.entries[key] = Entry{BaseName(path), true, nullptr, st.Now()};
  st.NamesChanged(key);
  return Status::Ok();
}

Status MemEnv::RemoveDir(const std::string& path) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string key = Key(path);
  if (IsRoot(key)) return Fail(Err::kAccessDenied, kOsAccessDenied);
  Entry* e = nullptr;
  Status s = st.Find(key, &e);
  if (!s.ok()) return s;
  if (!e->is_dir) {
    return kWindows ? Fail(Err::kIo, kOsNotADir) : Fail(Err::kPathNotFound, kOsNotADir);
  }
  // Removing a folder that still has children would leave entries below a parent that no longer
  // exists.
  if (!st.Children(key).empty()) return Fail(Err::kIo, kOsNotEmpty);
  st.entries.erase(key);
  st.NamesChanged(key);
  return Status::Ok();
}

Status MemEnv::ListDir(const std::string& dir, const std::string& pattern,
                       std::vector<DirEntry>* entries) {
  entries->clear();
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string key = Key(dir);
  // Gives the same error on both hosts, whether the path is missing or is a file.
  if (!st.IsDir(key)) return Fail(Err::kPathNotFound, kOsPathNotFound);
  for (const std::string& child : st.Children(key)) {
    // The keys were read under the lock still held, so [] finds each one and adds nothing.
    const Entry& e = st.entries[child];
    // Matches the name as it was created, not the key, which is in lower case on Windows. The
    // result comes in key order.
    if (!Matches(e.name, pattern)) continue;
    DirEntry out;
    out.name = e.name;
    out.is_dir = e.is_dir;
    out.size = e.node ? e.node->data.size() : 0;
    out.mtime = e.node ? e.node->mtime : e.mtime;
    entries->push_back(std::move(out));
  }
  return Status::Ok();
}

Status MemEnv::CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path,
                              std::unique_ptr<File>* file) {
  file->reset();
  const std::string folder = dir.empty() ? state_->temp_folder : dir;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Checked up front, so a bad folder is reported before a number is used up. The mutex is
    // released again because OpenFile takes it.
    if (!state_->IsDir(Key(folder))) return state_->Unreachable(Key(folder));
  }
  OpenOptions o;
  o.share = Share::kExclusive;
  o.disposition = Disposition::kCreateNew;
  // On Windows the names repeat after 65536 numbers; 100000 attempts are enough to go through them
  // all before giving up.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Only the number is drawn under the mutex. Should someone else create the name before
      // OpenFile does, kCreateNew reports kExists and the next number is tried.
      n = state_->next_temp++;
    }
    // Names as the host makes them: GetTempFileName's "<3 chars><hex>.tmp",
    // mkstemp's prefix and six characters.
    char tail[16];
    if (kWindows) {
      // The number 10 gives "000A.tmp"; with the prefix "abcd", cut to three characters below, the
      // name is "abc000A.tmp".
      std::snprintf(tail, sizeof tail, "%04X.tmp", static_cast<unsigned>(n & 0xFFFF));
    } else {
      static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      // Unsigned overflow is well defined and spreads neighbouring numbers apart. The digits are
      // then taken in base 62, lowest first: n = 0 gives 12345, whose digits 7, 13, 3, 0, 0, 0
      // read "HNDAAA".
      uint64_t x = n * 0x9E3779B97F4A7C15ULL + 12345;
      for (int i = 0; i < 6; ++i) {
        tail[i] = kChars[x % 62];
        x /= 62;
      }
      tail[6] = '\0';
    }
    std::string name = JoinPath(folder, (kWindows ? prefix.substr(0, 3) : prefix) + tail);
    Status s = OpenFile(name, o, file);
    // Only a taken name is worth another number; any other error goes straight to the caller.
    if (s.code == Err::kExists) continue;
    if (s.ok()) *path = name;
    return s;
  }
  return Fail(Err::kExists, kOsExists);
}

bool MemEnv::GetEnvVar(const std::string& name, std::string* value) {
  return base_->GetEnvVar(name, value);
}
bool MemEnv::ComputerName(std::string* name) { return base_->ComputerName(name); }
std::string MemEnv::NewUuidText() { return base_->NewUuidText(); }
int MemEnv::ProcessId() { return base_->ProcessId(); }
std::string MemEnv::ExecutablePath() { return base_->ExecutablePath(); }

void MemEnv::SleepMs(uint32_t ms) {
  // The time passes on the fake clock only. The yield gives other threads a chance to run, so that
  // a retry loop does not just spin while one of them holds the file.
  state_->clock.Sleep(ms);
  std::this_thread::yield();
}

uint32_t MemEnv::TickMs() { return state_->clock.Ms(); }
int64_t MemEnv::NowUnix() { return state_->Now(); }

Status MemEnv::LoadLibrary(const std::string& name, std::unique_ptr<Library>* lib) {
  // The base looks for the library, so a file created in this Env cannot be loaded by name.
  return base_->LoadLibrary(name, lib);
}

Status MemEnv::StartProcess(const std::vector<std::string>& argv,
                            std::unique_ptr<Process>* process) {
  // The child runs outside this Env: paths in argv must exist for the base, and files made here
  // are not visible to it.
  return base_->StartProcess(argv, process);
}

// The child's output files are real ones: the child runs on the real file system.
Status MemEnv::StartProcessWithOutput(const std::vector<std::string>& argv,
                                      const std::string& stdout_path,
                                      const std::string& stderr_path,
                                      std::unique_ptr<Process>* process) {
  return base_->StartProcessWithOutput(argv, stdout_path, stderr_path, process);
}

}  // namespace kvw::platform
