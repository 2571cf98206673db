// The client database when the platform fails under the own engine: a full
// disk while an insert grows the file, a change-log lock held elsewhere, and
// failed writes in Renumber, Clone and Remove. Each gives a failure status and
// leaves nothing half-stored.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "platform/fault_env.h"

namespace kvw {
namespace {

using platform::Err;
using platform::FaultOp;
using platform::FaultRule;
using testing::Client;

class KvDbFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    for (int32_t id : {10, 11, 12}) ASSERT_EQ(t_.Store(Client(id, id == 10 ? 1 : 3, 10, 2020)), 0);
  }
  void Fail(FaultOp op, Err error, const std::string& pathPart, uint64_t nth = 1,
            uint64_t times = FaultRule::kForever) {
    FaultRule rule;
    rule.op = op;
    rule.error = error;
    rule.nth = nth;
    rule.times = times;
    rule.path_contains = pathPart;
    env().AddRule(rule);
  }
  platform::FaultEnv& env() { return t_.root().env(); }
  CKvDb& db() { return t_.db(); }
  int32_t Records() {
    db().IsExist(1);  // brings the engine's count up to date
    return t_.file().GetRecordCount();
  }
  std::string DataFile() const { return "KV1DB"; }

  testing::ClientDbRoot t_{recmgr::kFormatEngine};
};

TEST_F(KvDbFaultTest, AFullDiskWhileAnInsertGrowsTheFile) {
  // Sequence number 5,000 lies past the slots the file has.
  KvDbRec_t far = Client(20, 1, 20, 2020);
  far.sumRecSeqNum = 5000;
  CKvDbRec rec(&far);
  Fail(FaultOp::kWrite, Err::kDiskFull, DataFile());
  int status = 0;
  EXPECT_FALSE(db().Commit(&rec, true, &status));
  EXPECT_NE(status, 0);
  env().ClearRules();
  EXPECT_FALSE(db().IsExist(20));
  EXPECT_EQ(Records(), 3);
  EXPECT_TRUE(db().Commit(&rec, true, &status));  // and it works once there is room
}

TEST_F(KvDbFaultTest, AChangeLogLockHeldElsewhere) {
  Fail(FaultOp::kLock, Err::kLockConflict, ".lck");
  int status = 0;
  std::unique_ptr<CKvDbRec> made(db().orphanMakeNewKvDbRec(30, 30, 1, 0, 2020, nullptr, &status));
  EXPECT_EQ(made, nullptr);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(db().Renumber(11, 40, &status));
  EXPECT_FALSE(db().Remove(12, false));
  env().ClearRules();
  EXPECT_FALSE(db().IsExist(30));
  EXPECT_FALSE(db().IsExist(40));
  EXPECT_TRUE(db().IsExist(11));
  EXPECT_TRUE(db().IsExist(12));
  EXPECT_EQ(Records(), 3);
}

TEST_F(KvDbFaultTest, ARenumberThatCannotWriteLeavesTheClient) {
  const KvDbRec_t before = t_.Read(10);
  // Each of the renumber's writes fails in turn: the client is renumbered
  // whole, or not at all (a failed write of the moved record puts the old
  // one back).
  for (uint64_t times : {uint64_t{1}}) {
    for (uint64_t nth = 1; nth <= 6; ++nth) {
      env().Reset();
      Fail(FaultOp::kWrite, Err::kIo, "", nth, times);
      int status = 0;
      bool ok = db().Renumber(10, 50, &status);
      env().ClearRules();
      if (ok && db().IsExist(50)) {
        EXPECT_FALSE(db().IsExist(10)) << nth;
        EXPECT_EQ(+t_.Read(50).sumRecSeqNum, +before.sumRecSeqNum) << nth;
        ASSERT_TRUE(db().Renumber(50, 10, &status));
        for (int32_t id : {11, 12}) ASSERT_EQ(+t_.Read(id).fileId, 10);
        continue;
      }
      EXPECT_FALSE(db().IsExist(50)) << nth;
      KvDbRec_t now = t_.Read(10);
      EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0) << nth;
      EXPECT_EQ(Records(), 3) << nth;
    }
  }
}

TEST_F(KvDbFaultTest, CloneAndRemoveStopOnAFailingWrite) {
  Fail(FaultOp::kWrite, Err::kIo, DataFile());
  int status = 0;
  EXPECT_FALSE(db().Clone(11, 60, 60, 1, &status));
  EXPECT_NE(status, 0);
  // A delete that keeps failing ends the removal of the family.
  EXPECT_FALSE(db().Remove(10, true));
  env().ClearRules();
  EXPECT_FALSE(db().IsExist(60));
  EXPECT_EQ(Records(), 3);
  EXPECT_TRUE(db().Remove(10, true));
  EXPECT_EQ(Records(), 0);
}

}  // namespace
}  // namespace kvw
