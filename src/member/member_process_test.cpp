// A member with all its records, committed by one process, loaded afresh by
// another and rolled forward into the next year there.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "member/fam_mem.h"
#include "member/fam_mem_test_util.h"
#include "member/keyword_area.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"
#include "member/record_read.h"
#include "summary/sum_rec.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace {

using kvw::testing::Client;
using kvw::testing::Member;
using kvw::testing::TestFamilyFile;

// Where the test keeps the member header (the family record is not built here).
constexpr int kHeaderSection = 5;

using Snapshot = std::map<std::pair<int, int>, std::vector<uint8_t>>;

// The fixed part is a byte pattern, seed + 3 * i cut to eight bits, so a shifted or truncated
// record shows up in a comparison. With seed 9 it runs 9, 12, 15 and so on. The keyword entries
// are appended behind it.
std::vector<uint8_t> Area(size_t fixed, std::initializer_list<std::pair<int, std::string>> kws,
                          uint8_t seed) {
  std::vector<uint8_t> v(fixed);
  for (size_t i = 0; i < fixed; ++i) v[i] = static_cast<uint8_t>(seed + 3 * i);
  for (const auto& [k, t] : kws) kvw::kwarea::AppendEntry(&v, static_cast<int16_t>(k), t);
  return v;
}

// Gives the member every record that Take reads. The pattern from Area reaches into fields that
// carry meaning, so those are overwritten with definite values before each Set.
void Fill(CFamMemAllData* m) {
  std::vector<uint8_t> perm = Area(150, {{1016, "Montreal"}, {14469, "note"}}, 1);
  // Blanks bytes 8 to 67 first. The two names are then copied in without a terminator and stay
  // padded with spaces; blanking afterwards would erase them.
  std::memset(perm.data() + 8, ' ', 60);
  std::memcpy(perm.data() + 8, "Cote", 4);
  std::memcpy(perm.data() + 38, "Anne", 4);
  std::memcpy(perm.data() + 82, "111-222-333", 11);
  std::memcpy(perm.data() + 94, "01-02-1980", 10);
  std::memcpy(perm.data() + 104, "00", 2);
  perm[124] = '0';
  perm[125] = 1;  // inactive from the next year on
  perm[132] = 1;
  // Zero here is what lets the test tell that the 1 it later finds in the low six bits came from
  // rolling forward.
  kvw::bytes::PutU16(perm.data() + 134, 0);
  kvw::bytes::PutI32(perm.data() + 68, 0);
  kvw::bytes::PutI32(perm.data() + 72, 0);
  m->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
  const std::string vars = "<VAR name=\"a\" value=\"1\"/> ";
  // The extra byte stores the terminating NUL as part of the record.
  m->GetRec(2, 0)->Set(vars.c_str(), static_cast<unsigned>(vars.size() + 1), true);
  // Plan 2 accounts for the bit 1u << 2 expected in the summary's planBits; plan 0 sets no bit
  // there.
  for (int plan : {0, 2}) {
    std::vector<uint8_t> yearly = Area(20, {{12502, "REP 40"}, {15642, "y"}}, 9);
    kvw::bytes::PutU32(yearly.data() + 14, 0);
    m->GetRec(22, plan)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
  }
  std::vector<uint8_t> carry = Area(20, {{135, "perm"}, {500, "carried"}}, 5);
  kvw::bytes::PutU32(carry.data() + 14, 0);  // no year processing status carried
  m->GetRec(23, 0)->Set(carry.data(), static_cast<unsigned>(carry.size()), true);
  for (int id : {30, 31}) {
    // The id is the seed, so the two pages differ from their first byte (30 against 31) and a
    // mix-up between them would be noticed.
    std::vector<uint8_t> page = Area(4000, {}, static_cast<uint8_t>(id));
    m->GetRec(id, 0)->Set(page.data(), static_cast<unsigned>(page.size()), true);
  }
  m->GetMemRecParaMgr(7, 0)->GetPara(1, 1, true)->SetText("year note", 9, 1, 2);
  m->GetMemRecParaMgr(8, 0)->GetPara(3, 1, true)->SetText("master\r\nnote", 12, 0, 0);
}

// Every record of the member as its reads hand it out; paragraph records as
// their serialized form.
Snapshot Take(CFamMemAllData* m) {
  // A record that cannot be read, or has no paragraphs, gets no key at all. The test relies on
  // this when it checks for absence with count().
  Snapshot s;
  kvw::RecordBytes r;
  if (kvw::ReadPermRecord(m->GetPermRec(), &r)) s[{1, 0}].assign(r.data(), r.data() + r.length());
  for (const auto& [id, plan] :
       std::vector<std::pair<int, int>>{{2, 0}, {22, 0}, {22, 2}, {23, 0}, {30, 0}, {31, 0}}) {
    if (kvw::ReadRecord(m->GetRec(id, plan), &r))
      s[{id, plan}].assign(r.data(), r.data() + r.length());
  }
  for (const auto& [id, plan] : std::vector<std::pair<int, int>>{{7, 0}, {8, 0}}) {
    CMemRecParaMgr* p = m->GetMemRecParaMgr(id, plan);
    // Paragraphs already in memory are serialized as they stand; only a manager that has not been
    // loaded goes to the file.
    if (!p->IsLoaded()) p->Load();
    if (p->GetSerializeLength() == 0) continue;  // no paragraphs
    std::vector<uint8_t> out(p->GetSerializeLength() + 18);
    unsigned got = 0;
    if (p->Serialize(out.data(), static_cast<unsigned>(out.size()), &got)) {
      out.resize(got);
      s[{id, plan}] = out;
    }
  }
  return s;
}

// Each record becomes id, plan and length in 12 bytes, followed by its data, so neighbouring
// records cannot run together unnoticed. The map's key order makes equal snapshots give equal
// bytes, which lets two processes compare them through a file.
std::vector<uint8_t> Flatten(const Snapshot& s) {
  std::vector<uint8_t> out;
  for (const auto& [key, bytes] : s) {
    uint8_t head[12];
    kvw::bytes::PutI32(head, key.first);
    kvw::bytes::PutI32(head + 4, key.second);
    kvw::bytes::PutU32(head + 8, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), head, head + 12);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// The summary and client records are refreshed before the commit, and the header is serialized
// only after it has succeeded. A failure at any step returns false without writing the header
// section.
bool CommitWithHeader(CFamMemAllData* m, TestFamilyFile* f) {
  m->UpdateSumRec();
  m->UpdateKvDbRec();
  int error = 0;
  if (!m->Commit(&error)) return false;
  uint8_t header[444];
  unsigned len = 0;
  return m->Serialize(header, sizeof header, &len) &&
         f->file().WriteSection(kHeaderSection, header, len);
}

// Returns null when the header section cannot be read or parsed. The member's records are read
// later through the family file, so that file must outlive the member.
std::unique_ptr<CFamMemAllData> LoadFromHeader(TestFamilyFile* f) {
  uint8_t header[444];
  unsigned got = 0;
  if (!f->file().ReadSection(kHeaderSection, header, sizeof header, &got)) return nullptr;
  auto m = std::make_unique<CFamMemAllData>(f, 0);
  unsigned used = 0;
  if (!m->Load(header, got, &used)) return nullptr;
  return m;
}

std::vector<uint8_t> HeaderBytes(TestFamilyFile* f) {
  std::vector<uint8_t> header(444);
  unsigned got = 0;
  f->file().ReadSection(kHeaderSection, header.data(), 444, &got);
  header.resize(got);
  return header;
}

// args: data path this year, expected snapshot file, next year's path, its snapshot file out.
KVW_CHILD_MAIN(load_and_roll_member) {
  // Each failing step has its own exit code, 90 to 95, so the parent's comparison with 0 shows
  // where the child stopped.
  if (args.size() != 4) return 90;
  kvw::Ctx().taxType = 1;
  kvw::Ctx().taxYear = 2023;
  TestFamilyFile family(args[0], 2023);
  auto m = LoadFromHeader(&family);
  if (!m) return 91;
  if (Flatten(Take(m.get())) != kvw::testing::ReadFileBytes(args[1])) return 92;

  // The year is switched before next year's file and member are created. Last year's member stays
  // alive because it supplies both the client record and the source for RollForward.
  kvw::Ctx().taxYear = 2024;
  TestFamilyFile next(args[2], 2024);
  auto rolled = std::make_unique<CFamMemAllData>(&next, 1);
  CKvDbRec client(m->GetCKvDbRec());
  rolled->Init(&client, 2024);
  if (!rolled->RollForward(m.get())) return 93;
  if (!CommitWithHeader(rolled.get(), &next)) return 94;
  return kvw::testing::WriteFileBytes(args[3], Flatten(Take(rolled.get()))) ? 0 : 95;
}

TEST(MemberProcessTest, SurvivesCommitFreshLoadElsewhereAndRollForward) {
  kvw::testing::TempDir dir;
  kvw::Ctx().taxType = 1;
  kvw::Ctx().taxYear = 2023;
  const std::string path = dir.Sub("500.P23");
  const std::string next_path = dir.Sub("500.P24");
  Snapshot committed;
  std::vector<uint8_t> header;
  {
    // This block closes before the child starts, so the members and the file object are gone and
    // the child works from what is on disk.
    TestFamilyFile family(path, 2023);
    auto m = Member(&family, 1, Client(500, 1, 12));
    Fill(m.get());
    ASSERT_TRUE(CommitWithHeader(m.get(), &family));
    header = HeaderBytes(&family);
    // A fresh load in this process sees what another process will see.
    auto fresh = LoadFromHeader(&family);
    ASSERT_NE(fresh, nullptr);
    committed = Take(fresh.get());
    // One permanent record, six from the plain list and two paragraph records.
    EXPECT_EQ(committed.size(), 9u);
    EXPECT_EQ(Take(m.get()), committed) << "what was set is what is stored";
    const SumRec_t* s = fresh->GetCSummaryRec()->GetSumRec();
    EXPECT_EQ(kvw::GetSumText(*s, 9), "Montreal");
    EXPECT_EQ(kvw::GetSumText(*s, 25), "T1135:ACK");
    EXPECT_EQ(s->planBits, 1u << 2);
  }
  ASSERT_TRUE(kvw::testing::WriteFileBytes(dir.Sub("expected"), Flatten(committed)));
  ASSERT_EQ(kvw::testing::RunChild("load_and_roll_member",
                                   {path, dir.Sub("expected"), next_path, dir.Sub("rolled")}),
            0);

  // The child's context changes stayed in its own process, so the year is set here again.
  kvw::Ctx().taxYear = 2024;
  TestFamilyFile next(next_path, 2024);
  auto rolled = LoadFromHeader(&next);
  ASSERT_NE(rolled, nullptr);
  const Snapshot got = Take(rolled.get());
  EXPECT_EQ(Flatten(got), kvw::testing::ReadFileBytes(dir.Sub("rolled")));
  // Last year's carry-forward is this year's yearly record; the yearly data of last year is not.
  EXPECT_EQ(got.at({22, 0}), committed.at({23, 0}));
  EXPECT_EQ(got.count({22, 2}), 0u);
  EXPECT_EQ(got.at({8, 0}), committed.at({8, 0}));
  EXPECT_EQ(got.count({7, 0}), 0u) << "year paragraphs stay in their year";
  const std::vector<uint8_t>& perm = got.at({1, 0});
  EXPECT_EQ(perm[125], 0);
  // The pattern in Fill leaves this bit clear: byte 115 is 1 + 345 = 346, cut to 0x5A. Rolling
  // forward must have set it.
  EXPECT_EQ(kvw::bytes::GetU32(perm.data() + 112) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(kvw::bytes::GetU16(perm.data() + 134) & 0x3F, 1);
  // Everything past the 150 fixed bytes is keyword entries, which have to carry over unchanged.
  EXPECT_EQ(std::vector<uint8_t>(perm.begin() + 150, perm.end()),
            std::vector<uint8_t>(committed.at({1, 0}).begin() + 150, committed.at({1, 0}).end()));
  const SumRec_t* s = rolled->GetCSummaryRec()->GetSumRec();
  EXPECT_EQ(s->prevYrSaveLevel, 1) << "no summary file for 2023";
  EXPECT_EQ(uint32_t{s->yearStatus}, 0u);
  EXPECT_EQ(kvw::GetSumText(*s, 25), "") << "the carried yearly record holds no form keywords";
  // The context is shared by the whole process, so later tests would otherwise inherit this tax
  // year.
  kvw::ResetContextForTesting();
}

}  // namespace
