/*
 * Exercises one family member against a real section file in a temporary directory: header round
 * trip, record creation, commit, print snapshots, copying, roll-forward and the records derived
 * from one another. A test usually sets records on one member object and checks either that object
 * or what the file holds after a commit. Changes live in the member's local records until Commit,
 * so checks of stored data go through the file's sections or a second member or record object that
 * has to read them. The tax type and year come from a global context that tests also change
 * midway, and the fixture resets it after each test.
 */
#include "member/fam_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "member/fam_mem_test_util.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"
#include "member/mem_rec_test_util.h"
#include "member/record_codec.h"
#include "summary/sum_rec.h"
#include "testing/temp_dir.h"

namespace {

using kvw::bytes::GetI32;
using kvw::bytes::PutI32;
using kvw::testing::AsStored;
using kvw::testing::Client;
using kvw::testing::KeywordRecord;
using kvw::testing::Member;
using kvw::testing::Read;
using kvw::testing::ReadPerm;
using kvw::testing::TempDir;
using kvw::testing::TestFamilyFile;

// Fills byte i with seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on. Buffers with
// different seeds, within 0 to 255, differ at every position, which lets a comparison tell one
// record's data from another's.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Gives each test an empty 2024 family file. The directory is declared before the family file
// because the file's path comes from it, and members are destroyed in reverse order, so the
// directory outlives the file.
class FamMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvw::Ctx().taxType = 1;
    kvw::Ctx().taxYear = 2024;
  }
  void TearDown() override { kvw::ResetContextForTesting(); }

  TempDir dir;
  TestFamilyFile family{dir.Sub("500.P24"), 2024};
};

TEST_F(FamMemTest, MemberHeaderIsByteExact) {
  // The client type is 2 here, and the reloaded member must report the same type from the header's
  // client record.
  KvDbRec_t rec = Client(501, 2, 42);
  auto m = Member(&family, 3, rec);
  ASSERT_TRUE(m->IsValid());
  EXPECT_EQ(m->GetMemberNumber(), 3) << "Init keeps the member number";
  SumRec_t* s = m->GetCSummaryRec()->GetSumRec();
  kvw::SetSumText(s, 3, "ABC");
  s->yearStatus = 0x11223344;

  // The buffer is larger than a header and filled with 0xEE, so the check of byte 444 at the end
  // shows a write that runs one byte too far.
  std::vector<uint8_t> header(500, 0xEE);
  unsigned len = 0;
  EXPECT_FALSE(m->Serialize(header.data(), 443, &len)) << "never written past the buffer";
  ASSERT_TRUE(m->Serialize(header.data(), 500, &len));
  EXPECT_EQ(len, 444u);
  EXPECT_EQ(GetI32(header.data()), 3);
  // The header layout is 4 bytes of member number, 90 of client record and 350 of summary: the
  // client record fills 4 to 93, the summary starts at 94, and 94 + 350 = 444.
  EXPECT_EQ(std::memcmp(header.data() + 4, &rec, 90), 0);
  // The summary record's stored form: header, fixed part, then the texts tagged
  // with their field numbers (the names come from the client record).
  EXPECT_EQ(kvw::codec::DataLength(header.data() + 94), 68u + 3 * 5u);
  // The stored summary starts at 94 with an 18-byte header, and the year status lies 34 bytes into
  // the fixed part, so it is read at 146. The 68-byte fixed part ends at 18 + 68 = 86, where the
  // texts begin. Each of the three texts takes a tag byte, three letters and a zero, which gives
  // the 3 * 5 above.
  EXPECT_EQ(GetI32(header.data() + 94 + 18 + 34), 0x11223344);
  const uint8_t want_texts[] = {1, 'R', 'o', 'y', 0, 2, 'L', 'u', 'c', 0, 3, 'A', 'B', 'C', 0};
  EXPECT_EQ(std::memcmp(header.data() + 94 + 86, want_texts, sizeof want_texts), 0);
  EXPECT_EQ(header[444], 0xEE);

  // Starts with member number 0, so the 3 found after Load can only have come from the header.
  CFamMemAllData back(&family, 0);
  unsigned used = 0;
  ASSERT_TRUE(back.Load(header.data(), 444, &used));
  EXPECT_EQ(used, 444u);
  EXPECT_EQ(back.GetMemberNumber(), 3);
  EXPECT_EQ(back.GetClientId(), 501);
  EXPECT_EQ(back.GetClientType(), 2u);
  EXPECT_EQ(kvw::GetSumText(*back.GetCSummaryRec()->GetSumRec(), 3), "ABC");

  CFamMem shorter;
  EXPECT_FALSE(shorter.Load(header.data(), 443, &used));
  EXPECT_EQ(used, 444u);
}

// The member keeps one record object per id and plan, so asking twice returns the same pointer.
// The id also decides the class: 1 gives a permanent record, 7 and 8 give paragraph records, and
// others such as 30 a plain record.
TEST_F(FamMemTest, RecordFactory) {
  auto m = Member(&family, 1, Client(501, 1));
  CMemRec* yearly = m->GetRec(22, 3);
  EXPECT_EQ(m->GetRec(22, 3), yearly);
  CMemRecPerm* perm = m->GetPermRec();
  ASSERT_NE(perm, nullptr);
  EXPECT_EQ(m->GetPermRec(), perm);
  CMemRec* second = m->GetRec(1, 3);
  EXPECT_NE(second, perm) << "the permanent record always has plan 0";
  EXPECT_NE(dynamic_cast<CMemRecPerm*>(second), nullptr);
  EXPECT_NE(m->GetMemRecParaMgr(7, 4), nullptr);
  EXPECT_NE(m->GetMemRecParaMgr(8, 0), nullptr);
  // Record 8 has a paragraph manager in plan 0 but none in plan 1, while record 7 has one in plan
  // 4. Callers must therefore expect null for some plans.
  EXPECT_EQ(m->GetMemRecParaMgr(8, 1), nullptr);
  EXPECT_EQ(m->GetMemRecParaMgr(22, 0), nullptr);
  EXPECT_EQ(dynamic_cast<CMemRecParaMgr*>(m->GetRec(30, 0)), nullptr);
  EXPECT_EQ(m->GetRecordSection(22, 3), 1163);

  // This member never had Init, so it holds no client record. The permanent record depends on one,
  // but the yearly record does not.
  CFamMemAllData bare(&family, 2);
  EXPECT_EQ(bare.GetRec(1, 0), nullptr) << "no client record, no permanent record";
  EXPECT_NE(bare.GetRec(22, 0), nullptr);
}

// Follows two records through their sections: record 2 is stored in section 1032 and record 30 in
// 1017, so record ids and section numbers do not run in the same order.
TEST_F(FamMemTest, CommitWritesDirtyRecordsAndCollectsRemovals) {
  auto m = Member(&family, 1, Client(501, 1));
  const std::vector<uint8_t> a = Bytes(40, 1);
  m->GetRec(2, 0)->Set(a.data(), 40, true);
  m->GetRec(30, 0)->Set(a.data(), 40, true);
  int error = 0;
  ASSERT_TRUE(m->Commit(&error));
  EXPECT_TRUE(family.file().AccessSection(1032));
  EXPECT_TRUE(family.file().AccessSection(1017));

  // Two records to remove (one never stored) go in one removal call.
  m->GetRec(2, 0)->MarkForDeletion(true);
  // Record 24 was never stored, yet marking it makes it a pending removal like record 2. The
  // commit must accept a removal with nothing behind it and leave the record no longer dirty.
  m->GetRec(24, 0)->MarkForDeletion(true);
  // The counter is reset so that it covers this commit alone; a removal call per record would give
  // 2.
  family.removal_calls_ = 0;
  ASSERT_TRUE(m->Commit(&error));
  EXPECT_EQ(family.removal_calls_, 1);
  EXPECT_FALSE(family.file().AccessSection(1032));
  EXPECT_FALSE(m->GetRec(24, 0)->IsDirty());
  EXPECT_TRUE(family.file().AccessSection(1017));

  // Nothing is written after a failed family load.
  m->GetRec(30, 0)->Set(a.data(), 30, true);
  // The record was changed just above, so this commit has something to write and its refusal comes
  // from the flag. The flag is put back so the family file is usable again.
  family.read_security_failed_ = true;
  EXPECT_FALSE(m->Commit(&error));
  family.read_security_failed_ = false;
}

// Sections belong to a member by thousands: record 2 is at 1032 for member 1 and at 2032 for
// member 2. Deleting member 1 must clear its own range and leave the other member and low-numbered
// sections of the family file in place.
TEST_F(FamMemTest, MemberMarkedForDeleteLosesItsWholeRange) {
  auto m1 = Member(&family, 1, Client(501, 1));
  auto m2 = Member(&family, 2, Client(502, 2));
  const std::vector<uint8_t> a = Bytes(30, 3);
  for (CFamMemAllData* m : {m1.get(), m2.get()}) {
    m->GetRec(2, 0)->Set(a.data(), 30, true);
    m->GetRec(59, 6)->Set(a.data(), 30, true);
    int error = 0;
    ASSERT_TRUE(m->Commit(&error));
  }
  ASSERT_TRUE(family.file().WriteSection(5, a.data(), 30));
  m1->SetMarkForDelete(true);
  EXPECT_TRUE(m1->IsDirty());
  int error = 0;
  ASSERT_TRUE(m1->Commit(&error));
  // The second number is record 59 of plan 6: 1000 for the member, 300 for the plan, and 53 within
  // the plan. It checks that the removal reaches the higher plans as well as plan 0.
  for (int s : {1032, 1000 + 300 + 43 + 10}) EXPECT_FALSE(family.file().AccessSection(s)) << s;
  for (int s : {2032, 5}) EXPECT_TRUE(family.file().AccessSection(s)) << s;
}

// Member types 3 and 4 repair the relation code of the permanent record.
TEST_F(FamMemTest, ChangeMemberTypeRepairsRelationCodes) {
  struct Case {
    unsigned type;
    const char* relation;
    char code702;
    const char* want;
  };
  // Columns are the new type, the relation code at bytes 110 and 111, byte 106, and the relation
  // code expected afterwards. In the first row type 3 turns 02 into 03; in the third, 15 with a
  // blank byte 106 becomes two blanks; in the fourth, 07 survives a change to type 4.
  const Case cases[] = {
      {3, "02", '1', "03"}, {4, "01", '2', "04"}, {3, "15", ' ', "  "},
      {4, "07", '1', "07"}, {1, "02", '1', "01"},
  };
  for (const Case& c : cases) {
    auto m = Member(&family, 1, Client(501, 2));
    std::vector<uint8_t> perm(150, 0);
    std::memcpy(perm.data() + 110, c.relation, 2);
    perm[106] = static_cast<uint8_t>(c.code702);
    m->GetPermRec()->Set(perm.data(), 150, false);
    ASSERT_TRUE(m->ChangeMemberType(c.type));
    EXPECT_EQ(m->GetClientType(), c.type);
    EXPECT_EQ(m->GetCKvDbRec()->GetClientType(), c.type);
    EXPECT_TRUE(m->GetCKvDbRec()->IsDirty());
    const uint8_t* stored = m->GetPermRec()->Data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored) + 110, 2), c.want) << c.relation;
    // The type is kept in the permanent record as well as in the client record. Both must change
    // together, because the client record is refreshed from the permanent one.
    EXPECT_EQ(stored[132], c.type);
  }
  auto m = Member(&family, 1, Client(501, 1));
  // Accepted types run from 1 to 4, and the values just outside that range are refused.
  EXPECT_FALSE(m->ChangeMemberType(0));
  EXPECT_FALSE(m->ChangeMemberType(5));
}

TEST_F(FamMemTest, CalculatedResultsByYear) {
  struct Case {
    int year;
    bool carry_forward;
  };
  // The year limit comes from the context, not from the 2024 family file. Carry-forward record 23
  // counts as a calculated result in 2001 but is kept from 2002, so the two cases sit on either
  // side of the change.
  for (const Case c : {Case{2001, true}, Case{2002, false}}) {
    kvw::Ctx().taxYear = c.year;
    auto m = Member(&family, 1, Client(501, 1));
    m->RemoveCalcResults(0);
    for (int id : {11, 12, 30, 35, 39}) EXPECT_TRUE(m->GetRec(id, 0)->IsMarkForDeletion()) << id;
    EXPECT_FALSE(m->GetRec(22, 0)->IsMarkForDeletion());
    EXPECT_EQ(m->GetRec(23, 0)->IsMarkForDeletion(), c.carry_forward) << c.year;
    // Removal works on one plan at a time; the same record id in plan 1 stays unmarked.
    EXPECT_FALSE(m->GetRec(30, 1)->IsMarkForDeletion());
  }
  auto m = Member(&family, 1, Client(501, 1));
  m->RemoveCalcResultsAllPlans();
  EXPECT_TRUE(m->GetRec(37, 6)->IsMarkForDeletion());
  EXPECT_TRUE(m->GetRec(12, 3)->IsMarkForDeletion());
}

TEST_F(FamMemTest, PrintQueueCopiesEveryBufferIntoTheSnapshot) {
  struct Case {
    int jurisdiction;
    int buffers;
    int first_target;
  };
  // The first case leaves eight old snapshot records to be removed, 52 to 59; the second fills 40
  // to 49, so nothing is left over.
  for (const Case c : {Case{2, 2, 50}, Case{1, 10, 40}}) {
    TempDir d;
    TestFamilyFile f(d.Sub("500.P24"), 2024);
    auto m = Member(&f, 1, Client(501, 1));
    // An old snapshot that the copy replaces.
    for (int t = 0; t < 10; ++t) m->GetRec(c.first_target + t, 0)->Set(Bytes(8, 9).data(), 8, true);
    int error = 0;
    ASSERT_TRUE(m->Commit(&error));
    for (int i = 0; i < c.buffers; ++i) {
      // Byte 98, the chain flag, is i + 98 * 7 modulo 256, which is 174 for the first buffer and
      // 183 for the tenth. Since it is nonzero in all of them, the queue here ends at the first
      // missing buffer or after the tenth, not at a clear flag.
      m->GetRec(30 + i, 0)->Set(Bytes(200, static_cast<uint8_t>(i)).data(), 200, true);
    }
    ASSERT_TRUE(m->Commit(&error));
    error = 0;
    ASSERT_TRUE(m->CopyPrintQueueToLockedJur(c.jurisdiction, &error));
    for (int i = 0; i < c.buffers; ++i) {
      // A separate record object has no data yet and must read the file. As this happens before
      // the next commit, a snapshot that existed only in the member's local records would not
      // pass.
      CMemRec fresh(m.get(), c.first_target + i, 0);
      // The snapshot holds the buffer as its read hands it out.
      EXPECT_EQ(Read(&fresh), Read(m->GetRec(30 + i, 0)))
          << "written at once: " << c.first_target + i;
    }
    // The copy only marks leftover targets; it is this commit that removes their sections.
    ASSERT_TRUE(m->Commit(&error));
    for (int t = c.buffers; t < 10; ++t) {
      EXPECT_FALSE(f.file().AccessSection(m->GetRecordSection(c.first_target + t, 0)))
          << c.first_target + t;
    }
  }
  // Member 2 of the fixture's file has no print records, so the copy reports error 1 for a missing
  // queue.
  auto empty = Member(&family, 2, Client(502, 1));
  int error = 0;
  EXPECT_FALSE(empty->CopyPrintQueueToLockedJur(2, &error));
  EXPECT_EQ(error, 1);
}

// The snapshot takes the queue as its chain flags lead, and only once every
// buffer of it could be read.
TEST_F(FamMemTest, PrintQueueSnapshotIsTheWholeChainOrNothing) {
  TempDir d;
  TestFamilyFile f(d.Sub("500.P24"), 2024);
  auto m = Member(&f, 1, Client(501, 1));
  std::vector<std::vector<uint8_t>> old_snapshot;
  for (int t = 0; t < 5; ++t) {
    old_snapshot.push_back(Bytes(300, static_cast<uint8_t>(40 + t)));
    m->GetRec(40 + t, 0)->Set(old_snapshot.back().data(), 300, true);
  }
  // Buffers 30 and 31 chain on; 32 ends the queue, and 33 behind it is stale.
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> b = Bytes(200, static_cast<uint8_t>(i));
    // The flags become 1, 1, 0, 0 for buffers 30 to 33, so the queue is the first three buffers
    // even though a fourth is stored.
    b[98] = i < 2 ? 1 : 0;
    m->GetRec(30 + i, 0)->Set(b.data(), 200, true);
  }
  int error = 0;
  ASSERT_TRUE(m->Commit(&error));

  auto fresh = [&] { return Member(&f, 1, Client(501, 1)); };
  // Reads through a new member so that the result shows the file, not records already loaded or
  // marked in the member under test.
  auto snapshot_on_file = [&] {
    auto reader = fresh();
    std::vector<std::vector<uint8_t>> v;
    for (int t = 0; t < 5; ++t) v.push_back(Read(reader->GetRec(40 + t, 0)));
    return v;
  };
  const auto before = snapshot_on_file();

  m = fresh();
  // Loading buffer 30 first means the single injected failure falls on buffer 31, in the middle of
  // the chain.
  Read(m->GetRec(30, 0));
  f.failing_reads_ = 1;  // buffer 31 cannot be read
  const int writes = f.writes_;
  error = 0;
  EXPECT_FALSE(m->CopyPrintQueueToLockedJur(1, &error));
  EXPECT_EQ(error, FILE_ERR_OPEN);
  EXPECT_EQ(f.writes_, writes) << "nothing written before every buffer was read";
  EXPECT_EQ(snapshot_on_file(), before);

  // Undo makes record 31 forget its failed read, so the second copy reads it from the file again;
  // the injected failure is already used up.
  m->GetRec(31, 0)->UndoAllChanges();
  ASSERT_TRUE(m->CopyPrintQueueToLockedJur(1, &error));
  ASSERT_TRUE(m->Commit(&error));
  const auto after = snapshot_on_file();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(after[t], Read(m->GetRec(30 + t, 0))) << t;
  EXPECT_TRUE(after[3].empty()) << "no copy of a buffer behind a clear chain flag";
  EXPECT_TRUE(after[4].empty()) << "the old snapshot's last buffers are gone";
}

// The source is never committed, so its records exist only in memory. The copy must take them from
// the source's local records, across several plans, and not from the file.
TEST_F(FamMemTest, CopyRecsFromCopiesParagraphsAndYearlyData) {
  auto source = Member(&family, 1, Client(501, 1));
  CPara* para = source->GetMemRecParaMgr(7, 2)->GetPara(4, 1, true);
  para->SetText("note", 4, 0, 0);
  source->GetMemRecParaMgr(8, 0)->GetPara(5, 1, true)->SetText("master", 6, 0, 0);
  const std::vector<uint8_t> yearly = KeywordRecord(20, {{100, "v"}});
  source->GetRec(22, 4)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
  // Records are copied whole, whatever their size.
  const std::vector<uint8_t> large = KeywordRecord(20, {{101, std::string(70000, 'L')}});
  source->GetRec(22, 5)->Set(large.data(), static_cast<unsigned>(large.size()), true);

  auto target = Member(&family, 2, Client(502, 1));
  ASSERT_TRUE(target->CopyRecsFrom(source.get()));
  CPara* copied = target->GetMemRecParaMgr(7, 2)->GetPara(4, 1);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(std::string(copied->GetText(), copied->GetTextLength()), "note");
  // Copied records must be dirty, or the target's next commit would not store them.
  EXPECT_TRUE(target->GetMemRecParaMgr(7, 2)->IsDirty());
  EXPECT_NE(target->GetMemRecParaMgr(8, 0)->GetPara(5, 1), nullptr);
  EXPECT_EQ(Read(target->GetRec(22, 4)), AsStored(yearly));
  EXPECT_EQ(Read(target->GetRec(22, 5)), AsStored(large));
  EXPECT_TRUE(target->GetRec(22, 4)->IsDirty());
}

TEST_F(FamMemTest, MakeAllRecordsLocalCreatesStoredRecordsOnly) {
  auto m = Member(&family, 1, Client(501, 1));
  for (int id : {2, 22, 30}) m->GetRec(id, 0)->Set(Bytes(10, 1).data(), 10, true);
  int error = 0;
  ASSERT_TRUE(m->Commit(&error));
  auto fresh = Member(&family, 1, Client(501, 1));
  ASSERT_TRUE(fresh->MakeAllRecordsLocal());
  std::vector<int> ids;
  unsigned pos = 0;
  for (CMemRec* r = fresh->GetFirstLocalRec(&pos); r != nullptr; r = fresh->GetNextLocalRec(&pos)) {
    ids.push_back(r->GetRecId());
    // Records are created from the presence of their sections and stay unread, so making a
    // member's records local does not load their data.
    EXPECT_FALSE(r->IsLoaded());
  }
  // The order is neither that of creation (2, 22, 30) nor that of section numbers, since record 30
  // at 1017 comes after record 2 at 1032.
  EXPECT_EQ(ids, (std::vector<int>{22, 2, 30})) << "in the section map's order";
  CFamMemAllData no_number(&family, 0);
  EXPECT_FALSE(no_number.MakeAllRecordsLocal());
}

TEST_F(FamMemTest, ClientRecordFollowsThePermanentRecord) {
  auto m = Member(&family, 1, Client(501, 1));
  std::vector<uint8_t> perm(150, 0);
  // Bytes 4 to 7 hold the account, the surname starts at byte 8, and byte 132 is the client type.
  std::memcpy(perm.data() + 4, "NEW1", 4);
  std::memcpy(perm.data() + 8, "Lavoie", 6);
  perm[132] = 1;
  m->GetPermRec()->Set(perm.data(), 150, false);
  SumRec_t* s = m->GetCSummaryRec()->GetSumRec();
  // The low six bits hold the code and the next six the year counted from 1980, so 5 | (44 << 6) =
  // 2821 means code 5 in 2024. The client record keeps the same pair three bits higher, hence the
  // shifts by 3 and 9 below.
  s->inactivity = static_cast<uint16_t>(5 | (44 << 6));  // code 5 in 2024
  // Cleared first so that the dirty flag checked later must come from the update.
  m->GetCKvDbRec()->SetDirty(false);
  ASSERT_TRUE(m->UpdateKvDbRec());
  const KvDbRec_t* rec = m->GetCKvDbRec()->GetKvDbRec();
  EXPECT_EQ(std::string(rec->name.person.surname, 6), "Lavoie");
  EXPECT_EQ((rec->statusFlags >> 3) & 0x3F, 5);
  EXPECT_EQ((rec->statusFlags >> 9) & 0x3F, 44);
  EXPECT_TRUE(m->GetCKvDbRec()->IsDirty());

  CFamMemAllData bare(&family, 2);
  EXPECT_FALSE(bare.UpdateKvDbRec());
}

// Operation 1 stores the code and year in the permanent record, while operation 0 reads them from
// the summary record. The test sets the summary by hand between the two calls, which is why 9 and
// 2020 come back and not 7 and 2023.
TEST_F(FamMemTest, InactivityCodeAndYear) {
  auto m = Member(&family, 1, Client(501, 1));
  m->GetPermRec()->Set(std::vector<uint8_t>(150, 0).data(), 150, false);
  int code = 7;
  int year = 2023;
  m->In_Re_Activate(1, &code, &year);
  EXPECT_EQ(kvw::bytes::GetU16(m->GetPermRec()->Data() + 134), 7 | (43 << 6));
  EXPECT_TRUE(m->GetPermRec()->IsDirty());
  m->GetCSummaryRec()->GetSumRec()->inactivity = static_cast<uint16_t>(9 | (40 << 6));
  code = 0;
  year = 0;
  m->In_Re_Activate(0, &code, &year);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(year, 2020);
  // With zero year bits the year must stay 0 and not be turned into 1980.
  m->GetCSummaryRec()->GetSumRec()->inactivity = 3;
  year = 0;
  m->In_Re_Activate(0, &code, &year);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(year, 0) << "no year recorded";
}

// The account and client number are held in several records. Changing either has to reach each
// copy, or a later refresh of one record from another would bring the old value back.
TEST_F(FamMemTest, AccountRenumberAndActivity) {
  auto m = Member(&family, 1, Client(501, 1));
  m->ChangeAcct("ZX");
  char acct[4];
  m->GetAcct(acct);
  EXPECT_EQ(std::string(acct, 2), "ZX");
  EXPECT_EQ(std::string(m->GetPermRec()->Data() + 4, m->GetPermRec()->Data() + 6), "ZX");
  EXPECT_TRUE(m->GetPermRec()->IsDirty());
  m->Renumber(501, 777);
  EXPECT_EQ(m->GetClientId(), 777);
  EXPECT_EQ(m->GetCKvDbRec()->GetClientId(), 777);
  EXPECT_EQ(m->GetCSummaryRec()->GetSumRec()->clientId, 777);
  ASSERT_TRUE(m->SetActive(true, 1999, false));
  EXPECT_TRUE(m->GetCKvDbRec()->IsActive(2024));
  EXPECT_EQ(m->IsActiveInYear(), 1);
  CFamMemAllData bare(&family, 2);
  EXPECT_FALSE(bare.SetActive(true, 0, false));
}

// What a member brings into the next year, by tax type.
TEST_F(FamMemTest, RollForwardRulesByTaxType) {
  struct Case {
    int tax_type;
    uint8_t mark;         // byte 125 of the source's permanent record
    bool filtered;        // corporation keywords leave the permanent and yearly records
    int inactivity_code;  // -1: the mark is left alone
  };
  // Filtering applies to tax types 2 and 4. Mark 1 becomes inactivity code 1 for types 1 and 2,
  // and mark 12 becomes code 12 for type 3, but type 1 leaves mark 12 where it is.
  const Case cases[] = {
      {1, 1, false, 1}, {2, 1, true, 1}, {3, 12, false, 12}, {4, 0, true, -1}, {1, 12, false, -1},
  };
  for (const Case& c : cases) {
    kvw::Ctx().taxType = c.tax_type;
    TempDir d;
    TestFamilyFile last_year(d.Sub("500.P23"), 2023);
    TestFamilyFile this_year(d.Sub("500.P24"), 2024);
    auto source = Member(&last_year, 1, Client(501, 1));
    std::vector<uint8_t> perm = KeywordRecord(150, {{1016, "kept"}, {20130, "yearly"}});
    perm[125] = c.mark;
    source->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
    // Keyword 135 is dropped in the filtered cases and 500 always survives, so one record shows
    // both outcomes.
    const std::vector<uint8_t> carry = KeywordRecord(20, {{135, "perm"}, {500, "carried"}});
    source->GetRec(23, 0)->Set(carry.data(), static_cast<unsigned>(carry.size()), true);
    source->GetMemRecParaMgr(8, 0)->GetPara(1, 1, true)->SetText("m", 1, 0, 0);

    auto target = Member(&this_year, 1, Client(501, 1));
    SumRec_t* s = target->GetCSummaryRec()->GetSumRec();
    s->yearStatus = 5;
    // Starting with every bit set makes cleared bits visible. Status bits are counted from the
    // top, so bit 0 is 0x80000000 and bits 3 to 7 together are 0x1F000000.
    s->clientStatus = 0xFFFFFFFFu;
    ASSERT_TRUE(target->RollForward(source.get())) << c.tax_type;
    EXPECT_EQ(uint32_t{s->yearStatus}, 0u);
    EXPECT_EQ(s->clientStatus & 0x1F000000u, 0u) << "status bits 3-7 belong to a year";
    EXPECT_EQ(s->prevYrSaveLevel, 1);

    const std::vector<uint8_t> got = ReadPerm(target->GetPermRec());
    // The permanent record has a fixed part of 150 bytes; what follows is the keywords, compared
    // separately because the fixed part changes.
    const std::vector<uint8_t> keywords(got.begin() + 150, got.end());
    const std::vector<uint8_t> want_keywords =
        c.filtered ? KeywordRecord(0, {{1016, "kept"}})
                   : KeywordRecord(0, {{1016, "kept"}, {20130, "yearly"}});
    EXPECT_EQ(keywords, want_keywords) << c.tax_type;
    if (c.inactivity_code < 0) {
      EXPECT_EQ(got[125], c.mark) << c.tax_type;
    } else {
      EXPECT_EQ(got[125], 0) << c.tax_type;
      EXPECT_EQ(kvw::bytes::GetU16(got.data() + 134) & 0x3F, c.inactivity_code) << c.tax_type;
      EXPECT_NE(s->clientStatus & 0x80000000u, 0u) << "inactive: status bit 0";
    }
    // Last year's carry-forward, record 23 of the source, arrives as this year's yearly record 22.
    const std::vector<uint8_t> yearly = Read(target->GetRec(22, 0));
    const std::vector<uint8_t> want_yearly =
        c.filtered ? KeywordRecord(20, {{500, "carried"}}) : carry;
    EXPECT_EQ(yearly, AsStored(want_yearly)) << c.tax_type;
    EXPECT_NE(target->GetMemRecParaMgr(8, 0)->GetPara(1, 1), nullptr);
    EXPECT_TRUE(target->GetPermRec()->IsDirty());
  }
}

TEST_F(FamMemTest, RollForwardKeepsExistingYearlyDataAndSkipsOlderYears) {
  TestFamilyFile last_year(dir.Sub("500.P23"), 2023);
  TestFamilyFile older(dir.Sub("500.P22"), 2022);
  for (TestFamilyFile* from : {&last_year, &older}) {
    auto source = Member(from, 1, Client(501, 1));
    const std::vector<uint8_t> perm = KeywordRecord(150, {{1016, "v"}});
    source->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
    const std::vector<uint8_t> carry = KeywordRecord(20, {{500, "carried"}});
    source->GetRec(23, 0)->Set(carry.data(), static_cast<unsigned>(carry.size()), true);
    source->GetMemRecParaMgr(8, 0)->GetPara(1, 1, true)->SetText("m", 1, 0, 0);

    auto target = Member(&family, 1, Client(501, 1));
    const std::vector<uint8_t> own = KeywordRecord(20, {{600, "own"}});
    target->GetRec(22, 0)->Set(own.data(), static_cast<unsigned>(own.size()), true);
    // From the year before: the yearly data already there wins and the result is false.
    const bool from_last_year = from == &last_year;
    // False does not mean nothing was done: the permanent record and paragraphs are still copied.
    // From 2022 no carry-forward into the yearly record is due, so existing data is no conflict
    // and the result is true.
    EXPECT_EQ(target->RollForward(source.get()), !from_last_year);
    EXPECT_EQ(Read(target->GetRec(22, 0)), AsStored(own));
    EXPECT_EQ(ReadPerm(target->GetPermRec()).size(), perm.size())
        << "the permanent record is copied";
    EXPECT_NE(target->GetMemRecParaMgr(8, 0)->GetPara(1, 1), nullptr);
  }
  CFamMemAllData bare(&family, 1);
  auto source = Member(&last_year, 1, Client(501, 1));
  EXPECT_FALSE(bare.RollForward(source.get())) << "no permanent record";
}

// A permanent record built from the client record, stored and used to refresh
// the client and summary records, changes nothing the client record held:
// restriction, inactivity, client type, the entity's date.
TEST_F(FamMemTest, BuiltPermanentRecordChangesNothingTheClientRecordHeld) {
  struct Case {
    int tax_type;
    int32_t id;
    unsigned type;
  };
  const Case cases[] = {{1, 500, 1}, {1, 502, 2}, {1, 503, 3}, {1, 504, 4},
                        {2, 500, 1}, {3, 500, 1}, {4, 500, 1}};
  for (const Case& c : cases) {
    kvw::Ctx().taxType = c.tax_type;
    TempDir d;
    TestFamilyFile f(d.Sub("500.P24"), 2024);
    // Family links for the cases: client 500 is the head and 502 the spouse, while 503 and 504 are
    // neither.
    f.head_ = 500;
    f.spouse_ = 502;
    KvDbRec_t rec = Client(c.id, c.type);
    rec.statusFlags =
        static_cast<uint16_t>(kvw::kKvDbRestricted | kvw::kKvDbNewRecord |
                              (5 << kvw::kKvDbInactCodeShift) | (40 << kvw::kKvDbInactYearShift));
    rec.keyDate = 20200315;
    // The name is exactly 20 bytes long and is copied without its terminating zero.
    if (c.tax_type != 1) std::memcpy(rec.name.entityName, "Gagnon Holdings Inc.", 20);
    auto m = Member(&f, 1, rec);
    SumRec_t* s = m->GetCSummaryRec()->GetSumRec();
    s->clientStatus = 0x40000000u;  // a bit the application set
    m->GetCKvDbRec()->SetDirty(false);

    const std::vector<uint8_t> built = ReadPerm(m->GetPermRec());
    ASSERT_EQ(built.size(), 150u) << c.tax_type << "/" << c.type;
    EXPECT_TRUE(m->GetPermRec()->IsDirty());
    EXPECT_EQ(built[124], '1') << c.tax_type << "/" << c.type;
    EXPECT_EQ(kvw::bytes::GetU16(built.data() + 134), 5 | (40 << 6));
    ASSERT_TRUE(m->UpdateSumRec());
    EXPECT_TRUE(m->UpdateKvDbRec());
    int error = 0;
    ASSERT_TRUE(m->Commit(&error));

    // Compares the whole client record, so any field lost on the way from client record to
    // permanent record and back shows up.
    EXPECT_EQ(std::memcmp(m->GetCKvDbRec()->GetKvDbRec(), &rec, sizeof rec), 0)
        << c.tax_type << "/" << c.type;
    // UpdateKvDbRec returned true, but since it changed no value the record must not become dirty.
    EXPECT_FALSE(m->GetCKvDbRec()->IsDirty()) << c.tax_type << "/" << c.type;
    EXPECT_TRUE(m->IsRestricted());
    EXPECT_EQ(s->inactivity & 0xFFF, 5 | (40 << 6));
    const uint32_t status = s->clientStatus;  // a packed field: read by value
    // The exact value also shows that inactivity did not add status bit 0 here, unlike the build
    // without a summary record below.
    EXPECT_EQ(status, 0x40000000u) << "the summary keeps its status bits";
    EXPECT_EQ(m->GetClientType(), c.type);
  }
  // Without a summary record, inactivity marks the client inactive (status bit 0).
  uint8_t out[150];
  KvDbRec_t inactive = Client(501, 1);
  inactive.statusFlags = static_cast<uint16_t>(3 << kvw::kKvDbInactCodeShift);
  kvw::perm::BuildFromClientRecord(inactive, true, out);
  EXPECT_EQ(kvw::bytes::GetU32(out + 112), 0x80000000u);
  // Byte 124 is zero for a client without the restricted flag, against the character '1' in the
  // restricted cases above.
  EXPECT_EQ(out[124], 0);
}

}  // namespace
