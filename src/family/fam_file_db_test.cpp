#include "family/fam_file_db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/fam_file_mgr.h"
#include "family/family_testing.h"
#include "family/kv_file.h"
#include "family/section_map.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::Client;
using testing::NewMember;
using testing::RecordBytes;
using testing::RecordOf;

constexpr int kYear = 2020;
constexpr int32_t kFile = 300;

// The client database and the family file manager as the flat API's
// initialisation will set them up; until it exists the tests do so.
class FamFileDbTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    ASSERT_TRUE(mgr_.Init(t_.root().path().c_str(), 1, kYear, 0));
    SetFamilyFileManager(&mgr_);
  }
  void TearDown() override { SetFamilyFileManager(nullptr); }

  // Head, spouse and a dependant of file kFile, stored in the database and
  // committed into the year's family file with a yearly record each.
  std::vector<KvDbRec_t> MakeFamily(int year = kYear, unsigned seed = 1) {
    std::vector<KvDbRec_t> clients = {Client(kFile, 1, kFile, year), Client(kFile + 1, 2, kFile, year),
                                      Client(kFile + 2, 3, kFile, year)};
    for (const KvDbRec_t& c : clients) t_.Store(c);
    CFamFileDB fam(kFile, year, 1, true);
    for (const KvDbRec_t& c : clients) {
      auto m = NewMember(&fam, c);
      EXPECT_TRUE(m->GetRec(22, 0)->Set(RecordBytes(200 + seed, c.clientId).data(), 200 + seed, true));
      EXPECT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    EXPECT_TRUE(fam.Commit(&err)) << err;
    return clients;
  }
  std::string PathOf(int32_t file, int year) { return t_.root().PathOf(file, year); }

  testing::ClientDbRoot t_{GetParam()};
  CFamFileMgr_DB mgr_;
};

// The commit stores the changed client records; a head the database does not
// know for the file is stored whatever changed. A failed database write makes
// the commit false with its status, leaves that record dirty and the next
// commit stores it.
TEST_P(FamFileDbTest, CommitStoresClientRecordsAndReportsAFailedWrite) {
  MakeFamily();
  ASSERT_TRUE(t_.db().Remove(kFile, false));
  CFamFileDB fam(kFile, kYear, 1, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  auto* member = static_cast<CFamMemAllData*>(fam.GetMemberById(kFile + 2));
  CKvDbRec* dependant = member->GetCKvDbRec();
  member->ChangeAcct("ZZ99");
  ASSERT_TRUE(dependant->IsDirty());
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err)) << err;
  EXPECT_EQ(int32_t{t_.Read(kFile).clientId}, kFile) << "the head is stored again";
  EXPECT_EQ(std::string(t_.Read(kFile + 2).acct, 4), "ZZ99");
  EXPECT_FALSE(dependant->IsDirty());

  // A summary sequence number another client holds: the write is refused
  // (duplicate key) on either record manager.
  member->ChangeAcct("YY88");
  const uint32_t own = dependant->GetKvDbRec()->sumRecSeqNum;
  dependant->SetSumRecSeqNum(t_.Read(kFile + 1).sumRecSeqNum);
  err = 0;
  EXPECT_FALSE(fam.Commit(&err));
  EXPECT_EQ(err, 5);
  EXPECT_TRUE(dependant->IsDirty());
  EXPECT_EQ(std::string(t_.Read(kFile + 2).acct, 4), "ZZ99");
  dependant->SetSumRecSeqNum(own);
  ASSERT_TRUE(fam.Commit(&err)) << err;
  EXPECT_EQ(std::string(t_.Read(kFile + 2).acct, 4), "YY88");
  EXPECT_FALSE(dependant->IsDirty());
}

// Removal takes a member of this family with its sections and nobody else's.
TEST_P(FamFileDbTest, RemoveMemberTakesOnlyAMemberOfThisFamily) {
  MakeFamily();
  CFamFileDB fam(kFile, kYear, 1, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  CFamFileDB other(kFile, kYear, 1, false);
  ASSERT_TRUE(other.InitializeFromFile(false));
  // A member object of another family object carrying number 2.
  auto* stranger = static_cast<CFamMemAllData*>(other.GetMemberById(kFile + 1));
  ASSERT_EQ(stranger->GetMemberNumber(), 2);
  EXPECT_FALSE(fam.RemoveMember(stranger));
  EXPECT_FALSE(fam.RemoveMember(int32_t{999}));
  EXPECT_EQ(RecordOf(fam, kFile + 1, 22), RecordBytes(201, kFile + 1)) << "its sections stay";

  ASSERT_TRUE(fam.RemoveMember(kFile + 1));
  EXPECT_EQ(fam.GetMemberCount(true), 2u);
  // Its sections go with the commit that writes the family without it: a
  // commit that fails leaves the member whole in the file.
  EXPECT_TRUE(fam.AccessSection(2013));
  std::vector<uint8_t> before = testing::ReadFileBytes(PathOf(kFile, kYear));
  platform::FaultRule full;
  full.op = platform::FaultOp::kWrite;
  full.path_contains = platform::BaseName(PathOf(kFile, kYear));
  full.times = platform::FaultRule::kForever;
  t_.root().env().AddRule(full);
  int err = 0;
  EXPECT_FALSE(fam.Commit(&err));
  t_.root().env().ClearRules();
  EXPECT_EQ(testing::ReadFileBytes(PathOf(kFile, kYear)), before);
  ASSERT_TRUE(fam.Commit(&err)) << err;
  EXPECT_FALSE(fam.AccessSection(2013));
  EXPECT_TRUE(fam.AccessSection(1013));
  EXPECT_TRUE(fam.AccessSection(3013));
  CFamFileDB again(kFile, kYear, 1, false);
  ASSERT_TRUE(again.InitializeFromFile(false));
  EXPECT_EQ(again.GetMemberById(kFile + 1), nullptr);
}

TEST_P(FamFileDbTest, AccountCodesAndRenumbering) {
  MakeFamily();
  CFamFileDB fam(kFile, kYear, 1, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  EXPECT_FALSE(fam.ChangeAcct(999, "QQ11"));
  ASSERT_TRUE(fam.ChangeAcct(0, "QQ11"));
  for (int32_t id = kFile; id < kFile + 3; ++id) {
    EXPECT_EQ(std::string(fam.GetMemberById(id)->GetAcct(), 4), "QQ11") << id;
  }
  // Renumbering reads the family afresh and renumbers the links too.
  ASSERT_TRUE(fam.Renumber(kFile, 900));
  EXPECT_NE(fam.GetMemberById(900), nullptr);
  int32_t linked = fam.GetMemberById(kFile + 1)->GetCKvDbRec()->GetKvDbRec()->fileId;
  EXPECT_EQ(linked, 900);
  EXPECT_EQ(std::string(fam.GetMemberById(900)->GetAcct(), 4), "AC01") << "unsaved code dropped";
}

// Rolling forward into the next year: every member, with its year's records
// brought up (the carry-forward becomes the yearly record, which needs the
// members in the new year), nothing written until the commit.
TEST_P(FamFileDbTest, RollForwardBringsMembersIntoTheNewYear) {
  MakeFamily(kYear);
  {
    CFamFileDB source(kFile, kYear, 1, false);
    ASSERT_TRUE(source.InitializeFromFile(false));
    auto* head = static_cast<CFamMemAllData*>(source.GetMemberById(kFile));
    ASSERT_TRUE(head->GetRec(23, 0)->Set(RecordBytes(120, 9).data(), 120, true));
    int err = 0;
    ASSERT_TRUE(source.Commit(&err));
  }
  CFamFileDB source(kFile, kYear, 1, false);
  ASSERT_TRUE(source.InitializeFromFile(false));
  CFamFileDB next(kFile, kYear + 1, 1, true);
  ASSERT_TRUE(next.RollForwardFrom(&source));
  EXPECT_TRUE(next.IsNewFile());
  EXPECT_EQ(next.GetTaxYear(), kYear + 1);
  ASSERT_EQ(next.GetMemberCount(true), 3u);
  for (int32_t id = kFile; id < kFile + 3; ++id) {
    EXPECT_EQ(next.GetMemberById(id)->GetTaxYear(), kYear + 1) << id;
  }
  int err = 0;
  ASSERT_TRUE(next.Commit(&err)) << err;
  CFamFileDB loaded(kFile, kYear + 1, 1, false);
  ASSERT_TRUE(loaded.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(loaded, kFile, 22), RecordBytes(120, 9));
}

// A file that already holds changes of its own keeps them: it is copied
// aside and the object takes its family, so committing it puts nothing over
// another writer's family.
TEST_P(FamFileDbTest, RollForwardIntoAFileWithChangesHoldsThatFilesFamily) {
  MakeFamily(kYear);
  MakeFamily(kYear + 1, 7);
  std::vector<uint8_t> before = testing::ReadFileBytes(PathOf(kFile, kYear + 1));
  CFamFileDB source(kFile, kYear, 1, false);
  ASSERT_TRUE(source.InitializeFromFile(false));
  CFamFileDB next(kFile, kYear + 1, 1, true);
  ASSERT_TRUE(next.RollForwardFrom(&source));
  EXPECT_EQ(RecordOf(next, kFile, 22), RecordBytes(207, kFile));
  int err = 0;
  EXPECT_TRUE(next.Commit(&err)) << err;
  CFamFileDB loaded(kFile, kYear + 1, 1, false);
  ASSERT_TRUE(loaded.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(loaded, kFile, 22), RecordBytes(207, kFile));
  std::vector<platform::DirEntry> copies;
  std::string folder = platform::JoinPath(platform::JoinPath(t_.root().path(), "T1"), "backup");
  ASSERT_TRUE(platform::Env::Default()->ListDir(platform::JoinPath(folder, "rl"), "*", &copies).ok());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].name.find("__300.P21"), std::string::npos);
  EXPECT_EQ(testing::ReadFileBytes(platform::JoinPath(platform::JoinPath(folder, "rl"),
                                                      copies[0].name)),
            before);
}

INSTANTIATE_TEST_SUITE_P(Engines, FamFileDbTest,
                         ::testing::Values(recmgr::kFormatEngine, recmgr::kFormatRecordManager),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(testing::EngineName(p.param));
                         });

}  // namespace
}  // namespace kvw
