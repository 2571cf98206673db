/*
 * Checks the rules that implementations of Env have to keep. The EnvTest cases run twice, once on
 * the host's real file system and once on MemEnv, with a temporary folder made through the Env
 * under test; where hosts differ, the expected result is chosen at compile time. FaultEnv is
 * wrapped around either Env to check its injected failures, and the fake clocks of MemEnv and
 * FaultEnv are tested on their own. One last test starts a child process to show that an exclusive
 * open is seen outside the process that holds it.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/fault_env.h"
#include "platform/mem_env.h"
#include "platform/path.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kvw::platform {
namespace {

// Sets share and disposition only; access keeps the default of OpenOptions.
OpenOptions Exclusive(Disposition d = Disposition::kOpenExisting) {
  OpenOptions o;
  o.share = Share::kExclusive;
  o.disposition = d;
  return o;
}

OpenOptions Shared(Disposition d = Disposition::kOpenExisting) {
  OpenOptions o;
  o.disposition = d;
  return o;
}

// A failed open is recorded but does not end the test, and the result is then null, so callers
// assert on the pointer before they use it.
std::unique_ptr<File> MustOpenOn(Env* env, const std::string& path, const OpenOptions& o) {
  std::unique_ptr<File> f;
  Status s = env->OpenFile(path, o, &f);
  EXPECT_TRUE(s.ok()) << path << ": " << ErrName(s.code);
  return f;
}

// Every test of this suite runs on the real file system and on the in-memory
// one, so the two keep the same rules.
class EnvTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter true selects the in-memory Env. For the real one mem_ stays null, and some tests
  // use that to tell the two apart.
  EnvTest()
      : mem_(GetParam() ? new MemEnv : nullptr),
        env(mem_ ? mem_.get() : Env::Default()),
        dir(env) {}

  std::unique_ptr<File> MustOpen(const std::string& path, const OpenOptions& o) {
    return MustOpenOn(env, path, o);
  }

  // The order of the members matters: env is taken from mem_ and dir from env, and on the way out
  // dir goes first, while its Env still exists.
  std::unique_ptr<MemEnv> mem_;
  Env* env;
  testing::TempDir dir;
};

// Gives the runs readable names that end in "Memory" or "Real" instead of a number.
std::string EnvName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Memory" : "Real";
}

INSTANTIATE_TEST_SUITE_P(Envs, EnvTest, ::testing::Bool(), EnvName);

TEST_P(EnvTest, ExclusiveOpenConflictsWithEveryOtherOpenOfTheFile) {
  std::string path = dir.Sub("a.bin");
  auto first = MustOpen(path, Exclusive(Disposition::kCreateNew));
  ASSERT_TRUE(first);
  std::unique_ptr<File> second;
  // The second open comes from the same process, which classic per-process POSIX locks would let
  // through.
  EXPECT_EQ(env->OpenFile(path, Exclusive(), &second).code, Err::kSharingViolation);
  // Closing the file is what gives up the hold; there is no separate unlock.
  first.reset();
  EXPECT_TRUE(env->OpenFile(path, Exclusive(), &second).ok());
}

// A file held against writing can still be read by others, but not opened
// exclusively; that refusal is how others tell that its owner runs.
TEST_P(EnvTest, DenyWriteOpenLetsReadersInAndKeepsExclusiveOpensOut) {
  std::string path = dir.Sub("held.set");
  {
    // The inner block closes this exclusive open again, as the deny-write open below would
    // otherwise be refused.
    auto f = MustOpen(path, Exclusive(Disposition::kCreateNew));
    ASSERT_TRUE(f->Write("abc", 3).ok());
  }
  OpenOptions deny;
  deny.access = Access::kRead;
  deny.share = Share::kDenyWrite;
  auto holder = MustOpen(path, deny);
  ASSERT_TRUE(holder);
  std::unique_ptr<File> other;
  EXPECT_EQ(env->OpenFile(path, Exclusive(), &other).code, Err::kSharingViolation);
  OpenOptions reader;
  reader.access = Access::kRead;
  auto r = MustOpen(path, reader);
  char buf[3] = {};
  size_t got = 0;
  ASSERT_TRUE(r && r->Read(buf, 3, &got).ok());
  EXPECT_EQ(got, 3u);
  // Both have to be closed first: under Windows share modes a plain reader keeps an exclusive open
  // out as well.
  r.reset();
  holder.reset();
  EXPECT_TRUE(env->OpenFile(path, Exclusive(), &other).ok());
}
TEST_P(EnvTest, CreateAlwaysTruncatesOnlyOnceTheLockIsHeld) {
  std::string path = dir.Sub("t.bin");
  auto holder = MustOpen(path, Exclusive(Disposition::kCreateNew));
  ASSERT_TRUE(holder->Write("hello", 5).ok());
  std::unique_ptr<File> other;
  // The open has to fail without touching the content. Truncating as part of the open itself would
  // empty the holder's file before the refusal.
  EXPECT_FALSE(env->OpenFile(path, Exclusive(Disposition::kCreateAlways), &other).ok());
  uint64_t size = 0;
  ASSERT_TRUE(holder->Size(&size).ok());
  EXPECT_EQ(size, 5u);
}

TEST_P(EnvTest, ReadWriteSeekAndSize) {
  std::string path = dir.Sub("rw.bin");
  auto f = MustOpen(path, Exclusive(Disposition::kCreateNew));
  // Writing 3 bytes at offset 10 of an empty file makes it 13 bytes long.
  ASSERT_TRUE(f->WriteAt(10, "abc", 3).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 13u);
  char buf[8] = {};
  size_t got = 0;
  // Asks for 8 bytes where 3 are left; a short read at the end is no error.
  ASSERT_TRUE(f->ReadAt(10, buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Only bytes 11 and 12 exist, so an exact read of 5 has to fail rather than return part of them.
  EXPECT_FALSE(f->ReadExactAt(11, buf, 5).ok());
  ASSERT_TRUE(f->Truncate(4).ok());
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 4u);
}

TEST_P(EnvTest, PositionedReadAndWrite) {
  std::string path = dir.Sub("pos.bin");
  auto f = MustOpen(path, Exclusive(Disposition::kCreateNew));
  // The tail goes first, so the test fails if the offset is ignored in favour of the file
  // position.
  ASSERT_TRUE(f->PositionedWrite(6, "world", 5).ok());
  ASSERT_TRUE(f->PositionedWrite(0, "hello ", 6).ok());
  char buf[16] = {};
  size_t got = 0;
  ASSERT_TRUE(f->PositionedRead(0, buf, sizeof buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), "hello world");
  // In "hello world" the w is byte 6, so bytes 8 and 9 are "rl".
  ASSERT_TRUE(f->PositionedRead(8, buf, 2, &got).ok());
  EXPECT_EQ(std::string(buf, got), "rl");
  // At and past the end: no bytes, no error.
  ASSERT_TRUE(f->PositionedRead(11, buf, 4, &got).ok());
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(f->PositionedRead(1000, buf, 4, &got).ok());
  EXPECT_EQ(got, 0u);
}

TEST_P(EnvTest, ByteRangeLocksConflictBetweenOpensAndMayLiePastTheEnd) {
  std::string path = dir.Sub("lock.bin");
  OpenOptions shared;
  shared.disposition = Disposition::kOpenAlways;
  auto a = MustOpen(path, shared);
  auto b = MustOpen(path, shared);
  // The file is empty, so the locked byte does not exist. A lock covers a range of numbers, not
  // stored data.
  ASSERT_TRUE(a->LockRange(1000000, 1, LockMode::kExclusive).ok());
  EXPECT_EQ(b->LockRange(1000000, 1, LockMode::kExclusive).code, Err::kLockConflict);
  // Starts one byte behind the lock that a holds, so the two ranges touch but do not overlap.
  EXPECT_TRUE(b->LockRange(1000001, 10, LockMode::kExclusive).ok());
  ASSERT_TRUE(a->UnlockRange(1000000, 1).ok());
  EXPECT_TRUE(b->LockRange(1000000, 1, LockMode::kExclusive).ok());
}

// The host's lock rules, on which the engine's and the summary files' waits
// rest: shared locks coexist, an exclusive one conflicts with either kind; on
// Windows locks are mandatory (another open cannot read under an exclusive
// lock nor write under any), on POSIX they only conflict with other locks.
// The in-memory Env keeps Windows' rule also where Wine stands in for it.
TEST_P(EnvTest, LockKindsAndWhatTheyRefuse) {
  std::string path = dir.Sub("kinds.bin");
  auto a = MustOpen(path, Shared(Disposition::kCreateNew));
  auto b = MustOpen(path, Shared());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WriteAt(0, std::string(300, 'x').data(), 300).ok());
  ASSERT_TRUE(a->LockRange(100, 10, LockMode::kShared).ok());
  // Covers 105 to 114 and overlaps the first lock, 100 to 109, in five bytes.
  EXPECT_TRUE(b->LockRange(105, 10, LockMode::kShared).ok());
  // Byte 100 lies outside b's own lock, so the refusal comes from the lock of a.
  EXPECT_EQ(b->LockRange(100, 1, LockMode::kExclusive).code, Err::kLockConflict);
  ASSERT_TRUE(b->UnlockRange(105, 10).ok());
  ASSERT_TRUE(a->UnlockRange(100, 10).ok());

  ASSERT_TRUE(a->LockRange(200, 10, LockMode::kExclusive).ok());
  // The ranges share a single byte, 209, and that is enough for a conflict.
  EXPECT_EQ(b->LockRange(209, 5, LockMode::kShared).code, Err::kLockConflict);
  char buf[4] = {};
  size_t got = 0;
  // All three are tried while the lock is held and judged afterwards, since the right answer for b
  // depends on the host.
  Status read = b->PositionedRead(202, buf, sizeof buf, &got);
  Status write = b->PositionedWrite(202, "yy", 2);
  Status own = a->PositionedWrite(202, "zz", 2);
#ifdef _WIN32
  // Wine does not enforce mandatory locks, so there the real Env may let both through.
  auto refused = [this](Status s) {
    return s.code == Err::kLockConflict || (mem_ == nullptr && s.ok());
  };
  EXPECT_TRUE(refused(read)) << ErrName(read.code);
  EXPECT_TRUE(refused(write)) << ErrName(write.code);
#else
  EXPECT_TRUE(read.ok() && got == sizeof buf);
  EXPECT_TRUE(write.ok());
#endif
  // The holder of the lock may write under it on either kind of host.
  EXPECT_TRUE(own.ok());
  // Outside the locked bytes nothing is refused.
  EXPECT_TRUE(b->PositionedWrite(150, "ok", 2).ok());
  ASSERT_TRUE(a->UnlockRange(200, 10).ok());
  EXPECT_TRUE(b->PositionedWrite(202, "yy", 2).ok());
  EXPECT_TRUE(b->LockRange(200, 10, LockMode::kExclusive).ok());
}

// A file's name and its opens: POSIX lets an open file be deleted (the open
// keeps the content, with no link left), Windows refuses.
TEST_P(EnvTest, DeletingAnOpenFile) {
  std::string path = dir.Sub("open.bin");
  auto f = MustOpen(path, Shared(Disposition::kCreateNew));
  ASSERT_TRUE(f && f->Write("abc", 3).ok());
  Status s = env->DeleteFile(path);
#ifdef _WIN32
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(env->FileExists(path));
#else
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(env->FileExists(path));
  uint64_t size = 0;
  // Starts at 1 so that the 0 expected below must come from the call.
  uint32_t links = 1;
  int64_t modified = 0;
  ASSERT_TRUE(f->SizeAndLinks(&size, &links, &modified).ok());
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(links, 0u);
  // A new file of that name is another file.
  auto g = MustOpen(path, Shared(Disposition::kCreateNew));
  ASSERT_TRUE(g);
  uint64_t hi1 = 0, lo1 = 0, hi2 = 0, lo2 = 0;
  // The deleted file is still open here, so its inode number cannot have been given to the new
  // one.
  ASSERT_TRUE(f->Identity(&hi1, &lo1).ok() && g->Identity(&hi2, &lo2).ok());
  EXPECT_FALSE(hi1 == hi2 && lo1 == lo2);
#endif
}

// Where a path leads nowhere, each call fails without creating anything.
TEST_P(EnvTest, MissingFoldersFilesAndWrongKinds) {
  // Two codes are accepted because either may be right: a missing folder gives kNotFound through
  // ENOENT on POSIX, and a file in a folder's place gives kPathNotFound.
  auto missing = [](Status s) { return s.code == Err::kNotFound || s.code == Err::kPathNotFound; };
  std::unique_ptr<File> f;
  FileInfo info;
  // Even a disposition that creates files must not create the folder above them.
  EXPECT_TRUE(missing(env->OpenFile(dir.Sub("no/such.bin"), Shared(Disposition::kOpenAlways), &f)));
  EXPECT_TRUE(missing(env->OpenFile(dir.Sub("none.bin"), Shared(), &f)));
  EXPECT_EQ(env->GetFileInfo(dir.Sub("none.bin"), &info).code, Err::kNotFound);
  EXPECT_TRUE(missing(env->CreateDir(dir.Sub("no/sub"))));
  EXPECT_TRUE(missing(env->DeleteFile(dir.Sub("none.bin"))));
  EXPECT_TRUE(missing(env->RenameFile(dir.Sub("none.bin"), dir.Sub("other.bin"))));
  EXPECT_FALSE(env->FileExists(dir.Sub("no")));

  // A folder is not a file, nor a file a folder.
  ASSERT_TRUE(env->CreateDir(dir.Sub("sub")).ok());
  EXPECT_EQ(env->CreateDir(dir.Sub("sub")).code, Err::kExists);
  EXPECT_EQ(env->OpenFile(dir.Sub("sub"), Shared(), &f).code, Err::kAccessDenied);
  // The name is taken, whatever it stands for, so the answer is kExists and not the kAccessDenied
  // of the plain open.
  EXPECT_EQ(env->OpenFile(dir.Sub("sub"), Shared(Disposition::kCreateNew), &f).code, Err::kExists);
  auto file = MustOpen(dir.Sub("sub/a.bin"), Shared(Disposition::kCreateNew));
  // Closed first, so that the failure to remove the folder is owed to its content and not to an
  // open file.
  file.reset();
  EXPECT_FALSE(env->RemoveDir(dir.Sub("sub")).ok());  // not empty
  EXPECT_FALSE(env->DeleteFile(dir.Sub("sub")).ok());
  // Here a file stands where a folder is needed.
  EXPECT_TRUE(missing(env->OpenFile(dir.Sub("sub/a.bin/x"), Shared(Disposition::kOpenAlways), &f)));
  ASSERT_TRUE(env->GetFileInfo(dir.Sub("sub"), &info).ok());
  EXPECT_TRUE(info.is_dir);

  // A read-only open cannot write.
  OpenOptions ro;
  ro.access = Access::kRead;
  auto r = MustOpen(dir.Sub("sub/a.bin"), ro);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Write("x", 1).ok());
  // Starts at 1, so that the 0 below proves both that the call worked and that the refused write
  // left nothing.
  uint64_t size = 1;
  ASSERT_TRUE(r->Size(&size).ok());
  EXPECT_EQ(size, 0u);
}

// Names match as the host's file system matches them.
TEST_P(EnvTest, NameCase) {
  auto f = MustOpen(dir.Sub("Mixed.P20"), Shared(Disposition::kCreateNew));
  ASSERT_TRUE(f);
  std::vector<DirEntry> entries;
  // The pattern follows the same rule as the names: in lower case it finds the file only on a host
  // that ignores case.
  ASSERT_TRUE(env->ListDir(dir.path(), "*.p20", &entries).ok());
#ifdef _WIN32
  EXPECT_TRUE(env->FileExists(dir.Sub("mixed.p20")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Mixed.P20");
#else
  EXPECT_FALSE(env->FileExists(dir.Sub("mixed.p20")));
  EXPECT_TRUE(entries.empty());
#endif
}

TEST_P(EnvTest, IdentityTellsWhetherThePathStillNamesTheSameFile) {
  std::string path = dir.Sub("id.bin");
  OpenOptions shared;
  shared.disposition = Disposition::kCreateNew;
  auto a = MustOpen(path, shared);
  ASSERT_TRUE(a);
  uint64_t hi1 = 0, lo1 = 0, hi2 = 0, lo2 = 0;
  ASSERT_TRUE(a->Identity(&hi1, &lo1).ok());
  // The same options are used again, now to open the file that exists instead of creating it.
  shared.disposition = Disposition::kOpenExisting;
  auto again = MustOpen(path, shared);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Identity(&hi2, &lo2).ok());
  EXPECT_TRUE(hi1 == hi2 && lo1 == lo2);
  auto other = MustOpen(dir.Sub("other.bin"), Exclusive(Disposition::kCreateNew));
  ASSERT_TRUE(other->Identity(&hi2, &lo2).ok());
  EXPECT_FALSE(hi1 == hi2 && lo1 == lo2);
  // An open file that loses its name has no link left (where it can lose it).
  uint64_t size = 0;
  uint32_t links = 0;
  int64_t modified = 0, before = 0;
  ASSERT_TRUE(a->SizeAndLinks(&size, &links, &before).ok());
  EXPECT_EQ(links, 1u);
  if (mem_) {
    EXPECT_EQ(before, 0);  // its whole seconds cannot tell a change from none
  } else {
    // A write that keeps the size still shows as a change (once the file
    // system's clock has moved on: a few milliseconds).
    EXPECT_NE(before, 0);
    // Writes the same byte over and over until the time differs, with a pause of 1 ms after each
    // attempt that shows no change. The limit of 1000 rounds turns a time that does not move into
    // a failure instead of a hang.
    for (int i = 0; i < 1000 && modified == before; ++i) {
      ASSERT_TRUE(a->WriteAt(0, "x", 1).ok());
      ASSERT_TRUE(a->SizeAndLinks(&size, &links, &modified).ok());
      if (modified == before) Env::Default()->SleepMs(1);
    }
    EXPECT_NE(modified, before);
  }
  OpenOptions create;
  create.disposition = Disposition::kCreateNew;
  auto held = MustOpen(dir.Sub("gone.bin"), create);
  ASSERT_TRUE(held);
  // A host may refuse to delete an open file, and then there is nothing to check.
  if (env->DeleteFile(dir.Sub("gone.bin")).ok()) {
    ASSERT_TRUE(held->SizeAndLinks(&size, &links, &modified).ok());
    EXPECT_EQ(links, 0u);
  }
}

TEST_P(EnvTest, FoldersListingCopyRenameDelete) {
  std::string deep = dir.Sub("T1/2020/sub");
  ASSERT_TRUE(env->CreateDirs(deep).ok());
  // The second call finds the whole chain in place and has to succeed all the same.
  ASSERT_TRUE(env->CreateDirs(deep).ok());
  std::string year = dir.Sub("T1/2020");
  // "1.P2" is there to show that "*.P20" does not take a shorter extension.
  for (const char* n : {"100.P20", "200.P20", "300.C20", "1.P2"}) {
    // The File is a temporary and is closed at the end of the statement, so the copies and renames
    // below meet no open file.
    ASSERT_TRUE(MustOpen(JoinPath(year, n), Exclusive(Disposition::kCreateNew)));
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(env->ListDir(year, "*.P20", &entries).ok());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"100.P20", "200.P20"}));
  // One character, then "00.": this takes 100, 200 and 300 with either extension, but not "1.P2".
  ASSERT_TRUE(env->ListDir(year, "?00.*", &entries).ok());
  EXPECT_EQ(entries.size(), 3u);
  ASSERT_TRUE(env->ListDir(year, "*", &entries).ok());
  EXPECT_EQ(entries.size(), 5u);  // four files and "sub"
  EXPECT_EQ(env->ListDir(dir.Sub("missing"), "*", &entries).code, Err::kPathNotFound);

  std::string a = JoinPath(year, "100.P20"), b = JoinPath(year, "copy.P20");
  ASSERT_TRUE(env->CopyFile(a, b, true).ok());
  // The target now exists and the last argument forbids replacing it.
  EXPECT_FALSE(env->CopyFile(a, b, true).ok());
  ASSERT_TRUE(env->DeleteFile(b).ok());
  ASSERT_TRUE(env->CopyFile(a, b, true).ok());
  // The refusal must leave both names as they were, which the next line checks for the source.
  EXPECT_EQ(env->RenameFileNoReplace(b, a).code, Err::kExists);
  EXPECT_TRUE(env->FileExists(b));
  std::string c = JoinPath(year, "renamed.P20");
  ASSERT_TRUE(env->RenameFileNoReplace(b, c).ok());
  EXPECT_FALSE(env->FileExists(b));
  ASSERT_TRUE(env->RenameFile(c, a).ok());  // replaces
  EXPECT_FALSE(env->FileExists(c));
  ASSERT_TRUE(env->DeleteFile(a).ok());
  FileInfo info;
  EXPECT_EQ(env->GetFileInfo(a, &info).code, Err::kNotFound);
  // The tree still holds files and a folder, which a plain RemoveDir would refuse.
  ASSERT_TRUE(env->RemoveTree(dir.Sub("T1")).ok());
  EXPECT_FALSE(env->FileExists(year));
}

TEST_P(EnvTest, TempFilesAreUniqueAndCarryTheirPrefix) {
  std::string p1, p2;
  std::unique_ptr<File> f1, f2;
  ASSERT_TRUE(env->CreateTempFile(dir.path(), "temp01", &p1, &f1).ok());
  // The first file is still open and present, so the same folder and prefix must lead to a second
  // name.
  ASSERT_TRUE(env->CreateTempFile(dir.path(), "temp01", &p2, &f2).ok());
  EXPECT_NE(p1, p2);
  // GetTempFileName keeps only the first three characters of the prefix.
  EXPECT_EQ(BaseName(p1).rfind("tem", 0), 0u);
  EXPECT_EQ(DirName(p1), dir.path());
}

// Scratch folders taken at the same moment by many threads are all distinct:
// a temporary name Windows hands out again once its file is gone must not
// give two callers one folder.
TEST_P(EnvTest, TempFoldersTakenAtOnceAreDistinctAndEmpty) {
  constexpr int kThreads = 8, kEach = 16;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own list, made[t], and the outer vector has its full size
    // before the first one starts, so no lock is needed.
    threads.emplace_back([this, &made, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string p;
        if (env->CreateTempDir("kvs", &p).ok()) made[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (auto& m : made) all.insert(all.end(), m.begin(), m.end());
  // 8 threads with 16 folders each make 128; a failed creation is not recorded and shows up as a
  // lower count.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  std::sort(all.begin(), all.end());
  // Sorting puts equal names next to each other, so finding no equal neighbours means that there
  // is no duplicate.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  std::vector<DirEntry> entries;
  ASSERT_TRUE(env->ListDir(all[0], "*", &entries).ok());
  EXPECT_TRUE(entries.empty());
  for (const auto& p : all) EXPECT_TRUE(env->RemoveTree(p).ok());
}

TEST_P(EnvTest, IdentityServices) {
  std::string name;
  // A host without a name is allowed; only a name that is returned gets checked.
  if (env->ComputerName(&name)) {
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
  }
  std::string u1 = env->NewUuidText(), u2 = env->NewUuidText();
  ASSERT_EQ(u1.size(), 36u);
  EXPECT_NE(u1, u2);
  // The dashes of the usual 8-4-4-4-12 grouping, counted from 0.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u1[i], '-');
  EXPECT_GT(env->ProcessId(), 0);
  EXPECT_FALSE(env->ExecutablePath().empty());
  std::unique_ptr<Library> lib;
  EXPECT_FALSE(env->LoadLibrary("no-such-library-kvw", &lib).ok());
}

TEST(MemEnvTest, SleepsTakeNoTimeAndFilesHaveASizeLimit) {
  MemEnv env;
  uint32_t t0 = env.TickMs();
  env.SetNowUnix(5000);
  env.SleepMs(500);
  env.SleepMs(1500);
  // The clock moves by exactly what was slept, 500 + 1500 ms, and the 5000 s set before become
  // 5002.
  EXPECT_EQ(env.TickMs() - t0, 2000u);
  EXPECT_EQ(env.sleeps(), (std::vector<uint32_t>{500, 1500}));
  EXPECT_EQ(env.NowUnix(), 5002);

  env.SetMaxFileSize(100);
  std::string path = JoinPath(env.temp_folder(), "big.bin");
  auto f = MustOpenOn(&env, path, Shared(Disposition::kCreateNew));
  ASSERT_TRUE(f);
  // Ends at byte 100, just on the limit; the next write would end at 105 and is refused.
  EXPECT_TRUE(f->WriteAt(90, "0123456789", 10).ok());
  EXPECT_EQ(f->WriteAt(95, "0123456789", 10).code, Err::kDiskFull);
  EXPECT_EQ(f->Truncate(101).code, Err::kDiskFull);
  FileInfo info;
  ASSERT_TRUE(env.GetFileInfo(path, &info).ok());
  // Neither the refused write nor the refused Truncate has changed the size.
  EXPECT_EQ(info.size, 100u);
  EXPECT_EQ(info.mtime, 5002);
  // A name made or taken away in a folder changes the folder's time.
  const std::string folder = JoinPath(env.temp_folder(), "T1");
  ASSERT_TRUE(env.CreateDir(folder).ok());
  // The unary plus turns each lambda into a plain function pointer, which gives both the one type
  // that a braced list needs. The order counts, as the second step removes the folder made by the
  // first.
  for (auto change : {+[](MemEnv& e, const std::string& p) { return e.CreateDir(p); },
                      +[](MemEnv& e, const std::string& p) { return e.RemoveDir(p); }}) {
    // Moves the clock on by a second, so the new folder time differs from the one before.
    env.SleepMs(1000);
    ASSERT_TRUE(change(env, JoinPath(folder, "2021")).ok());
    ASSERT_TRUE(env.GetFileInfo(folder, &info).ok());
    EXPECT_EQ(info.mtime, env.NowUnix());
  }

  // Clearing drops every name; an open file keeps its bytes.
  env.Clear();
  EXPECT_FALSE(env.FileExists(path));
  uint64_t size = 0;
  // f was opened before the names were dropped and still reaches its 100 bytes, like a deleted
  // open file on POSIX.
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 100u);
  // The temporary folder is the one name that is there again after clearing, so the Env can be
  // used further.
  EXPECT_TRUE(env.FileExists(env.temp_folder()));
}

TEST(FaultEnvClockTest, FakeClockRecordsSleepsWithoutWaiting) {
  FaultEnv env;
  uint32_t t0 = env.TickMs();
  env.SleepMs(500);
  env.SleepMs(1000);
  EXPECT_EQ(env.TickMs() - t0, 1500u);
  EXPECT_EQ(env.sleeps(), (std::vector<uint32_t>{500, 1000}));
  // Set after the sleeps, yet the time already slept still counts on top of it.
  env.SetNowUnix(1000);
  EXPECT_EQ(env.NowUnix(), 1001);  // fixed time plus the 1.5 s slept
}

TEST_P(EnvTest, FaultEnvRulesFailTheNthCallAndShortWritesLeaveAPrefix) {
  FaultEnv fault(env);
  std::string path = dir.Sub("f.bin");
  std::unique_ptr<File> f;
  ASSERT_TRUE(fault.OpenFile(path, Exclusive(Disposition::kCreateNew), &f).ok());
  FaultRule rule;
  rule.op = FaultOp::kWrite;
  // The second write is to store 2 of its 4 bytes and then report the error; the first and the
  // third go through.
  rule.nth = 2;
  rule.error = Err::kDiskFull;
  rule.short_write = 2;
  fault.AddRule(rule);
  EXPECT_TRUE(f->Write("abcd", 4).ok());
  EXPECT_EQ(f->Write("efgh", 4).code, Err::kDiskFull);
  EXPECT_TRUE(f->Write("ijkl", 4).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  // 4 bytes, then the 2 of the cut write, then 4 more.
  EXPECT_EQ(size, 10u);
  // The failed call is counted as well.
  EXPECT_EQ(fault.Count(FaultOp::kWrite), 3u);

  fault.Crash();
  EXPECT_FALSE(f->Write("zz", 2).ok());
  ASSERT_TRUE(f->Size(&size).ok() || fault.crashed());
  f.reset();
  std::unique_ptr<File> g;
  // After the crash new opens fail too, until Reset is called.
  EXPECT_FALSE(fault.OpenFile(path, Exclusive(), &g).ok());
  fault.Reset();
  ASSERT_TRUE(fault.OpenFile(path, Exclusive(), &g).ok());
  ASSERT_TRUE(g->Size(&size).ok());
  // The content written before the crash is still there, and the "zz" written after it is not.
  EXPECT_EQ(size, 10u);
}

TEST_P(EnvTest, FaultEnvHeldLockRuleRefusesOpensOfOnePath) {
  FaultEnv fault(env);
  FaultRule rule;
  rule.op = FaultOp::kOpen;
  // Without a limit on its uses the rule acts like a lock that somebody else never gives up.
  rule.times = FaultRule::kForever;
  rule.error = Err::kSharingViolation;
  rule.path_contains = "held";
  fault.AddRule(rule);
  std::unique_ptr<File> f;
  EXPECT_EQ(fault.OpenFile(dir.Sub("held.bin"), Exclusive(Disposition::kCreateNew), &f).code,
            Err::kSharingViolation);
  // This path does not contain "held", so the open reaches the Env underneath.
  EXPECT_TRUE(fault.OpenFile(dir.Sub("free.bin"), Exclusive(Disposition::kCreateNew), &f).ok());
}

// Runs in the child process. The exit code carries the result: 0 when the open was refused as
// expected, 1 for any other outcome and 2 for a wrong number of arguments.
KVW_CHILD_MAIN(env_child_holds_nothing) {
  if (args.size() != 1) return 2;
  // The child sees the parent's exclusive open as a sharing violation.
  std::unique_ptr<File> f;
  OpenOptions o;
  o.share = Share::kExclusive;
  Status s = GetEnv()->OpenFile(args[0], o, &f);
  return s.code == Err::kSharingViolation ? 0 : 1;
}

TEST(RealEnvTest, ChildProcessSeesTheParentsExclusiveOpen) {
  testing::TempDir dir;
  std::string path = dir.Sub("shared.bin");
  // Has to stay open until RunChild returns, otherwise the child would find the file free and exit
  // with 1.
  auto holder = MustOpenOn(Env::Default(), path, Exclusive(Disposition::kCreateNew));
  EXPECT_EQ(testing::RunChild("env_child_holds_nothing", {path}), 0);
}

}  // namespace
}  // namespace kvw::platform
