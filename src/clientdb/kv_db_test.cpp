#include "clientdb/kv_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clientdb/kv_db_testing.h"
#include "family/fam.h"
#include "member/fam_mem.h"
#include "summary/sum_rec.h"

namespace kvw {
namespace {

using testing::Client;

class KvDbTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.ok()); }

  CKvDb& db() { return t_.db(); }
  // Clients fileId..fileId+n-1 of one family (the first the head).
  void StoreFamily(int32_t fileId, int n, int year = 2020) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(t_.Store(Client(fileId + i, i == 0 ? 1u : 3u, fileId, year)), 0) << i;
    }
  }

  testing::ClientDbRoot t_{GetParam()};
  testing::ScopedMessageLog messages_;
};

int Count(const testing::MessageLog& log, const std::string& start) {
  int n = 0;
  for (const auto& c : log.calls) n += c.text.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

TEST_P(KvDbTest, ClientNumberRanges) {
  struct Case {
    int32_t start, end;
    int32_t want;
    int status;
  } cases[] = {
      {1, 1, -1, -1},
      {1, 100000000, -1, -1},
      {0, 100, -1, -1},
      {-5, 100, -1, -1},
      {10, 5, -1, -1},
      {1, 99999999, 1, 0},
      {99999990, 99999999, 99999990, 0},
  };
  for (const Case& c : cases) {
    int status = 77;
    EXPECT_EQ(db().GetNewClientNum(c.start, c.end, &status), c.want) << c.start << " " << c.end;
    EXPECT_EQ(status, c.status) << c.start << " " << c.end;
  }
  EXPECT_EQ(db().GetNewClientNum(1, 1, nullptr), -1);  // no status pointer
}

TEST_P(KvDbTest, NewClientNumberSkipsClientsAndFamilyFiles) {
  for (int32_t id = 1000; id <= 1100; ++id) ASSERT_EQ(t_.Store(Client(id, 1, id, 2020)), 0);
  int status = 0;
  EXPECT_EQ(db().GetNewClientNum(1000, 2000, &status), 1101);
  EXPECT_EQ(status, 0);
  // A family file of any year in the directory's range takes the number too.
  ASSERT_TRUE(
      platform::Env::Default()->CreateDirs(platform::DirName(t_.root().PathOf(1101, 2019))).ok());
  ASSERT_TRUE(testing::WriteFileBytes(t_.root().PathOf(1101, 2019), {1, 2, 3}));
  EXPECT_EQ(db().GetNewClientNum(1000, 2000, &status), 1102);
  EXPECT_EQ(Count(messages_.log(), "GetNewClientNum OK ret=0 clt=1102 traversal=no"), 1);
  // A range too small for a block search is walked number by number.
  EXPECT_EQ(db().GetNewClientNum(1050, 1150, &status), 1102);
  EXPECT_EQ(Count(messages_.log(), "GetNewClientNum OK ret=0 clt=1102 traversal=yes"), 1);
  EXPECT_EQ(db().GetNewClientNum(1000, 1101, &status), -1);
  EXPECT_EQ(status, -2);
}

// The block search (probes 101, 201, ... over this range) takes the first
// probe that is no client's number, and starts above the greatest number at
// or below it; a gap between probes is not seen. The answers are the same
// whether the numbers run without a gap or not, and whatever lies outside the
// range of client numbers.
TEST_P(KvDbTest, BlockSearchTakesTheFirstProbeThatIsFree) {
  struct Case {
    const char* what;
    int32_t from, to;
    std::vector<int32_t> without, with;
    int32_t want;
  } cases[] = {
      {"no gap", 1, 300, {}, {}, 301},
      {"no gap from 2", 2, 300, {}, {}, 301},
      {"free probe", 1, 300, {201}, {}, 201},
      {"gap between probes", 1, 300, {150}, {}, 301},
      {"a client far above", 1, 300, {}, {2000}, 301},
      {"the security record", 1, 300, {}, {-1}, 301},
  };
  for (const Case& c : cases) {
    testing::ClientDbRoot t(GetParam());
    ASSERT_TRUE(t.ok());
    for (int32_t id = c.from; id <= c.to; ++id) {
      if (std::find(c.without.begin(), c.without.end(), id) == c.without.end()) {
        ASSERT_EQ(t.Store(Client(id, 1, id, 2020)), 0);
      }
    }
    for (int32_t id : c.with) {
      KvDbRec_t r = Client(id, 1, id, 2020);
      r.sumRecSeqNum = 5000;
      t.file().SetAllowWriteSecurityRec(true);
      ASSERT_EQ(t.file().Insert(&r, sizeof r, id), 0) << c.what;
    }
    int status = 0;
    EXPECT_EQ(t.db().GetNewClientNum(1, 10000, &status), c.want) << c.what;
    EXPECT_EQ(status, 0) << c.what;
  }
}

TEST_P(KvDbTest, SequenceNumbers) {
  int status = 7;
  EXPECT_EQ(db().GetNewSumRecSeqNum(&status, 0), 100u);  // empty file
  EXPECT_EQ(status, 0);
  KvDbRec_t r = Client(5, 1, 5, 2020);
  r.sumRecSeqNum = 100;
  ASSERT_EQ(t_.Store(r), 0);
  EXPECT_EQ(db().GetNewSumRecSeqNum(&status, 101), 102u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(db().GetNewSumRecSeqNum(nullptr, 0), 101u);
  // A number a summary file still holds is passed over.
  CSumRec used;
  KvDbRec_t holder = Client(6, 1, 6, 2020);
  holder.sumRecSeqNum = 101;
  used.Init(&holder);
  int err = 0;
  ASSERT_TRUE(t_.sums().GetSumFile(2020, false)->Write(&used, &err));
  EXPECT_EQ(db().GetNewSumRecSeqNum(&status, 0), 102u);

  // At the top of the range the search looks for a gap above the highest
  // number at or below each probe; 101's slot is taken, so the numbers from 1
  // on are looked at.
  r = Client(7, 1, 7, 2020);
  r.sumRecSeqNum = 300000;
  ASSERT_EQ(t_.Store(r), 0);
  EXPECT_EQ(db().GetNewSumRecSeqNum(&status, 0), 1u);
  EXPECT_EQ(Count(messages_.log(), "GetNewSumRecSeqNum initial seq=300001 is too high"), 1);
}

TEST_P(KvDbTest, SequenceNumbersNeverLeaveTheRange) {
  // Without summary files to ask, a client at the top of the range left the
  // search with 300,001, which no client may carry.
  g_pCSumFileMgr = nullptr;
  KvDbRec_t r = Client(1, 1, 1, 2020);
  r.sumRecSeqNum = 300000;
  ASSERT_EQ(t_.Store(r), 0);
  int status = 0;
  EXPECT_EQ(db().GetNewSumRecSeqNum(&status, 0), 0u);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(Count(messages_.log(), "GetNewSumRecSeqNum failed ret=-2"), 1);
  // A lower client gives the gap search its answer.
  r = Client(2, 1, 2, 2020);
  r.sumRecSeqNum = 50;
  ASSERT_EQ(t_.Store(r), 0);
  EXPECT_EQ(db().GetNewSumRecSeqNum(&status, 0), 51u);
  EXPECT_EQ(status, 0);
  g_pCSumFileMgr = &t_.sums();
}

TEST_P(KvDbTest, CommitRefusesWhatCannotBeStored) {
  struct Case {
    int32_t id;
    uint32_t seq;
    bool insert;
    bool ok;
    int status;
  } cases[] = {
      {10, 300000, true, true, 0}, {11, 300001, true, false, 99}, {12, 0, true, false, 99},
      {0, 5, true, false, 99},     {-3, 6, true, false, 99},      {10, 300001, false, false, 99},
  };
  for (const Case& c : cases) {
    KvDbRec_t r = Client(c.id, 1, c.id, 2020);
    r.sumRecSeqNum = c.seq;
    CKvDbRec rec(&r);
    int status = -7;
    EXPECT_EQ(db().Commit(&rec, c.insert, &status), c.ok) << c.id << " " << c.seq;
    EXPECT_EQ(status, c.status) << c.id << " " << c.seq;
  }
  EXPECT_EQ(Count(messages_.log(), "CKvDb::Commit failed,  seq=300001 too big"), 2);
  EXPECT_FALSE(db().IsExist(11));
  EXPECT_FALSE(db().IsExist(12));
  EXPECT_FALSE(db().Commit(nullptr, true, nullptr));
  // An update by client number.
  KvDbRec_t r = t_.Read(10);
  std::memcpy(r.extraText, "changed", 7);
  CKvDbRec rec(&r);
  int status = 0;
  EXPECT_TRUE(db().Commit(&rec, false, &status));
  EXPECT_EQ(std::memcmp(t_.Read(10).extraText, "changed", 7), 0);
}

TEST_P(KvDbTest, ReadsAndWalks) {
  StoreFamily(300, 3);
  StoreFamily(100, 2);
  KvDbRec_t r{};
  int status = 0;
  EXPECT_TRUE(db().GetKvDbRec(301, &r, &status));
  EXPECT_EQ(+r.fileId, 300);
  EXPECT_FALSE(db().GetKvDbRec(999, &r, &status));
  EXPECT_EQ(status, 4);
  EXPECT_TRUE(db().GetKvDbRecBySumRecSeqNum(101, &r, &status));  // seq = id in the fixtures
  EXPECT_EQ(+r.clientId, 101);
  int32_t fileId = 0;
  EXPECT_TRUE(db().GetFileId(302, &fileId, &status));
  EXPECT_EQ(fileId, 300);
  std::unique_ptr<CKvDbRec> rec(db().orphanGetKvDbRec(100));
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->IsDirty());
  EXPECT_EQ(db().orphanGetKvDbRec(5), nullptr);

  std::vector<int32_t> order;
  int32_t pos = 0;
  for (int st = db().StepFirst(&r, 0, nullptr, &pos); st == 0;
       st = db().StepNext(&r, 0, nullptr, &pos)) {
    order.push_back(r.clientId);
  }
  EXPECT_EQ(order, (std::vector<int32_t>{100, 101, 300, 301, 302}));
}

TEST_P(KvDbTest, HeadAndSpouseOfAFamilyFile) {
  // The spouse is stored first, with the lower sequence number, so it comes
  // first among the family's equal key values on both record managers.
  KvDbRec_t spouse = Client(41, 2, 40, 2020);
  spouse.sumRecSeqNum = 10;
  ASSERT_EQ(t_.Store(spouse), 0);
  ASSERT_EQ(t_.Store(Client(40, 1, 40, 2020)), 0);
  ASSERT_EQ(t_.Store(Client(42, 3, 40, 2020)), 0);
  int32_t id = -1;
  KvDbRec_t rec{};
  int status = -1;
  EXPECT_TRUE(db().GetHouseHeadForFileId(40, &id, &rec, nullptr, &status));
  EXPECT_EQ(id, 40);
  EXPECT_EQ(+rec.clientId, 40);
  EXPECT_TRUE(db().GetHouseHead(42, &id, nullptr, nullptr, &status));
  EXPECT_EQ(id, 40);
  EXPECT_TRUE(db().GetSpouseForFileId(40, &id, nullptr, nullptr, &status));
  EXPECT_EQ(id, 41);
  EXPECT_FALSE(db().GetHouseHeadForFileId(77, &id, nullptr, nullptr, &status));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(db().GetHouseHead(77, &id, nullptr, nullptr, &status));
  EXPECT_EQ(status, 0);

  // In other modes the first record is the head, and there is no spouse.
  CKvDb corp;
  corp.Init(&t_.file(), 2);
  EXPECT_TRUE(corp.GetHouseHeadForFileId(40, &id, nullptr, nullptr, &status));
  EXPECT_EQ(id, 41);
  EXPECT_FALSE(corp.GetSpouseForFileId(40, &id, nullptr, nullptr, &status));
}

TEST_P(KvDbTest, SinDuplicates) {
  for (int32_t id = 1; id <= 5; ++id) {
    KvDbRec_t r = Client(id, 1, id, 2020);
    r.sin = 123456789;
    ASSERT_EQ(t_.Store(r), 0);
  }
  KvDbRec_t other = Client(6, 1, 6, 2020);
  other.sin = 123456790;
  ASSERT_EQ(t_.Store(other), 0);
  struct Case {
    unsigned capacity;
    unsigned stored;
  } cases[] = {{3, 2}, {0, 0}, {1, 0}, {10, 5}};
  for (const Case& c : cases) {
    int32_t ids[12];
    std::fill(ids, ids + 12, -1);
    unsigned count = 99;
    EXPECT_TRUE(db().FindSinDuplicates(123456789, ids, c.capacity, &count)) << c.capacity;
    EXPECT_EQ(count, c.stored) << c.capacity;
    for (unsigned i = 0; i < c.stored; ++i) EXPECT_EQ(ids[i], static_cast<int32_t>(i + 1));
    if (c.capacity > 0) {
      EXPECT_EQ(ids[c.stored], 0);
    }
    EXPECT_EQ(ids[c.capacity], -1) << "written past the capacity " << c.capacity;
  }
  unsigned count = 9;
  EXPECT_TRUE(db().FindSinDuplicates(999999999, nullptr, 0, &count));  // end of file
  EXPECT_EQ(count, 0u);
  // One client's SIN, with another SIN after it or none.
  KvDbRec_t last = Client(7, 1, 7, 2020);
  last.sin = 123456791;
  ASSERT_EQ(t_.Store(last), 0);
  for (int32_t sin : {123456790, 123456791}) {
    int32_t ids[4] = {-1, -1, -1, -1};
    EXPECT_TRUE(db().FindSinDuplicates(sin, ids, 4, &count)) << sin;
    EXPECT_EQ(count, 1u) << sin;
    EXPECT_EQ(ids[0], sin == 123456790 ? 6 : 7);
    EXPECT_EQ(ids[1], 0);
  }
}

TEST_P(KvDbTest, NewClientRecords) {
  int status = -1;
  std::unique_ptr<CKvDbRec> rec(
      db().orphanMakeNewKvDbRec(500, 500, 1, 1600000000, 2020, nullptr, &status));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(status, 0);
  KvDbRec_t stored = t_.Read(500);
  EXPECT_EQ(std::memcmp(&stored, rec->GetKvDbRec(), sizeof stored), 0);
  EXPECT_EQ(std::string(stored.acct, 4), "    ");
  EXPECT_EQ(+stored.sumRecSeqNum, 100u);
  EXPECT_EQ(+stored.createTime, 1600000000);
  EXPECT_EQ(+stored.statusFlags, kKvDbNewRecord);
  EXPECT_EQ(+stored.aux16, 1);
  EXPECT_EQ(rec->GetClientType(), 1u);
  EXPECT_EQ(rec->GetRefYr(), 24u);
  EXPECT_TRUE(rec->IsActive(2020));
  EXPECT_TRUE(rec->IsActive(2025));
  EXPECT_FALSE(rec->IsActive(2019));

  // A second call for the same client (same creation time) accepts the
  // stored record, marked active from its year on.
  std::unique_ptr<CKvDbRec> again(
      db().orphanMakeNewKvDbRec(500, 0, 1, 1600000000, 2019, "ABCD", &status));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(+again->GetKvDbRec()->sumRecSeqNum, 100u);
  EXPECT_TRUE(again->IsActive(2019));
  EXPECT_EQ(Count(messages_.log(), "MakeNewKvDbRec record exists"), 1);
  // Another type, family or creation time, or none given (a number another
  // caller took meanwhile), is a clash.
  struct Clash {
    unsigned type;
    int32_t fileId;
    uint32_t created;
  } clashes[] = {{2, 0, 1600000000}, {1, 77, 1600000000}, {1, 500, 1600000001}, {1, 500, 0}};
  for (const Clash& c : clashes) {
    EXPECT_EQ(db().orphanMakeNewKvDbRec(500, c.fileId, c.type, c.created, 2021, nullptr, &status),
              nullptr);
    EXPECT_EQ(status, 5);
  }
  EXPECT_EQ(Count(messages_.log(), "MakeNewKvDbRec failed, dup record exists"), 4);

  // The account code and the current time; a spouse of the family.
  std::unique_ptr<CKvDbRec> spouse(db().orphanMakeNewKvDbRec(501, 500, 2, 0, 2059, "AB", &status));
  ASSERT_NE(spouse, nullptr);
  EXPECT_EQ(std::memcmp(t_.Read(501).acct, "AB\0\0", 4), 0);
  EXPECT_EQ(+t_.Read(501).sumRecSeqNum, 101u);
  EXPECT_EQ(spouse->GetRefYr(), 63u);
  EXPECT_EQ(spouse->GetClientType(), 2u);
  EXPECT_NE(+t_.Read(501).createTime, 0);
  // 2060's ref year does not fit its six bits: nothing is stored.
  EXPECT_EQ(db().orphanMakeNewKvDbRec(502, 500, 3, 0, 2060, nullptr, &status), nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(db().IsExist(502));
}

TEST_P(KvDbTest, CloneRenumberRemoveAndAccount) {
  StoreFamily(100, 3);
  int status = 0;
  // The Part's cases: a new number that is the family file of a spouse, one
  // taken, the source itself, a bad type, a missing family file, a missing source.
  EXPECT_FALSE(db().Clone(101, 200, 200, 2, &status));
  EXPECT_EQ(status, 5);
  EXPECT_FALSE(db().Clone(101, 100, 102, 3, &status));
  EXPECT_EQ(status, 5);
  EXPECT_FALSE(db().Clone(101, 100, 101, 3, &status));
  EXPECT_EQ(status, 5);
  EXPECT_FALSE(db().Clone(101, 100, 150, 5, &status));
  EXPECT_FALSE(db().Clone(101, 100, 150, 3, &status));
  EXPECT_EQ(status, 4);
  EXPECT_FALSE(db().Clone(999, 600, 600, 1, &status));
  EXPECT_EQ(status, 4);
  EXPECT_TRUE(db().Clone(101, 600, 600, 1, &status));
  KvDbRec_t clone = t_.Read(600);
  EXPECT_EQ(+clone.fileId, 600);
  EXPECT_EQ(+clone.sumRecSeqNum, 103u);
  EXPECT_EQ((clone.yearInfo >> 12) & 7, 1);
  EXPECT_EQ(std::memcmp(clone.name.entityName, t_.Read(101).name.entityName, 20), 0);

  // Renumbering onto a taken number changes nothing.
  EXPECT_TRUE(db().Renumber(101, 102, &status));
  EXPECT_EQ(+t_.Read(101).clientId, 101);
  // The head: its own links and those of the family move with it.
  KvDbRec_t before = t_.Read(100);
  EXPECT_TRUE(db().Renumber(100, 900, &status));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(db().IsExist(100));
  KvDbRec_t moved = t_.Read(900);
  EXPECT_EQ(+moved.fileId, 900);
  EXPECT_EQ(+moved.sumRecSeqNum, +before.sumRecSeqNum);
  EXPECT_EQ(+t_.Read(101).fileId, 900);
  EXPECT_EQ(+t_.Read(102).fileId, 900);
  EXPECT_FALSE(db().Renumber(100, 901, &status));
  EXPECT_EQ(status, 4);

  EXPECT_TRUE(db().ChangeAcct(101, "ZZ"));
  EXPECT_EQ(std::memcmp(t_.Read(101).acct, "ZZ\0\0", 4), 0);
  EXPECT_FALSE(db().ChangeAcct(5, "ZZ"));

  EXPECT_TRUE(db().Remove(600, false));
  EXPECT_FALSE(db().IsExist(600));
  EXPECT_TRUE(db().Remove(102, true));  // the whole family file 900
  for (int32_t id : {900, 101, 102}) EXPECT_FALSE(db().IsExist(id)) << id;
}

TEST_P(KvDbTest, UpdateFromFamWritesOnlyNewerRecords) {
  ASSERT_EQ(t_.Store(Client(70, 1, 70, 2019)), 0);
  auto fam = testing::PlainFamily({Client(70, 1, 70, 2019)}, 2021);
  CKvDbRec* own = fam->GetMember(0)->GetCKvDbRec();
  KvDbRec_t newer = *own->GetKvDbRec();
  std::memcpy(newer.extraText, "newer", 5);
  own->SetKvDbRec(&newer, 2021);  // ref year 25
  EXPECT_FALSE(db().UpdateFromFam(fam.get()));
  KvDbRec_t stored = t_.Read(70);
  EXPECT_EQ(std::memcmp(stored.extraText, "newer", 5), 0);
  CKvDbRec check(&stored);
  EXPECT_EQ(check.GetRefYr(), 25u);
  EXPECT_TRUE(check.IsActive(2021));
}

TEST_P(KvDbTest, InitRefusesOtherRecords) {
  std::string efile = t_.root().path() + "/EFILEDB";
  ASSERT_EQ(KVFlat_CreateDB(efile.c_str(), 41, GetParam(), 0), 0);
  testing::OpenDb open(efile, 1);
  ASSERT_EQ(open.status(), 0);
  EXPECT_EQ(open.db().GetFile(), nullptr);
  int status = 0;
  EXPECT_FALSE(open.db().GetKvDbRec(1, nullptr, &status));
  EXPECT_EQ(status, 20);
  KvDbRec_t one = Client(1, 1, 1, 2020);
  CKvDbRec rec(&one);
  EXPECT_FALSE(open.db().Commit(&rec, true, &status));
  EXPECT_EQ(status, 99);
  EXPECT_EQ(open.db().GetNewSumRecSeqNum(&status, 0), 0u);
  EXPECT_EQ(status, 20);
  EXPECT_EQ(open.db().orphanMakeFam(1, 2020, true, &status), nullptr);
  EXPECT_EQ(status, 20);
}

TEST_P(KvDbTest, PendingCheckOnlyForIndividualsWithUserAndMarker) {
  ASSERT_TRUE(testing::WriteFileBytes(t_.root().path() + "/USE-PND", {}));
  struct Case {
    const char* user;
    int mode;
    bool check;
  } cases[] = {{"AB12", 1, true}, {"", 1, false}, {"AB12", 2, false}};
  for (const Case& c : cases) {
    SetUserId(c.user);
    CKvDb db2;
    db2.Init(&t_.file(), c.mode);
    EXPECT_EQ(db2.HasPendingCheck(), c.check) << c.user << " " << c.mode;
  }
  SetUserId("");
}

TEST_P(KvDbTest, BestSummaryRecordByClientIdUsesTheDatabase) {
  ASSERT_EQ(t_.Store(Client(80, 1, 80, 2020)), 0);
  SumRec_t out{};
  EXPECT_EQ(GetBestSumRec(80, &out), 0);
  EXPECT_EQ(+out.seqNum, 80u);
  EXPECT_EQ(GetBestSumRec(81, &out), 4);
  SetClientDatabase(nullptr);
  EXPECT_EQ(GetBestSumRec(80, &out), 99);
  SetClientDatabase(&db());
}

INSTANTIATE_TEST_SUITE_P(Engines, KvDbTest,
                         ::testing::Values(recmgr::kFormatRecordManager, recmgr::kFormatEngine),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return testing::EngineName(p.param);
                         });

}  // namespace
}  // namespace kvw
