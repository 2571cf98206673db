/*
 * Takes a snapshot of a tax type's client lock file: opens it exclusively, with retries, copies
 * its bytes, lets it go and only then decodes the records. Failures come back as text in problems,
 * while an absent file gives present false and no problem. For each lock kept, it also asks
 * whether the holder still runs.
 */
#include "tools/kvw/client_locks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "family/client_lock_mgr.h"
#include "platform/env.h"
#include "tools/kvw/data_root.h"

namespace kvw::tool {

namespace {

constexpr size_t kRecordSize = sizeof(tagClientLock_t);

// A name may fill all four bytes with no closing zero, so the length is bounded; padding blanks
// are dropped.
std::string UserOf(const char user[4]) {
  size_t n = strnlen(user, 4);
  while (n > 0 && user[n - 1] == ' ') --n;
  return std::string(user, n);
}

}  // namespace

ClientLockFile ReadClientLocks(const std::string& root, int taxType) {
  ClientLockFile file;
  file.path = ClientLockPath(root, taxType);
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  o.share = platform::Share::kExclusive;
  o.disposition = platform::Disposition::kOpenExisting;
  std::unique_ptr<platform::File> f;
  for (int attempt = 1;; ++attempt) {
    platform::Status s = env->OpenFile(file.path, o, &f);
    if (s.ok()) break;
    if (s.code == platform::Err::kNotFound || s.code == platform::Err::kPathNotFound) return file;
    file.present = true;
    const bool busy = s.code == platform::Err::kSharingViolation ||
                      s.code == platform::Err::kLockConflict ||
                      s.code == platform::Err::kAccessDenied;
    // The last attempt returns here without another wait, and an error that is not one of the
    // three above ends the loop at once.
    if (!busy || attempt == CClientLockMgr::kOpenAttempts) {
      file.busy = busy;
      file.problems.push_back(busy ? "busy: another process held it through every attempt"
                                   : Format("cannot be opened (%s)", platform::ErrName(s.code)));
      return file;
    }
    env->SleepMs(CClientLockMgr::kRetryWaitMs);
  }
  file.present = true;
  std::vector<uint8_t> bytes;
  // The size is checked before it is used to allocate the buffer; exactly 1048576 bytes still
  // pass.
  if (!f->Size(&file.size).ok() || file.size > (1u << 20)) {
    file.problems.push_back("cannot be read");
    return file;
  }
  bytes.resize(static_cast<size_t>(file.size));
  size_t got = 0;
  if (!f->ReadAt(0, bytes.data(), bytes.size(), &got).ok()) {
    file.problems.push_back("cannot be read");
    return file;
  }
  f.reset();  // held no longer than the read
  // A read may return less than Size promised. Without this cut the buffer's zero filler would
  // count as file content.
  bytes.resize(got);
  // A broken tail is reported but does not stop the decoding: 30 bytes give two records, and the
  // last 6 bytes are left out.
  if (bytes.size() % kRecordSize != 0) {
    file.problems.push_back(
        Format("it holds %zu bytes, not whole 12-byte records", bytes.size()));
  }
  const size_t count = bytes.size() / kRecordSize;
  if (count > size_t{CClientLockMgr::kMaxLocks}) {
    file.problems.push_back(Format("it holds %zu records; the lock manager reads %d", count,
                                   CClientLockMgr::kMaxLocks + 1));
  }
  for (size_t i = 0; i < count; ++i) {
    tagClientLock_t r;
    std::memcpy(&r, bytes.data() + i * kRecordSize, kRecordSize);
    // Room a shortened list left behind when its writer stopped before the
    // cut: the lock manager reads it as no lock.
    const uint8_t* raw = bytes.data() + i * kRecordSize;
    if (std::all_of(raw, raw + kRecordSize, [](uint8_t b) { return b == 0; })) continue;
    ClientLock lock;
    lock.clientId = r.clientId;
    lock.user = UserOf(r.user);
    lock.time = r.time;
    char info[32] = {};
    lock.running = kvw::ClientLockHolderRuns(r.user, info);
    if (lock.running) lock.instance = FieldText(info, sizeof info - 1);
    file.locks.push_back(lock);
  }
  return file;
}

}  // namespace kvw::tool
