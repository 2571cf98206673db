// Failures and crashes at every write, positioning and file-level step of the
// container's writing operations: afterwards the file validates, and every
// section other than the one being written reads back as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "family/kv_file_testing.h"
#include "foundation/context.h"
#include "platform/fault_env.h"
#include "platform/mem_env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw {
namespace {

using platform::FaultOp;
using platform::FaultRule;
using testing::Pattern;
using testing::ReadFileBytes;
using testing::SectionsOf;
using Sections = std::map<int, std::vector<uint8_t>>;

// RunMatrix calls setup once on a new file and run many times, each time on the same starting
// bytes, so run has to do the same work on every call.
struct Scenario {
  std::function<void(CKVFile&)> setup;  // builds the starting file
  std::function<bool(CKVFile&)> run;    // the operation under test
  int target = 0;                       // section the operation changes, 0 for none
  bool in_place = false;                // its bytes are overwritten where they lie
};

void Write(CKVFile& f, int section, size_t length, unsigned seed) {
  std::vector<uint8_t> data = Pattern(length, seed);
  ASSERT_TRUE(f.WriteSection(section, data.data(), static_cast<unsigned>(length)));
}

bool WriteOk(CKVFile& f, int section, size_t length, unsigned seed) {
  std::vector<uint8_t> data = Pattern(length, seed);
  return f.WriteSection(section, data.data(), static_cast<unsigned>(length));
}

// With a 20-entry directory the data area starts at 1104, so first fit lays the sections end to
// end: 5 at 1104, 1011 at 1204, 1012 at 1404 and 1013 at 1454, ending at 1494.
void FourSections(CKVFile& f) {
  Write(f, 5, 100, 1);
  Write(f, 1011, 200, 2);
  Write(f, 1012, 50, 3);
  Write(f, 1013, 40, 4);
}

const FaultOp kOps[] = {FaultOp::kWrite,  FaultOp::kSeek,     FaultOp::kRead,
                        FaultOp::kSync,   FaultOp::kTruncate, FaultOp::kRename,
                        FaultOp::kDelete, FaultOp::kSyncDir,  FaultOp::kOpen};

class KvFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContextForTesting();
    env_.SetNowUnix(1600000000);
    path_ = dir_.Sub("100.P20");
  }
  void TearDown() override { ResetContextForTesting(); }

  // Opens the file anew, so the checks rest on what was stored and not on the state of the object
  // that met the fault. Faults must be lifted before the call.
  void Verify(const Scenario& sc, const Sections& before, const Sections& after, bool ok,
              const std::string& what) {
    SCOPED_TRACE(what);
    CKVFile g;
    ASSERT_TRUE(g.Init(path_.c_str(), 2020, false, false));
    // The first operation finishes an interrupted replacement.
    ASSERT_TRUE(g.AccessSection(0)) << std::hex << g.GetErrorCode();
    EXPECT_FALSE(env_.FileExists(KvFilePendingPath(path_)));
    EXPECT_FALSE(env_.FileExists(KvFileTempPath(path_)));
    testing::ExpectValid(path_);
    Sections now = SectionsOf(ReadFileBytes(path_));
    for (const auto& [section, data] : before) {
      if (section == sc.target) continue;
      EXPECT_EQ(now.count(section), 1u) << "section " << section << " lost";
      // Indexing a missing section would insert an empty one into now and distort the comparisons
      // further down.
      if (now.count(section)) {
        EXPECT_TRUE(now[section] == data) << "section " << section;
      }
    }
    for (const auto& [section, data] : now) {
      EXPECT_TRUE(before.count(section) || section == sc.target) << "stray section " << section;
    }
    // An interrupted overwrite in place may leave a mix of old and new bytes, so such a target is
    // held to its content only when the operation reported success.
    if (sc.target != 0 && !sc.in_place) {
      // An absent section becomes a two-byte marker, which keeps it apart from an empty one. For a
      // new section, old means the marker and new means its data; for a removal it is the other
      // way round.
      auto state = [&](const Sections& m) {
        auto it = m.find(sc.target);
        return it == m.end() ? std::vector<uint8_t>{0xFF, 0xFE} : it->second;
      };
      EXPECT_TRUE(state(now) == state(before) || state(now) == state(after))
          << "section " << sc.target << " is neither old nor new";
    }
    // A fault does not have to make the operation fail, as a retry may get past it, but true must
    // then mean the complete result of the clean run.
    if (ok) {
      EXPECT_TRUE(now == after) << "reported success without the new content";
    }
  }

  // Runs the operation once cleanly to count its calls, then again with each
  // call of each kind failing once, and with all I/O stopping at that call.
  using ExtraCheck =
      std::function<void(const std::vector<uint8_t>& start, const std::vector<uint8_t>& clean,
                         const std::vector<uint8_t>& now, bool ok)>;

  void RunMatrix(const Scenario& sc, const ExtraCheck& extra = nullptr) {
    {
      CKVFile f;
      ASSERT_TRUE(f.Init(path_.c_str(), 2020, true, false));
      sc.setup(f);
    }
    const std::vector<uint8_t> start = ReadFileBytes(path_);
    const Sections before = SectionsOf(start);
    std::map<FaultOp, uint64_t> calls;
    {
      CKVFile f;
      ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
      // Resetting after Init keeps its calls out of the counts.
      env_.Reset();
      ASSERT_TRUE(sc.run(f)) << std::hex << f.GetErrorCode();
      for (FaultOp op : kOps) calls[op] = env_.Count(op);
    }
    const std::vector<uint8_t> clean = ReadFileBytes(path_);
    const Sections after = SectionsOf(clean);
    // If the clean run changed nothing, the old-or-new check in Verify would prove nothing.
    ASSERT_TRUE(sc.target == 0 || before != after);
    int runs = 0;
    for (FaultOp op : kOps) {
      // Three clean writes, for example, give six runs: calls 1, 2 and 3, each once as a plain
      // failure and once as a crash.
      for (uint64_t nth = 1; nth <= calls[op]; ++nth) {
        for (bool crash : {false, true}) {
          ASSERT_TRUE(testing::WriteFileBytes(path_, start));
          env_.Reset();
          CKVFile f;
          ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
          FaultRule rule;
          rule.op = op;
          rule.nth = nth;
          rule.crash = crash;
          env_.AddRule(rule);
          bool ok = sc.run(f);
          // Verify and the reads after it need working I/O, as after a restart.
          env_.Reset();
          Verify(sc, before, after, ok,
                 std::string(crash ? "crash" : "failure") + " at call " + std::to_string(nth) +
                     " of kind " + std::to_string(static_cast<int>(op)));
          // The bytes are read after Verify, so extra sees the file with any interrupted
          // replacement already finished.
          if (extra) extra(start, clean, ReadFileBytes(path_), ok);
          ++runs;
          // A fatal assertion in Verify ends only Verify, so the matrix has to stop itself here.
          if (HasFailure()) return;
        }
      }
    }
    EXPECT_GT(runs, 0);
  }

  // The container's steps need no real disk: the matrix runs in memory.
  platform::MemEnv mem_;
  // Members are destroyed in reverse order, so mem_ has to stand before files_ and env_, which
  // take its address, and env_ before scoped_.
  testing::ScopedFilesEnv files_{&mem_};
  testing::TempDir dir_;
  platform::FaultEnv env_{&mem_};
  platform::ScopedEnv scoped_{&env_};
  std::string path_;
};

TEST_F(KvFileFaultTest, NewSectionIntoFreeSpace) {
  Scenario sc;
  sc.setup = FourSections;
  sc.run = [](CKVFile& f) { return WriteOk(f, 2011, 120, 9); };
  sc.target = 2011;
  RunMatrix(sc);
}

TEST_F(KvFileFaultTest, ShorterSectionOverwrittenInPlace) {
  Scenario sc;
  sc.setup = FourSections;
  sc.run = [](CKVFile& f) { return WriteOk(f, 1011, 150, 9); };
  sc.target = 1011;
  sc.in_place = true;
  RunMatrix(sc);
}

TEST_F(KvFileFaultTest, LongerSectionMovesToAGap) {
  Scenario sc;
  sc.setup = FourSections;
  // 300 bytes do not fit into the 50 between 1404 and 1013, so first fit puts them behind 1013.
  sc.run = [](CKVFile& f) { return WriteOk(f, 1012, 300, 9); };
  sc.target = 1012;
  RunMatrix(sc);
}

TEST_F(KvFileFaultTest, DirectoryGrowsForTheTwentyFirstSection) {
  Scenario sc;
  sc.setup = [](CKVFile& f) {
    // 40 KiB in all, so the copies take several chunks.
    for (int i = 0; i < 20; ++i) Write(f, 1011 + i, i == 3 ? 36000 : 200 + i, i);
  };
  // The 20 sections use up the initial directory, so FirstFit finds no free entry. Twenty more
  // entries move the start of the data area from 1104 to 2064, over bytes that sections occupy.
  sc.run = [](CKVFile& f) { return WriteOk(f, 2011, 500, 9); };
  sc.target = 2011;
  RunMatrix(sc);
}

TEST_F(KvFileFaultTest, MovedSectionThatNeedsALargerDirectory) {
  Scenario sc;
  sc.setup = [](CKVFile& f) {
    for (int i = 0; i < 20; ++i) Write(f, 1011 + i, 100 + i, i);
  };
  // 1011 has only 100 bytes before 1012. Even if its own entry counted as free, FirstFit would
  // drop it at 1012 and find no other.
  sc.run = [](CKVFile& f) { return WriteOk(f, 1011, 5000, 9); };
  sc.target = 1011;
  RunMatrix(sc);
}

TEST_F(KvFileFaultTest, PackMovesEverySection) {
  Scenario sc;
  sc.setup = [](CKVFile& f) {
    FourSections(f);
    Write(f, 1011, 40000, 7);  // moves behind 1013
    Write(f, 5, 60, 8);        // shrinks in place
    // Leaves 60, 40 and 40000 bytes of data with a hole of 290 between 5 and 1013: 40 from 5, 200
    // from 1011 and 50 from 1012.
    const int gone[] = {1012};
    ASSERT_TRUE(f.RemoveSections(gone, 1));
  };
  sc.run = [](CKVFile& f) { return f.Pack(); };
  // Packing changes no section, only where they lie and the file's length.
  RunMatrix(sc, [](const std::vector<uint8_t>& start, const std::vector<uint8_t>& clean,
                   const std::vector<uint8_t>& now, bool ok) {
    // The lengths must differ, or the next check could not tell the old file from the packed one.
    ASSERT_LT(clean.size(), start.size());
    EXPECT_TRUE(now.size() == start.size() || now.size() == clean.size());
    if (ok) {
      EXPECT_EQ(now.size(), clean.size());
    }
  });
}

TEST_F(KvFileFaultTest, RemovalRewritesOnlyTheDirectory) {
  Scenario sc;
  sc.setup = FourSections;
  sc.run = [](CKVFile& f) {
    const int gone[] = {1012};
    return f.RemoveSections(gone, 1);
  };
  sc.target = 1012;
  RunMatrix(sc);
}

TEST_F(KvFileFaultTest, FirstFitWriteIsRetriedTwiceAfterHalfASecond) {
  {
    CKVFile f;
    ASSERT_TRUE(f.Init(path_.c_str(), 2020, true, false));
    FourSections(f);
  }
  CKVFile f;
  ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
  // The data write is the first write of the operation.
  FaultRule rule;
  rule.op = FaultOp::kWrite;
  rule.times = 2;
  env_.AddRule(rule);
  env_.ClearSleeps();
  EXPECT_TRUE(WriteOk(f, 2011, 64, 5));
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{500, 500}));

  env_.Reset();
  std::vector<uint8_t> before = ReadFileBytes(path_);
  // Now all three attempts fail; there are still two sleeps, since none follows the last attempt.
  rule.times = 3;
  env_.AddRule(rule);
  env_.ClearSleeps();
  EXPECT_FALSE(WriteOk(f, 2012, 64, 6));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_WRITE);
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{500, 500}));
  EXPECT_EQ(ReadFileBytes(path_), before);

  env_.Reset();
  FaultRule seek;
  seek.op = FaultOp::kSeek;
  seek.nth = 2;  // the read of header and directory comes first
  seek.times = 3;
  env_.AddRule(seek);
  EXPECT_FALSE(WriteOk(f, 2012, 64, 6));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_SEEK);
  EXPECT_EQ(ReadFileBytes(path_), before);
}

TEST_F(KvFileFaultTest, ReplacementFailuresReportTheirCodes) {
  {
    CKVFile f;
    ASSERT_TRUE(f.Init(path_.c_str(), 2020, true, false));
    FourSections(f);
  }
  std::vector<uint8_t> before = ReadFileBytes(path_);
  CKVFile f;
  ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
  FaultRule open_tmp;
  open_tmp.op = FaultOp::kOpen;
  // The fault is tied to the temporary file, so opening the container itself still works.
  open_tmp.path_contains = "100.P20.tmp";
  env_.AddRule(open_tmp);
  EXPECT_FALSE(f.Pack());
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_TEMP);
  EXPECT_EQ(ReadFileBytes(path_), before);

  // The same object is used again: the second Pack must report its own error and not the first
  // one's.
  env_.Reset();
  FaultRule read;
  read.op = FaultOp::kRead;
  read.nth = 2;  // header and directory, then the first section's data
  env_.AddRule(read);
  EXPECT_FALSE(f.Pack());
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_READ);
  EXPECT_EQ(ReadFileBytes(path_), before);
  EXPECT_FALSE(env_.FileExists(KvFileTempPath(path_)));
}

}  // namespace
}  // namespace kvw
