#include "family/kv_file_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_testing.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw {
namespace {

using platform::Env;
using testing::Pattern;
using testing::ReadBack;

// The family file manager owns the directory and initialises it with the data
// root and tax type at each of its own initialisations; until it exists these
// tests do the same.
class KvFileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContextForTesting();
    ForgetRememberedYearRangeForTesting();
    std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", root_.path().c_str());
    ASSERT_TRUE(g_pCKVFileDir->Init(root_.path().c_str(), 1));
  }
  void TearDown() override {
    ForgetRememberedYearRangeForTesting();
    ResetContextForTesting();
  }

  std::string Folder(const std::string& rel) {
    std::string path = root_.Sub(rel);
    EXPECT_TRUE(Env::Default()->CreateDirs(path).ok()) << path;
    return path;
  }
  // A family file with one section of recognisable content.
  std::string MakeFile(int32_t number, int year, unsigned seed, int taxType = 1) {
    std::string path;
    EXPECT_TRUE(KvFamilyFilePath(root_.path().c_str(), taxType, year, number, &path));
    Env::Default()->CreateDirs(platform::DirName(path));
    CKVFile f;
    EXPECT_TRUE(f.Init(path.c_str(), year, true, false));
    std::vector<uint8_t> data = Pattern(300 + seed, seed);
    EXPECT_TRUE(f.WriteSection(1011, data.data(), static_cast<unsigned>(data.size())));
    return path;
  }
  static std::vector<uint8_t> SectionOf(const std::string& path) {
    CKVFile f;
    if (!f.Init(path.c_str(), 0, false, false)) return {};
    return ReadBack(f, 1011);
  }

  // Retry waits run on the fake clock.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir root_;
  CKVFileDir& dir_ = *g_pCKVFileDir;
};

TEST_F(KvFileDirTest, IsThereFromLoadAndRefusesWorkBeforeInit) {
  ASSERT_NE(g_pCKVFileDir, nullptr);
  CKVFileDir fresh;
  int32_t number = 0;
  KvSearchHandle search = nullptr;
  char path[300];
  int oldest = 0, newest = 0;
  EXPECT_FALSE(fresh.FileExists(100, 2020));
  EXPECT_EQ(fresh.GetErrorCode(), FILE_ERR_NOTINIT);
  EXPECT_EQ(fresh.OpenFile(100, 2020, true, false), nullptr);
  EXPECT_FALSE(fresh.GetFilePath(path, sizeof path, 100, 2020));
  EXPECT_FALSE(fresh.FindFirstFile(2020, &number, &search));
  EXPECT_EQ(search, nullptr);
  EXPECT_FALSE(fresh.GetYearRange(&oldest, &newest));
  EXPECT_EQ(fresh.GetErrorCode(), FILE_ERR_NOTINIT);
}

TEST_F(KvFileDirTest, InitRejectsABadTaxTypeOrRootAndKeepsItsState) {
  std::string root = dir_.GetRoot();
  EXPECT_FALSE(dir_.Init(root_.path().c_str(), 5));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_BADTYPE);
  EXPECT_FALSE(dir_.Init(root_.Sub("missing").c_str(), 2));
  EXPECT_EQ(dir_.GetErrorCode(), ENOENT);
  EXPECT_FALSE(dir_.Init(std::string(300, 'a').c_str(), 2));
  EXPECT_EQ(dir_.GetRoot(), root);
  EXPECT_EQ(dir_.GetTaxType(), 1);
  EXPECT_TRUE(dir_.IsInitialized());
}

TEST_F(KvFileDirTest, PathsOfAllFourTaxTypes) {
  struct Case {
    int taxType;
    const char* tail;
  } cases[] = {{1, "T1/2020/100.P20"},
               {2, "T2/2009/100.C09"},
               {3, "T3/2020/100.T20"},
               {4, "T5013/2020/100.S20"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(dir_.Init(root_.path().c_str(), c.taxType));
    char path[300];
    ASSERT_TRUE(dir_.GetFilePath(path, sizeof path, 100, c.taxType == 2 ? 2009 : 2020));
    EXPECT_EQ(path, root_.Sub(c.tail));
  }
  // A path that does not fit is refused, never handed out cut and unterminated.
  std::string full = root_.Sub("T5013/2020/100.S20");
  std::vector<char> out(full.size(), 'x');
  EXPECT_FALSE(dir_.GetFilePath(out.data(), static_cast<unsigned>(out.size()), 100, 2020));
  EXPECT_EQ(out.back(), '\0');
}

TEST_F(KvFileDirTest, ExistsRemoveCopyAndMove) {
  std::string a = MakeFile(100, 2019, 1);
  std::string b = MakeFile(300, 2019, 2);
  EXPECT_TRUE(dir_.FileExists(100, 2019));
  EXPECT_FALSE(dir_.FileExists(200, 2019));
  EXPECT_EQ(dir_.GetErrorCode(), ENOENT);

  // Copy onto an existing file replaces it.
  ASSERT_TRUE(dir_.CopyFile(100, 2019, 300, 2019));
  EXPECT_EQ(SectionOf(b), Pattern(301, 1));
  EXPECT_TRUE(dir_.FileExists(100, 2019));

  // Move leaves only the new name.
  ASSERT_TRUE(dir_.MoveFile(100, 2019, 200));
  EXPECT_FALSE(dir_.FileExists(100, 2019));
  std::string moved = root_.Sub("T1/2019/200.P19");
  EXPECT_EQ(SectionOf(moved), Pattern(301, 1));
  std::vector<platform::DirEntry> left;
  ASSERT_TRUE(Env::Default()->ListDir(root_.Sub("T1/2019"), "*", &left).ok());
  std::set<std::string> names;
  for (const auto& e : left) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"200.P19", "300.P19"}));

  EXPECT_FALSE(dir_.CopyFile(100, 2019, 400, 2019));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_COPY);
  EXPECT_FALSE(dir_.MoveFile(100, 2019, 400));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_MOVE);
  EXPECT_FALSE(dir_.CopyFile(200, 2019, 200, 2024)) << "no such year folder";
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_COPY);

  EXPECT_TRUE(dir_.RemoveFile(200, 2019));
  EXPECT_FALSE(Env::Default()->FileExists(moved));
  EXPECT_FALSE(dir_.RemoveFile(200, 2019));
  EXPECT_EQ(dir_.GetErrorCode(), ENOENT);
}

// The container leaves "<path>.new" beside a file whose replacement a crash
// interrupted, and the next opener copies it over the file. Such a leftover
// beside a copy's target belongs to the old content and must not win.
TEST_F(KvFileDirTest, CopyIsNotUndoneByAReplacementLeftBesideTheTarget) {
  std::string source = MakeFile(100, 2020, 1);
  std::vector<uint8_t> oldImage = testing::ReadFileBytes(MakeFile(900, 2020, 3));
  for (bool targetExists : {true, false}) {
    std::string target = MakeFile(200, 2020, 2);
    if (!targetExists) {
      ASSERT_TRUE(dir_.RemoveFile(200, 2020));
    }
    ASSERT_TRUE(testing::WriteFileBytes(KvFilePendingPath(target), oldImage));
    ASSERT_TRUE(dir_.CopyFile(100, 2020, 200, 2020));
    EXPECT_EQ(SectionOf(target), Pattern(301, 1)) << targetExists;
    EXPECT_FALSE(Env::Default()->FileExists(KvFilePendingPath(target)));
  }

  // A removed file takes its leftovers with it.
  ASSERT_TRUE(testing::WriteFileBytes(KvFilePendingPath(source), oldImage));
  ASSERT_TRUE(testing::WriteFileBytes(KvFileTempPath(source), oldImage));
  // The source's own interrupted replacement is finished first, then removed.
  ASSERT_TRUE(dir_.RemoveFile(100, 2020));
  EXPECT_FALSE(Env::Default()->FileExists(KvFilePendingPath(source)));
  EXPECT_FALSE(Env::Default()->FileExists(KvFileTempPath(source)));
}

TEST_F(KvFileDirTest, FailedCopyLeavesTheTargetAsItWas) {
  MakeFile(100, 2020, 1);
  std::string target = MakeFile(200, 2020, 2);
  std::vector<uint8_t> before = testing::ReadFileBytes(target);
  struct Case {
    platform::FaultOp op;
    const char* path;
  } cases[] = {{platform::FaultOp::kWrite, ".cpy"},
               {platform::FaultOp::kSync, ".cpy"},
               {platform::FaultOp::kRename, "200.P20"}};
  for (const Case& c : cases) {
    env_.Reset();
    platform::FaultRule rule;
    rule.op = c.op;
    rule.path_contains = c.path;
    rule.times = platform::FaultRule::kForever;
    env_.AddRule(rule);
    EXPECT_FALSE(dir_.CopyFile(100, 2020, 200, 2020)) << static_cast<int>(c.op);
    EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_COPY);
    EXPECT_EQ(testing::ReadFileBytes(target), before);
    EXPECT_FALSE(Env::Default()->FileExists(target + ".cpy"));
  }
}

// A target another process holds is part-way through an operation: the copy
// waits the container's attempts for it and then gives up, target untouched.
TEST_F(KvFileDirTest, HeldTargetIsNeitherReplacedNorMovedOnto) {
  std::string source = MakeFile(100, 2020, 1);
  std::string target = MakeFile(200, 2020, 2);
  std::vector<uint8_t> before = testing::ReadFileBytes(target);
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  std::unique_ptr<platform::File> held;
  ASSERT_TRUE(Env::Default()->OpenFile(target, o, &held).ok());
  env_.ClearSleeps();
  EXPECT_FALSE(dir_.CopyFile(100, 2020, 200, 2020));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_COPY);
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{500, 500, 500}));
  EXPECT_FALSE(dir_.MoveFile(100, 2020, 200));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_MOVE);
  // Written through the holder's handle, as its operation would.
  ASSERT_TRUE(held->WriteAt(0, before.data(), before.size()).ok());
  held.reset();
  EXPECT_EQ(testing::ReadFileBytes(target), before);
  EXPECT_EQ(SectionOf(source), Pattern(301, 1));
  EXPECT_FALSE(Env::Default()->FileExists(target + ".cpy"));

  ASSERT_TRUE(dir_.MoveFile(100, 2020, 200));
  EXPECT_EQ(SectionOf(target), Pattern(301, 1));
  EXPECT_FALSE(Env::Default()->FileExists(source));
}

// A move that must not replace leaves a file that is there alone, and a move
// keeps its source held until the source is gone: nothing written to it in
// between could be lost.
TEST_F(KvFileDirTest, MovesThatMustNotReplaceAndTheSourceHeldThroughout) {
  std::string source = MakeFile(100, 2020, 1);
  std::string taken = MakeFile(200, 2020, 2);
  EXPECT_FALSE(dir_.MoveFileNoReplace(100, 2020, 200));
  EXPECT_EQ(dir_.GetErrorCode(), EEXIST);
  EXPECT_EQ(SectionOf(source), Pattern(301, 1));
  EXPECT_EQ(SectionOf(taken), Pattern(302, 2));

  bool sourceWasFree = false;
  env_.SetCallHook([&](platform::FaultOp op, const std::string&) {
    if (op != platform::FaultOp::kRename) return;
    platform::OpenOptions o;
    o.share = platform::Share::kExclusive;
    std::unique_ptr<platform::File> f;
    sourceWasFree = sourceWasFree || Env::Default()->OpenFile(source, o, &f).ok();
  });
  ASSERT_TRUE(dir_.MoveFileNoReplace(100, 2020, 300));
  env_.SetCallHook(nullptr);
  EXPECT_FALSE(sourceWasFree);
  EXPECT_FALSE(Env::Default()->FileExists(source));
  EXPECT_EQ(SectionOf(root_.Sub("T1/2020/300.P20")), Pattern(301, 1));
}

// Another process that opens the target just before the copy takes its name
// must either be kept out (the copy lands) or keep the file (the copy fails):
// never write into a file that the copy then replaces.
TEST_F(KvFileDirTest, NoOperationOnTheTargetIsLostUnderTheCopy) {
  MakeFile(100, 2020, 1);
  std::string target = MakeFile(200, 2020, 2);
  std::vector<uint8_t> marked = testing::ReadFileBytes(target);
  marked.back() ^= 0x5A;
  std::unique_ptr<platform::File> other;
  env_.SetCallHook([&](platform::FaultOp op, const std::string& path) {
    if (op != platform::FaultOp::kRename || path != target || other) return;
    platform::OpenOptions o;
    o.share = platform::Share::kExclusive;
    if (Env::Default()->OpenFile(target, o, &other).ok()) {
      other->WriteAt(0, marked.data(), marked.size());
    } else {
      other.reset();
    }
  });
  bool copied = dir_.CopyFile(100, 2020, 200, 2020);
  env_.SetCallHook(nullptr);
  bool otherGotIn = other != nullptr;
  other.reset();
  if (copied) {
    EXPECT_FALSE(otherGotIn) << "its write went into the replaced file";
    EXPECT_EQ(SectionOf(target), Pattern(301, 1));
  } else {
    EXPECT_EQ(testing::ReadFileBytes(target), marked);
  }
}

TEST_F(KvFileDirTest, OpenFileHandsOutAContainerOrTheReason) {
  Folder("T1/2020");
  std::unique_ptr<CKVFile> created(dir_.OpenFile(100, 2020, true, true));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetSectionLength(4), 8u);
  EXPECT_EQ(dir_.OpenFile(101, 2020, false, false), nullptr);
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_NOTINIT);
  std::unique_ptr<CKVFile> again(dir_.OpenFile(100, 2020, false, false));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetSectionLength(4), 8u);
}

TEST_F(KvFileDirTest, YearRangeTakesFourCharacterYearFoldersWithinItsBounds) {
  int oldest = 0, newest = 0;
  EXPECT_FALSE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_NOFILE);
  EXPECT_EQ(oldest, 2026);
  EXPECT_EQ(newest, 1990);

  for (const char* name :
       {"T1/2019", "T1/2020", "T1/2030", "T1/1985", "T1/1990", "T1/abcd", "T1/20201", "T2/2015"}) {
    Folder(name);
  }
  ASSERT_TRUE(testing::WriteFileBytes(root_.Sub("T1/2021"), {1}));  // a file, not a folder
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(oldest, 2019);
  EXPECT_EQ(newest, 2020);

  // Remembered for the context's root: a folder added later is not seen,
  // unless the range is asked for afresh (which it then remembers) ...
  Folder("T1/2018");
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(oldest, 2019);
  ASSERT_TRUE(dir_.GetYearRangeAfresh(&oldest, &newest));
  EXPECT_EQ(oldest, 2018);
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(oldest, 2018);
  // ... but each tax type has folders of its own.
  ASSERT_TRUE(dir_.Init(root_.path().c_str(), 2));
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(oldest, 2015);
  EXPECT_EQ(newest, 2015);

  // Another root is looked at afresh every time.
  testing::TempDir other;
  ASSERT_TRUE(Env::Default()->CreateDirs(other.Sub("T1/2022")).ok());
  ASSERT_TRUE(dir_.Init(other.path().c_str(), 1));
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(newest, 2022);
  ASSERT_TRUE(Env::Default()->CreateDirs(other.Sub("T1/2023")).ok());
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(newest, 2023);
}

TEST_F(KvFileDirTest, NoYearFolderIsRememberedOnlyUntilTheTaxTypeFolderChanges) {
  std::string t1 = Folder("T1");
  int oldest = 0, newest = 0;
  // A folder changed a moment ago is listed at every call ...
  EXPECT_FALSE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_FALSE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(env_.Count(platform::FaultOp::kListDir), 2u);
  // ... one that has stood a while is not, as long as it stands.
  env_.SetNowUnix(Env::Default()->NowUnix() + 10);
  EXPECT_FALSE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_FALSE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_NOFILE);
  EXPECT_EQ(env_.Count(platform::FaultOp::kListDir), 3u);
  // A year folder made since (by any process) is seen at the next call,
  // once the file system's clock has moved past the folder's time.
  platform::FileInfo info;
  ASSERT_TRUE(Env::Default()->GetFileInfo(t1, &info).ok());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(testing::WriteFileBytes(root_.Sub("probe"), {1}));
    platform::FileInfo probe;
    ASSERT_TRUE(Env::Default()->GetFileInfo(root_.Sub("probe"), &probe).ok());
    if (probe.mtime != info.mtime || probe.mtime_nsec != info.mtime_nsec) break;
    Env::Default()->SleepMs(1);
  }
  Folder("T1/2021");
  ASSERT_TRUE(dir_.GetYearRange(&oldest, &newest));
  EXPECT_EQ(oldest, 2021);
  EXPECT_EQ(newest, 2021);
}

TEST_F(KvFileDirTest, FindFirstFileWalksTheYearsFamilyFilesInNameOrder) {
  MakeFile(100, 2020, 1);
  MakeFile(7, 2020, 2);
  MakeFile(400, 2019, 3);
  MakeFile(500, 2020, 4, 2);  // another tax type
  Folder("T1/2020/300.P20");
  ASSERT_TRUE(testing::WriteFileBytes(root_.Sub("T1/2020/100.P20.new"), {1}));
  ASSERT_TRUE(testing::WriteFileBytes(root_.Sub("T1/2020/9.C20"), {1}));
  int32_t number = 0;
  KvSearchHandle search = reinterpret_cast<KvSearchHandle>(&number);  // never read
  std::vector<int32_t> found;
  for (bool ok = dir_.FindFirstFile(2020, &number, &search); ok;
       ok = dir_.FindNextFile(2020, &number, &search)) {
    found.push_back(number);
    ASSERT_LT(found.size(), 10u);
  }
  EXPECT_EQ(found, (std::vector<int32_t>{100, 7}));
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_NOFILE);
  EXPECT_EQ(search, nullptr);
  EXPECT_FALSE(dir_.FindNextFile(2020, &number, &search));

  EXPECT_FALSE(dir_.FindFirstFile(2024, &number, &search)) << "no year folder";
  EXPECT_EQ(dir_.GetErrorCode(), FILE_ERR_NOFILE);
  EXPECT_EQ(search, nullptr);

  ASSERT_TRUE(dir_.FindFirstFile(2020, &number, &search));
  CKVFileDir::CloseSearch(&search);
  EXPECT_EQ(search, nullptr);
}

TEST_F(KvFileDirTest, FindFirstModifiedSkipsUnmodifiedAndUnreadableFiles) {
  Folder("T1/2020");
  auto create = [&](int32_t number) {
    std::string path = root_.Sub("T1/2020/" + std::to_string(number) + ".P20");
    CKVFile f;
    EXPECT_TRUE(f.Init(path.c_str(), 2020, true, false));
    return path;
  };
  create(1);  // flag 0 at creation
  {
    CKVFile f;
    ASSERT_TRUE(f.Init(create(2).c_str(), 2020, false, false));
    ASSERT_TRUE(f.SetModifiedFlag('0'));
  }
  ASSERT_TRUE(testing::WriteFileBytes(root_.Sub("T1/2020/3.P20"), std::vector<uint8_t>(200, '1')));
  MakeFile(4, 2020, 1);  // a write sets '1'
  {
    CKVFile f;
    ASSERT_TRUE(f.Init(create(5).c_str(), 2020, false, false));
    ASSERT_TRUE(f.SetModifiedFlag('1'));
  }
  int32_t number = 0;
  KvSearchHandle search = nullptr;
  std::vector<int32_t> found;
  for (bool ok = dir_.FindFirstModified(2020, &number, &search); ok;
       ok = dir_.FindNextModified(2020, &number, &search)) {
    found.push_back(number);
  }
  EXPECT_EQ(found, (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(search, nullptr);
}

// A summary sequence number is free only when the summary file of no year the
// directory finds uses it.
TEST_F(KvFileDirTest, SummarySequenceNumbersAreCheckedInEveryYearFolder) {
  for (const char* name : {"T1/2018", "T1/2019", "T1/2020"}) {
    Folder(name);
  }
  CSumFileMgr manager;
  ASSERT_TRUE(manager.Init(root_.path().c_str(), 1, 2020));
  CSumRec rec;
  rec.GetSumRec()->clientId = 40;
  rec.GetSumRec()->seqNum = 12;
  SetSumText(rec.GetSumRec(), 1, "SURNAME");
  ASSERT_TRUE(manager.GetSumFile(2018, true)->Write(&rec, nullptr));
  EXPECT_FALSE(manager.IsAvailableSeqNum(12));
  EXPECT_TRUE(manager.IsAvailableSeqNum(13));
}

}  // namespace
}  // namespace kvw
