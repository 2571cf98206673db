// Arbitrary bytes as a lock file and as a settings file that a running
// instance holds: iteration, IsLocked and Lock never read past their buffers,
// never look at a path outside the tax-type folder, and whatever they find,
// a granted lock is in the file and the file stays whole records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family/client_lock_mgr.h"
#include "foundation/context.h"
#include "fuzz/fuzz_env.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"

namespace {

using kvw::platform::Env;
using kvw::platform::File;

struct Root {
  std::string root, folder, lockPath, settingsPath;
  kvw::platform::FaultEnv env{&kvw::fuzz::MemoryFiles()};

  Root() {
    Env* os = &kvw::fuzz::MemoryFiles();
    root = kvw::fuzz::ScratchFolder();
    folder = kvw::platform::JoinPath(root, "T1");
    if (!os->CreateDirs(folder).ok()) std::abort();
    settingsPath = kvw::platform::JoinPath(folder, "KV#0F.SET");
    std::snprintf(kvw::Ctx().dataRoot, sizeof kvw::Ctx().dataRoot, "%s", root.c_str());
    kvw::Ctx().taxType = 1;
    if (!kvw::ClientLockFilePath(&lockPath)) std::abort();
    // Every path the lock manager touches lies in the tax-type folder.
    env.SetCallHook([this](kvw::platform::FaultOp, const std::string& path) {
      if (path.rfind(folder, 0) != 0 || path.find("..", folder.size()) != std::string::npos) {
        std::abort();
      }
    });
    kvw::platform::SetEnv(&env);
  }
};

void Write(const std::string& path, const uint8_t* data, size_t n) {
  kvw::platform::OpenOptions o;
  o.disposition = kvw::platform::Disposition::kCreateAlways;
  std::unique_ptr<File> f;
  if (!kvw::fuzz::MemoryFiles().OpenFile(path, o, &f).ok()) std::abort();
  if (n > 0 && !f->WriteAt(0, data, n).ok()) std::abort();
}

// The file as whole records, at most `most` of them.
std::vector<tagClientLock_t> Records(const std::string& path, size_t most) {
  kvw::platform::OpenOptions o;
  o.access = kvw::platform::Access::kRead;
  std::unique_ptr<File> f;
  if (!kvw::fuzz::MemoryFiles().OpenFile(path, o, &f).ok()) std::abort();
  uint64_t size = 0;
  if (!f->Size(&size).ok() || size % sizeof(tagClientLock_t) != 0 ||
      size > most * sizeof(tagClientLock_t)) {
    std::abort();
  }
  std::vector<tagClientLock_t> out(static_cast<size_t>(size) / sizeof(tagClientLock_t));
  if (size > 0 && !f->ReadExactAt(0, out.data(), static_cast<size_t>(size)).ok()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root* root = new Root();
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  size_t settingsLength = std::min<size_t>(size_t{data[1]} * 8, size - 2);
  const uint8_t* settings = data + 2;
  const uint8_t* lockBytes = settings + settingsLength;
  size_t lockLength = size - 2 - settingsLength;

  Write(root->lockPath, lockBytes, lockLength);
  Write(root->settingsPath, settings, settingsLength);
  std::unique_ptr<File> instance;
  if (flags & 1) {
    kvw::platform::OpenOptions o;
    o.access = kvw::platform::Access::kRead;
    o.share = kvw::platform::Share::kDenyWrite;
    kvw::fuzz::MemoryFiles().OpenFile(root->settingsPath, o, &instance);
  }
  // The current user: a plain one, or the holder of the first record.
  char user[5] = "AB";
  if ((flags & 2) && lockLength >= 8) {
    std::memcpy(user, lockBytes + 4, 4);
    user[4] = '\0';
  }
  kvw::SetUserId(user);

  CClientLockMgr mgr;
  tagClientLock_t lock;
  size_t n = 0;
  for (bool ok = mgr.GetFirstLock(&lock); ok; ok = mgr.GetNextLock(&lock)) ++n;
  // Every whole record the manager reads is listed, except empty ones (the
  // room a shorter list leaves until the file is cut), which hold no lock.
  size_t listed = 0;
  const size_t whole = std::min<size_t>(lockLength, 1212) / sizeof(tagClientLock_t);
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* r = lockBytes + i * sizeof(tagClientLock_t);
    for (size_t j = 0; j < sizeof(tagClientLock_t); ++j) {
      if (r[j] != 0) {
        ++listed;
        break;
      }
    }
  }
  if (n != listed) std::abort();

  int32_t family = 77;
  if ((flags & 4) && lockLength >= 4) std::memcpy(&family, lockBytes, 4);
  char holder[5], info[32];
  bool locked = mgr.IsLocked(family, holder);
  if (std::strlen(holder) > 4) std::abort();
  if (!locked && std::strcmp(holder, "????") != 0) std::abort();

  bool granted = mgr.Lock(&lock, family, holder, info);
  if (std::strlen(holder) > 4 || std::strlen(info) > 31) std::abort();
  if (granted) {
    std::vector<tagClientLock_t> after = Records(root->lockPath, CClientLockMgr::kMaxLocks);
    if (after.empty() || std::memcmp(&after.back(), &lock, sizeof lock) != 0) std::abort();
  } else if (holder[0] == '\0' || lock.clientId != 0) {
    std::abort();  // only a running holder refuses a free lock file
  }

  mgr.UnLock(&lock);
  for (const tagClientLock_t& r : Records(root->lockPath, CClientLockMgr::kBufferRecords)) {
    if (kvw::SameLockUser(r.user, user)) std::abort();
  }
  return 0;
}
