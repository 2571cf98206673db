// Family file managers of several real processes on one data root and one
// client database (on the library's own engine): users committing one family
// in orders the platform's call hook forces, two processes rolling one
// missing year forward, and renumbering while another process holds the
// family's lock or one of its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "family/family_testing.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "testing/child_process.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::Client;
using testing::NewMember;
using testing::RecordBytes;
using testing::RecordOf;

constexpr int kYear = 2020;
constexpr int32_t kFile = 500;

// A child's world: the context, its own handle on the shared client
// database, a summary file manager and a family file manager, as the flat
// API's initialisation will set them up.
class ChildWorld {
 public:
  ChildWorld(const std::string& root, const std::string& user)
      : context_(root, user), db_(testing::MasterDbPath(root, 1), 1) {
    SetClientDatabase(&db_.db());
    sums_.Init(root.c_str(), 1, kYear);
    g_pCSumFileMgr = &sums_;
    ok_ = db_.status() == 0 && mgr_.Init(root.c_str(), 1, kYear, 0);
    SetFamilyFileManager(&mgr_);
  }
  ~ChildWorld() {
    SetFamilyFileManager(nullptr);
    g_pCSumFileMgr = nullptr;
    SetClientDatabase(nullptr);
  }
  bool ok() const { return ok_; }
  CFamFileMgr_DB& mgr() { return mgr_; }

 private:
  struct Context {
    Context(const std::string& root, const std::string& user) {
      std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", root.c_str());
      Ctx().taxType = 1;
      Ctx().taxYear = kYear;
      SetUserId(user.c_str());
    }
  };
  Context context_;
  testing::OpenDb db_;
  CSumFileMgr sums_;
  CFamFileMgr_DB mgr_;
  bool ok_ = false;
};

platform::FaultEnv* ChildEnv() { return dynamic_cast<platform::FaultEnv*>(platform::GetEnv()); }

// At its nth call on the year's family file from now on, the child tells the
// parent (marker "ready-<tag>") and waits for its go ("go-<tag>") before the
// call goes on: the parent orders the children's steps.
void PauseAtFamilyFileCall(int year, int nth, const std::string& markers, const std::string& tag) {
  std::string name = std::to_string(kFile) + ".P" + std::to_string(year % 100);
  auto calls = std::make_shared<int>(0);
  ChildEnv()->SetCallHook([=](platform::FaultOp, const std::string& path) {
    if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0) {
      return;
    }
    if (++*calls != nth) return;
    testing::MakeMarker(platform::JoinPath(markers, "ready-" + tag));
    testing::WaitForMarker(platform::JoinPath(markers, "go-" + tag));
  });
}

// Written whole under another name first: the parent sees it complete.
void Report(const std::string& markers, const std::string& tag, const std::string& text) {
  std::string path = platform::JoinPath(markers, "done-" + tag);
  testing::WriteFileBytes(path + ".part", std::vector<uint8_t>(text.begin(), text.end()));
  platform::Env::Default()->RenameFile(path + ".part", path);
}

// Adds a member (id > 0) or changes the spouse's yearly record (id 0), commits
// when the parent says so and, when the commit is refused because the family
// changed meanwhile, takes the family afresh and does it again.
// args: root, user, id, markers, tag.
KVW_CHILD_MAIN(mgr_change_family) {
  if (args.size() != 5) return 90;
  ChildWorld world(args[0], args[1]);
  if (!world.ok()) return 91;
  const int32_t id = std::atoi(args[2].c_str());
  std::string result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = 0;
    CFamFileDB* fam = world.mgr().GetFamFileForClient(kFile, kYear, 1, false, false, &err);
    if (fam == nullptr || !fam->InitializeFromFile(false)) return 1;
    if (id > 0) {
      // A new client is made in the database first, as the application does
      // (a second attempt finds it there).
      int status = 0;
      std::unique_ptr<CKvDbRec> rec(
          attempt == 0 ? g_pCKvDb->orphanMakeNewKvDbRec(id, kFile, 3, 0, kYear, "AC01", &status)
                       : g_pCKvDb->orphanGetKvDbRec(id));
      if (!rec) {
        Report(args[3], args[4], "new client " + std::to_string(status));
        return 5;
      }
      auto m = NewMember(fam, *rec->GetKvDbRec());
      if (!m->GetRec(22, 0)->Set(RecordBytes(150, id).data(), 150, true)) return 2;
      if (!fam->AddMemberAndTakeOwnership(m.get())) return 3;
      m.release();
    } else {
      auto* spouse = static_cast<CFamMemAllData*>(fam->GetMemberById(kFile + 1));
      if (spouse == nullptr || !spouse->GetRec(22, 0)->Set(RecordBytes(99, 7).data(), 99, true)) return 4;
    }
    if (attempt == 0) PauseAtFamilyFileCall(kYear, 1, args[3], args[4]);
    bool ok = fam->Commit(&err);
    ChildEnv()->SetCallHook(nullptr);
    result += std::to_string(ok ? 0 : err) + " ";
    fam->ReleaseFile();
    world.mgr().ReleaseUnused();
    if (ok || err != kFamErrChangedElsewhere) break;
  }
  Report(args[3], args[4], result);
  return 0;
}

// Takes the family of a missing year, rolling it forward. When asked it
// pauses at its second call on that year's file: it has found the file
// missing and is about to make it. args: root, user, markers, tag, pause.
KVW_CHILD_MAIN(mgr_roll_forward) {
  if (args.size() != 5) return 90;
  ChildWorld world(args[0], args[1]);
  if (!world.ok()) return 91;
  if (args[4] == "1") PauseAtFamilyFileCall(kYear, 2, args[2], args[3]);
  int err = 0;
  CFamFileDB* fam = world.mgr().GetFamFileForClient(kFile, kYear, 1, true, false, &err);
  ChildEnv()->SetCallHook(nullptr);
  if (fam == nullptr) return 1;
  std::string ids;
  for (unsigned i = 0; i < fam->GetMemberCount(true); ++i) {
    ids += std::to_string(fam->GetMember(i)->GetClientId()) + " ";
  }
  Report(args[2], args[3], ids);
  return 0;
}

// Holds the family's lock as a running instance, or one year's family file,
// until the go. args: root, what ("lock" or a year), markers.
KVW_CHILD_MAIN(mgr_hold) {
  if (args.size() != 3) return 90;
  std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", args[0].c_str());
  Ctx().taxType = 1;
  SetUserId("CD");
  std::unique_ptr<platform::File> held;
  platform::OpenOptions o;
  CClientLockMgr locks;
  if (args[1] == "lock") {
    std::vector<uint8_t> settings(1000, 0);
    std::memcpy(settings.data() + CClientLockMgr::kUserIdOffset, "CD", 2);
    std::string file = platform::JoinPath(platform::JoinPath(args[0], "T1"), "KV#UCD.SET");
    if (!testing::WriteFileBytes(file, settings)) return 1;
    o.access = platform::Access::kRead;
    o.share = platform::Share::kDenyWrite;
    if (!platform::Env::Default()->OpenFile(file, o, &held).ok()) return 2;
    tagClientLock_t lock;
    if (!locks.Lock(&lock, kFile, nullptr, nullptr)) return 3;
  } else {
    std::string path;
    KvFamilyFilePath(args[0].c_str(), 1, std::atoi(args[1].c_str()), kFile, &path);
    o.share = platform::Share::kExclusive;
    if (!platform::Env::Default()->OpenFile(path, o, &held).ok()) return 4;
  }
  testing::MakeMarker(platform::JoinPath(args[2], "ready-hold"));
  return testing::WaitForMarker(platform::JoinPath(args[2], "go-hold")) ? 0 : 5;
}

class FamFileMgrProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    ASSERT_TRUE(mgr_.Init(t_.root().path().c_str(), 1, kYear, 0));
    SetFamilyFileManager(&mgr_);
    SetUserId("AB");
    ASSERT_TRUE(platform::Env::Default()->CreateDirs(markers_).ok());
    // Head and spouse, in the database and in the family file of `year`.
    for (const KvDbRec_t& c : {Client(kFile, 1, kFile, 2017), Client(kFile + 1, 2, kFile, 2017)}) {
      ASSERT_EQ(t_.Store(c), 0);
    }
  }
  void TearDown() override { SetFamilyFileManager(nullptr); }

  void MakeFile(int year) {
    CFamFileDB fam(kFile, year, 1, true);
    for (int32_t id : {kFile, kFile + 1}) {
      KvDbRec_t r = t_.Read(id);
      auto m = NewMember(&fam, r);
      ASSERT_TRUE(m->GetRec(22, 0)->Set(RecordBytes(120, id).data(), 120, true));
      ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err)) << err;
  }
  std::string Marker(const std::string& name) { return platform::JoinPath(markers_, name); }
  // A child's report; a file just renamed may refuse an open a moment (Wine).
  std::string Done(const std::string& tag) {
    std::string path = Marker("done-" + tag);
    EXPECT_TRUE(testing::WaitForMarker(path));
    platform::OpenOptions read;
    read.access = platform::Access::kRead;
    for (int i = 0; i < 20000; ++i) {
      std::unique_ptr<platform::File> f;
      uint64_t size = 0;
      if (platform::Env::Default()->OpenFile(path, read, &f).ok() && f->Size(&size).ok()) {
        std::string text(static_cast<size_t>(size), '\0');
        if (size == 0 || f->ReadExactAt(0, text.data(), text.size()).ok()) return text;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  // Family file members and database records of the family agree.
  void ExpectFileAndDatabaseAgree(const std::vector<int32_t>& ids) {
    CFamFileDB fam(kFile, kYear, 1, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    std::vector<int32_t> inFile;
    for (unsigned i = 0; i < fam.GetMemberCount(true); ++i) inFile.push_back(fam.GetMember(i)->GetClientId());
    std::sort(inFile.begin(), inFile.end());
    EXPECT_EQ(inFile, ids);
    for (int32_t id : ids) {
      KvDbRec_t r = t_.Read(id);
      EXPECT_EQ(int32_t{r.fileId}, kFile) << id;
    }
    // Every member reads its own sections.
    for (int32_t id : ids) {
      if (id >= kFile + 10) {
        EXPECT_EQ(RecordOf(fam, id, 22), RecordBytes(150, id)) << id;
      }
    }
  }

  testing::ClientDbRoot t_{recmgr::kFormatEngine};
  CFamFileMgr_DB mgr_;
  std::string markers_ = t_.root().path() + platform::kPathSep + "markers";
};

// Both users are inside their commits before either writes; the parent lets
// one finish, then the other. A member added lands, a record changed lands,
// and a commit over a member it never saw is refused and done again.
TEST_F(FamFileMgrProcessTest, TwoUsersCommitOneFamilyInForcedOrders) {
  MakeFile(kYear);
  struct Order {
    const char* first;
    int32_t firstId;
    const char* second;
    int32_t secondId;
    const char* firstResult;
    const char* secondResult;
  } orders[] = {
      // The edit first: the added member's commit finds the members it read.
      {"edit", 0, "add", kFile + 10, "0 ", "0 "},
      // The member first: the edit would drop it, so it is refused and redone.
      {"add", kFile + 11, "edit", 0, "0 ", "997 0 "},
      // Two members at once: the second is refused, then joins too.
      {"add", kFile + 12, "add", kFile + 13, "0 ", "997 0 "},
  };
  std::vector<int32_t> expected = {kFile, kFile + 1};
  int round = 0;
  for (const Order& o : orders) {
    SCOPED_TRACE(round);
    std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    ++round;
    auto first = testing::StartChild("mgr_change_family",
                                     {t_.root().path(), "U1", std::to_string(o.firstId), markers_, a});
    auto second = testing::StartChild(
        "mgr_change_family", {t_.root().path(), "U2", std::to_string(o.secondId), markers_, b});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(testing::WaitForMarker(Marker("ready-" + a)));
    ASSERT_TRUE(testing::WaitForMarker(Marker("ready-" + b)));
    testing::MakeMarker(Marker("go-" + a));
    EXPECT_EQ(Done(a), o.firstResult);
    testing::MakeMarker(Marker("go-" + b));
    EXPECT_EQ(Done(b), o.secondResult);
    EXPECT_EQ(first->Wait(), 0);
    EXPECT_EQ(second->Wait(), 0);
    for (int32_t id : {o.firstId, o.secondId}) {
      if (id > 0) expected.push_back(id);
    }
    std::sort(expected.begin(), expected.end());
    ExpectFileAndDatabaseAgree(expected);
  }
  CFamFileDB fam(kFile, kYear, 1, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(fam, kFile + 1, 22), RecordBytes(99, 7));
}

// One process is held at its first call on the new year's file while the
// other rolls the year forward whole; the held one then finds the family
// there and takes it. One family, the same for both.
TEST_F(FamFileMgrProcessTest, TwoProcessesRollingOneYearForwardLeaveOneFamily) {
  MakeFile(kYear - 1);
  auto held = testing::StartChild("mgr_roll_forward", {t_.root().path(), "U1", markers_, "held", "1"});
  ASSERT_TRUE(held);
  ASSERT_TRUE(testing::WaitForMarker(Marker("ready-held")));
  ASSERT_EQ(testing::RunChild("mgr_roll_forward", {t_.root().path(), "U2", markers_, "free", "0"}), 0);
  testing::MakeMarker(Marker("go-held"));
  EXPECT_EQ(held->Wait(), 0);
  std::string ids = Done("free");
  EXPECT_EQ(Done("held"), ids);
  EXPECT_NE(ids.find(std::to_string(kFile + 1)), std::string::npos) << ids;
  ExpectFileAndDatabaseAgree({kFile, kFile + 1});
}

TEST_F(FamFileMgrProcessTest, RenumberingUnderAnotherUsersLockOrAHeldFile) {
  MakeFile(kYear - 1);
  MakeFile(kYear);
  for (const char* what : {"lock", "2019"}) {
    SCOPED_TRACE(what);
    auto child = testing::StartChild("mgr_hold", {t_.root().path(), what, markers_});
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing::WaitForMarker(Marker("ready-hold")));
    int err = 0;
    EXPECT_FALSE(mgr_.RenumberClient(kFile, 900, &err));
    if (std::string(what) == "lock") {
      EXPECT_EQ(err, kFamErrLockedByOther);
    }
    testing::MakeMarker(Marker("go-hold"));
    EXPECT_EQ(child->Wait(), 0);
    platform::Env::Default()->DeleteFile(Marker("ready-hold"));
    platform::Env::Default()->DeleteFile(Marker("go-hold"));
    // The family is whole: both years under the old number, nothing under the new.
    for (int year : {kYear - 1, kYear}) {
      EXPECT_TRUE(g_pCKVFileDir->FileExists(kFile, year)) << year;
      EXPECT_FALSE(g_pCKVFileDir->FileExists(900, year)) << year;
      CFamFileDB fam(kFile, year, 1, false);
      ASSERT_TRUE(fam.InitializeFromFile(false));
      EXPECT_NE(fam.GetMemberById(kFile), nullptr);
      EXPECT_EQ(fam.GetMemberById(900), nullptr);
    }
    EXPECT_TRUE(t_.db().IsExist(kFile));
    EXPECT_FALSE(t_.db().IsExist(900));
  }
  // The lock's holder has gone: its stale lock is taken over, and the
  // renumbering goes through.
  CClientLockMgr locks;
  tagClientLock_t lock;
  ASSERT_TRUE(locks.Lock(&lock, kFile, nullptr, nullptr));
  int err = 0;
  ASSERT_TRUE(mgr_.RenumberClient(kFile, 900, &err)) << err;
  EXPECT_TRUE(g_pCKVFileDir->FileExists(900, kYear - 1));
}

}  // namespace
}  // namespace kvw
