#include "recmgr/record_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "recmgr/file_format.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::recmgr {
namespace {

class RecordManagerTest : public ::testing::Test {
 protected:
  // Runs before the members below are destroyed, so the library is dropped while the fixture's
  // environment still exists, and the next test starts with no configured or failed name.
  void TearDown() override { SetRecordManagerLibrary(nullptr); }

  // A path in a zero-padded key buffer of the usual 256 bytes.
  static std::vector<char> KeyFor(const std::string& path) {
    std::vector<char> key(path.begin(), path.end());
    // The extra byte keeps a terminating zero behind a long path: 300 characters give 301 bytes,
    // while a short path is padded to 256, enough for the 255 bytes the call entry is told of.
    key.resize(std::max<size_t>(key.size() + 1, 256), '\0');
    return key;
  }

  // Declared before scoped_, which holds its address, and so destroyed after it.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
};

TEST_F(RecordManagerTest, WithoutALibraryEveryCallAnswersInactive) {
  SetRecordManagerLibrary("no-such-record-manager-kvw");
  uint8_t pb[kPosBlockSize] = {};
  uint8_t data[64] = {};
  uint16_t len = sizeof data;
  std::vector<char> key = KeyFor(dir_.Sub("x"));
  // These nine calls and the one without buffers below share a single load attempt, because the
  // loader remembers the name that failed.
  for (uint16_t op : {kOpOpen, kOpClose, kOpInsert, kOpGetEqual, kOpCreate, kOpStat, kOpStepFirst,
                      kOpStop, kOpReset}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(BtrvServiceFunction(op, pb, data, &len, key.data(), 0), kStatusRecordManagerInactive);
  }
  EXPECT_EQ(BtrvServiceFunction(kOpReset, nullptr, nullptr, nullptr, nullptr, 0),
            kStatusRecordManagerInactive);
  // The failed load is not repeated until the setting changes.
  EXPECT_EQ(env_.Count(platform::FaultOp::kLoadLibrary), 1u);
  SetRecordManagerLibrary("another-missing-record-manager-kvw");
  BtrvServiceFunction(kOpReset, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(env_.Count(platform::FaultOp::kLoadLibrary), 2u);
}

// Names a system library that does not export BTRCALL, so a successful load alone must not count
// as an active record manager.
TEST_F(RecordManagerTest, ALibraryWithoutTheCallEntryIsInactive) {
#ifdef _WIN32
  SetRecordManagerLibrary("kernel32.dll");
#else
  SetRecordManagerLibrary("libc.so.6");
#endif
  EXPECT_EQ(BtrvServiceFunction(kOpReset, nullptr, nullptr, nullptr, nullptr, 0),
            kStatusRecordManagerInactive);
}

TEST_F(RecordManagerTest, AFailedLoadIsTriedAgainWhenTheLibraryIsNamedAgain) {
  // The test counts on this rule refusing one load only, since the second call expects success
  // under the same rule.
  platform::FaultRule refuse;
  refuse.op = platform::FaultOp::kLoadLibrary;
  refuse.error = platform::Err::kNotFound;
  env_.AddRule(refuse);
  testing::UseRecordManagerDouble();
  EXPECT_EQ(BtrvServiceFunction(kOpReset, nullptr, nullptr, nullptr, nullptr, 0),
            kStatusRecordManagerInactive);
  // Naming it again tries again, and now it answers.
  testing::UseRecordManagerDouble();
  EXPECT_EQ(BtrvServiceFunction(kOpReset, nullptr, nullptr, nullptr, nullptr, 0), 0);
}

TEST_F(RecordManagerTest, DefaultLibraryName) {
  SetRecordManagerLibrary(nullptr);
  std::string fromEnv;
  // The machine running the test may have the variable set, so the expected name depends on it; a
  // configured name wins either way.
  if (env_.GetEnvVar(kRecordManagerEnvVar, &fromEnv) && !fromEnv.empty()) {
    EXPECT_EQ(RecordManagerLibrary(), fromEnv);
  } else {
#ifdef _WIN32
    EXPECT_EQ(RecordManagerLibrary(), "wbtrv32.dll");
#else
    EXPECT_EQ(RecordManagerLibrary(), "");
#endif
  }
  SetRecordManagerLibrary("libsomething.so");
  EXPECT_EQ(RecordManagerLibrary(), "libsomething.so");
}

TEST_F(RecordManagerTest, ServesAFileThroughTheCallEntry) {
  testing::UseRecordManagerDouble();
  std::string path = dir_.Sub("double.dat");
  std::vector<char> key = KeyFor(path);
  std::vector<uint8_t> create = testing::MakeCreateBuffer(20, {{1, 4, 4}}, 1);
  uint16_t len = static_cast<uint16_t>(create.size());
  ASSERT_EQ(BtrvServiceFunction(kOpCreate, nullptr, create.data(), &len, key.data(), 0), 0);
  int format = 0;
  ASSERT_TRUE(cbtrvFileFormat(path.c_str(), &format, nullptr, nullptr));
  EXPECT_EQ(format, kFormatRecordManager);

  uint8_t pb[kPosBlockSize] = {};
  uint8_t owner = 0;
  len = 1;
  ASSERT_EQ(BtrvServiceFunction(kOpOpen, pb, &owner, &len, key.data(), 0), 0);
  uint8_t rec[20] = {7, 0, 0, 0, 'a'};
  len = sizeof rec;
  uint8_t k[256] = {};
  ASSERT_EQ(BtrvServiceFunction(kOpInsert, pb, rec, &len, k, 0), 0);

  // The length comes back narrowed to 16 bits: the record's 20 bytes.
  uint8_t got[64] = {};
  len = sizeof got;
  // Clears whatever the insert may have left, so the lookup key is exactly 7, 0, 0, 0, the
  // record's first four bytes.
  std::memset(k, 0, sizeof k);
  k[0] = 7;
  ASSERT_EQ(BtrvServiceFunction(kOpGetEqual, pb, got, &len, k, 0), 0);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(got[4], 'a');
  // The record is cut to a short buffer, with 22.
  len = 10;
  EXPECT_EQ(BtrvServiceFunction(kOpGetEqual, pb, got, &len, k, 0), kStatusBufferTooShort);
  EXPECT_EQ(len, 10);
  // A call without a key buffer gets a blank one.
  len = sizeof got;
  EXPECT_EQ(BtrvServiceFunction(kOpStepFirst, pb, got, &len, nullptr, 0), 0);
  EXPECT_EQ(BtrvServiceFunction(kOpClose, pb, nullptr, nullptr, nullptr, 0), 0);
}

TEST_F(RecordManagerTest, TheStandInKeepsItsRecordsAndStopClosesEveryFile) {
  testing::UseRecordManagerDouble();
  std::string path = dir_.Sub("kept.dat");
  std::vector<char> key = KeyFor(path);
  std::vector<uint8_t> create = testing::MakeCreateBuffer(8, {{1, 4, 4}}, 1);
  uint16_t len = static_cast<uint16_t>(create.size());
  ASSERT_EQ(BtrvServiceFunction(kOpCreate, nullptr, create.data(), &len, key.data(), 0), 0);
  // Key number -1: an existing file is kept.
  EXPECT_EQ(BtrvServiceFunction(kOpCreate, nullptr, create.data(), &len, key.data(), -1), 59);

  // Opens the same path with the caller's own position block, which is what makes a and b separate
  // handles.
  auto open = [&](uint8_t* pb) {
    uint8_t owner = 0;
    uint16_t one = 1;
    return BtrvServiceFunction(kOpOpen, pb, &owner, &one, key.data(), 0);
  };
  uint8_t a[kPosBlockSize] = {}, b[kPosBlockSize] = {};
  ASSERT_EQ(open(a), 0);
  ASSERT_EQ(open(b), 0);
  uint8_t rec[8] = {5, 0, 0, 0, 'x'};
  uint8_t k[256] = {};
  len = sizeof rec;
  ASSERT_EQ(BtrvServiceFunction(kOpInsert, a, rec, &len, k, 0), 0);
  // The second handle sees it at once.
  uint8_t got[8] = {};
  len = sizeof got;
  ASSERT_EQ(BtrvServiceFunction(kOpStepFirst, b, got, &len, nullptr, 0), 0);
  EXPECT_EQ(got[4], 'x');

  EXPECT_EQ(BtrvServiceFunction(kOpStop, nullptr, nullptr, nullptr, nullptr, 0), 0);
  len = sizeof got;
  EXPECT_EQ(BtrvServiceFunction(kOpStepFirst, a, got, &len, nullptr, 0), kStatusFileNotOpen);

  // Closed and written: a new open reads the record from the file.
  uint8_t c[kPosBlockSize] = {};
  // Stop has ended the handles in a and b, so reading the file again takes a new open with a fresh
  // block.
  ASSERT_EQ(open(c), 0);
  uint8_t stat[64] = {};
  len = sizeof stat;
  ASSERT_EQ(BtrvServiceFunction(kOpStat, c, stat, &len, nullptr, 0), 0);
  // Low byte of the record length, 8 as in the create buffer.
  EXPECT_EQ(stat[0], 8);
  // Low byte of the record count: the one insert made before Stop.
  EXPECT_EQ(stat[6], 1);
  EXPECT_EQ(BtrvServiceFunction(kOpClose, c, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(BtrvServiceFunction(kOpClose, c, nullptr, nullptr, nullptr, 0), kStatusFileNotOpen);
}

}  // namespace
}  // namespace kvw::recmgr
