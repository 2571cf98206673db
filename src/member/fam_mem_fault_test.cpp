// What a member commits when the family file fails it once: every change that
// could not be written is still there for the next commit, which finishes
// the job, and a fresh member reads exactly what was committed. Also records
// that are never written because they were never read, and undo.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/fam_mem_test_util.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"
#include "member/mem_rec_test_util.h"
#include "testing/temp_dir.h"

namespace {

using kvw::testing::AsStored;
using kvw::testing::Client;
using kvw::testing::KeywordRecord;
using kvw::testing::Member;
using kvw::testing::MessageRecorder;
using kvw::testing::Read;
using kvw::testing::TempDir;
using kvw::testing::TestFamilyFile;

// Fixed parts of zeros: reads patch some of their fields from the summary record.
const std::vector<uint8_t> kOldYearly = KeywordRecord(20, {{100, "old"}});
const std::vector<uint8_t> kNewYearly = KeywordRecord(20, {{100, "new"}, {101, "more"}});
const std::vector<uint8_t> kPrint = KeywordRecord(100, {{7, "printed page"}});

// Everything the tests store for a member, as a fresh member object reads it.
struct Stored {
  std::vector<uint8_t> yearly;
  std::vector<uint8_t> print;
  std::vector<std::string> paragraphs;  // "type.instance text" in list order

  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stored& s) {
  os << "yearly " << s.yearly.size() << " print " << s.print.size() << " paragraphs";
  for (const std::string& p : s.paragraphs) os << " [" << p << "]";
  return os;
}

std::vector<std::string> Paragraphs(CMemRecParaMgr* m) {
  std::vector<std::string> out;
  if (m == nullptr) return out;
  m->GetPara(0, 0);  // a lookup loads the record
  unsigned pos = 0;
  for (CPara* p = m->GetFirst(&pos); p != nullptr; p = m->GetNext(&pos)) {
    out.push_back(std::to_string(p->GetType()) + "." + std::to_string(p->GetInstance()) + " " +
                  std::string(p->GetText(), p->GetTextLength()));
  }
  return out;
}

class FamMemFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvw::Ctx().taxType = 1;
    kvw::Ctx().taxYear = 2024;
    NewFile();
  }
  void TearDown() override { kvw::ResetContextForTesting(); }

  // A new family file holding the original contents of member 1.
  void NewFile() {
    dir_ = std::make_unique<TempDir>();
    family_ = std::make_unique<TestFamilyFile>(dir_->Sub("500.P24"), 2024);
    auto m = Fresh();
    m->GetRec(22, 0)->Set(kOldYearly.data(), static_cast<unsigned>(kOldYearly.size()), true);
    m->GetRec(30, 0)->Set(kPrint.data(), static_cast<unsigned>(kPrint.size()), true);
    m->GetMemRecParaMgr(7, 0)->GetPara(1, 1, true)->SetText("old", 3, 0, 0);
    int error = 0;
    ASSERT_TRUE(m->Commit(&error));
  }

  TestFamilyFile& family() { return *family_; }
  std::unique_ptr<CFamMemAllData> Fresh() { return Member(family_.get(), 1, Client(501, 1)); }

  Stored Reload() {
    auto m = Fresh();
    return {Read(m->GetRec(22, 0)), Read(m->GetRec(30, 0)), Paragraphs(m->GetMemRecParaMgr(7, 0))};
  }

  static Stored Original() { return {AsStored(kOldYearly), AsStored(kPrint), {"1.1 old"}}; }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestFamilyFile> family_;
};

// One failure injected through the family file, then the same commit again.
TEST_F(FamMemFaultTest, SecondCommitFinishesWhatAFailedOneCouldNot) {
  using Expect = std::function<void(Stored*)>;  // applied to the original contents
  const Expect unchanged = [](Stored*) {};
  struct Case {
    const char* name;
    int TestFamilyFile::*fault;
    std::function<void(CFamMemAllData*)> change;
    Expect after_failure;
    Expect after_retry;
  };
  const auto new_yearly = [](Stored* s) { s->yearly = AsStored(kNewYearly); };
  const Case cases[] = {
      {"record write", &TestFamilyFile::failing_writes_,
       [](CFamMemAllData* m) {
         m->GetRec(22, 0)->Set(kNewYearly.data(), static_cast<unsigned>(kNewYearly.size()), true);
       },
       unchanged, new_yearly},
      {"paragraph write", &TestFamilyFile::failing_writes_,
       [](CFamMemAllData* m) {
         m->GetMemRecParaMgr(7, 0)->GetPara(1, 1)->SetText("new", 3, 0, 0);
         m->GetMemRecParaMgr(7, 0)->GetPara(1, 2, true)->SetText("added", 5, 0, 0);
       },
       unchanged,
       [](Stored* s) {
         s->paragraphs = {"1.1 new", "1.2 added"};
       }},
      {"record removal", &TestFamilyFile::failing_removals_,
       [](CFamMemAllData* m) { m->GetRec(30, 0)->MarkForDeletion(true); }, unchanged,
       [](Stored* s) { s->print.clear(); }},
      {"removal beside a write", &TestFamilyFile::failing_removals_,
       [](CFamMemAllData* m) {
         m->RemoveCalcPrint(0);
         m->GetRec(22, 0)->Set(kNewYearly.data(), static_cast<unsigned>(kNewYearly.size()), true);
       },
       new_yearly,
       [](Stored* s) {
         s->print.clear();
         s->yearly = AsStored(kNewYearly);
       }},
      {"whole member", &TestFamilyFile::failing_removals_,
       [](CFamMemAllData* m) { m->SetMarkForDelete(true); }, unchanged,
       [](Stored* s) { *s = Stored{}; }},
  };
  for (const Case& c : cases) {
    NewFile();
    auto m = Fresh();
    c.change(m.get());
    family().*c.fault = 1;
    int error = 0;
    EXPECT_FALSE(m->Commit(&error)) << c.name;
    EXPECT_EQ(family().*c.fault, 0) << c.name << ": the fault was met";
    Stored want = Original();
    c.after_failure(&want);
    EXPECT_EQ(Reload(), want) << c.name;
    EXPECT_TRUE(m->IsDirty()) << c.name << ": the change is still to be written";
    EXPECT_TRUE(m->Commit(&error)) << c.name;
    want = Original();
    c.after_retry(&want);
    EXPECT_EQ(Reload(), want) << c.name;
  }
}

// Dropping the local data after a failed commit would lose the changes.
TEST_F(FamMemFaultTest, DropWithCommitKeepsWhatCouldNotBeWritten) {
  auto m = Fresh();
  m->GetRec(22, 0)->Set(kNewYearly.data(), static_cast<unsigned>(kNewYearly.size()), true);
  m->GetMemRecParaMgr(7, 0)->GetPara(1, 1)->SetText("new", 3, 0, 0);
  family().failing_writes_ = 1;  // the yearly record's write; the paragraphs' goes through
  EXPECT_FALSE(m->DropLocalData(true));
  EXPECT_TRUE(m->GetRec(22, 0)->IsDirty());
  EXPECT_EQ(Read(m->GetRec(22, 0)), AsStored(kNewYearly));
  Stored want = Original();
  want.paragraphs = {"1.1 new"};
  EXPECT_EQ(Reload(), want);
  ASSERT_TRUE(m->DropLocalData(true));
  EXPECT_FALSE(m->IsDirty());
  want.yearly = AsStored(kNewYearly);
  EXPECT_EQ(Reload(), want);
}

// A paragraph record whose read failed takes no additions (they would be
// written back without the stored paragraphs) until it is read again.
TEST_F(FamMemFaultTest, FailedReadBlocksParagraphAddsUntilReadAgain) {
  MessageRecorder messages;  // answers 0: do not retry
  auto m = Fresh();
  CMemRecParaMgr* paras = m->GetMemRecParaMgr(7, 0);
  family().failing_reads_ = 1;
  EXPECT_EQ(paras->GetPara(1, 2, true), nullptr);
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].category, 2);
  EXPECT_EQ(paras->GetLoadError(), FILE_ERR_OPEN);
  int error = 0;
  EXPECT_TRUE(m->Commit(&error));
  EXPECT_EQ(Reload(), Original());
  ASSERT_TRUE(paras->Load());
  ASSERT_NE(paras->GetPara(1, 2, true), nullptr);
  ASSERT_TRUE(m->Commit(&error));
  Stored want = Original();
  want.paragraphs = {"1.1 old", "1.2 "};
  EXPECT_EQ(Reload(), want);

  // The answer 1 retries the read at once.
  messages.answers = {1};
  auto again = Fresh();
  family().failing_reads_ = 1;
  EXPECT_EQ(Read(again->GetRec(22, 0)), AsStored(kOldYearly));
}

// The roll-forward puts last year's carry-forward into the yearly record only
// when that holds nothing: one it could not read is kept.
TEST_F(FamMemFaultTest, RollForwardKeepsAYearlyRecordItCouldNotRead) {
  MessageRecorder messages;
  TestFamilyFile last_year(dir_->Sub("500.P23"), 2023);
  auto source = Member(&last_year, 1, Client(501, 1));
  const std::vector<uint8_t> carry = KeywordRecord(20, {{500, "carried"}});
  source->GetRec(23, 0)->Set(carry.data(), static_cast<unsigned>(carry.size()), true);
  auto m = Fresh();
  family().failing_reads_ = 1;  // the read of this year's yearly record
  EXPECT_FALSE(m->RollForward(source.get()));
  EXPECT_EQ(family().failing_reads_, 0);
  int error = 0;
  m->Commit(&error);
  EXPECT_EQ(Reload().yearly, AsStored(kOldYearly));
}

// A record object that was never read holds nothing of its own: committing
// or dropping it with commit must not write over what is stored.
TEST_F(FamMemFaultTest, RecordsThatWereNeverReadAreNeverWritten) {
  struct Case {
    const char* name;
    std::function<void(CFamMemAllData*, CFamMemAllData*)> make;
  };
  const Case cases[] = {
      {"MakeAllRecordsLocal", [](CFamMemAllData* m, CFamMemAllData*) { m->MakeAllRecordsLocal(); }},
      {"GetMemRecParaMgr", [](CFamMemAllData* m, CFamMemAllData*) { m->GetMemRecParaMgr(7, 0); }},
      {"CopyRecsFrom, target side",
       [](CFamMemAllData* m, CFamMemAllData* empty) { m->CopyRecsFrom(empty); }},
  };
  for (const Case& c : cases) {
    auto m = Fresh();
    TestFamilyFile other(dir_->Sub("900.P24"), 2024);
    auto empty = Member(&other, 1, Client(900, 1));
    c.make(m.get(), empty.get());
    const int writes = family().writes_;
    unsigned pos = 0;
    for (CMemRec* r = m->GetFirstLocalRec(&pos); r != nullptr; r = m->GetNextLocalRec(&pos)) {
      EXPECT_TRUE(r->Commit()) << c.name << " " << r->GetRecId();
    }
    EXPECT_TRUE(m->DropLocalData(true)) << c.name;
    int error = 0;
    EXPECT_TRUE(m->Commit(&error)) << c.name;
    EXPECT_EQ(family().writes_, writes) << c.name;
    EXPECT_EQ(Reload(), Original()) << c.name;
  }
}

// Undo returns every kind of record to what is stored.
TEST_F(FamMemFaultTest, UndoAllChangesUndoesEveryRecordKind) {
  auto m = Fresh();
  m->GetRec(22, 0)->Set(kNewYearly.data(), static_cast<unsigned>(kNewYearly.size()), true);
  m->GetRec(30, 0)->MarkForDeletion(true);
  m->GetMemRecParaMgr(7, 0)->GetPara(1, 1)->SetText("new", 3, 0, 0);
  const std::vector<uint8_t> perm = KeywordRecord(150, {{1016, "changed"}});
  m->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
  unsigned pos = 0;
  for (CMemRec* r = m->GetFirstLocalRec(&pos); r != nullptr; r = m->GetNextLocalRec(&pos)) {
    r->UndoAllChanges();
    EXPECT_FALSE(r->IsDirty()) << r->GetRecId();
  }
  EXPECT_FALSE(m->IsDirty());
  EXPECT_EQ(Read(m->GetRec(22, 0)), AsStored(kOldYearly));
  EXPECT_FALSE(m->GetRec(30, 0)->IsMarkForDeletion());
  EXPECT_EQ(Paragraphs(m->GetMemRecParaMgr(7, 0)), std::vector<std::string>{"1.1 old"});
  EXPECT_EQ(kvw::testing::ReadPerm(m->GetPermRec()).size(), 150u) << "built, nothing is stored";
  int error = 0;
  ASSERT_TRUE(m->Commit(&error));
  EXPECT_EQ(Reload(), Original());
}

}  // namespace
