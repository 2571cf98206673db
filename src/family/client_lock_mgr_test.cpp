#include "family/client_lock_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family/family_testing.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using platform::Env;
using platform::FaultOp;
using platform::FaultRule;

tagClientLock_t Rec(int32_t clientId, const char* user, int32_t time = 1000) {
  tagClientLock_t r{};
  r.clientId = clientId;
  std::memcpy(r.user, user, std::min<size_t>(std::strlen(user), 4));
  r.time = time;
  return r;
}

// The bytes of a settings file: the description at 859, the user id at 980.
std::vector<uint8_t> Settings(const std::string& id, const std::string& description) {
  std::vector<uint8_t> bytes(1000, 0);
  std::memcpy(bytes.data() + CClientLockMgr::kDescriptionOffset, description.data(),
              std::min<size_t>(description.size(), CClientLockMgr::kDescriptionLength));
  std::memcpy(bytes.data() + CClientLockMgr::kUserIdOffset, id.data(),
              std::min<size_t>(id.size(), 4));
  return bytes;
}

class ClientLockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUserId("AB"); }

  std::string Folder() const { return root_.path() + platform::kPathSep + "T1"; }
  std::string LockPath() const {
    std::string path;
    EXPECT_TRUE(ClientLockFilePath(&path));
    return path;
  }
  std::vector<tagClientLock_t> Records() {
    std::vector<uint8_t> bytes = testing::ReadFileBytes(LockPath());
    EXPECT_EQ(bytes.size() % sizeof(tagClientLock_t), 0u);
    std::vector<tagClientLock_t> out(bytes.size() / sizeof(tagClientLock_t));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof out[0]);
    return out;
  }
  void WriteRecords(const std::vector<tagClientLock_t>& records) {
    std::vector<uint8_t> bytes(records.size() * sizeof(tagClientLock_t));
    if (!bytes.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
    ASSERT_TRUE(testing::WriteFileBytes(LockPath(), bytes));
  }
  // Writes a settings file and holds it as a running instance does.
  std::unique_ptr<platform::File> Hold(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = platform::JoinPath(Folder(), name);
    EXPECT_TRUE(testing::WriteFileBytes(path, bytes)) << path;
    platform::OpenOptions o;
    o.access = platform::Access::kRead;
    o.share = platform::Share::kDenyWrite;
    std::unique_ptr<platform::File> f;
    EXPECT_TRUE(Env::Default()->OpenFile(path, o, &f).ok()) << path;
    return f;
  }
  static std::vector<int32_t> Ids(const std::vector<tagClientLock_t>& records) {
    std::vector<int32_t> ids;
    for (const tagClientLock_t& r : records) ids.push_back(r.clientId);
    return ids;
  }

  testing::FamilyRoot root_;
  CClientLockMgr mgr_;
};

TEST_F(ClientLockTest, FirstLockCreatesTheFileAndEachUserHoldsOneLock) {
  char holder[5];
  EXPECT_FALSE(mgr_.IsLocked(100, holder));
  EXPECT_STREQ(holder, "????");
  tagClientLock_t lock;
  EXPECT_FALSE(mgr_.GetFirstLock(&lock));
  EXPECT_EQ(lock.clientId, 0);

  root_.env().SetNowUnix(1700000000);
  char info[32];
  ASSERT_TRUE(mgr_.Lock(&lock, 100, holder, info));
  EXPECT_STREQ(holder, "");
  EXPECT_EQ(lock.clientId, 100);
  EXPECT_EQ(std::memcmp(lock.user, "AB\0\0", 4), 0);
  EXPECT_EQ(lock.time, 1700000000);
  std::vector<uint8_t> bytes = testing::ReadFileBytes(LockPath());
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(std::memcmp(bytes.data(), &lock, 12), 0);
  EXPECT_TRUE(mgr_.IsLocked(100, holder)) << "the user's own lock counts";
  EXPECT_STREQ(holder, "AB");

  // Taking another family gives the first one up.
  ASSERT_TRUE(mgr_.Lock(&lock, 200, holder, nullptr));
  EXPECT_EQ(Ids(Records()), std::vector<int32_t>{200});
  // Locking it again is granted to the holder itself.
  ASSERT_TRUE(mgr_.Lock(&lock, 200, holder, nullptr));
  EXPECT_EQ(Ids(Records()), std::vector<int32_t>{200});

  mgr_.UnLock(&lock);
  EXPECT_EQ(lock.clientId, 0);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(Env::Default()->FileExists(LockPath()));
}

TEST_F(ClientLockTest, IterationAndTheHundredAndFirstLock) {
  std::vector<tagClientLock_t> records;
  for (int i = 0; i < 100; ++i) {
    char user[5];
    std::snprintf(user, sizeof user, "U%03d", i);
    records.push_back(Rec(1000 + i, user, i));
  }
  WriteRecords(records);
  tagClientLock_t lock;
  std::vector<int32_t> seen;
  for (bool ok = mgr_.GetFirstLock(&lock); ok; ok = mgr_.GetNextLock(&lock)) {
    seen.push_back(lock.clientId);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(lock.clientId, 0) << "zeroed at the end";

  ASSERT_TRUE(mgr_.Lock(&lock, 5000, nullptr, nullptr));
  std::vector<tagClientLock_t> now = Records();
  ASSERT_EQ(now.size(), 100u);
  EXPECT_EQ(now.front().clientId, 1001) << "the oldest lock made room";
  EXPECT_EQ(now.back().clientId, 5000);
}

// Another user's lock blocks only while that user runs an instance: a settings
// file held open that names the user. Ids compare as the lock file does.
TEST_F(ClientLockTest, ARunningHolderRefusesAndTheCallerKeepsItsOwnLock) {
  struct Case {
    const char* file;
    std::string id;
    bool runs;
  } cases[] = {
      {"KV#UCD.SET", "CD", true},
      {"KV#UCD.SET", "cd  ", true},  // padded and in lower case: the same user
      {"KV#0station.SET", "CD", true},
      {"KV#UCD.SET", "CDE", false},  // another user's file
      {"KV#0station.SET", "XY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.id);
    WriteRecords({Rec(300, "AB"), Rec(100, "CD")});
    auto held = Hold(c.file, Settings(c.id, "Front desk, station 3"));
    char holder[5], info[32];
    tagClientLock_t lock;
    bool granted = mgr_.Lock(&lock, 100, holder, info);
    EXPECT_EQ(granted, !c.runs);
    if (c.runs) {
      EXPECT_STREQ(holder, "CD");
      EXPECT_STREQ(info, "Front desk, station 3");
      EXPECT_EQ(lock.clientId, 0);
      // The refused caller still holds the family it may be editing.
      EXPECT_EQ(Ids(Records()), (std::vector<int32_t>{300, 100}));
    } else {
      EXPECT_STREQ(holder, "");
      EXPECT_EQ(Ids(Records()), std::vector<int32_t>{100});
      EXPECT_EQ(std::memcmp(Records()[0].user, "AB", 2), 0);
    }
    held.reset();
    Env::Default()->DeleteFile(platform::JoinPath(Folder(), c.file));
  }
}

// Settings files that no instance holds, or that hold nothing readable, leave
// the lock stale; so does a holder id that could name a file elsewhere.
TEST_F(ClientLockTest, StaleLocksAreTakenOver) {
  Env* env = Env::Default();
  // Not held at all.
  ASSERT_TRUE(testing::WriteFileBytes(platform::JoinPath(Folder(), "KV#UCD.SET"),
                                      Settings("CD", "idle")));
  // Held, but too short to hold an id (zero-filled).
  auto shortFile = Hold("KV#0short.SET", std::vector<uint8_t>(900, 'x'));
  // A folder where a settings file would be.
  ASSERT_TRUE(env->CreateDir(platform::JoinPath(Folder(), "KV#0dir.SET")).ok());
  WriteRecords({Rec(100, "CD")});
  tagClientLock_t lock;
  char holder[5];
  ASSERT_TRUE(mgr_.Lock(&lock, 100, holder, nullptr));
  EXPECT_EQ(Ids(Records()), std::vector<int32_t>{100});

  // Ids with a dot, a separator, a wildcard or a control byte name no settings
  // file of their own: their locks are stale even where a file of that name
  // is held, and no path outside the tax-type folder is looked at.
  std::vector<std::string> seen;
  root_.env().SetCallHook([&](FaultOp, const std::string& path) { seen.push_back(path); });
  const char* ids[] = {"C.D", "C/D", "C\\D", "C*", "C?", "C\x01"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    std::unique_ptr<platform::File> decoy;
    if (std::strcmp(id, "C.D") == 0) decoy = Hold("KV#UC.D.SET", Settings(id, "decoy"));
    WriteRecords({Rec(100, id)});
    ASSERT_TRUE(mgr_.Lock(&lock, 100, holder, nullptr));
    EXPECT_EQ(std::memcmp(Records()[0].user, "AB", 2), 0);
  }
  root_.env().SetCallHook(nullptr);
  for (const std::string& path : seen) {
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
    EXPECT_EQ(path.find("C.D"), std::string::npos) << path;
    EXPECT_EQ(path.rfind(Folder(), 0), 0u) << path;
  }
}

TEST_F(ClientLockTest, UnlockingAndAdministratorRemovals) {
  WriteRecords({Rec(100, "AB"), Rec(100, "AB "), Rec(200, "ab"), Rec(300, "CD"), Rec(300, "EF"),
                Rec(400, "CD")});
  mgr_.UnLockByAdministrator("ab");
  EXPECT_EQ(Ids(Records()), (std::vector<int32_t>{300, 300, 400}));
  mgr_.UnLockByAdministrator(300);
  EXPECT_EQ(Ids(Records()), std::vector<int32_t>{400});

  // UnLock takes the given record and every lock of the current user.
  WriteRecords({Rec(100, "AB"), Rec(200, "cd"), Rec(300, "CD"), Rec(400, "EF")});
  SetUserId("AB");
  tagClientLock_t lock = Rec(300, "CD");
  mgr_.UnLock(&lock);
  EXPECT_EQ(Ids(Records()), (std::vector<int32_t>{200, 400}));
  EXPECT_EQ(lock.clientId, 0);

  // IsLocked copies a four-character id terminated.
  WriteRecords({Rec(700, "WXYZ")});
  char holder[5];
  ASSERT_TRUE(mgr_.IsLocked(700, holder));
  EXPECT_STREQ(holder, "WXYZ");
}

TEST_F(ClientLockTest, ABusyLockFileGivesUpAfterFiveAttempts) {
  WriteRecords({Rec(100, "CD"), Rec(300, "AB")});
  std::vector<uint8_t> before = testing::ReadFileBytes(LockPath());
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  std::unique_ptr<platform::File> held;
  ASSERT_TRUE(Env::Default()->OpenFile(LockPath(), o, &held).ok());

  tagClientLock_t lock = Rec(1, "X");
  char holder[5] = "QQQQ", info[32] = "junk";
  root_.env().ClearSleeps();
  EXPECT_FALSE(mgr_.Lock(&lock, 200, holder, info));
  EXPECT_STREQ(holder, "");
  EXPECT_STREQ(info, "");
  EXPECT_EQ(lock.clientId, 0);
  EXPECT_EQ(root_.env().sleeps(), (std::vector<uint32_t>{500, 500, 500, 500}));
  EXPECT_FALSE(mgr_.IsLocked(100, holder));
  EXPECT_STREQ(holder, "????");
  EXPECT_FALSE(mgr_.GetFirstLock(&lock));
  mgr_.UnLock(&lock);
  mgr_.UnLockByAdministrator(100);
  held.reset();
  EXPECT_EQ(testing::ReadFileBytes(LockPath()), before);
}

// A failure at any call on the lock file: a lock is granted only once it is
// in the file, and no other user's lock is ever lost.
TEST_F(ClientLockTest, FaultsNeverGrantAnUnwrittenLockNorLoseOthers) {
  const std::vector<tagClientLock_t> others = {Rec(100, "CD"), Rec(200, "EF"), Rec(300, "GH")};
  struct Fault {
    FaultOp op;
    size_t shortWrite;
  } faults[] = {{FaultOp::kOpen, SIZE_MAX},  {FaultOp::kRead, SIZE_MAX}, {FaultOp::kSeek, SIZE_MAX},
                {FaultOp::kWrite, SIZE_MAX}, {FaultOp::kWrite, 13},      {FaultOp::kTruncate, SIZE_MAX}};
  auto hasAll = [&](const std::vector<tagClientLock_t>& records) {
    for (const tagClientLock_t& o : others) {
      bool found = false;
      for (const tagClientLock_t& r : records) found = found || std::memcmp(&r, &o, 12) == 0;
      if (!found) return false;
    }
    return true;
  };
  // Family 100 is held by a running user, so Lock passes twice through the file.
  auto running = Hold("KV#UCD.SET", Settings("CD", "running"));
  for (const Fault& f : faults) {
    for (uint64_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(f.op)) + " #" + std::to_string(nth));
      std::vector<tagClientLock_t> start = others;
      start.push_back(Rec(999, "AB"));
      WriteRecords(start);
      FaultRule rule;
      rule.op = f.op;
      rule.nth = nth;
      rule.short_write = f.shortWrite;
      rule.error = f.op == FaultOp::kOpen ? platform::Err::kIo : platform::Err::kDiskFull;
      rule.path_contains = "#lock";
      root_.env().AddRule(rule);
      tagClientLock_t lock;
      bool granted = mgr_.Lock(&lock, 400, nullptr, nullptr);
      root_.env().ClearRules();
      std::vector<tagClientLock_t> after = Records();
      EXPECT_TRUE(hasAll(after));
      bool inFile = false;
      for (const tagClientLock_t& r : after) inFile = inFile || (r.clientId == 400);
      EXPECT_TRUE(!granted || inFile);
      EXPECT_TRUE(granted || lock.clientId == 0);

      // A refused lock on a family another user holds keeps the caller's own.
      WriteRecords(start);
      root_.env().AddRule(rule);
      EXPECT_FALSE(mgr_.Lock(&lock, 100, nullptr, nullptr));
      root_.env().ClearRules();
      after = Records();
      EXPECT_TRUE(hasAll(after));

      root_.env().AddRule(rule);
      mgr_.UnLock(&lock);
      root_.env().ClearRules();
      EXPECT_TRUE(hasAll(Records()));
    }
  }
}

// A process that dies between writing a shorter list and cutting the file
// leaves the shorter list: the lock it removed does not come back.
TEST_F(ClientLockTest, AWriterStoppedBeforeTheCutLeavesTheShorterList) {
  WriteRecords({Rec(100, "CD"), Rec(200, "EF"), Rec(999, "AB")});
  FaultRule rule;
  rule.op = FaultOp::kTruncate;
  rule.crash = true;
  rule.path_contains = "#lock";
  root_.env().AddRule(rule);
  tagClientLock_t mine = Rec(999, "AB");
  mgr_.UnLock(&mine);
  root_.env().Reset();
  std::vector<int32_t> ids;
  tagClientLock_t lock;
  for (bool ok = mgr_.GetFirstLock(&lock); ok; ok = mgr_.GetNextLock(&lock)) ids.push_back(lock.clientId);
  EXPECT_EQ(ids, (std::vector<int32_t>{100, 200}));
  char holder[8];
  EXPECT_FALSE(mgr_.IsLocked(999, holder));
  // The next writer cuts the empty room away.
  ASSERT_TRUE(mgr_.Lock(&lock, 300, nullptr, nullptr));
  EXPECT_EQ(Ids(Records()), (std::vector<int32_t>{100, 200, 300}));
}

// Lock files of any length: whole records are read, a cut one at the end is
// dropped, the buffer never overflows and a lock still goes in.
TEST_F(ClientLockTest, LockFilesOfAnyLength) {
  for (size_t length : {size_t{5}, size_t{13}, size_t{1200}, size_t{1212}, size_t{1213}, size_t{4000}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_TRUE(testing::WriteFileBytes(LockPath(), bytes));
    size_t records = std::min<size_t>(length, 1212) / 12;
    tagClientLock_t lock;
    size_t n = 0;
    for (bool ok = mgr_.GetFirstLock(&lock); ok; ok = mgr_.GetNextLock(&lock)) ++n;
    EXPECT_EQ(n, records);
    ASSERT_TRUE(mgr_.Lock(&lock, 77, nullptr, nullptr));
    std::vector<tagClientLock_t> after = Records();
    EXPECT_LE(after.size(), 100u);
    EXPECT_EQ(after.back().clientId, 77);
  }
}

}  // namespace
}  // namespace kvw
