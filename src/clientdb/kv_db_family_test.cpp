// The families the client database assembles: from its records alone, with
// the member numbers of the family file's master sections, and as the family
// file's recovery of a family record it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/fam.h"
#include "family/family_file.h"
#include "family/section_map.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec_perm.h"

namespace kvw {
namespace {

using testing::Client;

// A packed master section of `length` plain payload bytes as a member stores
// it: the permanent record made from the client record (its client number
// left 0, as every read fills it in), cut or lengthened to `length`.
std::vector<uint8_t> MasterSection(const KvDbRec_t& client, unsigned length = 150) {
  std::vector<uint8_t> plain(kRecHeaderSize + std::max(length, perm::kFixedSize), 0);
  KVW_FLAT_SetDataLenInHeader(plain.data(), static_cast<int32_t>(length));
  plain[0] = 1;  // record type 1
  perm::BuildFromClientRecord(client, false, &plain[kRecHeaderSize]);
  std::memset(&plain[kRecHeaderSize], 0, 4);
  for (unsigned i = 150; i < length; ++i) plain[kRecHeaderSize + i] = static_cast<uint8_t>(i % 7);
  plain.resize(kRecHeaderSize + length);
  std::vector<uint8_t> packed(MaxPackedLen(length));
  unsigned n = 0;
  int err = 0;
  EXPECT_TRUE(PackRecBuff(plain.data(), packed.data(), static_cast<unsigned>(packed.size()), &n,
                          false, &err));
  packed.resize(n);
  return packed;
}

// The same for a client record that is not in the database.
KvDbRec_t Stranger(uint32_t createTime) {
  KvDbRec_t r = Client(999, 3, 200, 2020);
  r.createTime = static_cast<int32_t>(createTime);
  return r;
}

class KvDbFamilyTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    // Head, spouse, two dependants created in the same second, and an
    // inactive dependant; stored in this order.
    clients_ = {Client(200, 1, 200, 2020), Client(201, 2, 200, 2020), Client(202, 3, 200, 2020),
                Client(203, 3, 200, 2020), Client(204, 3, 200, 2021)};
    clients_[2].createTime = clients_[3].createTime = 1600000000;
    for (const KvDbRec_t& r : clients_) ASSERT_EQ(t_.Store(r), 0);
  }

  // Writes master sections (member number -> packed bytes) into the family file.
  void WriteFamilyFile(const std::map<int, std::vector<uint8_t>>& sections) {
    CFamFile file(200, 2020, 0, true);
    for (const auto& [number, bytes] : sections) {
      int err = 0;
      ASSERT_TRUE(file.WriteSection(g_pCSectionMap->GetSection(number, 1, 0), bytes.data(),
                                    static_cast<unsigned>(bytes.size()), &err))
          << number;
    }
  }

  // Member number of each client of a family.
  static std::map<int32_t, int> Numbers(CFam& fam) {
    std::map<int32_t, int> out;
    fam.SetIncludeInactiveInGet(true);
    for (unsigned i = 0; i < fam.GetMemberCount(true); ++i) {
      CFamMem* m = fam.GetMember(i);
      if (m != nullptr) out[m->GetClientId()] = m->GetMemberNumber();
    }
    return out;
  }

  uint32_t Created(int i) const { return static_cast<uint32_t>(clients_[i].createTime); }
  std::vector<uint8_t> Master(int i, unsigned length = 150) const {
    return MasterSection(clients_[static_cast<size_t>(i)], length);
  }

  testing::ClientDbRoot t_{GetParam()};
  std::vector<KvDbRec_t> clients_;
};

TEST_P(KvDbFamilyTest, FromTheDatabaseAlone) {
  int status = -1;
  std::unique_ptr<CFam> fam(t_.db().orphanMakeFam(203, 2020, false, &status));
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(fam->GetTaxYear(), 2020);
  // Head 1, then the walk's order; the inactive dependant is left out.
  EXPECT_EQ(Numbers(*fam), (std::map<int32_t, int>{{200, 1}, {201, 2}, {202, 3}, {203, 4}}));
  fam.reset(t_.db().orphanMakeFam(200, 2020, true, &status));
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(Numbers(*fam).at(204), 5);
  // No head: nothing; an inactive head without includeInactive: nothing.
  EXPECT_EQ(t_.db().orphanMakeFam(999, 2020, true, &status), nullptr);
  EXPECT_EQ(t_.db().orphanMakeFam(200, 2010, false, &status), nullptr);
}

TEST_P(KvDbFamilyTest, MemberNumbersFollowTheMasterSections) {
  // Dependants 202 and 203 share a creation time; what each section says of
  // its client (names, SIN, birth date) tells which is which, and no number
  // goes to two members. A section far over 16,150 bytes reads whole.
  WriteFamilyFile({{1, Master(0)},
                   {2, Master(3, 60000)},
                   {3, Master(2)},
                   {5, Master(1)},
                   {7, Master(4, 60)}});  // too short for a time
  int status = -1;
  std::unique_ptr<CFam> fam(t_.db().orphanMakeFam(200, 2020, true, &status));
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(status, 0);
  // 204's section does not reach the creation time: it matches nothing and is left out.
  EXPECT_EQ(Numbers(*fam), (std::map<int32_t, int>{{200, 1}, {201, 5}, {202, 3}, {203, 2}}));

  // Sections of other clients with the dependants' creation time go by that
  // time alone, one number each.
  WriteFamilyFile(
      {{2, MasterSection(Stranger(Created(3)))}, {3, MasterSection(Stranger(Created(2)))}});
  fam.reset(t_.db().orphanMakeFam(200, 2020, true, &status));
  ASSERT_NE(fam, nullptr);
  std::map<int32_t, int> numbers = Numbers(*fam);
  EXPECT_NE(numbers.at(202), numbers.at(203));
  EXPECT_TRUE(numbers.at(202) == 2 || numbers.at(202) == 3);
}

TEST_P(KvDbFamilyTest, DamagedSectionsGiveTheDatabasesFamily) {
  std::vector<uint8_t> damaged = Master(0);
  damaged[damaged.size() / 2] ^= 0x5A;
  damaged[20] ^= 0xFF;
  WriteFamilyFile({{1, damaged}, {2, Master(1)}});
  int status = -1;
  std::unique_ptr<CFam> fam(t_.db().orphanMakeFam(200, 2020, false, &status));
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Numbers(*fam), (std::map<int32_t, int>{{200, 1}, {201, 2}, {202, 3}, {203, 4}}));

  // A cut section of another member and bytes that are no record at all.
  std::vector<uint8_t> cut = Master(1, 4000);
  cut.resize(cut.size() / 3);
  WriteFamilyFile({{1, Master(0)}, {2, cut}, {3, {1, 2, 3}}});
  fam.reset(t_.db().orphanMakeFam(200, 2020, false, &status));
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Numbers(*fam).at(200), 1);
}

TEST_P(KvDbFamilyTest, AFamilyFileThatCannotBeOpenedGivesTheDatabasesFamily) {
  WriteFamilyFile({{1, Master(0)}, {4, Master(1)}});
  t_.root().env().AddRule({platform::FaultOp::kOpen, 1, platform::FaultRule::kForever,
                           platform::Err::kSharingViolation, false,
                           std::numeric_limits<size_t>::max(), ".P20"});
  int status = -1;
  std::unique_ptr<CFam> fam(t_.db().orphanMakeFam(200, 2020, false, &status));
  t_.root().env().ClearRules();
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(Numbers(*fam), (std::map<int32_t, int>{{200, 1}, {201, 2}, {202, 3}, {203, 4}}));
}

TEST_P(KvDbFamilyTest, TheFamilyFileRecoversItsRecordWithInactiveMembers) {
  // The family file has master sections but no family record.
  WriteFamilyFile({{1, Master(0)}, {2, Master(1)}, {3, Master(2)}, {4, Master(3)}, {6, Master(4)}});
  CFamFile file(200, 2020, 0, false);
  int err = -1;
  ASSERT_TRUE(file.Load(200, 2020, true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(file.GetReadSecurityFail());
  EXPECT_EQ(Numbers(file),
            (std::map<int32_t, int>{{200, 1}, {201, 2}, {202, 3}, {203, 4}, {204, 6}}));
  // Without the database the file cannot recover.
  SetClientDatabase(nullptr);
  CFamFile alone(200, 2020, 0, false);
  EXPECT_FALSE(alone.Load(200, 2020, true, &err));
  SetClientDatabase(&t_.db());
}

INSTANTIATE_TEST_SUITE_P(Engines, KvDbFamilyTest,
                         ::testing::Values(recmgr::kFormatRecordManager, recmgr::kFormatEngine),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return testing::EngineName(p.param);
                         });

}  // namespace
}  // namespace kvw
