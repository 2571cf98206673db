/*
 * Runs the in-place conversions, the bare copy and the run over all years against a test double of
 * the record manager, and checks the result, the bytes on disk and the records read back. The
 * tests share one pattern: build a source, read its records or bytes, convert, and compare.
 * Records are compared as multisets, because the order in which a file returns them is not part of
 * the contract. A fault-injecting environment makes chosen file calls fail or stops the machine at
 * one, and child processes, coordinated through marker files, supply the second opener.
 */
#include "recmgr/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "recmgr/create_file.h"
#include "recmgr/file_format.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::recmgr {
namespace {

using Records = std::multiset<std::vector<uint8_t>>;

// One database layout under test. The parameterized tests run once for each of the two values
// below.
struct Kind {
  int kind;
  uint16_t length;
  size_t seqAt;  // where the sequence number lies
  const char* name;
};
const Kind kMaster{kKindClientMaster, 90, 48, "master"};
const Kind kEFile{kKindEFile, 32, 0, "efile"};

// seq goes where the copy looks for the slot, while i only varies the rest, so a test can give a
// bad sequence number to an otherwise normal record. In an e-file record the second field is i %
// 7: records 1 and 8 both hold 1 there, so that key has duplicates.
std::vector<uint8_t> Record(const Kind& k, int32_t seq, int i) {
  std::vector<uint8_t> r(k.length, 0);
  std::memcpy(&r[k.seqAt], &seq, 4);
  const int32_t other = k.kind == kKindClientMaster ? 1000 + i : i % 7;
  // The e-file record starts with its sequence number, so the other value goes to offset 4 there.
  // The client master record has room at offset 0, because its sequence number lies at 48.
  std::memcpy(&r[k.kind == kKindClientMaster ? 0 : 4], &other, 4);
  if (k.kind == kKindClientMaster) std::snprintf(reinterpret_cast<char*>(&r[8]), 20, "NAME%05d", i);
  return r;
}

// The length passed on is that of the vector, not of the file's layout, which lets a test insert a
// record longer than the file's record length. r must hold at least four bytes, because the first
// four are read as the key.
int Insert(const std::string& path, const std::vector<uint8_t>& r) {
  CBtrvEx f;
  int rc = f.Init(path.c_str(), 0, nullptr);
  if (rc != 0) return rc;
  int32_t key0;
  std::memcpy(&key0, r.data(), 4);
  return f.Insert(r.data(), static_cast<unsigned>(r.size()), key0);
}

// A record-manager file of the kind with n records, sequence numbers 1..n.
void MakeSource(const std::string& path, const Kind& k, int n) {
  // A failing ASSERT leaves only this helper, so the calling test runs on with a missing or
  // partial source. The 0 for keep lets a loop create the same path again over the file of its
  // previous pass.
  ASSERT_EQ(CreateDatabaseFile(path.c_str(), k.kind, kFormatRecordManager, 0), 0);
  CBtrvEx f;
  ASSERT_EQ(f.Init(path.c_str(), -4, nullptr), 0);  // exclusive: written once, at the close
  for (int i = 1; i <= n; ++i) {
    std::vector<uint8_t> r = Record(k, i, i);
    int32_t key0;
    std::memcpy(&key0, r.data(), 4);
    ASSERT_EQ(f.Insert(r.data(), k.length, key0), 0) << i;
  }
}

// Every record of the database at path, whichever engine serves it.
Records ReadAll(const std::string& path, int* status = nullptr) {
  Records out;
  CBtrvEx f;
  int rc = f.Init(path.c_str(), 0, nullptr);
  std::vector<uint8_t> buf(1024);
  unsigned len = 0;
  if (rc == 0) rc = f.Step(kOpStepFirst, buf.data(), 1024, &len, nullptr);
  // The loop ends on every status other than 0, including a failed open, so the result then holds
  // only what was read up to there. Callers that must tell a short read from a complete one pass
  // status.
  while (rc == 0) {
    out.emplace(buf.begin(), buf.begin() + len);
    rc = f.Step(kOpStepNext, buf.data(), 1024, &len, nullptr);
  }
  // End of file is the normal way out of the loop and is reported as 0.
  if (status != nullptr) *status = rc == kStatusEndOfFile ? 0 : rc;
  return out;
}

// The status of the call is ignored: format starts at 0 and stays so if the call does not set it.
int FormatOf(const std::string& path) {
  int format = 0;
  cbtrvFileFormat(path.c_str(), &format, nullptr, nullptr);
  return format;
}

bool Exists(const std::string& path) { return platform::Env::Default()->FileExists(path); }

int Convert(const Kind& k, const std::string& path, int* count = nullptr) {
  return k.kind == kKindClientMaster ? ConvertBtrieveToFtrieve(path.c_str(), count)
                                     : ConvertEfileBtrieveToFtrieve(path.c_str(), count);
}

// The progress callback is a plain function with no argument for a test object, so it reaches its
// state through this static list and g_cancelAt. Both outlive a test, which is why SetUp clears
// them.
std::vector<int>& ProgressEvents() {
  static std::vector<int> events;
  return events;
}
int g_cancelAt = 0;  // answer -1 to this report (1-based), 0: never
// The event is stored before the comparison, so the list's size is the 1-based number of the
// current report. With g_cancelAt at 2 the second report answers -1; with 0 nothing matches, since
// the size is at least 1 here.
int RecordProgress(int, int event, const char* text) {
  ProgressEvents().push_back(event);
  EXPECT_NE(std::strstr(text, "KV"), nullptr) << text;
  return static_cast<int>(ProgressEvents().size()) == g_cancelAt ? -1 : 0;
}

class ConvertTest : public ::testing::TestWithParam<Kind> {
 protected:
  // The resets come first, so the double is installed into a fresh call layer. Both file names
  // contain "KV", which RecordProgress looks for in the text of each report.
  void SetUp() override {
    ResetCallLayerForTesting();
    ResetContextForTesting();
    testing::UseRecordManagerDouble();
    ProgressEvents().clear();
    g_cancelAt = 0;
    path_ = dir_.Sub(GetParam().kind == kKindClientMaster ? "KV1DB" : "KV1EI03");
  }
  void TearDown() override { ResetCallLayerForTesting(); }

  // No temporary file of the conversion is left beside the database.
  void ExpectNoLeftovers() {
    // The plain "_btrv" name is not in this list, because an e-file conversion leaves that file
    // behind on purpose.
    for (const char* s : {"_TEMP", "_TEMP.lck", "_btrv.tmp"}) EXPECT_FALSE(Exists(path_ + s)) << s;
  }
  // The format is checked on its own because ReadAll reads a file of either engine: equal records
  // alone would also hold for a file that was never converted.
  void ExpectConverted(const Records& records) {
    EXPECT_EQ(FormatOf(path_), kFormatEngine);
    int status = -1;
    EXPECT_EQ(ReadAll(path_, &status), records);
    EXPECT_EQ(status, 0);
    ExpectNoLeftovers();
  }

  // scoped_ points to env_, so env_ must be declared before it. Members are destroyed in reverse
  // order, which takes the scope down while env_ still exists.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
  std::string path_;
};

TEST_P(ConvertTest, ConvertsInPlaceAndARunAgainDoesNothing) {
  const Kind& k = GetParam();
  MakeSource(path_, k, 300);
  const Records records = ReadAll(path_);
  // Both snapshots must be taken before the conversion, which puts another file under this name.
  const std::vector<uint8_t> old = testing::ReadFileBytes(path_);
  ASSERT_EQ(records.size(), 300u);
  int count = 0;
  EXPECT_EQ(Convert(k, path_, &count), 0);
  EXPECT_EQ(count, 300);
  ExpectConverted(records);
  // The client master database keeps no backup; the e-file database keeps
  // the old file whole.
  EXPECT_EQ(Exists(path_ + "_btrv"), k.kind == kKindEFile);
  if (k.kind == kKindEFile) {
    EXPECT_EQ(testing::ReadFileBytes(path_ + "_btrv"), old);
  }

  const std::vector<uint8_t> converted = testing::ReadFileBytes(path_);
  EXPECT_EQ(Convert(k, path_, &count), 0);
  // The second run overwrites the 300 left in count by the first.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(testing::ReadFileBytes(path_), converted);

  // Each slot is the record's sequence number: a keyed read finds it.
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  std::vector<uint8_t> buf(k.length);
  int32_t seq = 123;
  unsigned len = 0;
  // The sequence number itself is passed as the position. MakeSource gave record 123 the same
  // value for seq and i, hence the expected Record(k, 123, 123).
  ASSERT_EQ(f.GetByDirectPosition(buf.data(), k.length, &len, 0, seq), 0);
  EXPECT_EQ(buf, Record(k, 123, 123));
}

TEST_P(ConvertTest, AnEmptyFileConvertsWithCountZero) {
  MakeSource(path_, GetParam(), 0);
  // Starting at -1 shows that the conversion itself stored the 0.
  int count = -1;
  EXPECT_EQ(Convert(GetParam(), path_, &count), 0);
  EXPECT_EQ(count, 0);
  ExpectConverted({});
}

// Records the copy cannot place fail it; the old file stays as it was.
TEST_P(ConvertTest, RecordsThatCannotBePlacedFailTheConversion) {
  const Kind& k = GetParam();
  struct Case {
    const char* what;
    int32_t seq;
    size_t length;
    int status;
  };
  // The first two cases fail on the sequence number. In the third, 400 is a valid number that
  // records 1 to 5 do not use, so only the length is at fault: 40 bytes against 32 in an e-file,
  // 98 against 90 in a client master.
  std::vector<Case> cases = {
      {"sequence number 0", 0, k.length, 43},
      {"negative sequence number", -5, k.length, 43},
      {"longer than the file's records", 400, size_t{k.length} + 8u, 28},
  };
  // 300,001 is the first number over the client master's limit. The e-file has no such limit, so
  // the case does not apply there.
  if (k.kind == kKindClientMaster) cases.push_back({"above 300,000", 300001, k.length, 43});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSource(path_, k, 5);
    std::vector<uint8_t> bad = Record(k, c.seq, 77);
    // Only the over-long case grows here and gets the 0xEE bytes; for the others the length is
    // already right.
    bad.resize(c.length, 0xEE);
    // The insert must succeed, so that the status checked below comes from the conversion and not
    // from building the source.
    ASSERT_EQ(Insert(path_, bad), 0);
    const std::vector<uint8_t> before = testing::ReadFileBytes(path_);
    int count = 0;
    EXPECT_EQ(Convert(k, path_, &count), c.status);
    EXPECT_EQ(testing::ReadFileBytes(path_), before);
    EXPECT_FALSE(Exists(path_ + "_btrv"));
    ExpectNoLeftovers();
  }
}

TEST_P(ConvertTest, BadInputChangesNothing) {
  const Kind& k = GetParam();
  EXPECT_EQ(Convert(k, ""), kConvertBadArgument);
  EXPECT_EQ(k.kind == kKindClientMaster ? ConvertBtrieveToFtrieve(nullptr, nullptr)
                                        : ConvertEfileBtrieveToFtrieve(nullptr, nullptr),
            kConvertBadArgument);
  // The directory comes on top of the 240 characters, so the whole path is over the limit.
  EXPECT_EQ(Convert(k, dir_.Sub(std::string(kConvertMaxPath, 'x'))), kConvertBadArgument);
  // A missing source must not be created by the attempt to open it, which the next check confirms.
  EXPECT_EQ(Convert(k, path_), kStatusFileNotFound);
  EXPECT_FALSE(Exists(path_));

  ASSERT_TRUE(testing::WriteFileBytes(path_, std::vector<uint8_t>(64, 'z')));
  EXPECT_EQ(Convert(k, path_), 30);
  EXPECT_EQ(testing::ReadFileBytes(path_), std::vector<uint8_t>(64, 'z'));

  // Records longer than the copy's 1,024-byte buffer.
  const std::vector<uint8_t> create = testing::MakeCreateBuffer(1100, {{1, 4, 4}}, 1);
  // CreateDatabaseFile knows only the two database layouts, so this file is created by a direct
  // call. The format byte in the position block selects the record manager, and the key buffer
  // carries the path.
  uint8_t block[kPosBlockSize] = {};
  block[kPosBlockFormat] = kFormatRecordManager;
  // The zero fill ends the path, which is copied below without its terminator.
  std::vector<uint8_t> key(256, 0);
  const std::string wide = dir_.Sub("WIDE");
  std::memcpy(key.data(), wide.data(), wide.size());
  uint16_t length = static_cast<uint16_t>(create.size());
  ASSERT_EQ(BtrvEx(kOpCreate, block, const_cast<uint8_t*>(create.data()), &length, key.data(), 0,
                   nullptr),
            0);
  std::vector<uint8_t> r(1100, 1);
  ASSERT_EQ(Insert(wide, r), 0);
  const std::vector<uint8_t> before = testing::ReadFileBytes(wide);
  const std::string target = dir_.Sub("TARGET");
  ASSERT_EQ(CreateDatabaseFile(target.c_str(), k.kind, kFormatEngine, 0), 0);
  // The target's record length differs from 1,100 as well, yet the result is 22 and not 28: the
  // limit of the copy's buffer takes precedence.
  EXPECT_EQ(ConvertBtrieveToFtrieve(wide.c_str(), target.c_str(), nullptr), 22);
  EXPECT_EQ(Convert(k, wide), 22);
  EXPECT_EQ(testing::ReadFileBytes(wide), before);
  EXPECT_FALSE(Exists(wide + "_TEMP"));
}

TEST_P(ConvertTest, LeftoversOfAnEarlierRunAreReplacedAndAForeignBackupIsKept) {
  const Kind& k = GetParam();
  MakeSource(path_, k, 20);
  const Records records = ReadAll(path_);
  ASSERT_TRUE(testing::WriteFileBytes(path_ + "_TEMP", std::vector<uint8_t>(5000, 0x5A)));
  ASSERT_TRUE(testing::WriteFileBytes(path_ + "_TEMP.lck", std::vector<uint8_t>(300, 0x33)));
  // Only the e-file conversion keeps a backup. Three bytes that are no copy of the source must
  // stop it with 59 and stay untouched, since they may be somebody's only copy of something else.
  if (k.kind == kKindEFile) {
    ASSERT_TRUE(testing::WriteFileBytes(path_ + "_btrv", {1, 2, 3}));
    const std::vector<uint8_t> before = testing::ReadFileBytes(path_);
    EXPECT_EQ(Convert(k, path_), 59);
    EXPECT_EQ(testing::ReadFileBytes(path_), before);
    EXPECT_EQ(testing::ReadFileBytes(path_ + "_btrv"), (std::vector<uint8_t>{1, 2, 3}));
    // The foreign file has to go before the conversion below can succeed.
    ASSERT_EQ(platform::Env::Default()->DeleteFile(path_ + "_btrv").code, platform::Err::kOk);
  }
  int count = 0;
  EXPECT_EQ(Convert(k, path_, &count), 0);
  EXPECT_EQ(count, 20);
  ExpectConverted(records);
}

TEST_P(ConvertTest, ReportsProgressAndACancelLeavesTheOldFile) {
  const Kind& k = GetParam();
  // This makes 8,202 records, with reports due at 4,096, at 8,192 and at the end.
  MakeSource(path_, k, 2 * kConvertProgressEvery + 10);
  KVFlat_SetCallBack(1, 0, reinterpret_cast<void*>(&RecordProgress));
  const std::vector<uint8_t> before = testing::ReadFileBytes(path_);
  // The cancel comes at 8,192 records, when most of the new file has been written but the swap has
  // not happened.
  g_cancelAt = 2;
  EXPECT_EQ(Convert(k, path_), kConvertCancelled);
  EXPECT_EQ(ProgressEvents(), (std::vector<int>{kConvertProgressEvent, kConvertProgressEvent}));
  EXPECT_EQ(testing::ReadFileBytes(path_), before);
  EXPECT_FALSE(Exists(path_ + "_btrv"));
  ExpectNoLeftovers();

  // The list must be emptied, because its size both drives the cancel and is counted below.
  ProgressEvents().clear();
  g_cancelAt = 0;
  const Records records = ReadAll(path_);
  EXPECT_EQ(Convert(k, path_), 0);
  EXPECT_EQ(ProgressEvents().size(), 3u);  // two on the way, one at the end
  ExpectConverted(records);
}

TEST_P(ConvertTest, InjectedFailuresLeaveTheOldFileAndNoTemporary) {
  const Kind& k = GetParam();
  struct Case {
    const char* what;
    platform::FaultRule rule;
  };
  // A rule consists of an operation, the error it returns, a piece of the path and the number of
  // the matching call to fail, counted from 1.
  auto rule = [](platform::FaultOp op, platform::Err e, const char* path, uint64_t nth) {
    platform::FaultRule r;
    r.op = op;
    r.error = e;
    r.path_contains = path;
    r.nth = nth;
    return r;
  };
  // The copy's first write follows the writes of the target's create.
  const uint64_t before = env_.Count(platform::FaultOp::kWrite);
  // Creating a probe file of the same kind measures how many writes a create takes. If that were
  // 3, the rule with createWrites + 1 would hit the fourth write, the first one of the copy.
  ASSERT_EQ(CreateDatabaseFile(dir_.Sub("probe").c_str(), k.kind, kFormatEngine, 0), 0);
  const uint64_t createWrites = env_.Count(platform::FaultOp::kWrite) - before;
  const Case cases[] = {
      // The swap is the last rename (after the e-file backup's).
      {"refused rename",
       rule(platform::FaultOp::kRename, platform::Err::kIo, "", k.kind == kKindEFile ? 2 : 1)},
      {"full disk in the copy",
       rule(platform::FaultOp::kWrite, platform::Err::kDiskFull, "_TEMP", createWrites + 1)},
      {"full disk at create",
       rule(platform::FaultOp::kWrite, platform::Err::kDiskFull, "_TEMP", 1)},
      {"failed sync", rule(platform::FaultOp::kSync, platform::Err::kIo, "_TEMP", 1)},
      {"full disk in the backup",
       rule(platform::FaultOp::kWrite, platform::Err::kDiskFull, "_btrv", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory and an environment without the previous case's
    // rule.
    env_.Reset();
    platform::Env::Default()->RemoveTree(dir_.path());
    platform::Env::Default()->CreateDirs(dir_.path());
    MakeSource(path_, k, 200);
    const std::vector<uint8_t> old = testing::ReadFileBytes(path_);
    // The rule is added only after the source is built and its bytes are read, so it hits the
    // conversion and not the setup.
    env_.AddRule(c.rule);
    int rc = Convert(k, path_);
    // The rule must be gone before the checks, which read files and convert again.
    env_.Reset();
    // The backup is only written for e-file databases.
    if (k.kind == kKindClientMaster && std::string(c.rule.path_contains) == "_btrv") {
      // A client master conversion writes no "_btrv" file, so this rule finds nothing to fail and
      // the conversion succeeds.
      EXPECT_EQ(rc, 0);
      continue;
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(testing::ReadFileBytes(path_), old);
    // A backup written before the swap failed is whole, and a run again takes it.
    if (Exists(path_ + "_btrv")) {
      EXPECT_EQ(testing::ReadFileBytes(path_ + "_btrv"), old);
    }
    ExpectNoLeftovers();
    // For an e-file whose swap was refused, the backup is already there. It equals the source, so
    // this run accepts it instead of returning 59.
    EXPECT_EQ(Convert(k, path_), 0);
  }
}

// The machine stops at each call of the conversion in turn: afterwards the
// database opens under its name with every record, old or new, and a run
// again finishes.
TEST_P(ConvertTest, ACrashAtAnyCallLosesNothing) {
  const Kind& k = GetParam();
  int completed = 0;
  // Each pass stops the machine one call later. Once at exceeds the number of calls the conversion
  // makes, nothing crashes and the loop ends: with 60 calls, passes 1 to 60 would crash and pass
  // 61 would complete. The bound of 400 ends the loop if that never happens.
  for (int at = 1; completed == 0 && at < 400; ++at) {
    SCOPED_TRACE(at);
    env_.Reset();
    platform::Env::Default()->RemoveTree(dir_.path());
    platform::Env::Default()->CreateDirs(dir_.path());
    MakeSource(path_, k, 4);
    const Records records = ReadAll(path_);
    int calls = 0;
    // The hook is set after the source is built, so only calls made during the conversion are
    // counted.
    env_.SetCallHook([&](platform::FaultOp, const std::string&) {
      if (++calls == at) env_.Crash();
    });
    const int rc = Convert(k, path_);
    // The hook refers to the local calls and at, and the checks below make file calls too, so it
    // is removed first. The crashed flag is then read before Reset brings the environment back to
    // its starting state.
    env_.SetCallHook(nullptr);
    const bool crashed = env_.crashed();
    env_.Reset();
    if (!crashed) {
      EXPECT_EQ(rc, 0);
      completed = at;
    }
    int status = -1;
    // ReadAll accepts both formats, so this holds whether the crash came before or after the swap.
    EXPECT_EQ(ReadAll(path_, &status), records);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Convert(k, path_), 0);
    ExpectConverted(records);
  }
  // Zero means the conversion never got through within the bound. A very small number would mean
  // the hook saw hardly any calls and the loop proved little.
  EXPECT_GT(completed, 10);
}

// The kind's name becomes the last part of the test name, so a failure shows which database it
// concerns.
INSTANTIATE_TEST_SUITE_P(Kinds, ConvertTest, ::testing::Values(kMaster, kEFile),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

// ---- The copy on its own.

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCallLayerForTesting();
    ResetContextForTesting();
    testing::UseRecordManagerDouble();
  }
  void TearDown() override { ResetCallLayerForTesting(); }
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
};

TEST_F(CopyTest, CopiesIntoAnEmptyEngineFileOnly) {
  const std::string source = dir_.Sub("SRC"), target = dir_.Sub("DST");
  MakeSource(source, kEFile, 50);
  ASSERT_EQ(CreateDatabaseFile(target.c_str(), kKindEFile, kFormatEngine, 0), 0);
  int count = 0;
  EXPECT_EQ(ConvertBtrieveToFtrieve(source.c_str(), target.c_str(), &count), 0);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(ReadAll(target), ReadAll(source));
  // Into a file that holds records already: refused, nothing written.
  const std::vector<uint8_t> before = testing::ReadFileBytes(target);
  // The refused target is the one just filled, so a second copy into the same file must not add or
  // replace anything.
  EXPECT_EQ(ConvertBtrieveToFtrieve(source.c_str(), target.c_str(), &count),
            kConvertTargetNotEmpty);
  EXPECT_EQ(testing::ReadFileBytes(target), before);
  // A target of another record length.
  const std::string master = dir_.Sub("MASTER");
  ASSERT_EQ(CreateDatabaseFile(master.c_str(), kKindClientMaster, kFormatEngine, 0), 0);
  // An e-file record has 32 bytes and the client master target takes 90, so the copy fails with
  // 28.
  EXPECT_EQ(ConvertBtrieveToFtrieve(source.c_str(), master.c_str(), &count), 28);
}

TEST_F(CopyTest, TwoRecordsForOneSlotFailTheCopy) {
  // A source whose sequence key allows duplicates.
  const std::string source = dir_.Sub("DUPS"), target = dir_.Sub("DST");
  // The first key has flags 5 where EFileCreateBuffer has 4. This lets both inserts of sequence
  // number 7 below succeed.
  const std::vector<uint8_t> create = testing::MakeCreateBuffer(32, {{1, 4, 5}, {5, 4, 7}}, 1);
  uint8_t block[kPosBlockSize] = {};
  block[kPosBlockFormat] = kFormatRecordManager;
  std::vector<uint8_t> key(256, 0);
  std::memcpy(key.data(), source.data(), source.size());
  uint16_t length = static_cast<uint16_t>(create.size());
  ASSERT_EQ(BtrvEx(kOpCreate, block, const_cast<uint8_t*>(create.data()), &length, key.data(), 0,
                   nullptr),
            0);
  ASSERT_EQ(Insert(source, Record(kEFile, 7, 1)), 0);
  ASSERT_EQ(Insert(source, Record(kEFile, 7, 2)), 0);
  ASSERT_EQ(CreateDatabaseFile(target.c_str(), kKindEFile, kFormatEngine, 0), 0);
  int count = 0;
  // The first record takes slot 7 and the second finds it occupied. The count is set on failure
  // too and holds the one record written by then.
  EXPECT_EQ(ConvertBtrieveToFtrieve(source.c_str(), target.c_str(), &count), 43);
  EXPECT_EQ(count, 1);
}

// Checks the double rather than the conversion: the tests with several processes mean something
// only if the double refuses a second open in both directions.
TEST_F(CopyTest, TheDoubleKeepsAnExclusiveOpenAlone) {
  const std::string path = dir_.Sub("EXCL");
  MakeSource(path, kEFile, 1);
  CBtrvEx exclusive, other;
  ASSERT_EQ(exclusive.Init(path.c_str(), -4, nullptr), 0);
  _tag_BtrvRetry_t once = {0, 0, 0, {0, 0, 0}, 0, 0};
  EXPECT_EQ(other.Init(path.c_str(), 0, &once), 85);
  // Calling Init again on the same object replaces its open. The failed open of other holds
  // nothing, so this shared open alone causes the refusal below.
  exclusive.Init(path.c_str(), 0, nullptr);  // reopens shared: the exclusive open is gone
  CBtrvEx second;
  EXPECT_EQ(second.Init(path.c_str(), -4, &once), 85);
}

TEST_F(CopyTest, ConvertAllStopsAtTheFirstFailingYear) {
  const std::string root = dir_.path();
  // Returns a path such as "<root>/2003/KV5013EI03" and creates the year's folder on the way, so
  // MakeSource can write there directly.
  auto efile = [&](int year, const char* t) {
    const std::string folder = platform::JoinPath(root, std::to_string(year));
    platform::Env::Default()->CreateDirs(folder);
    char name[32];
    std::snprintf(name, sizeof name, "KV%sEI%02d", t, year % 100);
    return platform::JoinPath(folder, name);
  };
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(nullptr, 1), kConvertBadArgument);
  // Tax type 5 is out of range; the files with 5013 in their name belong to tax type 4, as the
  // calls below show.
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), 5), kConvertBadArgument);
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), -1), kConvertBadArgument);
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), 1), kConvertNothingToDo);

  MakeSource(efile(2003, "5013"), kEFile, 3);
  MakeSource(efile(2004, "5013"), kEFile, 3);
  ASSERT_EQ(CreateDatabaseFile(efile(2005, "5013").c_str(), kKindEFile, kFormatEngine, 0), 0);
  MakeSource(efile(2006, "5013"), kEFile, 3);
  // Sequence number 0 makes the year 2004 fail with 43. By then 2003 is converted, and 2006 must
  // not be reached.
  ASSERT_EQ(Insert(efile(2004, "5013"), Record(kEFile, 0, 9)), 0);  // fails the year
  MakeSource(efile(2003, "1"), kEFile, 3);                          // another tax type's
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), 4), 43);
  EXPECT_EQ(FormatOf(efile(2003, "5013")), kFormatEngine);
  EXPECT_EQ(FormatOf(efile(2004, "5013")), kFormatRecordManager);
  EXPECT_EQ(FormatOf(efile(2006, "5013")), kFormatRecordManager);
  EXPECT_EQ(FormatOf(efile(2003, "1")), kFormatRecordManager);

  platform::Env::Default()->DeleteFile(efile(2004, "5013"));
  // This run meets 2003 and 2005 already converted and 2004 missing. None of these is a failure,
  // so it goes on and converts 2006.
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), 4), 0);
  EXPECT_EQ(FormatOf(efile(2006, "5013")), kFormatEngine);
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), 4), kConvertNothingToDo);
  EXPECT_EQ(ConvertAllEfileBtrieveToFtrieve(root.c_str(), 0), 0);  // tax type 0 is 1
  EXPECT_EQ(FormatOf(efile(2003, "1")), kFormatEngine);
}

// ---- Several processes.

bool WaitForFile(const std::string& path) { return kvw::testing::WaitForMarker(path); }

// Takes the path, the open mode, the marker to write once the file is open and the marker to wait
// for. Exit code 10 means the open was refused, 11 that the second marker did not appear; f stays
// open until the return.
KVW_CHILD_MAIN(convert_hold_open) {
  // A child is a process of its own and shares no memory with the test, so it must install the
  // double itself.
  testing::UseRecordManagerDouble();
  CBtrvEx f;
  if (f.Init(args[0].c_str(), std::stoi(args[1]), nullptr) != 0) return 10;
  testing::WriteFileBytes(args[2], {1});
  return WaitForFile(args[3]) ? 0 : 11;
}

KVW_CHILD_MAIN(convert_run) {
  testing::UseRecordManagerDouble();
  WaitForFile(args[1]);
  int rc = ConvertEfileBtrieveToFtrieve(args[0].c_str(), nullptr);
  // An exit code cannot carry a negative result reliably, so results outside 0 to 199 become 200:
  // a count mismatch of -3, for instance, arrives as 200.
  return rc >= 0 && rc < 200 ? rc : 200;
}

TEST_F(CopyTest, AFileOpenElsewhereIsNotConverted) {
  const std::string path = dir_.Sub("KV1EI03"), opened = dir_.Sub("opened"),
                    done = dir_.Sub("done");
  MakeSource(path, kEFile, 10);
  const std::vector<uint8_t> before = testing::ReadFileBytes(path);
  for (const char* mode : {"0", "-4"}) {
    SCOPED_TRACE(mode);
    // Markers left from the previous mode would end the waits at once, before the new child has
    // opened the file.
    platform::Env::Default()->DeleteFile(opened);
    platform::Env::Default()->DeleteFile(done);
    auto holder = testing::StartChild("convert_hold_open", {path, mode, opened, done});
    ASSERT_TRUE(WaitForFile(opened));
    EXPECT_EQ(ConvertEfileBtrieveToFtrieve(path.c_str(), nullptr), 85);
    EXPECT_EQ(testing::ReadFileBytes(path), before);
    EXPECT_FALSE(Exists(path + "_TEMP"));
    testing::WriteFileBytes(done, {1});
    // The child must have ended before the next pass, or its open would still be in the way.
    EXPECT_EQ(holder->Wait(), 0);
  }
  // While the conversion holds the file, a writer elsewhere is refused, not lost.
  CBtrvEx held;
  ASSERT_EQ(held.Init(path.c_str(), -4, nullptr), 0);
  // The done marker from the last pass still exists, so a child whose open wrongly succeeded would
  // return 0 at once instead of waiting.
  EXPECT_EQ(testing::RunChild("convert_hold_open", {path, "0", opened, done}), 10);
}

TEST_F(CopyTest, TwoProcessesConvertingOneFile) {
  const std::string path = dir_.Sub("KV1EI04");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    platform::Env::Default()->RemoveTree(dir_.path());
    platform::Env::Default()->CreateDirs(dir_.path());
    MakeSource(path, kEFile, 2000);
    const Records records = ReadAll(path);
    const std::string go = dir_.Sub("go");
    auto a = testing::StartChild("convert_run", {path, go});
    auto b = testing::StartChild("convert_run", {path, go});
    // The marker is written only after both children are started, so they begin close together.
    // RemoveTree deletes it before the next round.
    testing::WriteFileBytes(go, {1});
    // The multiset makes it irrelevant which child did the work.
    std::multiset<int> results = {a->Wait(), b->Wait()};
    // One converts; the other finds it done or is refused while it runs.
    EXPECT_TRUE(results == (std::multiset<int>{0, 0}) || results == (std::multiset<int>{0, 85}))
        << *results.begin() << " " << *results.rbegin();
    EXPECT_EQ(FormatOf(path), kFormatEngine);
    EXPECT_EQ(ReadAll(path), records);
    EXPECT_FALSE(Exists(path + "_TEMP"));
    EXPECT_FALSE(Exists(path + "_TEMP.lck"));
  }
}

}  // namespace
}  // namespace kvw::recmgr
