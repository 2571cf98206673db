/*
 * Checks BtrvEx by counting the calls that reach a fake service function, the waits between them
 * and the messages reported. The fixture resets the call layer and the context around each test
 * and installs the fake and a message callback; tests steer these through g_fake and g_answers.
 * Files are really written to a temporary directory, because Open reads the format from their
 * bytes. The file-format test stands apart and calls cbtrvFileFormat directly.
 */
#include "recmgr/btrv_ex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/ftrv_service.h"
#include "foundation/context.h"
#include "platform/fault_env.h"
#include "recmgr/record_manager.h"
#include "testing/file_util.h"
#include "testing/recmgr_double/fake_service.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::recmgr {
namespace {

using testing::FakeServiceFunction;
using testing::g_fake;

struct Report {
  int kind;
  int code;
  std::string text;
};
std::vector<Report> g_reports;
// Used from the front, one per report. When none is left, OnMessage answers 0, which ends the call
// without quieting the file.
std::deque<int> g_answers;

int OnMessage(int kind, int code, const char* text) {
  g_reports.push_back({kind, code, text});
  if (g_answers.empty()) return 0;
  int a = g_answers.front();
  g_answers.pop_front();
  return a;
}

class BtrvExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resets come first, because ResetCallLayerForTesting removes the service function
    // installed below.
    ResetCallLayerForTesting();
    ResetContextForTesting();
    g_fake = testing::FakeService();
    g_reports.clear();
    g_answers.clear();
    cbtrvSetDatabaseServiceFunction(nullptr, &FakeServiceFunction);
    KVFlat_SetCallBack(2, 0, reinterpret_cast<void*>(&OnMessage));
  }
  void TearDown() override {
    ResetCallLayerForTesting();
    ResetContextForTesting();
    // Some tests choose a record-manager library of their own; this drops that choice before the
    // next test.
    SetRecordManagerLibrary(nullptr);
  }

  // A file of no known format: the installed database service function serves it.
  std::string UnknownFile(const std::string& name) {
    std::string path = dir_.Sub(name);
    EXPECT_TRUE(testing::WriteFileBytes(path, std::vector<uint8_t>(16, 'x')));
    return path;
  }

  // The path is copied into a writable buffer of at least 256 bytes, with at least one zero after
  // it even when the path is longer.
  int16_t Open(uint8_t* pb, const std::string& path) {
    uint8_t owner = 0;
    uint16_t len = 1;
    std::vector<char> key(path.begin(), path.end());
    key.resize(std::max<size_t>(key.size() + 1, 256), '\0');
    return BtrvEx(kOpOpen, pb, &owner, &len, key.data(), 0, nullptr);
  }

  // Without a retry record the call runs under the process default, so the load-time limits apply
  // unless a test changed them.
  int16_t Call(uint8_t* pb, uint16_t op, const _tag_BtrvRetry_t* retry = nullptr) {
    uint8_t data[64] = {};
    uint16_t len = sizeof data;
    uint8_t key[256] = {};
    return BtrvEx(op, pb, data, &len, key, 0, retry);
  }

  // Declared before scoped_, which holds its address and so has to be destroyed first.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
};

TEST(FileFormatTest, RecognisesFilesByTheirFirstBytes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool readable;
    int format;
    uint16_t version;
  };
  // The version is taken from bytes 8 and 9, low byte first: 0x34, 0x12 reads as 0x1234. The near
  // misses differ in one marker byte, and the 9-byte file ends before the version is complete.
  const std::vector<Case> cases = {
      {"old", {0, 0, 0, 0, 1, 2, 3, 4, 0x34, 0x12}, true, kFormatOldRecordManager, 0x1234},
      {"rm", {'F', 'C', 0, 0, 9, 9, 9, 9, 0x00, 0x07, 1}, true, kFormatRecordManager, 0x0700},
      {"engine", {'F', 'T', 'K', 'V', 'L', 'Y', 'N', 0, 5, 0}, true, kFormatEngine, 5},
      {"engine-no-zero", {'F', 'T', 'K', 'V', 'L', 'Y', 'N', 'X', 5, 0}, true, kFormatUnknown, 0},
      {"fc-not-zero", {'F', 'C', 1, 0, 0, 0, 0, 0, 7, 7}, true, kFormatUnknown, 0},
      {"other", {0x11, 0, 0, 0, 0, 0, 0, 0, 7, 7}, true, kFormatUnknown, 0},
      {"short", {'F', 'C', 0, 0, 0, 0, 0, 0, 0}, false, kFormatUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Sub(c.name);
    ASSERT_TRUE(testing::WriteFileBytes(path, c.bytes));
    // Starting from 99 shows that each output is written, even when the format is unknown or the
    // file too short.
    int format = 99;
    uint32_t size = 99;
    uint16_t version = 99;
    EXPECT_EQ(cbtrvFileFormat(path.c_str(), &format, &size, &version), c.readable);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(size, c.bytes.size());
    EXPECT_EQ(version, c.version);
  }

  int format = 99;
  uint32_t size = 99;
  EXPECT_FALSE(cbtrvFileFormat(dir.Sub("missing").c_str(), &format, &size, nullptr));
  EXPECT_EQ(format, kFormatMissing);
  EXPECT_EQ(size, 0u);
  // A missing folder gives the same answer as a missing file.
  EXPECT_FALSE(cbtrvFileFormat(dir.Sub("no/such/folder/x").c_str(), &format, nullptr, nullptr));
  EXPECT_EQ(format, kFormatMissing);

  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  // The file "rm" does exist from the loop above; with its open denied, the answer has to be
  // "cannot open" and not "missing".
  platform::FaultRule deny;
  deny.op = platform::FaultOp::kOpen;
  deny.error = platform::Err::kAccessDenied;
  env.AddRule(deny);
  EXPECT_FALSE(cbtrvFileFormat(dir.Sub("rm").c_str(), &format, nullptr, nullptr));
  EXPECT_EQ(format, kFormatCannotOpen);
}

TEST_F(BtrvExTest, OpenFillsTheBlockAndCloseZeroesIt) {
  uint8_t pb[kPosBlockSize] = {};
  ASSERT_EQ(Open(pb, UnknownFile("ClientDatabase.dat")), 0);
  // The block started as zeros and the gate writes no private bytes itself, so this value comes
  // from the fake.
  EXPECT_EQ(pb[0], 0x5A);
  EXPECT_EQ(pb[kPosBlockChecksum] | (pb[kPosBlockChecksum + 1] << 8), PosBlockChecksum(pb));
  // Cut to 8 characters, with the directory and extension gone.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pb + kPosBlockFileName)), "ClientDa");
  EXPECT_EQ(pb[138], 0);
  EXPECT_EQ(pb[kPosBlockFormat], kFormatUnknown);

  EXPECT_EQ(Call(pb, kOpClose), 0);
  // The stored name and the format byte are cleared too, not just the private bytes.
  EXPECT_EQ(std::vector<uint8_t>(pb, pb + kPosBlockSize), std::vector<uint8_t>(kPosBlockSize, 0));
  EXPECT_EQ(g_fake.ops, (std::vector<uint16_t>{kOpOpen, kOpClose}));
}

TEST_F(BtrvExTest, ChecksumWrapsAt16Bits) {
  uint8_t pb[kPosBlockSize] = {};
  EXPECT_EQ(PosBlockChecksum(pb), 1);
  std::fill(pb, pb + kPosBlockPrivate, 0xFF);
  pb[200] = 7;  // outside the private bytes
  // 128 bytes of 255 plus 1 make 32641; byte 200 adds nothing.
  EXPECT_EQ(PosBlockChecksum(pb), (128 * 255 + 1) % 65536);
  std::fill(pb, pb + kPosBlockPrivate, 0);
  pb[0] = 0xFF;
  pb[1] = 0xFF;
  // 255 + 255 + 1: the bytes are added as unsigned values.
  EXPECT_EQ(PosBlockChecksum(pb), 511);
}

TEST_F(BtrvExTest, CloseOfANeverOpenedBlockIsThreeWithoutACallOrReport) {
  uint8_t pb[kPosBlockSize] = {};
  // The zeroed block and the null block take different checks in Attempt but give the same status.
  EXPECT_EQ(Call(pb, kOpClose), kStatusFileNotOpen);
  EXPECT_EQ(BtrvEx(kOpClose, nullptr, nullptr, nullptr, nullptr, 0, nullptr), kStatusFileNotOpen);
  // A Get without a block at all is refused the same way.
  EXPECT_EQ(Call(nullptr, kOpGetFirst), kStatusFileNotOpen);
  // The refusal comes before the engine is chosen, and this status counts as expected, so the
  // callback stays silent.
  EXPECT_TRUE(g_fake.ops.empty());
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(BtrvExTest, ChangedPrivateBytesAreRefusedWith199) {
  std::string path = UnknownFile("pbcheck");
  // The first, a middle and the last of the 128 private bytes, to show that the sum covers the
  // whole range.
  for (size_t offset : {size_t{0}, size_t{64}, size_t{127}}) {
    SCOPED_TRACE(offset);
    uint8_t pb[kPosBlockSize] = {};
    ASSERT_EQ(Open(pb, path), 0);
    size_t calls = g_fake.ops.size();
    // Flipping the lowest bit moves the sum by exactly one, the smallest change there is.
    pb[offset] ^= 0x01;
    EXPECT_EQ(Call(pb, kOpGetFirst), kStatusPositionBlockChanged);
    EXPECT_EQ(g_fake.ops.size(), calls);  // no engine saw it
    // Restoring the bit is enough, because a refused call leaves the stored checksum alone.
    pb[offset] ^= 0x01;
    EXPECT_EQ(Call(pb, kOpGetFirst), 0);
  }
  // 199 is unexpected: it is reported with the file's name and the operation.
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].kind, 1);
  EXPECT_EQ(g_reports[0].code, kStatusPositionBlockChanged);
  EXPECT_EQ(g_reports[0].text, "pbcheck Op=12");
}

TEST_F(BtrvExTest, TransientFailureIsTriedFourTimesThenReported) {
  uint8_t pb[kPosBlockSize] = {};
  ASSERT_EQ(Open(pb, UnknownFile("busy.dat")), 0);
  g_fake.ops.clear();
  // Every call now fails with 85, so only the attempt limit can end the cycle.
  g_fake.otherwise = 85;
  EXPECT_EQ(Call(pb, kOpGetEqual), 85);
  // One first attempt and the three retries of the load-time policy.
  EXPECT_EQ(g_fake.ops, std::vector<uint16_t>(4, kOpGetEqual));
  // The first retry's delay is 0: no sleep at all.
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{500, 1000}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].code, 85);
  EXPECT_EQ(g_reports[0].text, "busy Op=5");
}

TEST_F(BtrvExTest, TransientStatusesAreRetriedAndExpectedOnesAreNotReported) {
  uint8_t pb[kPosBlockSize] = {};
  ASSERT_EQ(Open(pb, UnknownFile("statuses")), 0);
  for (int16_t s : {2, 54, 81, 84, 85, 88, 95}) {
    SCOPED_TRACE(s);
    // One scripted failure, after which the fake succeeds again: the first retry ends the call
    // with 0 and nothing is reported.
    g_fake.script = {s};
    EXPECT_EQ(Call(pb, kOpGetFirst), 0);
  }
  EXPECT_TRUE(g_reports.empty());
  for (int16_t s : {3, 4, 5, 7, 8, 9, 12, 22, 43, 59, 80}) {
    SCOPED_TRACE(s);
    g_fake.ops.clear();
    g_fake.script = {s};
    EXPECT_EQ(Call(pb, kOpGetFirst), s);
    // An expected status is returned after a single attempt.
    EXPECT_EQ(g_fake.ops.size(), 1u);
  }
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(BtrvExTest, RetryRecordSetsLimitsDelaysAndReporting) {
  uint8_t pb[kPosBlockSize] = {};
  ASSERT_EQ(Open(pb, UnknownFile("limits")), 0);
  g_fake.otherwise = 84;

  // The time limit ends the retries before the attempt limit does.
  _tag_BtrvRetry_t timed = {0, 1200, 10, {0, 500, 1000}, 1, 0};
  g_fake.ops.clear();
  EXPECT_EQ(Call(pb, kOpGetFirst, &timed), 84);
  EXPECT_EQ(g_fake.ops.size(), 4u);  // at 0, 0, 500, 1500 ms

  // No retries, no report; the delays of the third slot repeat.
  _tag_BtrvRetry_t quiet = {0, 60000, 0, {7, 8, 9}, 0, 0};
  g_fake.ops.clear();
  env_.ClearSleeps();
  // The timed call above was reported; its entry must not count here.
  g_reports.clear();
  EXPECT_EQ(Call(pb, kOpGetFirst, &quiet), 84);
  EXPECT_EQ(g_fake.ops.size(), 1u);
  EXPECT_TRUE(g_reports.empty());

  _tag_BtrvRetry_t many = {0, 60000, 5, {7, 8, 9}, 0, 0};
  EXPECT_EQ(Call(pb, kOpGetFirst, &many), 84);
  // Retries 1 to 3 use the three slots in turn, and retries 4 and 5 use the last one again.
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{7, 8, 9, 9, 9}));

  // The process default serves calls without a record of their own.
  EXPECT_EQ(cbtrvGetDefaultRetry()->maxRetries, 3);
  // The record is copied into the call layer, so the default holds its own values.
  cbtrvSetDefaultRetry(&quiet);
  EXPECT_EQ(cbtrvGetDefaultRetry()->maxRetries, 0);
  g_fake.ops.clear();
  EXPECT_EQ(Call(pb, kOpGetFirst), 84);
  EXPECT_EQ(g_fake.ops.size(), 1u);
}

TEST_F(BtrvExTest, AnswerOneOrFourStartsTheRetriesAgain) {
  uint8_t pb[kPosBlockSize] = {};
  ASSERT_EQ(Open(pb, UnknownFile("again")), 0);
  g_fake.ops.clear();
  g_fake.otherwise = 88;
  // Answers 1 and 4 each buy a full new cycle and 0 ends the call: three cycles of four attempts
  // make 12 calls and three reports.
  g_answers = {1, 4, 0};
  EXPECT_EQ(Call(pb, kOpInsert), 88);
  EXPECT_EQ(g_fake.ops.size(), 12u);
  EXPECT_EQ(g_reports.size(), 3u);

  // A retry that succeeds ends the call with 0.
  g_fake.ops.clear();
  g_fake.otherwise = 0;
  // This 199 comes from the service and not from the checksum test. It is not transient, so it is
  // reported at once, and answer 1 leads to the second call, which succeeds.
  g_fake.script = {199, 0};
  g_answers = {1};
  EXPECT_EQ(Call(pb, kOpInsert), 0);
  EXPECT_EQ(g_fake.ops.size(), 2u);
}

TEST_F(BtrvExTest, AnswerTwoOrThreeQuietsTheFileAndTenNamesQuietAll) {
  g_fake.otherwise = 85;
  std::vector<std::vector<uint8_t>> blocks(12, std::vector<uint8_t>(kPosBlockSize, 0));
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Open has to succeed so that each block gets its name and checksum; the failures start after
    // the loop.
    g_fake.otherwise = 0;
    ASSERT_EQ(Open(blocks[i].data(), UnknownFile("file" + std::to_string(i))), 0);
  }
  g_fake.otherwise = 85;

  // Puts "file0" on the quiet list as the first of its ten names.
  g_answers = {2};
  EXPECT_EQ(Call(blocks[0].data(), kOpGetFirst), 85);
  ASSERT_EQ(g_reports.size(), 1u);
  // Quieted: no retries and no report any more.
  g_fake.ops.clear();
  EXPECT_EQ(Call(blocks[0].data(), kOpGetFirst), 85);
  EXPECT_EQ(g_fake.ops.size(), 1u);
  EXPECT_EQ(g_reports.size(), 1u);
  // Names compare without regard to case.
  std::vector<uint8_t> upper(kPosBlockSize, 0);
  g_fake.otherwise = 0;
  // A different file, but stored as "FILE0", so it matches the quieted "file0" and adds no second
  // name.
  ASSERT_EQ(Open(upper.data(), UnknownFile("FILE0.DAT")), 0);
  g_fake.otherwise = 85;
  EXPECT_EQ(Call(upper.data(), kOpGetFirst), 85);
  EXPECT_EQ(g_reports.size(), 1u);

  // Files 1 to 9 fill the list to ten names, using answers 2 and 3 in turn. Each is reported once
  // before it goes quiet, which makes ten reports with the first file's.
  for (size_t i = 1; i < 10; ++i) {
    g_answers = {i % 2 == 0 ? 2 : 3};
    Call(blocks[i].data(), kOpGetFirst);
  }
  EXPECT_EQ(g_reports.size(), 10u);
  // The file after them is still heard once; quieting it quiets every file.
  g_answers = {2};
  // The eleventh name finds the list full, and that switches on silence for all files.
  Call(blocks[10].data(), kOpGetFirst);
  EXPECT_EQ(g_reports.size(), 11u);
  g_fake.ops.clear();
  // This file was never reported itself, yet it gets neither retries nor a message.
  EXPECT_EQ(Call(blocks[11].data(), kOpGetFirst), 85);
  EXPECT_EQ(g_fake.ops.size(), 1u);
  EXPECT_EQ(g_reports.size(), 11u);
}

TEST_F(BtrvExTest, EngineFilesGoToTheEngineAndOthersToTheInstalledFunction) {
  // Created and opened by the own engine, with a database service function installed.
  std::string engineFile = dir_.Sub("engine");
  std::vector<char> key(engineFile.begin(), engineFile.end());
  key.resize(std::max<size_t>(key.size() + 1, 256), '\0');
  std::vector<uint8_t> create = testing::MakeCreateBuffer(8, {{1, 4, 4}}, 1);
  uint16_t len = static_cast<uint16_t>(create.size());
  uint8_t pb[kPosBlockSize] = {};
  // Create looks at this byte and not at the file, which does not exist yet; without it the call
  // would go to the fake.
  pb[kPosBlockFormat] = kFormatEngine;
  ASSERT_EQ(BtrvEx(kOpCreate, pb, create.data(), &len, key.data(), 0, nullptr), 0);
  // Clears the format byte as well, so Open has to find the engine format from the file.
  std::memset(pb, 0, sizeof pb);
  ASSERT_EQ(Open(pb, engineFile), 0);
  EXPECT_EQ(pb[kPosBlockFormat], kFormatEngine);
  EXPECT_EQ(Call(pb, kOpStat), 0);
  EXPECT_EQ(Call(pb, kOpClose), 0);
  EXPECT_TRUE(g_fake.ops.empty());

  std::string rmFile = dir_.Sub("rm");
  ASSERT_TRUE(testing::WriteFileBytes(rmFile, {'F', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A library that cannot be found: the "inactive" status then proves the call went to the
  // external record manager.
  SetRecordManagerLibrary("no-such-record-manager-kvw");
  uint8_t pb2[kPosBlockSize] = {};
  EXPECT_EQ(Open(pb2, rmFile), kStatusRecordManagerInactive);
  // The format is stored before the engine is called, so it is there although Open failed.
  EXPECT_EQ(pb2[kPosBlockFormat], kFormatRecordManager);
  EXPECT_TRUE(g_fake.ops.empty());

  uint8_t pb3[kPosBlockSize] = {};
  EXPECT_EQ(Open(pb3, UnknownFile("other")), 0);
  EXPECT_EQ(g_fake.ops, std::vector<uint16_t>{kOpOpen});

  // Without an installed function, unknown formats go to the external record manager.
  cbtrvSetDatabaseServiceFunction(nullptr, nullptr);
  // The library name set above still applies, so the fallback shows itself by the same "inactive"
  // status.
  EXPECT_EQ(cbtrvGetCurrentDataBaseServiceFunction(), nullptr);
  uint8_t pb4[kPosBlockSize] = {};
  EXPECT_EQ(Open(pb4, UnknownFile("other2")), kStatusRecordManagerInactive);
  EXPECT_EQ(g_fake.ops.size(), 1u);
}

TEST_F(BtrvExTest, ResetAndStopTravelWithoutAPositionBlock) {
  EXPECT_EQ(ResetBtrv(), 0);
  EXPECT_EQ(BtrvEx(kOpStop, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(g_fake.ops, (std::vector<uint16_t>{kOpReset, kOpStop}));
  // The fake saw a null block in both calls: the gate passes it through without checksum work.
  EXPECT_EQ(g_fake.withBlock, (std::vector<bool>{false, false}));

  // With no function installed, Reset reaches the external record manager.
  cbtrvSetDatabaseServiceFunction(nullptr, nullptr);
  SetRecordManagerLibrary("no-such-record-manager-kvw");
  EXPECT_EQ(ResetBtrv(), kStatusRecordManagerInactive);
  ASSERT_EQ(g_reports.size(), 1u);
  // Without a block there is no file name, so the text begins with the blank from the format
  // string.
  EXPECT_EQ(g_reports[0].text, " Op=28");
  testing::UseRecordManagerDouble();
  EXPECT_EQ(ResetBtrv(), 0);
  // Still the two calls from the start of the test; the last resets went past the fake.
  EXPECT_EQ(g_fake.ops.size(), 2u);
}

TEST_F(BtrvExTest, OpenAndCreateWithoutAPathAreRefused) {
  uint8_t pb[kPosBlockSize] = {};
  uint16_t len = 0;
  // The missing path is noticed before the format probe, which would otherwise be handed a null
  // path.
  EXPECT_EQ(BtrvEx(kOpOpen, pb, nullptr, &len, nullptr, 0, nullptr), kStatusFileNotFound);
  EXPECT_EQ(BtrvEx(kOpCreate, pb, nullptr, &len, nullptr, 0, nullptr), kStatusFileNotFound);
  EXPECT_TRUE(g_fake.ops.empty());
}

TEST_F(BtrvExTest, ServiceFunctionGetters) {
  // Any first argument will do, since it is ignored, and the result is 1.
  EXPECT_EQ(cbtrvSetDatabaseServiceFunction(reinterpret_cast<void*>(1), &FakeServiceFunction), 1);
  EXPECT_EQ(cbtrvGetCurrentDataBaseServiceFunction(), &FakeServiceFunction);
  // These two getters return fixed functions, whatever database function is installed.
  EXPECT_EQ(cbtrvGetBtrvServiceFunction(), &BtrvServiceFunction);
  EXPECT_EQ(cbtrvGetFtrvServiceFunction(), &FtrvServiceFunction);
}

}  // namespace
}  // namespace kvw::recmgr
