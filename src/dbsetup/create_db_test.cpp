/*
 * Tests the creation of empty databases, from the folding table and the create buffers up to the
 * files on disk. The fixture's tests run once per format, with a test double in place of the
 * external record manager; they create a file, store records through a CBtrvEx handle and look at
 * what a second create does to it. The remaining tests pin the own engine's header and use
 * injected faults to show that a failed create changes nothing. The call layer and the library
 * choice are global, so tests reset them around their work.
 */
#include "dbsetup/create_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/file_spec.h"
#include "foundation/context.h"
#include "platform/fault_env.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "recmgr/file_format.h"
#include "recmgr/record_manager.h"
#include "recmgr/service_function.h"
#include "testing/file_util.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::dbsetup {
namespace {

using recmgr::kFormatEngine;
using recmgr::kFormatRecordManager;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The bytes at a path; empty when nothing is there.
std::vector<uint8_t> BytesAt(const std::string& path) {
  // A missing file and an empty one look the same here, so the fault test checks existence
  // separately.
  if (!platform::Env::Default()->FileExists(path)) return {};
  return testing::ReadFileBytes(path);
}

TEST(NordaTable, FoldsExactlyTheListedBytes) {
  const auto& t = NordaTable();
  struct Case {
    int byte;
    int to;
  } cases[] = {
      {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'0', '0'}, {0, 0},     {127, 127}, {128, 'C'},
      {231, 'C'}, {129, 'U'}, {252, 'U'}, {130, 'E'}, {144, 'E'}, {235, 'E'}, {131, 'A'},
      {160, 'A'}, {229, 'A'}, {139, 'I'}, {239, 'I'}, {147, 'O'}, {240, 'O'}, {246, 'O'},
      {152, 'Y'}, {255, 'Y'}, {164, 'N'}, {241, 'N'}, {209, 209}, {215, 215}, {247, 247},
      {248, 248}, {254, 254}, {146, 146}, {155, 155}, {166, 166}, {197, 197}, {198, 198},
  };
  for (const Case& c : cases) EXPECT_EQ(t[c.byte], c.to) << c.byte;
  // The cases above are samples; this count covers the whole upper half. Exactly 83 bytes may
  // fold, so one extra or missing fold shows up even where no case names it.
  int folded = 0;
  for (int v = 128; v < 256; ++v) folded += t[v] != v ? 1 : 0;
  EXPECT_EQ(folded, 4 + 13 + 13 + 18 + 12 + 16 + 4 + 3);  // C U E A I O Y N
}

TEST(CreateBuffers, ClientMasterAndEFileLayouts) {
  const CreateBuffer& m = ClientMasterCreateBuffer();
  EXPECT_EQ(U16(&m[0]), 90);
  EXPECT_EQ(U16(&m[2]), 1024);
  EXPECT_EQ(U16(&m[4]), 9);
  EXPECT_EQ(U16(&m[8]), 9);
  EXPECT_EQ(U16(&m[10]), 0);
  // Each row is position, length and flags. Positions count from 1: the key at 9 with length 20
  // covers record offsets 8 to 27.
  const uint16_t keys[9][3] = {{1, 4, 4},  {9, 20, 35}, {29, 4, 15}, {33, 4, 15}, {5, 24, 35},
                               {37, 4, 7}, {41, 4, 15}, {45, 4, 15}, {49, 4, 6}};
  std::vector<uint8_t> expected(1616, 0);
  expected[0] = 90;
  expected[3] = 4;  // 1024
  expected[4] = 9;
  expected[8] = 9;
  for (int k = 0; k < 9; ++k) {
    for (int f = 0; f < 3; ++f) expected[16 + 16 * k + 2 * f] = static_cast<uint8_t>(keys[k][f]);
  }
  // Nine key descriptions of 16 bytes from offset 16 end at 160, so the collating sequence follows
  // directly: this byte, eight bytes of name including the zero, then the 256 table bytes up to
  // 425. The rest stays zero.
  expected[160] = 0xAC;
  std::memcpy(&expected[161], "NORDA  ", 8);
  std::memcpy(&expected[169], NordaTable().data(), 256);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.end()), expected);

  const CreateBuffer& e = EFileCreateBuffer();
  // The e-file layout has three keys and no collating sequence, so everything from offset 64 on
  // must be zero.
  std::vector<uint8_t> efile(1616, 0);
  efile[0] = 32;
  efile[3] = 4;
  efile[4] = 3;
  efile[8] = 1;
  const uint16_t ekeys[3][3] = {{1, 4, 4}, {5, 4, 7}, {11, 4, 15}};
  for (int k = 0; k < 3; ++k) {
    for (int f = 0; f < 3; ++f) efile[16 + 16 * k + 2 * f] = static_cast<uint8_t>(ekeys[k][f]);
  }
  EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.end()), efile);
}

class CreateDbTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Call layer and context are reset first, so that nothing kept from an earlier test reaches
    // the double.
    recmgr::ResetCallLayerForTesting();
    ResetContextForTesting();
    testing::UseRecordManagerDouble();
    path_ = dir_.Sub("KV1DB");
  }
  void TearDown() override {
    ::ResetBtrv();
    recmgr::SetRecordManagerLibrary(nullptr);
    recmgr::ResetCallLayerForTesting();
  }
  int Format() const { return GetParam(); }
  bool Exists(const std::string& p) const { return platform::Env::Default()->FileExists(p); }

  // One record through a handle on the file: the file's content after it.
  void StoreOne(const std::string& path, int32_t id) {
    CBtrvEx f;
    ASSERT_EQ(f.Init(path.c_str(), 0, nullptr), 0);
    // The id goes to offsets 0 and 48 and the name to 8, where the keys at positions 1, 49 and 9
    // begin. At 90 bytes the record suits a client master file.
    uint8_t rec[90] = {};
    std::memcpy(rec, &id, 4);
    std::memcpy(rec + 8, "SOMEONE", 7);
    std::memcpy(rec + 48, &id, 4);
    ASSERT_EQ(f.Insert(rec, sizeof rec, id), 0);
  }
  int32_t Count(const std::string& path) {
    CBtrvEx f;
    // -1 keeps a file that cannot be opened apart from an empty one, which gives 0.
    if (f.Init(path.c_str(), 0, nullptr) != 0) return -1;
    return f.GetRecordCount();
  }

  platform::FaultEnv env_;
  // Declared after env_, which it points to, so it is destroyed first.
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
  std::string path_;
};

TEST_P(CreateDbTest, KindFormatKeepAndAnExistingFile) {
  // Refused arguments create nothing.
  for (auto [kind, format] : {std::pair{2, Format()}, {0, Format()}, {1, 3}, {41, 0}, {1, -2}}) {
    EXPECT_EQ(KVFlat_CreateDB(path_.c_str(), kind, format, 0), -1) << kind << " " << format;
    EXPECT_FALSE(Exists(path_));
  }
  EXPECT_EQ(KVFlat_CreateDB(nullptr, 1, Format(), 0), -1);
  EXPECT_EQ(KVFlat_CreateDB("", 1, Format(), 0), -1);

  struct Case {
    int kind;
    int keep;
    bool existing;
    int want;
    int32_t records;  // after the call
  } cases[] = {
      {1, 1, false, 0, 0}, {1, 1, true, 59, 1},  {1, 0, false, 0, 0},
      {1, 0, true, 0, 0},  {41, 1, true, 59, 1}, {41, 0, true, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir_.Sub("DB" + std::to_string(n++));
    if (c.existing) {
      // The existing file is of kind 1 in every case, even where 41 is requested. The fixed record
      // length then tells which file is there at the end: 90 if the old one was kept, 32 if an
      // e-file database replaced it.
      ASSERT_EQ(KVFlat_CreateDB(path.c_str(), 1, Format(), 0), 0);
      StoreOne(path, 7);
    }
    const std::vector<uint8_t> before = BytesAt(path);
    // n was already advanced when the path was made, so a message showing 1 belongs to the file
    // DB0.
    EXPECT_EQ(KVFlat_CreateDB(path.c_str(), c.kind, Format(), c.keep), c.want) << n;
    int format = 0;
    ASSERT_TRUE(cbtrvFileFormat(path.c_str(), &format, nullptr, nullptr)) << n;
    EXPECT_EQ(format, Format()) << n;
    if (c.want == 59) {
      EXPECT_EQ(testing::ReadFileBytes(path), before) << n;
    }
    EXPECT_EQ(Count(path), c.records) << n;
    CBtrvEx f;
    ASSERT_EQ(f.Init(path.c_str(), 0, nullptr), 0);
    EXPECT_EQ(f.GetFixedRecordLen(), c.want == 59 || c.kind == 1 ? 90 : 32) << n;
  }
}

TEST_P(CreateDbTest, KeepLeavesTheChangeLogAndReplaceDropsIt) {
  if (Format() != kFormatEngine) GTEST_SKIP() << "the change log is the own engine's";
  ASSERT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 1), 0);
  StoreOne(path_, 7);
  const std::string log = path_ + ".lck";
  const std::vector<uint8_t> logBefore = testing::ReadFileBytes(log);
  ASSERT_FALSE(logBefore.empty());
  // A refused create must leave the log beside the database alone as well, not just the database
  // itself.
  EXPECT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 1), 59);
  EXPECT_EQ(testing::ReadFileBytes(log), logBefore);
  EXPECT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 0), 0);
  EXPECT_FALSE(Exists(log));
  // 1,892 bytes is the size of a file without records.
  EXPECT_EQ(testing::ReadFileBytes(path_).size(), 1892u);
  EXPECT_EQ(Count(path_), 0);
}

TEST_P(CreateDbTest, AFileInUseIsNotReplaced) {
  ASSERT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 0), 0);
  StoreOne(path_, 7);
  {
    CBtrvEx user;
    ASSERT_EQ(user.Init(path_.c_str(), 0, nullptr), 0);
    const std::vector<uint8_t> before = testing::ReadFileBytes(path_);
    // An open handle makes the replacement fail with 25, even with keep at 0. The same call
    // succeeds after the block, once the handle is gone.
    EXPECT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 0), 25);
    EXPECT_EQ(testing::ReadFileBytes(path_), before);
    EXPECT_EQ(user.GetRecordCount(), 1);
  }
  EXPECT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 0), 0);
  EXPECT_EQ(Count(path_), 0);
}

TEST_P(CreateDbTest, ByteOneThirtySortsLikeE) {
  ASSERT_EQ(KVFlat_CreateDB(path_.c_str(), 1, Format(), 0), 0);
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  // Byte 0x82 is 130, which folds to E, and lower case folds to upper, so the names compare as F,
  // EZ, EA, EB and D. By plain byte values "eb" and the 0x82 name would come after F.
  const char* names[] = {"F", "\x82Z", "EA", "eb", "D"};
  int32_t id = 1;
  for (const char* name : names) {
    uint8_t rec[90] = {};
    std::memcpy(rec, &id, 4);
    std::memcpy(rec + 8, name, std::strlen(name));
    std::memcpy(rec + 48, &id, 4);
    ASSERT_EQ(f.Insert(rec, sizeof rec, id), 0);
    ++id;
  }
  std::vector<std::string> order;
  uint8_t rec[90];
  int32_t pos = 0;
  // Walks by key 1, counted from 0, which is the name key. The records come back with their
  // original bytes; folding affects the order only.
  for (int st = f.GetFixedFirst(true, rec, 1, &pos); st == 0;
       st = f.GetFixedNext(true, rec, 1, &pos)) {
    order.emplace_back(reinterpret_cast<char*>(rec + 8));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"D", "EA", "eb", "\x82Z", "F"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, CreateDbTest,
                         ::testing::Values(kFormatRecordManager, kFormatEngine),
                         [](const ::testing::TestParamInfo<int>& p) {
                           // The names become part of the test names, so they must differ and
                           // contain no punctuation.
                           return p.param == kFormatEngine ? "OwnEngine" : "RecordManager";
                         });

TEST(CreateDbEngine, TheHeaderByteForByte) {
  testing::TempDir dir;
  std::string path = dir.Sub("KV1DB");
  ASSERT_EQ(KVFlat_CreateDB(path.c_str(), 1, kFormatEngine, 0), 0);
  std::vector<uint8_t> file = testing::ReadFileBytes(path);
  ASSERT_EQ(file.size(), 1892u);
  std::vector<uint8_t> want(1892, 0);
  std::memcpy(want.data(), "FTKVLYN", 8);
  want[16] = 0x64;  // 1,892
  // The size is stored low byte first: 0x0764 is 1,892.
  want[17] = 0x07;
  want[20] = 90;
  want[24] = 9;
  want[28] = 9;
  std::memcpy(&want[36], NordaTable().data(), 256);
  // The table fills 36 to 291, and the nine key descriptions follow as 144 bytes taken unchanged
  // from the create buffer. Bytes from 436 on are zero.
  std::memcpy(&want[292], &ClientMasterCreateBuffer()[16], 16 * 9);
  EXPECT_EQ(file, want);
}

TEST(CreateDbEngine, WithoutTheExternalRecordManagerTheMasterDatabaseIsRefused) {
  recmgr::ResetCallLayerForTesting();
  testing::TempDir dir;
  // A record manager that cannot be loaded (on Windows the default name
  // would find the tests' stand-in beside the executable).
  recmgr::SetRecordManagerLibrary(dir.Sub("no-record-manager").c_str());
  std::string path = dir.Sub("KV1DB");
  // A library that cannot be loaded gives status 20 and no file, whereas the own engine, called
  // next with the same path, does not need it.
  EXPECT_EQ(KVFlat_CreateMasterDB(path.c_str(), 1), 20);
  EXPECT_FALSE(platform::Env::Default()->FileExists(path));
  EXPECT_EQ(KVFlat_CreateDB(path.c_str(), 1, kFormatEngine, 1), 0);
  recmgr::SetRecordManagerLibrary(nullptr);
}

// A create that fails part way leaves the path as it was: missing, or the old
// file with its records.
TEST(CreateDbEngine, AFailedCreateLeavesThePathAsItWas) {
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  testing::TempDir dir;
  struct Case {
    platform::FaultOp op;
    platform::Err error;
    size_t shortWrite;
  } cases[] = {
      {platform::FaultOp::kOpen, platform::Err::kAccessDenied, SIZE_MAX},
      {platform::FaultOp::kWrite, platform::Err::kDiskFull, SIZE_MAX},
      {platform::FaultOp::kWrite, platform::Err::kDiskFull, 700},
      {platform::FaultOp::kTruncate, platform::Err::kIo, SIZE_MAX},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      std::string path = dir.Sub("DB" + std::to_string(n++));
      if (existing) {
        // The old file is an e-file database and the failing create asks for a client master, so
        // even a partial replacement would change the bytes.
        ASSERT_EQ(KVFlat_CreateDB(path.c_str(), 41, kFormatEngine, 0), 0);
        CBtrvEx f;
        ASSERT_EQ(f.Init(path.c_str(), 0, nullptr), 0);
        uint8_t rec[32] = {5};
        ASSERT_EQ(f.Insert(rec, sizeof rec, 5), 0);
      }
      const bool had = env.FileExists(path);
      const std::vector<uint8_t> before = BytesAt(path);
      platform::FaultRule rule;
      rule.op = c.op;
      rule.error = c.error;
      rule.short_write = c.shortWrite;
      rule.times = platform::FaultRule::kForever;
      // Limits the faults to this case's file; other files of the test keep working.
      rule.path_contains = path;
      env.AddRule(rule);
      int status = KVFlat_CreateDB(path.c_str(), 1, kFormatEngine, 0);
      // The rules must go before the comparison, which opens and reads the same path.
      env.ClearRules();
      if (c.op == platform::FaultOp::kTruncate && !existing) {
        EXPECT_EQ(status, 0) << n;  // a new file is never cut
        continue;
      }
      EXPECT_EQ(status, 25) << n;
      EXPECT_EQ(env.FileExists(path), had) << n;
      EXPECT_EQ(BytesAt(path), before) << n;
    }
  }
}

}  // namespace
}  // namespace kvw::dbsetup
