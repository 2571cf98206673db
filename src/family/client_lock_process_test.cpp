// Client locks shared by real processes: users locking and unlocking in turn,
// a running holder refusing others, a lock file held by another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family/client_lock_mgr.h"
#include "family/family_testing.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/child_process.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using platform::Env;

constexpr int kUsers = 4;
constexpr int kFamilies = 3;
constexpr int kRounds = 40;
constexpr int32_t kOwnFamily = 1000;

void SetContext(const std::string& root, const std::string& user) {
  std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", root.c_str());
  Ctx().taxType = 1;
  Ctx().taxYear = 2020;
  SetUserId(user.c_str());
}

std::string TaxTypeFolder(const std::string& root) { return platform::JoinPath(root, "T1"); }

// Writes the user's settings file and holds it as a running instance does.
std::unique_ptr<platform::File> RunInstance(const std::string& root, const std::string& user,
                                            const std::string& description) {
  std::vector<uint8_t> bytes(1000, 0);
  std::memcpy(bytes.data() + CClientLockMgr::kDescriptionOffset, description.data(),
              description.size());
  std::memcpy(bytes.data() + CClientLockMgr::kUserIdOffset, user.data(), user.size());
  std::string path = platform::JoinPath(TaxTypeFolder(root), "KV#U" + user + ".SET");
  if (!testing::WriteFileBytes(path, bytes)) return nullptr;
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  o.share = platform::Share::kDenyWrite;
  std::unique_ptr<platform::File> f;
  Env::Default()->OpenFile(path, o, &f);
  return f;
}

// Locks until granted; a busy lock file or another running holder can refuse
// for a while.
bool LockSoon(CClientLockMgr& mgr, int32_t family) {
  for (int i = 0; i < 100000; ++i) {
    tagClientLock_t lock;
    char holder[5];
    if (mgr.Lock(&lock, family, holder, nullptr)) return true;
  }
  return false;
}

// args: root, user, markers folder. Locks the shared families in turn; while
// it holds one, it owns a marker that nobody else may own at the same time
// and finds only its own record on the family. Ends holding its own family.
KVW_CHILD_MAIN(lock_rounds) {
  if (args.size() != 3) return 90;
  SetContext(args[0], args[1]);
  auto instance = RunInstance(args[0], args[1], "rounds " + args[1]);
  if (!instance) return 91;
  CClientLockMgr mgr;
  int grants = 0;
  // A slow machine can refuse every one of the first rounds; go on until at
  // least one lock was granted.
  for (int round = 0; round < kRounds || (grants == 0 && round < 100 * kRounds); ++round) {
    int32_t family = 100 + (round + args[1][1]) % kFamilies;
    tagClientLock_t lock;
    char holder[5];
    if (!mgr.Lock(&lock, family, holder, nullptr)) continue;
    ++grants;
    std::string marker = platform::JoinPath(args[2], std::to_string(family));
    platform::OpenOptions o;
    o.disposition = platform::Disposition::kCreateNew;
    std::unique_ptr<platform::File> held;
    if (!Env::Default()->OpenFile(marker, o, &held).ok()) return 1;  // granted twice
    held.reset();
    int mine = 0, others = 0;
    tagClientLock_t r;
    // The file holds this lock, so a first read that finds nothing found the
    // file busy.
    bool ok = false;
    for (int tries = 0; tries < 1000 && !ok; ++tries) ok = mgr.GetFirstLock(&r);
    for (; ok; ok = mgr.GetNextLock(&r)) {
      if (r.clientId != family) continue;
      (SameLockUser(r.user, args[1].c_str()) ? mine : others) += 1;
    }
    if (mine != 1 || others != 0) return 2;
    if (!Env::Default()->DeleteFile(marker).ok()) return 3;
    mgr.UnLock(&lock);
  }
  if (grants == 0) return 4;
  return LockSoon(mgr, kOwnFamily + args[1][1] - '0') ? 0 : 5;
}

// args: root, user, description, markers folder. Runs an instance, holds
// family 100 and waits for the go before it exits (its instance with it).
KVW_CHILD_MAIN(lock_and_wait) {
  if (args.size() != 4) return 90;
  SetContext(args[0], args[1]);
  auto instance = RunInstance(args[0], args[1], args[2]);
  if (!instance) return 91;
  CClientLockMgr mgr;
  if (!LockSoon(mgr, 100)) return 1;
  testing::MakeMarker(platform::JoinPath(args[3], "ready"));
  return testing::WaitForMarker(platform::JoinPath(args[3], "go")) ? 0 : 2;
}

// args: root, markers folder. Holds the lock file itself until the go.
KVW_CHILD_MAIN(hold_lock_file) {
  if (args.size() != 2) return 90;
  SetContext(args[0], "ZZ");
  std::string path;
  if (!ClientLockFilePath(&path)) return 91;
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  o.disposition = platform::Disposition::kOpenAlways;
  std::unique_ptr<platform::File> held;
  if (!Env::Default()->OpenFile(path, o, &held).ok()) return 1;
  testing::MakeMarker(platform::JoinPath(args[1], "ready"));
  return testing::WaitForMarker(platform::JoinPath(args[1], "go")) ? 0 : 2;
}

class ClientLockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUserId("AB");
    ASSERT_TRUE(Env::Default()->CreateDirs(markers_).ok());
  }

  testing::FamilyRoot root_;
  std::string markers_ = root_.path() + platform::kPathSep + "markers";
  CClientLockMgr mgr_;
};

TEST_F(ClientLockProcessTest, UsersLockingInTurnNeverShareAFamily) {
  std::vector<std::unique_ptr<platform::Process>> children;
  for (int k = 0; k < kUsers; ++k) {
    children.push_back(testing::StartChild(
        "lock_rounds", {root_.path(), "U" + std::to_string(k), markers_}));
    ASSERT_TRUE(children.back());
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

  // Each user ends holding its own family and nothing else.
  std::vector<int32_t> families;
  tagClientLock_t r;
  for (bool ok = mgr_.GetFirstLock(&r); ok; ok = mgr_.GetNextLock(&r)) {
    families.push_back(r.clientId);
    EXPECT_EQ(r.user[0], 'U');
    EXPECT_EQ(r.clientId, kOwnFamily + r.user[1] - '0');
  }
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, (std::vector<int32_t>{1000, 1001, 1002, 1003}));
}

TEST_F(ClientLockProcessTest, ARunningHolderRefusesOthersUntilItExits) {
  auto child = testing::StartChild("lock_and_wait", {root_.path(), "CD", "Reception PC", markers_});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::WaitForMarker(platform::JoinPath(markers_, "ready")));
  tagClientLock_t mine;
  char holder[5], info[32];
  ASSERT_TRUE(mgr_.Lock(&mine, 300, holder, info));
  tagClientLock_t lock;
  EXPECT_FALSE(mgr_.Lock(&lock, 100, holder, info));
  EXPECT_STREQ(holder, "CD");
  EXPECT_STREQ(info, "Reception PC");
  EXPECT_TRUE(mgr_.IsLocked(300, holder)) << "the refused user keeps its own lock";
  EXPECT_STREQ(holder, "AB");
  testing::MakeMarker(platform::JoinPath(markers_, "go"));
  EXPECT_EQ(child->Wait(), 0);
  // Its instance is gone with it: the lock is stale and is taken over.
  ASSERT_TRUE(mgr_.Lock(&lock, 100, holder, info));
  EXPECT_STREQ(holder, "");
  EXPECT_TRUE(mgr_.IsLocked(100, holder));
  EXPECT_STREQ(holder, "AB");
  EXPECT_FALSE(mgr_.IsLocked(300, holder));
}

TEST_F(ClientLockProcessTest, ALockFileHeldByAnotherProcessMakesOthersGiveUp) {
  auto child = testing::StartChild("hold_lock_file", {root_.path(), markers_});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::WaitForMarker(platform::JoinPath(markers_, "ready")));
  root_.env().ClearSleeps();
  tagClientLock_t lock;
  char holder[5];
  EXPECT_FALSE(mgr_.Lock(&lock, 100, holder, nullptr));
  EXPECT_STREQ(holder, "");
  EXPECT_EQ(root_.env().sleeps(), (std::vector<uint32_t>{500, 500, 500, 500}));
  testing::MakeMarker(platform::JoinPath(markers_, "go"));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_TRUE(mgr_.Lock(&lock, 100, holder, nullptr));
}

}  // namespace
}  // namespace kvw
