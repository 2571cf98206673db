// The client database when the platform fails under the own engine: a full
// disk while an insert grows the file, a change-log lock held elsewhere, and
// failed writes in Renumber, Clone and Remove. Each gives a failure status and
// leaves nothing half-stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Another writer stores a client just before this insert takes the change
// log's lock, as another process would between the number search and the insert.
class KvDbRaceTest : public KvDbFaultTest {
 protected:
  void RivalStoresBeforeTheInsert(const KvDbRec_t& rival) {
    ASSERT_EQ(other_.Init(t_.path().c_str(), 0, nullptr), 0);
    env().SetCallHook([this, rival](FaultOp op, const std::string& path) {
      if (!armed_ || op != FaultOp::kLock || path.find(".lck") == std::string::npos) return;
      armed_ = false;
      KvDbRec_t r = rival;
      rivalStatus_ = other_.Insert(&r, sizeof r, r.clientId);
    });
  }
  void TearDown() override { env().SetCallHook(nullptr); }

  CBtrvEx other_;
  bool armed_ = true;
  int rivalStatus_ = -1;
};

TEST_F(KvDbRaceTest, ASequenceNumberTakenMeanwhileIsReplacedByAnother) {
  KvDbRec_t rival = Client(77, 1, 77, 2020);
  rival.sumRecSeqNum = 13;  // the number the search is about to hand out
  RivalStoresBeforeTheInsert(rival);
  int status = -1;
  std::unique_ptr<CKvDbRec> made(db().orphanMakeNewKvDbRec(30, 30, 1, 0, 2020, nullptr, &status));
  ASSERT_EQ(rivalStatus_, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(+made->GetKvDbRec()->sumRecSeqNum, 14u);
  EXPECT_EQ(+t_.Read(30).sumRecSeqNum, 14u);
  EXPECT_EQ(+t_.Read(77).sumRecSeqNum, 13u);
  const std::vector<uint32_t> sleeps = env().sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 200u), sleeps.end());  // before the retry
}

TEST_F(KvDbRaceTest, AClientNumberTakenMeanwhileIsTheCallersToReplace) {
  KvDbRec_t rival = Client(30, 1, 30, 2020);
  rival.sumRecSeqNum = 100;
  RivalStoresBeforeTheInsert(rival);
  int status = -1;
  EXPECT_EQ(db().orphanMakeNewKvDbRec(30, 30, 1, 0, 2020, nullptr, &status), nullptr);
  EXPECT_EQ(status, 5);
  const KvDbRec_t stored = t_.Read(30);
  EXPECT_EQ(std::memcmp(&stored, &rival, sizeof rival), 0);  // the rival's, untouched
  EXPECT_EQ(Records(), 4);
}

}  // namespace
}  // namespace kvw
