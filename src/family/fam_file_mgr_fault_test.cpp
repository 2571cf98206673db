// The family file manager's operations with a write to a family file failing,
// each write in turn: an operation reports its failure, and no family file is
// left holding less than before it or than it reports (the database follows).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "family/family_testing.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"

namespace kvw {
namespace {

using testing::Client;
using testing::NewMember;
using testing::RecordBytes;
using testing::RecordOf;

constexpr int32_t kFile = 500;

// One data root per attempt: head and spouse in the database and in the
// family files of 2019 and 2020, each with a yearly record.
struct World {
  testing::ClientDbRoot t{recmgr::kFormatEngine};
  CFamFileMgr_DB mgr;

  World() {
    mgr.Init(t.root().path().c_str(), 1, 2020, 0);
    SetFamilyFileManager(&mgr);
    for (const KvDbRec_t& c : {Client(kFile, 1, kFile, 2017), Client(kFile + 1, 2, kFile, 2017)}) {
      t.Store(c);
    }
    for (int year : {2019, 2020}) {
      CFamFileDB fam(kFile, year, 1, true);
      for (int32_t id : {kFile, kFile + 1}) {
        KvDbRec_t r = t.Read(id);
        auto m = NewMember(&fam, r);
        m->GetRec(22, 0)->Set(RecordBytes(90, id).data(), 90, true);
        fam.AddMemberAndTakeOwnership(m.get());
        m.release();
      }
      int err = 0;
      fam.Commit(&err);
    }
  }
  ~World() { SetFamilyFileManager(nullptr); }

  // The ids a year's family file lists, and whether each reads its own record.
  std::vector<int32_t> Members(int32_t file, int year, bool* recordsIntact) {
    *recordsIntact = true;
    CFamFileDB fam(file, year, 1, false);
    if (!g_pCKVFileDir->FileExists(file, year) || !fam.InitializeFromFile(false)) return {};
    std::vector<int32_t> ids;
    for (unsigned i = 0; i < fam.GetMemberCount(true); ++i) {
      int32_t id = fam.GetMember(i)->GetClientId();
      ids.push_back(id);
      int32_t original = id == 900 ? kFile : id;
      if (original <= kFile + 1 && RecordOf(fam, id, 22) != RecordBytes(90, original)) {
        *recordsIntact = false;
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

using Ids = std::vector<int32_t>;

struct Operation {
  const char* name;
  // Runs the operation; true when it reports success.
  std::function<bool(World&)> run;
  // Checks the files and the database after it.
  std::function<void(World&, bool succeeded)> check;
};

void ExpectYears(World& w, int32_t file, const Ids& ids) {
  for (int year : {2019, 2020}) {
    bool intact = false;
    EXPECT_EQ(w.Members(file, year, &intact), ids) << year;
    EXPECT_TRUE(intact) << year;
  }
}

const Operation kOperations[] = {
    {"commit with a new member",
     [](World& w) {
       CFamFileDB* fam = w.mgr.GetFamFileForClient(kFile, 2020, 1, false, false, nullptr);
       if (fam == nullptr || !fam->InitializeFromFile(false)) return false;
       // Made in the database first, as the application does.
       int status = 0;
       std::unique_ptr<CKvDbRec> rec(
           w.t.db().orphanMakeNewKvDbRec(kFile + 2, kFile, 3, 0, 2017, "AC01", &status));
       if (!rec) return false;
       auto m = NewMember(fam, *rec->GetKvDbRec());
       m->GetRec(22, 0)->Set(RecordBytes(90, kFile + 2).data(), 90, true);
       if (!fam->AddMemberAndTakeOwnership(m.get())) return false;
       m.release();
       int err = 0;
       bool ok = fam->Commit(&err);
       fam->ReleaseFile();
       return ok;
     },
     [](World& w, bool ok) {
       bool intact = false;
       Ids ids = w.Members(kFile, 2020, &intact);
       EXPECT_TRUE(intact);
       if (ok) {
         EXPECT_EQ(ids, (Ids{kFile, kFile + 1, kFile + 2}));
         KvDbRec_t r = w.t.Read(kFile + 2);
         EXPECT_EQ(int32_t{r.fileId}, kFile);
       } else {
         EXPECT_TRUE(ids == (Ids{kFile, kFile + 1}) || ids == (Ids{kFile, kFile + 1, kFile + 2}));
       }
     }},
    {"roll a year forward",
     [](World& w) {
       std::unique_ptr<CFamFileDB> made(w.mgr.CreateFamilyForYear(kFile, 2021));
       return made != nullptr && made->GetMemberCount(true) == 2 &&
              w.mgr.HasFamilyRecord(kFile, 2021);
     },
     [](World& w, bool ok) {
       bool intact = false;
       EXPECT_EQ(w.Members(kFile, 2020, &intact), (Ids{kFile, kFile + 1}));
       EXPECT_TRUE(intact);
       if (ok || w.mgr.HasFamilyRecord(kFile, 2021)) {
         CFamFileDB fam(kFile, 2021, 1, false);
         ASSERT_TRUE(fam.InitializeFromFile(false));
         EXPECT_EQ(fam.GetMemberCount(true), 2u);
       }
     }},
    {"renumber the head",
     [](World& w) {
       int err = 0;
       return w.mgr.RenumberClient(kFile, 900, &err);
     },
     [](World& w, bool ok) {
       if (ok) {
         ExpectYears(w, 900, Ids{kFile + 1, 900});
         EXPECT_TRUE(w.t.db().IsExist(900));
       } else {
         ExpectYears(w, kFile, Ids{kFile, kFile + 1});
         EXPECT_FALSE(g_pCKVFileDir->FileExists(900, 2019));
         EXPECT_FALSE(g_pCKVFileDir->FileExists(900, 2020));
         EXPECT_TRUE(w.t.db().IsExist(kFile));
         EXPECT_FALSE(w.t.db().IsExist(900));
       }
     }},
    {"remove the spouse",
     [](World& w) { return w.mgr.RemoveClient(kFile + 1, false); },
     [](World& w, bool ok) {
       if (ok) {
         ExpectYears(w, kFile, Ids{kFile});
         EXPECT_FALSE(w.t.db().IsExist(kFile + 1));
         return;
       }
       // Each year as it was or without the spouse; the client kept.
       EXPECT_TRUE(w.t.db().IsExist(kFile + 1));
       for (int year : {2019, 2020}) {
         bool intact = false;
         Ids ids = w.Members(kFile, year, &intact);
         EXPECT_TRUE(intact) << year;
         EXPECT_TRUE(ids == (Ids{kFile, kFile + 1}) || ids == Ids{kFile}) << year;
       }
     }},
};

TEST(FamFileMgrFaultTest, EachFailingWriteLeavesEveryFamilyFileWhole) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      World w;
      ASSERT_TRUE(w.t.ok());
      // Writes to family files (and the copies and replacements beside them).
      uint64_t writes = 0;
      w.t.root().env().SetCallHook([&](platform::FaultOp kind, const std::string& path) {
        if (kind == platform::FaultOp::kWrite && path.find(".P") != std::string::npos) ++writes;
      });
      platform::FaultRule rule;
      rule.op = platform::FaultOp::kWrite;
      rule.nth = nth;
      rule.error = platform::Err::kDiskFull;
      rule.path_contains = ".P";
      w.t.root().env().AddRule(rule);
      bool ok = op.run(w);
      w.t.root().env().ClearRules();
      w.t.root().env().SetCallHook(nullptr);
      op.check(w, ok);
      if (writes < nth) {
        EXPECT_TRUE(ok) << "without a failure the operation succeeds";
        break;
      }
      ASSERT_LT(nth, 200u);
    }
  }
}

}  // namespace
}  // namespace kvw
