/*
 * Drives one member's summary record through its three sources of change: notifications when
 * records are written or read, the direct build from the permanent record, and the rebuild by
 * UpdateSumRec. Tests seed the summary or the records, trigger one path, then compare fields,
 * texts or raw bytes. A record set with true as its last argument is a dirty write, which notifies
 * the summary and makes the rebuild due; one set with false leaves the summary as it was. Tax type
 * and year come from the shared context, so a test must set them before the call that reads them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "flatapi/kvflat_op.h"
#include "foundation/context.h"
#include "foundation/crc32.h"
#include "member/bytes.h"
#include "member/fam_mem.h"
#include "member/fam_mem_test_util.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "member/mem_rec_test_util.h"
#include "platform/env.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"
#include "testing/temp_dir.h"

namespace {

using kvw::bytes::GetU16;
using kvw::bytes::PutI32;
using kvw::bytes::PutU16;
using kvw::bytes::PutU32;
using kvw::testing::Client;
using kvw::testing::KeywordRecord;
using kvw::testing::Member;
using kvw::testing::TempDir;
using kvw::testing::TestFamilyFile;

// Gives each test a fresh member of tax type 1 in year 2024, with client number 501 and summary
// sequence number 31. The context outlives a test and several tests change its tax type, so
// TearDown has to reset it or the next test would start from the wrong tables.
class SummaryBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvw::Ctx().taxType = 1;
    kvw::Ctx().taxYear = 2024;
    member = Member(&family, 1, Client(501, 1, 31));
  }
  void TearDown() override { kvw::ResetContextForTesting(); }

  // A reference into the member's own summary record, not a copy: a test that assigns through it
  // seeds the state the next notification or rebuild starts from.
  SumRec_t& sum() { return *member->GetCSummaryRec()->GetSumRec(); }

  // Writes dirty, so the summary is notified. A failed ASSERT here returns from this helper only;
  // the calling test runs on, though it is marked as failed.
  void SetRec(int id, int plan, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(
        member->GetRec(id, plan)->Set(bytes.data(), static_cast<unsigned>(bytes.size()), true));
  }

  // Declaration order matters: family is built from a path inside dir, and member holds a pointer
  // to family, so destruction in reverse order ends the member first and the directory last.
  TempDir dir;
  TestFamilyFile family{dir.Sub("500.P24"), 2024};
  std::unique_ptr<CFamMemAllData> member;
};

// The caller keeps offset + 2 within n; the shortest use here is 99 bytes with the word at 74.
std::vector<uint8_t> WithWord(size_t n, unsigned offset, uint16_t w) {
  std::vector<uint8_t> v(n, 0);
  PutU16(v.data() + offset, w);
  return v;
}

TEST_F(SummaryBuildTest, SetNotificationsUpdateTheSummary) {
  // The save level is the low 16 bits of a CRC over what follows the first 20 bytes, so only
  // "hello" counts.
  std::vector<uint8_t> carry(25, 0);
  std::memcpy(carry.data() + 20, "hello", 5);
  SetRec(23, 0, carry);
  EXPECT_EQ(sum().calcSaveLevel, static_cast<uint16_t>(kvw::Crc32("hello", 5)));
  // The sevens all lie in the skipped 20 bytes, which leaves a checksum over nothing.
  SetRec(23, 0, std::vector<uint8_t>(20, 7));
  EXPECT_EQ(sum().calcSaveLevel, 0) << "the checksum of no bytes";
  // Puts a checksum back first, so that the 0 after the deletion comes from the deletion and not
  // from the write before it.
  SetRec(23, 0, carry);
  member->GetRec(23, 0)->MarkForDeletion(true);
  EXPECT_EQ(sum().calcSaveLevel, 0);
  SetRec(23, 1, carry);
  EXPECT_EQ(sum().calcSaveLevel, 0) << "only plan 0";

  std::vector<uint8_t> yearly(20, 0);
  PutU32(yearly.data() + 14, 0xA0000001u);
  // Only the low four bits of this word are kept: 0x00F7 & 0x0F gives 7.
  PutU16(yearly.data() + 18, 0x00F7);
  SetRec(22, 0, yearly);
  EXPECT_EQ(uint32_t{sum().yearStatus}, 0xA0000001u);
  EXPECT_EQ(sum().yearlyCode, 7);
  member->GetRec(22, 0)->MarkForDeletion(true);
  EXPECT_EQ(uint32_t{sum().yearStatus}, 0u);
  EXPECT_EQ(sum().yearlyCode, 0);

  // 150 bytes is the shortest permanent record the notification accepts; one byte less would leave
  // the summary unchanged.
  std::vector<uint8_t> perm(150, 0);
  PutU32(perm.data() + 112, 0x40000000u);
  std::memcpy(perm.data() + 4, "WXYZ", 4);
  // The notification compares this byte with the character '1' and turns the result into bit 0 of
  // flags.
  perm[124] = '1';
  SetRec(1, 0, perm);
  EXPECT_EQ(uint32_t{sum().clientStatus}, 0x40000000u);
  EXPECT_EQ(std::string(sum().acct, 4), "WXYZ");
  EXPECT_EQ(sum().flags & 1u, 1u);
}

TEST_F(SummaryBuildTest, PrintRecordsMergeTheirEfileCodes) {
  struct Case {
    const char* name;
    int tax_type;
    int id;
    size_t length;
    uint16_t before;
    uint16_t word;
    uint16_t after;
  };
  // Under tax types 3 and 4 the middle two groups stay with the summary: (0x0560 & 0x0FF0) |
  // (0x1234 & 0xF00F) = 0x0560 | 0x1004 = 0x1564. Records 31 to 39 replace only those four-bit
  // groups that are non-zero in the record: 0x0300 over 0x1234 changes the 2 to 3 and gives
  // 0x1334.
  const Case cases[] = {
      {"print of 99 bytes changes nothing", 1, 30, 99, 0x0560, 0x1234, 0x0560},
      {"print under tax type 2", 2, 30, 100, 0x0560, 0x1234, 0x1234},
      {"print under tax type 3 keeps bits 4-11", 3, 30, 100, 0x0560, 0x1234, 0x1564},
      {"print under tax type 4 keeps bits 4-11", 4, 30, 100, 0x0560, 0x1234, 0x1564},
      {"print1 replaces non-zero groups", 1, 31, 100, 0x1234, 0x0300, 0x1334},
      {"print9 of 99 bytes", 1, 39, 99, 0x1234, 0x0300, 0x1234},
  };
  for (const Case& c : cases) {
    kvw::Ctx().taxType = c.tax_type;
    // Seeded for each case, since all cases share one member and the merge depends on the value
    // already there.
    sum().efileCodes = c.before;
    std::vector<uint8_t> rec = WithWord(c.length, 74, c.word);
    PutI32(rec.data() + 66, 12);
    SetRec(c.id, 0, rec);
    EXPECT_EQ(sum().efileCodes, c.after) << c.name;
  }
  kvw::Ctx().taxType = 3;
  sum().efileCodes = 0x0560;
  // The record is written with 0x1234 while the summary merges to 0x1564, so the read below can
  // tell which of the two it was given.
  SetRec(30, 0, WithWord(100, 74, 0x1234));
  std::vector<uint8_t> back(100);
  unsigned got = 0;
  ASSERT_TRUE(member->GetRec(30, 0)->Get(back.data(), 100, &got, true));
  EXPECT_EQ(GetU16(back.data() + 74), 0x1564) << "reads come back from the summary";
  member->GetRec(30, 0)->MarkForDeletion(true);
  EXPECT_EQ(int32_t{sum().printStatus}, 0);
  EXPECT_EQ(sum().efileCodes, 0);
}

TEST_F(SummaryBuildTest, GetNotificationsPatchCopiesFromTheSummary) {
  sum().yearStatus = 0x01020304;
  sum().efileCodes = 0xBEEF;
  sum().printStatus = 99;
  sum().clientStatus = 0x11111111;
  struct Case {
    int id;
    int plan;
    size_t length;
    unsigned offset;
    uint32_t want;  // the 16- or 32-bit value read at offset
    bool word;
  };
  // Plan 1 of record 22 and the 99-byte record 12 are the ones that must not be patched: the first
  // has a plan other than 0, the second is below the 100 bytes required.
  const Case cases[] = {
      {22, 0, 20, 14, 0x01020304, false},  {22, 1, 20, 14, 0, false},
      {11, 0, 100, 74, 0xBEEF, true},      {12, 0, 99, 74, 0, true},
      {30, 0, 100, 66, 99, false},         {30, 0, 100, 74, 0xBEEF, true},
      {1, 0, 150, 112, 0x11111111, false},
  };
  for (const Case& c : cases) {
    CMemRec* r = member->GetRec(c.id, c.plan);
    // Stored as zeros, so a non-zero value read back can only have come from the summary.
    std::vector<uint8_t> zeros(c.length, 0);
    // Set clean so the summary keeps its values.
    r->Set(zeros.data(), static_cast<unsigned>(zeros.size()), false);
    std::vector<uint8_t> out(c.length);
    unsigned got = 0;
    ASSERT_TRUE(r->Get(out.data(), static_cast<unsigned>(out.size()), &got, true));
    const uint32_t v =
        c.word ? GetU16(out.data() + c.offset) : kvw::bytes::GetU32(out.data() + c.offset);
    EXPECT_EQ(v, c.want) << c.id << "/" << c.plan << "/" << c.length;
  }
}

TEST_F(SummaryBuildTest, BuildFromThePermanentRecord) {
  // Values are cut at the \xF1 separator, so 1016 gives "abc". Keyword 11007 writes "1" whatever
  // its text, and 9999 is in no table and writes nothing.
  std::vector<uint8_t> perm = KeywordRecord(
      150, {{1016, "abc\xF1more"}, {11007, "yes"}, {703, "12"}, {9999, "ignored"}, {14375, "T3"}});
  std::memcpy(perm.data() + 8, "Bouchard  ", 10);
  std::memcpy(perm.data() + 38, "A", 1);
  // Read as three groups of three digits at 82, 86 and 90, stepping over the dashes; 046454286
  // loses its leading zero as a number.
  std::memcpy(perm.data() + 82, "046-454-286", 11);
  // Put together as year, month, day from offsets 100, 97 and 94, which turns 31-12-1975 into
  // 19751231.
  std::memcpy(perm.data() + 94, "31-12-1975", 10);
  // A code other than 0, 2 or 7 sets bit 0x1000 of inactivity; 5 does.
  std::memcpy(perm.data() + 104, "05", 2);
  perm[106] = '2';
  perm[107] = '2';
  std::memcpy(perm.data() + 108, "07", 2);
  perm[124] = '1';
  perm[132] = 1;
  PutI32(perm.data() + 76, 1234);
  PutI32(perm.data() + 116, 55);
  PutU16(perm.data() + 134, static_cast<uint16_t>(3 | (40 << 6)));
  PutI32(perm.data() + 68, 900);  // a spouse link wins over the stored member type
  CMemRecPerm* p = member->GetPermRec();
  p->Set(perm.data(), static_cast<unsigned>(perm.size()), false);
  SumRec_t& s = sum();
  // The build keeps the top two bits and replaces the rest, so bit 13 is seeded here to show that
  // it gets cleared.
  s.inactivity = 0xC000 | (1 << 13);
  ASSERT_TRUE(p->BuildSumRec(&s, nullptr));
  EXPECT_EQ(kvw::GetSumText(s, 1), "Bouchard");
  EXPECT_EQ(kvw::GetSumText(s, 2), "A");
  EXPECT_EQ(s.createTime, 1234);
  EXPECT_EQ(s.lastDate, 55);
  EXPECT_EQ(s.builtFromMember, 1);
  EXPECT_EQ(s.sin, 46454286);
  EXPECT_EQ(s.keyDate, 19751231);
  // The build first puts the stored type 1 into these bits. The 2 derived from the spouse link
  // gets here through the member, when BuildSumRec calls OwnerChangeMemberType.
  EXPECT_EQ((s.flags >> 1) & 7u, 2u);
  EXPECT_EQ(member->GetClientType(), 2u) << "the member takes the derived type";
  EXPECT_EQ((s.flags >> 5) & 0x3Fu, 12u) << "keyword 703 overrides the code at 108";
  EXPECT_NE(s.flags & (1u << 4), 0u);
  EXPECT_NE(s.flags & (1u << 11), 0u);
  EXPECT_NE(s.flags & 1u, 0u);
  EXPECT_EQ(s.inactivity, 0xC000 | 0x1000 | 3 | (40 << 6));
  EXPECT_EQ(kvw::GetSumText(s, 9), "abc");
  EXPECT_EQ(kvw::GetSumText(s, 20), "1");
  EXPECT_EQ(kvw::GetSumText(s, 3), "T3");

  // One byte short of the fixed part. The record counts as loaded, so the build refuses it rather
  // than falling back on the client record.
  p->Set(perm.data(), 149, false);
  EXPECT_FALSE(p->BuildSumRec(&s, nullptr));
}

// A permanent record that cannot be read or is too short builds nothing: the
// summary record stays as it was and the member says not to store it. With
// nothing stored the record is built from the client record, as its read does.
TEST_F(SummaryBuildTest, RefusedRebuildLeavesTheSummaryRecordAsItWas) {
  // A text and a number that a rebuild would overwrite: UpdateSumRec clears all texts before it
  // builds, so they survive a refusal only if the whole record is put back.
  kvw::SetSumText(&sum(), 9, "Quebec");
  sum().inactivity = 7;
  const SumRec_t before = sum();
  const std::vector<uint8_t> yearly = KeywordRecord(20, {{14375, "x"}});
  SetRec(22, 0, yearly);  // makes the rebuild due
  // The 149 bytes are too short for the write notification as well, so this write does not disturb
  // the comparison with the copy taken above.
  member->GetPermRec()->Set(std::vector<uint8_t>(149, 1).data(), 149, true);
  EXPECT_FALSE(member->UpdateSumRec());
  EXPECT_TRUE(member->SumRecBuildRefused());
  EXPECT_EQ(std::memcmp(&sum(), &before, sizeof before), 0);

  std::vector<uint8_t> perm = KeywordRecord(150, {{1016, "Laval"}});
  std::memcpy(perm.data() + 8, "Gagnon", 6);
  // A good build must also lift the refusal, or the member would go on reporting that its summary
  // is not to be stored.
  member->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_FALSE(member->SumRecBuildRefused());
  EXPECT_EQ(kvw::GetSumText(sum(), 1), "Gagnon");
  EXPECT_EQ(kvw::GetSumText(sum(), 9), "Laval");

  // A second member whose permanent record is never set, only its yearly one, so the rebuild has
  // to obtain the permanent record by itself.
  auto fresh = Member(&family, 2, Client(502, 1, 32));
  fresh->GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
  ASSERT_TRUE(fresh->UpdateSumRec()) << "nothing stored: built from the client record";
  EXPECT_EQ(kvw::GetSumText(*fresh->GetCSummaryRec()->GetSumRec(), 1), "Roy");
  EXPECT_EQ(kvw::GetSumText(*fresh->GetCSummaryRec()->GetSumRec(), 3), "x");
  EXPECT_TRUE(fresh->GetPermRec()->IsDirty()) << "and stored at the commit";
}

TEST_F(SummaryBuildTest, CorporationNamesAndNumbers) {
  kvw::Ctx().taxType = 2;
  // Under tax type 1 keyword 1016 goes to the same field 9 as 20180 does here. Coming second, it
  // would overwrite "city" if the wrong table were used.
  std::vector<uint8_t> perm = KeywordRecord(150, {{20180, "city"}, {1016, "not mapped"}});
  // Longer than the 30 bytes of a tax type 1 name, so it runs past offset 38, where the second
  // name would begin; here all 60 bytes are one name.
  const std::string name = "Les Entreprises Tremblay et Fils Incorporee de Chicoutimi";  // 57
  std::memcpy(perm.data() + 8, name.data(), name.size());
  std::memcpy(perm.data() + 82, "123456789RC", 11);
  // The offset that holds the spouse link under tax type 1 is read as the key date for tax types 2
  // to 4.
  PutI32(perm.data() + 68, 20231231);
  member->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), false);
  SumRec_t s{};
  ASSERT_TRUE(member->GetPermRec()->BuildSumRec(&s, nullptr));
  EXPECT_EQ(kvw::GetSumText(s, 1), name);
  EXPECT_EQ(s.sin, 123456789);
  EXPECT_EQ(s.keyDate, 20231231);
  EXPECT_EQ(kvw::GetSumText(s, 9), "city");
}

// The form status list that the rebuild writes into field 25.
TEST_F(SummaryBuildTest, FormStatusList) {
  struct Case {
    const char* name;
    int tax_type;
    int year;
    std::vector<std::pair<int, std::string>> keywords;
    const char* want;
  };
  // The number decides the form, not the word before it: "REP 40" yields 40, which acknowledges
  // T1135. In 2022 a mere request for T1135E (level 1) still removes the acknowledged T1135 (level
  // 3), while in 2021 the T1135E row is not yet in force. An empty result means no row ever rose
  // above level 0, so no list is written into the cleared field.
  const Case cases[] = {
      {"the last word is the number", 1, 2024, {{12502, "REP 40"}}, "T1135:ACK"},
      {"a whole number", 1, 2024, {{12502, "33"}}, "REP:ACK"},
      {"the level only rises", 1, 2024, {{15941, "x"}, {12502, "40"}}, "T1135:ACK"},
      {"requests, then errors, then acknowledgements",
       1,
       2024,
       {{12502, "60"}, {16059, "1"}, {13552, "6"}},
       "T1135:REQ,EPAD:ERR,MR-69:ACK"},
      {"rows of later years are left out", 1, 2018, {{16592, "1"}}, ""},
      {"part after the separator is ignored",
       1,
       2024,
       {{7004,
         "1\xF1"
         "5"}},
       "REP:REQ"},
      {"the electronic form replaces the old row",
       2,
       2022,
       {{12502, "40"}, {29500, "1"}},
       "T1135E:REQ"},
      {"before 2022 the old row stays", 2, 2021, {{12502, "40"}, {29500, "1"}}, "T1135:ACK"},
      {"trusts request T1135 from 2022 with their keyword", 3, 2022, {{30076, "7"}}, "T1135:REQ"},
      {"partnerships have no T106 request", 4, 2024, {{26570, "1"}}, ""},
  };
  for (const Case& c : cases) {
    kvw::Ctx().taxType = c.tax_type;
    kvw::Ctx().taxYear = c.year;
    std::vector<uint8_t> yearly = KeywordRecord(20, {});
    for (const auto& [k, v] : c.keywords)
      kvw::kwarea::AppendEntry(&yearly, static_cast<int16_t>(k), v);
    // A full-length permanent record is needed in each case, since the rebuild refuses a shorter
    // one before it gets to the yearly keywords.
    member->GetPermRec()->Set(std::vector<uint8_t>(150, 0).data(), 150, true);
    SetRec(22, 0, yearly);
    ASSERT_TRUE(member->UpdateSumRec()) << c.name;
    EXPECT_EQ(kvw::GetSumText(sum(), 25), c.want) << c.name;
  }
  // The last case left tax type 4 in the context, and 33 acknowledges REP only in the tax type 1
  // table.
  kvw::Ctx().taxType = 1;
  kvw::Ctx().taxYear = 2024;
  std::vector<uint8_t> perm(150, 0);
  perm[107] = '2';  // sets flags bit 4, which acknowledges with RECU
  member->GetPermRec()->Set(perm.data(), 150, true);
  SetRec(22, 0, KeywordRecord(20, {{12502, "33"}}));
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_EQ(kvw::GetSumText(sum(), 25), "REP:RECU");
}

TEST_F(SummaryBuildTest, YearlyKeywordsAndPlanPresence) {
  std::vector<uint8_t> perm(150, 0);
  std::memcpy(perm.data() + 8, "Roy", 3);
  member->GetPermRec()->Set(perm.data(), 150, true);
  // A sequence number of 0 makes the rebuild take it from the client record, hence the 31 below.
  sum().seqNum = 0;
  // No tax type 1 keyword maps to field 17, so only the clearing of the texts can remove this
  // value.
  kvw::SetSumText(&sum(), 17, "stale");
  SetRec(22, 0, KeywordRecord(20, {{15642, "x22"}, {14469, "x16"}, {11007, "z"}}));
  // Plan 2 has data with status bit 0 clear, plan 5 with it set.
  std::vector<uint8_t> plan = std::vector<uint8_t>(20, 0);
  SetRec(22, 2, plan);
  // Status bit 0 is the highest bit of the word.
  PutU32(plan.data() + 14, 0x80000000u);
  SetRec(22, 5, plan);
  // The rebuild must still count plan 5 after its local data is dropped.
  ASSERT_TRUE(member->GetRec(22, 5)->DropLocalData(true));
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_EQ(sum().seqNum, 31u);
  EXPECT_EQ(sum().clientId, 501);
  EXPECT_EQ(kvw::GetSumText(sum(), 1), "Roy");
  EXPECT_EQ(kvw::GetSumText(sum(), 17), "") << "texts are rebuilt from nothing";
  EXPECT_EQ(kvw::GetSumText(sum(), 22), "x22");
  EXPECT_EQ(kvw::GetSumText(sum(), 16), "x16");
  EXPECT_EQ(kvw::GetSumText(sum(), 20), "1");
  EXPECT_EQ(sum().planBits, (1u << 2) | (1u << 5));
  // The mask covers bits 24 to 29, one for each plan from 1 to 6 at 23 + plan. Plan 2 sets bit 25;
  // plan 5 has data, but its status bit keeps bit 28 clear.
  EXPECT_EQ(sum().flags & (0x3Fu << 24), 1u << 25);

  // Clean records: only the plan presence is looked at again.
  member->GetRec(22, 2)->UndoAllChanges();
  // Both flags have to go: either record being dirty is enough to start the full rebuild.
  member->GetPermRec()->SetDirty(false);
  member->GetRec(22, 0)->SetDirty(false);
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_EQ(sum().planBits, 1u << 5);
  EXPECT_EQ(kvw::GetSumText(sum(), 22), "x22");
}

TEST_F(SummaryBuildTest, TrustYearlyTextsAreTakenWhole) {
  kvw::Ctx().taxType = 3;
  member->GetPermRec()->Set(std::vector<uint8_t>(150, 0).data(), 150, true);
  // Keyword 30076 first produces a form list in field 25. The second pass for trusts then writes
  // 15645 over it, with its separator kept.
  SetRec(22, 0, KeywordRecord(20, {{30076, "7"}, {15645, "own\xF1list"}}));
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_EQ(kvw::GetSumText(sum(), 25), "own\xF1list") << "15645 replaces the form list";
}

TEST_F(SummaryBuildTest, CorporationFiscalPeriodGivesTheKeyDate) {
  kvw::Ctx().taxType = 2;
  member->GetPermRec()->Set(std::vector<uint8_t>(150, 0).data(), 150, true);
  // The year is read from the fourth character on and the month from the start: 100 * 2023 + 7 =
  // 202307.
  SetRec(22, 0, KeywordRecord(20, {{20010, "07/2023"}}));
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_EQ(sum().keyDate, 202307);
  // A damaged record's year of eleven digits builds some date, without overflow.
  SetRec(22, 0, KeywordRecord(20, {{20010, "07/99999999999"}}));
  EXPECT_TRUE(member->UpdateSumRec());
}

TEST_F(SummaryBuildTest, WithoutSummaryNothingHappens) {
  // Built without the fixture's helper and so without a summary record; each of the three calls
  // must return before it touches one.
  CFamMemAllData bare(&family, 2);
  EXPECT_FALSE(bare.UpdateSumRec());
  std::vector<uint8_t> r(100, 0);
  bare.SetRecBuffNotification(30, 0, r.data(), 100);
  bare.GetRecBuffNotification(30, 0, r.data(), 100);
}

// Values land at the offsets and widths of the summary record, cut to their
// fields; nothing outside a field changes.
TEST_F(SummaryBuildTest, TextsAreCutToTheirFieldsOnRawBytes) {
  const std::string long_value(300, 'v');
  // Fields 12 and 13 are neighbours, so any of the 300 characters written beyond the first three
  // would show up in field 13.
  std::vector<uint8_t> perm = KeywordRecord(150, {{7001, long_value}, {12173, "ab"}});
  std::memcpy(perm.data() + 8, "N", 1);
  member->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
  // A yearly record whose last value has no NUL: read up to the record's end.
  std::vector<uint8_t> yearly = KeywordRecord(20, {{14469, "ok"}});
  yearly.insert(yearly.end(), {0, 0, 'e', 'n', 'd'});
  // An entry is a 16-bit keyword followed by its text. The two zeros inserted above are the room
  // for the keyword, five bytes before the end once "end" is added.
  kvw::bytes::PutU16(yearly.data() + yearly.size() - 5, 15642);
  SetRec(22, 0, yearly);
  ASSERT_TRUE(member->UpdateSumRec());
  // Checked at fixed byte offsets and not through the struct's members, so a change in the
  // record's layout fails here.
  uint8_t raw[676];
  std::memcpy(raw, &sum(), sizeof raw);
  // Field 12 (offset 322, capacity 3) takes three characters, field 13 (325) its own value.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 322, 3), "vvv");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 325, 3), std::string("ab\0", 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 411, 3), std::string("ok\0", 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 511, 4), std::string("end\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 68, 2), std::string("N\0", 2));
  EXPECT_EQ(kvw::bytes::GetI32(raw + 0), 501);
  EXPECT_EQ(kvw::bytes::GetU32(raw + 4), 31u);
  EXPECT_EQ(kvw::bytes::GetI32(raw + 20), 1);

  // Records shorter than their fixed parts are left alone.
  SetRec(22, 0, std::vector<uint8_t>(19, 0xFF));
  member->GetPermRec()->Set(perm.data(), 149, true);
  EXPECT_FALSE(member->UpdateSumRec());
  // The yearly patch would write at offset 14, beyond these 10 bytes, so the length check has to
  // stop it.
  std::vector<uint8_t> head(10, 0xFF);
  member->GetRecBuffNotification(22, 0, head.data(), 10);
  EXPECT_EQ(head, std::vector<uint8_t>(10, 0xFF));
}

// In roll-over mode, and when a member is rolled forward, last year's summary
// file gives the calculated save level of the year before.
TEST_F(SummaryBuildTest, LastYearsSaveLevelFromItsSummaryFile) {
  CSumFileMgr manager;
  ASSERT_TRUE(manager.Init(dir.path().c_str(), 1, 2024));
  ASSERT_TRUE(
      kvw::platform::GetEnv()
          ->CreateDirs(kvw::platform::DirName(kvw::SumFilePath(dir.path().c_str(), 1, 2023)))
          .ok());
  // Clears the global pointer even when an ASSERT leaves the test early. Being declared after
  // manager it is destroyed first, so the global does not outlive the object it points to.
  struct Installed {
    explicit Installed(CSumFileMgr* m) { g_pCSumFileMgr = m; }
    ~Installed() { g_pCSumFileMgr = nullptr; }
  } installed(&manager);
  CSumFile* last_year = manager.GetSumFile(2023, true);
  ASSERT_NE(last_year, nullptr);
  // Same sequence number as the fixture's member, since the build looks up last year's summary
  // record by that number.
  KvDbRec_t client = Client(501, 1, 31);
  CSumRec old(&client);
  // Must not be 0, because the build stores 1 in place of a level of 0.
  old.GetSumRec()->calcSaveLevel = 0x1234;
  int error = 0;
  ASSERT_TRUE(last_year->Write(&old, &error));

  member->GetPermRec()->Set(std::vector<uint8_t>(150, 0).data(), 150, true);
  // Puts the context into roll-over mode; without its flag BuildSumRec does not touch
  // prevYrSaveLevel.
  KVFlatOp(1, nullptr, nullptr);
  ASSERT_TRUE(member->UpdateSumRec());
  EXPECT_EQ(sum().prevYrSaveLevel, 0x1234);
  KVFlatOp(2, nullptr, nullptr);

  TestFamilyFile file_2023(dir.Sub("500.P23"), 2023);
  auto source = Member(&file_2023, 1, client);
  const std::vector<uint8_t> carry = KeywordRecord(20, {{500, "x"}});
  // This dirty write gives the source member a checksum of its own as save level, so the 0x1234
  // expected in the target points to last year's summary file and not to the source's summary.
  source->GetRec(23, 0)->Set(carry.data(), static_cast<unsigned>(carry.size()), true);
  auto target = Member(&family, 1, client);
  ASSERT_TRUE(target->RollForward(source.get()));
  EXPECT_EQ(target->GetCSummaryRec()->GetSumRec()->prevYrSaveLevel, 0x1234);
}

}  // namespace
