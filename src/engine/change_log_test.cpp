/*
 * Exercises CChangeLog on real files in a temporary directory, with a fault environment that sets
 * the clock, records waits and makes chosen file operations fail. A test typically shapes the log,
 * either through CreateEmptyChangeLogFile or by writing its bytes directly, then drives one or two
 * CChangeLog objects over it. Two objects on one path play the part of two processes competing for
 * the write lock, or of a writer and a reader. Results are judged by return codes, the bytes left
 * in the file, the recorded waits and the logged messages. A reader must call SaveState before
 * entries are added, since GetChangeSeqs reports only what follows the saved point.
 */
#include "engine/change_log.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_test_support.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::engine {
namespace {

using platform::FaultOp;
using platform::FaultRule;

class ChangeLogTest : public ::testing::Test {
 protected:
  // Input shorter than 68 bytes gives an all-zero header, so the caller's field checks fail
  // instead of reading past the vector.
  ChangeLogHeader HeaderOf(const std::vector<uint8_t>& bytes) {
    ChangeLogHeader h = {};
    if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // Appends raw entries as another writer would have.
  void AppendRaw(const std::vector<int32_t>& seqs) {
    // Rewrites the whole file with 4 more bytes per number and takes no lock, so it suits binary
    // logs only. A failed ASSERT here leaves just this helper; the calling test runs on.
    std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
    for (int32_t s : seqs) {
      const auto* p = reinterpret_cast<const uint8_t*>(&s);
      bytes.insert(bytes.end(), p, p + 4);
    }
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
  }

  // Whether writing `bytes` over the file now would give it another change
  // time than it has (the file system's clock ticks in steps).
  static bool ChangeTimeMovedOn(const std::string& path, const std::vector<uint8_t>& bytes) {
    // A sibling file written now receives the file system's current time, which is then compared
    // with the log's own, down to the nanoseconds. A failed write or lookup counts as not moved.
    std::string probe = path + ".probe";
    if (!kvw::testing::WriteFileBytes(probe, bytes)) return false;
    platform::FileInfo a, b;
    bool moved = platform::Env::Default()->GetFileInfo(path, &a).ok() &&
                 platform::Env::Default()->GetFileInfo(probe, &b).ok() &&
                 (a.mtime != b.mtime || a.mtime_nsec != b.mtime_nsec);
    platform::Env::Default()->DeleteFile(probe);
    return moved;
  }

  kvw::testing::TempDir dir_;
  platform::FaultEnv env_;
  // Declared after env_ because it takes that object's address; path_ likewise has to follow dir_.
  platform::ScopedEnv scoped_{&env_};
  testing::ScopedMessages messages_;
  std::string path_ = dir_.Sub("clients.lck");
};

TEST_F(ChangeLogTest, MissingLogIsCreatedWithBinaryEntries) {
  env_.SetNowUnix(1767225600);
  CChangeLog log(path_.c_str());
  ASSERT_EQ(log.Initialize(), 0);
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
  // Creating the log writes the header alone: no entry is added by Initialize.
  ASSERT_EQ(bytes.size(), 68u);
  ChangeLogHeader h = HeaderOf(bytes);
  EXPECT_EQ(std::memcmp(h.signature, "FTRVLOG", 8), 0);
  EXPECT_EQ(h.headerLength, 68);
  EXPECT_STREQ(h.version, "01.002");
  EXPECT_EQ(h.entryFormat, 0);
  EXPECT_EQ(h.entryLength, 4);
  EXPECT_STREQ(h.creationStamp, "1767225600");
  // The stamp field starts at byte 28 and holds 10 digits, which leaves its last 30 bytes, 38 to
  // 67, to be checked.
  EXPECT_EQ(kvw::testing::TextAt(bytes, 28 + 10, 30), "");  // zero-padded
}

TEST_F(ChangeLogTest, LogThatAnotherProcessIsCreatingIsReadOnceItsHeaderIsThere) {
  std::string made = dir_.Sub("made.lck");
  ASSERT_EQ(CreateEmptyChangeLogFile(made.c_str(), true, 0), 0);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, {}));  // created, header not yet written
  // The other process finishes its header during the first wait, so a single 50 ms pause is enough
  // and no failure is logged. A header that stays short ends in -3 instead, as the "short header"
  // case below shows.
  env_.SetSleepHook(
      [&](uint32_t) { kvw::testing::WriteFileBytes(path_, kvw::testing::ReadFileBytes(made)); });
  CChangeLog log(path_.c_str());
  EXPECT_EQ(log.Initialize(), 0);
  // The hook holds a reference to the local path string, so it is removed before that string goes
  // out of scope.
  env_.SetSleepHook(nullptr);
  EXPECT_EQ(env_.sleeps(), std::vector<uint32_t>{50});
  EXPECT_EQ(messages_.Count("CChangeLog.Initialize failed"), 0);
}

TEST_F(ChangeLogTest, OldVersionIsUpgradedWithItsEntryLength) {
  // Format 7 stands for any value other than 1: it must be treated as binary, just like 0.
  for (int format : {1, 0, 7}) {
    ASSERT_EQ(CreateEmptyChangeLogFile(path_.c_str(), true, format), 0);
    std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
    std::memcpy(bytes.data() + 12, "01.001\0\0", 8);
    // With the current version a zero entry length is refused with -4. Clearing it here shows that
    // the upgrade works the length out from the format: 40 for format 1, 4 for 0 and 7.
    std::memset(bytes.data() + 24, 0, 4);
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
    CChangeLog log(path_.c_str());
    ASSERT_EQ(log.Initialize(), 0);
    ChangeLogHeader h = HeaderOf(kvw::testing::ReadFileBytes(path_));
    EXPECT_STREQ(h.version, "01.002");
    EXPECT_EQ(h.entryLength, format == 1 ? 40 : 4) << format;
  }
}

TEST_F(ChangeLogTest, UnusableHeadersAreRefused) {
  // Each case overwrites bytes at an offset or cuts the file. Offset 24 is entryLength, stored low
  // byte first, so {2, 0, 0, 0} is 2 and {0, 0, 0, 0x10} is 268435456. A complete but unacceptable
  // header gives -4, an incomplete one -3.
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    size_t keep;  // file length, 0 = whole header
    int want;
  } cases[] = {
      {"signature", 0, {'X'}, 0, -4},
      {"zero entry length", 24, {0, 0, 0, 0}, 0, -4},
      {"binary entry shorter than a number", 24, {2, 0, 0, 0}, 0, -4},
      {"negative entry length", 24, {0xFF, 0xFF, 0xFF, 0xFF}, 0, -4},
      {"huge entry length", 24, {0, 0, 0, 0x10}, 0, -4},
      {"short header", 0, {}, 30, -3},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(CreateEmptyChangeLogFile(path_.c_str(), true, 0), 0);
    std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
    // The short-header case patches nothing, and an empty vector may have a null data pointer,
    // which memcpy must not be given.
    if (!c.bytes.empty()) std::memcpy(bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
    if (c.keep != 0) bytes.resize(c.keep);
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
    CChangeLog log(path_.c_str());
    EXPECT_EQ(log.Initialize(), c.want) << c.what;
    // AcquireLock and SaveState hand on Initialize's own code, so a caller can tell a bad header
    // from a busy lock.
    EXPECT_EQ(log.AcquireLock("insert"), c.want) << c.what;
    EXPECT_EQ(log.SaveState(true), c.want) << c.what;
  }
  EXPECT_GT(messages_.Count("CChangeLog.Initialize failed ret -4 errno="), 0);
  EXPECT_GT(messages_.Count("Acquire lock failed ret -3"), 0);
}

TEST_F(ChangeLogTest, SecondWriterWaitsForTheFirst) {
  CChangeLog a(path_.c_str()), b(path_.c_str());
  ASSERT_EQ(a.AcquireLock("insert"), 0);
  EXPECT_EQ(a.LockPosition(), 68);
  env_.ClearSleeps();
  EXPECT_EQ(b.AcquireLock("update"), -1);
  // Ten refused attempts, each followed by a wait twice as long as the last, 1023 ms in all before
  // giving up.
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
  // Attempts are counted from 0, so the messages carry counts 3 to 9, seven in total.
  EXPECT_EQ(messages_.Count("fail lock count="), 7);  // from the fourth attempt on
  EXPECT_EQ(messages_.Count("fail lock count=3 at pos 68 errno="), 1);
  EXPECT_TRUE(messages_.Has("Acquire lock failed ret -1"));

  // The first one's entry lands exactly in its locked range; then the second gets in.
  ASSERT_EQ(a.AppendChangeSeq(12, "insert"), 0);
  ASSERT_EQ(a.ReleaseLock(), 0);
  EXPECT_EQ(kvw::testing::ReadFileBytes(path_).size(), 72u);
  ASSERT_EQ(b.AcquireLock("update"), 0);
  // The second writer looks for the end afresh: 68 bytes of header plus the first one's 4-byte
  // entry.
  EXPECT_EQ(b.LockPosition(), 72);
  EXPECT_EQ(b.ReleaseLock(), 0);
  EXPECT_EQ(b.ReleaseLock(), -1);  // nothing held
}

TEST_F(ChangeLogTest, EndMovedBetweenFindingItAndLocking) {
  CChangeLog a(path_.c_str()), b(path_.c_str());
  ASSERT_EQ(a.AcquireLock("insert"), 0);
  // Just before b locks, a writes its entry and lets go: b's lock at the old
  // end is granted but the end has moved.
  bool armed = true;
  env_.SetCallHook([&](FaultOp op, const std::string&) {
    if (op != FaultOp::kLock || !armed) return;
    // Disarmed before the first writer is used, because its own file calls pass through this same
    // hook and could otherwise start it again.
    armed = false;
    a.AppendChangeSeq(12, "insert");
    a.ReleaseLock();
  });
  env_.ClearSleeps();
  ASSERT_EQ(b.AcquireLock("update"), 0);
  env_.SetCallHook(nullptr);
  EXPECT_TRUE(messages_.Has("End moved since lock count=0 on update"));
  EXPECT_EQ(b.LockPosition(), 72);
  // A moved end is retried at once; only a refused lock costs a wait.
  EXPECT_TRUE(env_.sleeps().empty());
}

TEST_F(ChangeLogTest, NestedLocksUnlockAtTheOutermostRelease) {
  CChangeLog a(path_.c_str()), b(path_.c_str());
  ASSERT_EQ(a.AcquireLock("insert"), 0);
  ASSERT_EQ(a.AcquireLock("insert"), 0);
  ASSERT_EQ(a.ReleaseLock(), 0);
  EXPECT_TRUE(a.IsLockHeld());
  // One release out of two leaves the range locked, so the other object is still refused.
  EXPECT_EQ(b.AcquireLock("delete"), -1);
  ASSERT_EQ(a.ReleaseLock(), 0);
  EXPECT_FALSE(a.IsLockHeld());
  EXPECT_EQ(b.AcquireLock("delete"), 0);
}

TEST_F(ChangeLogTest, ChangesAreReadOnceAndPartialEntriesWait) {
  CChangeLog reader(path_.c_str());
  ASSERT_EQ(reader.SaveState(true), 0);
  AppendRaw({5, 6, 5});
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
  bytes.push_back(9);  // half an entry: its writer is still at work
  bytes.push_back(0);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));

  int32_t seqs[100];
  int count = -1;
  ASSERT_EQ(reader.GetChangeSeqs(seqs, &count, 100), 0);
  ASSERT_EQ(count, 2);
  // Duplicates collapse to their first appearance: 5, 6, 5 is reported as 5, 6.
  EXPECT_EQ(seqs[0], 5);
  EXPECT_EQ(seqs[1], 6);
  // Only the 2-byte fragment is pending, and it must not move the read position. Once two more
  // bytes complete it, the next call returns 9.
  ASSERT_EQ(reader.GetChangeSeqs(seqs, &count, 100), 0);
  EXPECT_EQ(count, 0);
  bytes.push_back(0);
  bytes.push_back(0);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
  ASSERT_EQ(reader.GetChangeSeqs(seqs, &count, 100), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(seqs[0], 9);
  EXPECT_EQ(reader.GetChangeSeqs(seqs, nullptr, 100), -1);
}

TEST_F(ChangeLogTest, TooManyChangesAskForARebuild) {
  // Two separate limits are probed. 600 pending entries are too many even if all name one record,
  // while 500 pass; and with a capacity of 100, 99 distinct numbers fit but 100 do not.
  struct Case {
    int entries;
    int distinct;
    int want;
  } cases[] = {{600, 1, -2}, {500, 1, 0}, {300, 100, -2}, {300, 99, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(CreateEmptyChangeLogFile(path_.c_str(), true, 0), 0);
    CChangeLog reader(path_.c_str());
    ASSERT_EQ(reader.SaveState(true), 0);
    std::vector<int32_t> seqs;
    // Cycles through 1 to distinct, so 300 entries over 99 numbers repeat each at least three
    // times.
    for (int i = 0; i < c.entries; ++i) seqs.push_back(1 + i % c.distinct);
    AppendRaw(seqs);
    int32_t got[100];
    int count = 0;
    EXPECT_EQ(reader.GetChangeSeqs(got, &count, 100), c.want) << c.entries << "/" << c.distinct;
    EXPECT_EQ(count, c.want == 0 ? c.distinct : 0);
    // A failure forgets the saved point until the state is taken again.
    EXPECT_EQ(reader.GetChangeSeqs(got, &count, 100), c.want == 0 ? 0 : -3);
  }
}

TEST_F(ChangeLogTest, RecreatedOrShrunkenLogIsNoticed) {
  int32_t seqs[100];
  int count = 0;
  {
    env_.SetNowUnix(1000);
    ASSERT_EQ(CreateEmptyChangeLogFile(path_.c_str(), true, 0), 0);
    CChangeLog reader(path_.c_str());
    ASSERT_EQ(reader.SaveState(true), 0);
    // Made again under the reader (rewritten in place: Windows refuses a new
    // exclusive open while the reader holds the file).
    env_.SetNowUnix(2000);
    std::string other = dir_.Sub("other.lck");
    ASSERT_EQ(CreateEmptyChangeLogFile(other.c_str(), true, 0), 0);
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, kvw::testing::ReadFileBytes(other)));
    // The new log is now longer than the saved point, so its length gives nothing away; the stamp,
    // 2000 against 1000, does.
    AppendRaw({1, 2, 3});
    EXPECT_EQ(reader.GetChangeSeqs(seqs, &count, 100), -4);
  }
  {
    CChangeLog reader(path_.c_str());
    AppendRaw({4, 5});
    ASSERT_EQ(reader.SaveState(true), 0);
    std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
    // The point was saved at 68 + 5 * 4 = 88; cutting the file to 72 puts its end before that,
    // while the creation stamp still matches.
    bytes.resize(68 + 4);
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
    EXPECT_EQ(reader.GetChangeSeqs(seqs, &count, 100), -7);
  }
  {
    // Made again in place to the very length this reader had read: only the
    // change time tells (once the file system's clock has moved on).
    env_.SetNowUnix(3000);
    ASSERT_EQ(CreateEmptyChangeLogFile(path_.c_str(), true, 0), 0);
    CChangeLog reader(path_.c_str());
    ASSERT_EQ(reader.SaveState(true), 0);
    AppendRaw({1, 2});
    ASSERT_EQ(reader.GetChangeSeqs(seqs, &count, 100), 0);
    ASSERT_EQ(count, 2);
    const std::vector<uint8_t> before = kvw::testing::ReadFileBytes(path_);
    env_.SetNowUnix(4000);
    std::string other = dir_.Sub("again.lck");
    ASSERT_EQ(CreateEmptyChangeLogFile(other.c_str(), true, 0), 0);
    std::vector<uint8_t> again = kvw::testing::ReadFileBytes(other);
    // The new header is followed by the same two entries, making 76 bytes as before, so neither
    // the size nor the entries differ.
    again.insert(again.end(), before.begin() + 68, before.end());
    ASSERT_EQ(again.size(), before.size());
    // Rewriting within the same clock step could leave the change time equal and hide the new
    // header from the reader. The loop polls at 1 ms intervals and gives up after 1000 rounds.
    for (int i = 0; i < 1000 && !ChangeTimeMovedOn(path_, before); ++i) {
      platform::Env::Default()->SleepMs(1);
    }
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, again));
    EXPECT_EQ(reader.GetChangeSeqs(seqs, &count, 100), -4);
  }
  EXPECT_TRUE(messages_.Has("CChangeLog.get change seq failed ret -4 errno=0"));
}

TEST_F(ChangeLogTest, TextEntries) {
  std::tm t = {};
  // std::tm counts years from 1900 and months from 0, so month 2 is printed as 03.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  char entry[40];
  FormatTextEntry(entry, 42, &t, 250, "update");
  // The length is passed explicitly because the entry ends in a line feed, not a zero byte.
  EXPECT_EQ(std::string(entry, 40), "      42 2026-03- 5T09:07:03.250 update\n");
  FormatTextEntry(entry, 7, nullptr, 0, "delete");
  EXPECT_EQ(std::string(entry, 40), "       7 ****-**-**T00:00:00.000 delete\n");

  ASSERT_EQ(CreateEmptyChangeLogFile(path_.c_str(), true, 1), 0);
  CChangeLog writer(path_.c_str()), reader(path_.c_str());
  ASSERT_EQ(reader.SaveState(true), 0);
  for (int32_t s : {42, 1234567}) {
    ASSERT_EQ(writer.AcquireLock("insert"), 0);
    ASSERT_EQ(writer.AppendChangeSeq(s, "insert"), 0);
    ASSERT_EQ(writer.ReleaseLock(), 0);
  }
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 68u + 80u);
  EXPECT_EQ(bytes[68 + 39], '\n');
  // The operation word starts at byte 33 of the entry. The cut at 39 characters leaves it 6 bytes,
  // which "insert" exactly fills.
  EXPECT_EQ(std::string(bytes.begin() + 68 + 33, bytes.begin() + 68 + 39), "insert");
  int32_t seqs[100];
  int count = 0;
  ASSERT_EQ(reader.GetChangeSeqs(seqs, &count, 100), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(seqs[0], 42);
  EXPECT_EQ(seqs[1], 1234567);
}

TEST_F(ChangeLogTest, FailedAppendLeavesNoTornEntry) {
  CChangeLog writer(path_.c_str());
  ASSERT_EQ(writer.AcquireLock("insert"), 0);
  FaultRule rule;
  rule.op = FaultOp::kWrite;
  rule.path_contains = ".lck";
  rule.short_write = 2;
  rule.error = platform::Err::kDiskFull;
  // Added only once the lock is held, so creating the log and writing its header are not
  // disturbed. Two of the entry's four bytes land before the disk-full error, and they must be
  // gone after the release.
  env_.AddRule(rule);
  EXPECT_EQ(writer.AppendChangeSeq(77, "insert"), -1);
  EXPECT_EQ(messages_.Count("AppendChangeSeq failed errno="), 1);
  EXPECT_EQ(writer.ReleaseLock(), 0);
  EXPECT_EQ(kvw::testing::ReadFileBytes(path_).size(), 68u);
  EXPECT_EQ(writer.AppendChangeSeq(77, "insert"), -1);  // no lock held
}

TEST_F(ChangeLogTest, ReadsRetryWhileARangeIsLocked) {
  CChangeLog log(path_.c_str());
  ASSERT_EQ(log.Initialize(), 0);
  // Every refusal but the last possible one costs a wait. Ten refusals still succeed on the final
  // retry; the eleventh uses up the first read and all ten retries, and Initialize returns -3.
  struct Case {
    uint64_t refusals;
    int want;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {3, 0, {50, 100, 200}},
      {10, 0, {50, 100, 200, 400, 800, 800, 800, 800, 800, 800}},
      {11, -3, {50, 100, 200, 400, 800, 800, 800, 800, 800, 800}},
  };
  for (const Case& c : cases) {
    AppendRaw({1});  // a log that changed has its header read again
    env_.Reset();
    env_.ClearSleeps();
    FaultRule rule;
    rule.op = FaultOp::kRead;
    rule.times = c.refusals;
    rule.error = platform::Err::kLockConflict;
    env_.AddRule(rule);
    EXPECT_EQ(log.Initialize(), c.want) << c.refusals;
    EXPECT_EQ(env_.sleeps(), c.sleeps) << c.refusals;
  }
}

TEST_F(ChangeLogTest, InvalidHandleIsOpenedAgain) {
  CChangeLog log(path_.c_str());
  ASSERT_EQ(log.Initialize(), 0);
  FaultRule rule;
  rule.op = FaultOp::kRead;
  // Two bad reads are survived, each logged once, and the third read succeeds. With three bad
  // reads Initialize gives up with -7.
  rule.times = 2;
  rule.error = platform::Err::kInvalidArgument;
  env_.AddRule(rule);
  EXPECT_EQ(log.Initialize(), 0);
  EXPECT_EQ(messages_.Count("CChangeLog.Initialize readwithretry failed ret -1 errno="), 2);
  env_.Reset();
  rule.times = 3;
  env_.AddRule(rule);
  EXPECT_EQ(log.Initialize(), -7);
}

}  // namespace
}  // namespace kvw::engine
