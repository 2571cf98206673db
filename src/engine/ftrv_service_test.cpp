#include "engine/ftrv_service.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_fixtures.h"
#include "engine/engine_test_support.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::engine {
namespace {

using fixtures::Client;
using fixtures::ClientRecord;
using fixtures::Int32At;
using testing::Db;
using Record = std::vector<unsigned char>;

constexpr int kL = fixtures::kClientRecordLength;

class FtrvServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MakeEngineFile(path_, fixtures::ClientCreateBuffer()));
  }
  static Record R(int32_t id, const char* name, uint32_t seq) {
    Client c;
    c.clientId = id;
    c.name = name;
    c.seq = seq;
    c.fileId = id;
    return ClientRecord(c);
  }
  // Opens db and inserts Adams (1), Baker (2) and Clark (3).
  void OpenWithThree(Db& db) {
    ASSERT_EQ(db.Open(path_), 0);
    ASSERT_EQ(db.Insert(R(300, "Clark", 3)), 0);
    ASSERT_EQ(db.Insert(R(100, "Adams", 1)), 0);
    ASSERT_EQ(db.Insert(R(200, "Baker", 2)), 0);
  }

  kvw::testing::TempDir dir_;
  std::string path_ = dir_.Sub("KV1DB");
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::ScopedMessages messages_;
};

TEST_F(FtrvServiceTest, OpenCloseAndBlocksItDidNotOpen) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  EXPECT_NE(EngineOfPositionBlock(db.block), nullptr);
  EXPECT_EQ(db.Get(8, 0), 99);
  EXPECT_EQ(db.Get(10, 0), 99);
  EXPECT_EQ(db.Close(), 0);
  EXPECT_TRUE(std::all_of(db.block, db.block + 128, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(db.Close(), 99);
  EXPECT_EQ(db.Get(5, 0), 99);
  EXPECT_EQ(FtrvServiceFunction(5, nullptr, nullptr, nullptr, nullptr, 0), 99);

  // Equal references that name nothing this engine opened are refused, not followed.
  Db forged;
  std::memset(forged.block, 0x41, 2 * sizeof(void*) + 8);
  FtrvPositionBlock b;
  std::memcpy(&b, forged.block, sizeof b);
  b.engineCheck = b.engine;
  std::memcpy(forged.block, &b, sizeof b);
  EXPECT_EQ(forged.Close(), 99);
  EXPECT_EQ(forged.Get(12, 0), 99);

  // A failed open keeps its object until Close; calls in between fail cleanly.
  Db missing;
  EXPECT_EQ(missing.Open(dir_.Sub("nothing")), 12);
  EXPECT_EQ(missing.Get(5, 0), -1);
  EXPECT_EQ(missing.Get(24, 0), 3);
  unsigned char stat[10] = {};
  uint16_t n = 10;
  EXPECT_EQ(missing.Call(15, stat, &n, nullptr, 0), 3);
  EXPECT_EQ(missing.Get(6, 0), 3);
  EXPECT_EQ(missing.Close(), 0);
}

TEST_F(FtrvServiceTest, CreateKeepsOrReplacesAnExistingFileByTheKeyNumber) {
  std::string path = dir_.Sub("NEWDB");
  Record create = fixtures::ClientCreateBuffer();
  uint16_t length = static_cast<uint16_t>(create.size());
  Db db;
  ASSERT_EQ(db.Call(14, create.data(), &length, const_cast<char*>(path.c_str()), -1), 0);
  EXPECT_EQ(testing::FileSize(path), 1892u);
  ASSERT_EQ(db.Open(path), 0);
  ASSERT_EQ(db.Insert(R(100, "Adams", 1)), 0);
  ASSERT_EQ(db.Close(), 0);
  const std::vector<uint8_t> before = kvw::testing::ReadFileBytes(path);
  const std::vector<uint8_t> logBefore = kvw::testing::ReadFileBytes(path + ".lck");
  ASSERT_FALSE(logBefore.empty());
  // Keep: 59, the file and its change log as they were.
  EXPECT_EQ(db.Call(14, create.data(), &length, const_cast<char*>(path.c_str()), -1), 59);
  EXPECT_EQ(kvw::testing::ReadFileBytes(path), before);
  EXPECT_EQ(kvw::testing::ReadFileBytes(path + ".lck"), logBefore);
  // Replace: a new empty file, the old change log gone.
  ASSERT_EQ(db.Call(14, create.data(), &length, const_cast<char*>(path.c_str()), 0), 0);
  EXPECT_EQ(testing::FileSize(path), 1892u);
  EXPECT_FALSE(platform::GetEnv()->FileExists(path + ".lck"));
  ASSERT_EQ(db.Open(path), 0);
  EXPECT_EQ(db.Get(5, 0, 100), 4);
  ASSERT_EQ(db.Close(), 0);

  Record bad = fixtures::CreateBuffer(90, {{1, 4, 4}}, 2);
  EXPECT_EQ(db.Call(14, bad.data(), &length, const_cast<char*>(path.c_str()), 0), 31);
  bad = fixtures::CreateBuffer(90, {}, 1);
  EXPECT_EQ(db.Call(14, bad.data(), &length, const_cast<char*>(path.c_str()), 0), 26);
  EXPECT_EQ(db.Call(14, nullptr, &length, const_cast<char*>(path.c_str()), 0), -1);
  std::string nowhere = dir_.Sub("no/such/folder/DB");
  EXPECT_EQ(db.Call(14, create.data(), &length, const_cast<char*>(nowhere.c_str()), 0), 25);
}

TEST_F(FtrvServiceTest, KeyedGets) {
  Db db;
  OpenWithThree(db);
  // A buffer one byte short of a record: 22, nothing looked up, nothing moved.
  ASSERT_EQ(db.Get(5, 0, 200), 0);
  EXPECT_EQ(db.Get(5, 0, 300, kL - 1), 22);
  EXPECT_EQ(db.Position(), 2);
  EXPECT_EQ(db.length, kL - 1);

  ASSERT_EQ(db.Get(5, 0, 300), 0);
  EXPECT_EQ(db.length, kL);
  EXPECT_EQ(db.Seq(), 3);
  EXPECT_EQ(Int32At(db.key, 0), 300);
  EXPECT_EQ(db.Position(), 3);
  EXPECT_EQ(db.Get(5, 0, 400), 4);
  EXPECT_EQ(db.length, 0);
  EXPECT_EQ(db.Get(5, 10, 1), 6);  // no such key (and no extra key yet)

  ASSERT_EQ(db.GetText(5, 1, "baker"), 0);
  EXPECT_EQ(db.Seq(), 2);
  EXPECT_STREQ(db.key, "BAKER");  // the collated key
  EXPECT_EQ(db.Get(6, 2), 7);     // Get Next along another key than the last get
  ASSERT_EQ(db.Get(6, 1), 0);
  EXPECT_EQ(db.Seq(), 3);
  ASSERT_EQ(db.Get(7, 1), 0);
  ASSERT_EQ(db.Get(7, 1), 0);
  EXPECT_EQ(db.Seq(), 1);
  EXPECT_EQ(db.Get(7, 1), 9);

  ASSERT_EQ(db.Get(13, 8), 0);  // Get Last on the sequence key
  EXPECT_EQ(db.Seq(), 3);
  ASSERT_EQ(db.Get(12, 0), 0);
  EXPECT_EQ(db.Seq(), 1);
  ASSERT_EQ(db.Get(9, 0, 150), 0);
  EXPECT_EQ(db.Seq(), 2);
  ASSERT_EQ(db.Get(11, 0, 150), 0);
  EXPECT_EQ(db.Seq(), 1);

  // Get Direct makes a record current along a key; Find Percentage tells where.
  int32_t where = 2;
  ASSERT_EQ(db.GetWith(23, 1, &where, 4), 0);
  EXPECT_EQ(db.Seq(), 2);
  unsigned char percent[2] = {};
  uint16_t n = 2;
  EXPECT_EQ(db.Call(45, percent, &n, nullptr, 0), 7);
  ASSERT_EQ(db.Call(45, percent, &n, nullptr, 1), 0);
  EXPECT_EQ(percent[0] | percent[1] << 8, 3333);
  n = 1;
  EXPECT_EQ(db.Call(45, percent, &n, nullptr, 1), 22);
  uint16_t part = 6700;
  ASSERT_EQ(db.GetWith(44, 1, &part, 2), 0);
  EXPECT_EQ(db.Seq(), 3);
  EXPECT_EQ(db.GetWith(44, 0, &part, 2), 7);

  // Get Equal, key only: 0 or 4; the current record stays.
  EXPECT_EQ(db.Get(55, 0, 100), 0);
  EXPECT_EQ(db.Get(55, 0, 101), 4);
  EXPECT_EQ(db.Get(105, 0, 100), 0);
  EXPECT_EQ(db.Get(55, 12, 100), 6);
  EXPECT_EQ(db.Position(), 3);

  // Get Next and Previous, key only: the key and the current record move
  // along the key of the last get; no record is read.
  ASSERT_EQ(db.Get(5, 0, 100), 0);
  EXPECT_EQ(db.Get(56, 1), 7);
  ASSERT_EQ(db.Get(56, 0), 0);
  EXPECT_EQ(Int32At(db.key, 0), 200);
  EXPECT_EQ(db.Seq(), 0);
  EXPECT_EQ(db.Position(), 2);
  ASSERT_EQ(db.Get(56, 0), 0);
  EXPECT_EQ(db.Get(56, 0), 9);
  ASSERT_EQ(db.Get(57, 0), 0);
  EXPECT_EQ(Int32At(db.key, 0), 200);
  ASSERT_EQ(db.Get(6, 0), 0);  // a Get Next goes on from there
  EXPECT_EQ(db.Seq(), 3);

  unsigned char stat[10] = {};
  n = 10;
  ASSERT_EQ(db.Call(15, stat, &n, nullptr, 0), 0);
  EXPECT_EQ(stat[0] | stat[1] << 8, 90);
  EXPECT_EQ(Int32At(stat, 6), 3);
  n = 9;
  EXPECT_EQ(db.Call(15, stat, &n, nullptr, 0), 22);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(FtrvServiceTest, FindPercentageOfAnEmptyIndexIsZero) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  unsigned char percent[2] = {0xFF, 0xFF};
  uint16_t n = 2;
  ASSERT_EQ(db.Call(45, percent, &n, nullptr, 0), 0);
  EXPECT_EQ(percent[0] | percent[1] << 8, 0);
  EXPECT_EQ(db.Get(12, 0), 9);
  EXPECT_EQ(db.Get(5, 1, 0), 4);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(FtrvServiceTest, StepsWalkTheSlots) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  EXPECT_EQ(db.Get(33, 0), 9);
  for (uint32_t seq : {4u, 10u, 20u})
    ASSERT_EQ(db.Insert(R(static_cast<int32_t>(seq), "S", seq)), 0);
  ASSERT_EQ(db.Get(33, 0), 0);  // slots 1-3 are empty
  EXPECT_EQ(db.Seq(), 4);
  EXPECT_EQ(db.Position(), 4);
  EXPECT_EQ(db.length, kL);
  ASSERT_EQ(db.Get(24, 0), 0);
  EXPECT_EQ(db.Seq(), 10);
  ASSERT_EQ(db.Get(24, 0), 0);
  EXPECT_EQ(db.Seq(), 20);
  EXPECT_EQ(db.Get(24, 0), 9);  // over the 1,000 empty slots to the end
  EXPECT_EQ(db.length, 0);
  // Step Last starts at the highest record, also across gaps.
  ASSERT_EQ(db.Get(34, 0), 0);
  EXPECT_EQ(db.Seq(), 20);
  ASSERT_EQ(db.Get(35, 0), 0);
  EXPECT_EQ(db.Seq(), 10);
  ASSERT_EQ(db.Get(35, 0), 0);
  EXPECT_EQ(db.Seq(), 4);
  EXPECT_EQ(db.Get(35, 0), 4);  // slot 0 ends the walk
  EXPECT_EQ(db.Get(33, 0, 0, kL - 1), 22);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(FtrvServiceTest, UpdateDeleteAndTheCursor) {
  Db db;
  OpenWithThree(db);
  ASSERT_EQ(db.Insert(R(400, "Davis", 4)), 0);
  // Walking the names and deleting as it goes visits every record.
  std::vector<int32_t> seen;
  for (int rc = db.Get(12, 1); rc == 0; rc = db.Get(6, 1)) {
    seen.push_back(db.Seq());
    if (db.Seq() == 2 || db.Seq() == 3) {
      ASSERT_EQ(db.Call(4, nullptr, nullptr, nullptr, 0), 0);
    }
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(db.Get(5, 0, 200), 4);

  // Updating the current record's name moves it; the cursor goes with it.
  ASSERT_EQ(db.GetText(5, 1, "ADAMS"), 0);
  ASSERT_EQ(db.Update(R(100, "Zimmer", 1)), 0);
  EXPECT_EQ(db.Get(6, 1), 9);
  ASSERT_EQ(db.Get(7, 1), 0);
  EXPECT_EQ(db.Seq(), 4);
  EXPECT_EQ(db.Update(R(500, "Nobody", 5)), 8);
  Record shortRecord(kL - 1, 0);
  EXPECT_EQ(db.Insert(shortRecord), 22);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(FtrvServiceTest, OtherOpensAreSeenAtTheNextRefreshingOperation) {
  Db a, b;
  OpenWithThree(a);
  ASSERT_EQ(b.Open(path_), 0);
  ASSERT_EQ(a.Insert(R(400, "Davis", 4)), 0);
  ASSERT_EQ(b.Get(5, 0, 400), 0);
  ASSERT_EQ(a.Get(5, 0, 200), 0);
  ASSERT_EQ(a.Call(4, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(b.Get(5, 0, 200), 4);
  // Get Next does not refresh; the next Get First does.
  ASSERT_EQ(b.Get(12, 0), 0);
  ASSERT_EQ(a.Insert(R(150, "Early", 5)), 0);
  ASSERT_EQ(b.Get(6, 0), 0);
  EXPECT_EQ(b.Seq(), 3);
  ASSERT_EQ(b.Get(12, 0), 0);
  ASSERT_EQ(b.Get(6, 0), 0);
  EXPECT_EQ(b.Seq(), 5);
  ASSERT_EQ(a.Close(), 0);
  ASSERT_EQ(b.Close(), 0);
}

// A write checks its keys on indexes brought up to date under the write lock:
// another writer's change that lands after the service function's refresh and
// before the lock is seen. Here another handle (as another process would)
// stores a client number just before this one's update or insert takes the
// lock.
TEST_F(FtrvServiceTest, WritesCheckKeysOnIndexesRefreshedUnderTheLock) {
  struct Case {
    const char* name;
    bool update;
  } cases[] = {{"update", true}, {"insert", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvw::testing::TempDir dir;
    const std::string path = dir.Sub("KV1DB");
    ASSERT_TRUE(testing::MakeEngineFile(path, fixtures::ClientCreateBuffer()));
    Db a, b;
    ASSERT_EQ(a.Open(path), 0);
    ASSERT_EQ(a.Insert(R(100, "Adams", 1)), 0);
    ASSERT_EQ(a.Insert(R(200, "Baker", 2)), 0);
    ASSERT_EQ(b.Open(path), 0);
    ASSERT_EQ(b.Get(5, 0, 200), 0);
    bool armed = true;
    int16_t rival = -1;
    env_.SetCallHook([&](platform::FaultOp op, const std::string& file) {
      if (!armed || op != platform::FaultOp::kLock || file.find(".lck") == std::string::npos) {
        return;
      }
      armed = false;
      rival = a.Insert(R(777, "Rival", 3));
    });
    const int16_t status = c.update ? b.Update(R(777, "Baker", 2)) : b.Insert(R(777, "Late", 4));
    env_.SetCallHook(nullptr);
    EXPECT_EQ(rival, 0);
    EXPECT_EQ(status, 5);
    Db fresh;
    ASSERT_EQ(fresh.Open(path), 0);
    ASSERT_EQ(fresh.Get(5, 0, 777), 0);
    EXPECT_EQ(fresh.Seq(), 3);
    EXPECT_EQ(fresh.Get(6, 0), 9);      // only one record has it (the highest number)
    ASSERT_EQ(fresh.Get(5, 0, 200), 0);  // the update changed nothing
    for (Db* db : {&a, &b, &fresh}) ASSERT_EQ(db->Close(), 0);
  }
}

TEST_F(FtrvServiceTest, GetLastOnASlotPastTheEndIsNoRecord) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  ASSERT_EQ(db.Insert(R(100, "Adams", 1)), 0);
  ASSERT_EQ(db.Insert(R(900, "Far", 900)), 0);
  // The file loses its end behind the engine's back.
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
  bytes.resize(SlotOffset(500, kL));
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
  EXPECT_EQ(db.Get(13, 8), 4);
  EXPECT_TRUE(messages_.Has("GetLast bad: gives ret=9 on non-empty db"));
  EXPECT_EQ(db.Get(13, 0), 9);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(FtrvServiceTest, ExtraKeyItems) {
  Db db;
  OpenWithThree(db);
  auto add = [&](int32_t record, const char* text) {
    uint16_t n = static_cast<uint16_t>(std::strlen(text));
    return db.Call(99, const_cast<char*>(text), &n, &record, 0);
  };
  EXPECT_EQ(db.GetText(5, 9, "X"), 6);
  ASSERT_EQ(add(2, "Quebec"), 0);
  ASSERT_EQ(add(3, "quebec"), 0);
  ASSERT_EQ(add(1, "Halifax"), 0);
  ASSERT_EQ(db.GetText(5, 9, "QUEBEC"), 0);
  EXPECT_EQ(db.Seq(), 2);
  EXPECT_STREQ(db.key, "QUEBEC");  // the stored text, not a key from the record
  ASSERT_EQ(db.Get(6, 9), 0);
  EXPECT_EQ(db.Seq(), 3);
  EXPECT_EQ(db.Call(99, nullptr, nullptr, nullptr, 0), -1);
  ASSERT_EQ(db.Call(98, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(db.GetText(5, 9, "QUEBEC"), 4);
  ASSERT_EQ(db.Close(), 0);
}

}  // namespace
}  // namespace kvw::engine
