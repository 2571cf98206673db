#include "family/fam_file_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/family_testing.h"
#include "family/kv_file.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::Client;
using testing::NewMember;
using testing::RecordBytes;
using testing::RecordOf;

constexpr int kYear = 2020;
constexpr int32_t kFile = 500;

// Collects the manager's audit events as "code file v1 v2 v3 text".
struct AuditLog final : FamilyAudit {
  AuditLog() { previous = SetFamilyAudit(this); }
  ~AuditLog() override { SetFamilyAudit(previous); }
  void RecordEvent(uint16_t code, int32_t file, int v1, int v2, int v3, const char* text) override {
    events.push_back(std::to_string(code) + " " + std::to_string(file) + " " + std::to_string(v1) +
                     " " + std::to_string(v2) + " " + std::to_string(v3) + " " + text);
  }
  void RecordSysEvent(int code, int v1, int v2, int v3, const char* text) override {
    events.push_back("sys " + std::to_string(code) + " " + std::to_string(v1) + " " +
                     std::to_string(v2) + " " + std::to_string(v3) + " " + text);
  }
  std::vector<std::string> events;
  FamilyAudit* previous = nullptr;
};

// The client database and the family file manager as the flat API's
// initialisation will set them up (g_pCKvDb, g_pCFamFileMgr); until it
// exists the tests do so.
class FamFileMgrTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    ASSERT_TRUE(mgr_.Init(t_.root().path().c_str(), 1, kYear, 0));
    SetFamilyFileManager(&mgr_);
    SetUserId("AB");
  }
  void TearDown() override { SetFamilyFileManager(nullptr); }

  // Clients kFile.. of one family (head, spouse, dependants), in the database.
  std::vector<KvDbRec_t> StoreClients(int n, int year = kYear, int32_t file = kFile) {
    std::vector<KvDbRec_t> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(Client(file + i, i == 0 ? 1u : i == 1 ? 2u : 3u, file, year - 3));
      t_.Store(clients.back());
    }
    return clients;
  }
  // The family file of a year with every client and a yearly record each.
  void MakeFile(const std::vector<KvDbRec_t>& clients, int year, unsigned seed = 1) {
    CFamFileDB fam(clients[0].fileId, year, 1, true);
    for (const KvDbRec_t& c : clients) {
      auto m = NewMember(&fam, c);
      ASSERT_TRUE(m->GetRec(22, 0)->Set(RecordBytes(100 + seed, c.clientId).data(), 100 + seed, true));
      ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err)) << err;
  }
  static std::vector<int32_t> Ids(CFam& fam) {
    std::vector<int32_t> ids;
    for (unsigned i = 0; i < fam.GetMemberCount(true); ++i) ids.push_back(fam.GetMember(i)->GetClientId());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<int32_t> LoadedIds(int32_t file, int year) {
    CFamFileDB fam(file, year, 1, false);
    if (!fam.InitializeFromFile(false)) return {};
    return Ids(fam);
  }
  bool Exists(int32_t file, int year) { return g_pCKVFileDir->FileExists(file, year); }
  std::string FolderOf(int year) {
    return platform::DirName(t_.root().PathOf(1, year));
  }

  testing::ClientDbRoot t_{GetParam()};
  CFamFileMgr_DB mgr_;
};

// One family file and year, one cached object: also the second call before
// the first loaded it, and also for another member of the family. A cached
// object nobody holds and that holds nothing of its own follows its file.
TEST_P(FamFileMgrTest, OneCachedObjectPerFamilyFileThatFollowsItsFile) {
  auto clients = StoreClients(3);
  MakeFile(clients, kYear);
  int err = 0;
  CFamFileDB* a = mgr_.GetFamFileForClient(kFile, kYear, 1, false, false, &err);
  ASSERT_NE(a, nullptr);
  CFamFileDB* b = mgr_.GetFamFileForClient(kFile + 2, kYear, 1, false, false, &err);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->GetUsageCount(), 2);
  ASSERT_TRUE(a->InitializeFromFile(false));
  EXPECT_EQ(mgr_.FindCachedFamFile(kFile + 1, kYear), a);

  // Another writer commits; while in use the object is left alone.
  {
    CFamFileDB other(kFile, kYear, 1, false);
    ASSERT_TRUE(other.InitializeFromFile(false));
    auto* spouse = static_cast<CFamMemAllData*>(other.GetMemberById(kFile + 1));
    ASSERT_TRUE(spouse->GetRec(22, 0)->Set(RecordBytes(77, 4).data(), 77, true));
    ASSERT_TRUE(other.Commit(&err));
  }
  a->ReleaseFile();
  a->ReleaseFile();
  CFamFileDB* c = mgr_.GetFamFileForClient(kFile + 1, kYear, 1, false, false, &err);
  ASSERT_EQ(c, a);
  EXPECT_EQ(RecordOf(*c, kFile + 1, 22), RecordBytes(77, 4)) << "read again";

  // With a change of its own it is not read again (its commit is checked).
  auto* head = static_cast<CFamMemAllData*>(c->GetMemberById(kFile));
  ASSERT_TRUE(head->GetRec(22, 0)->Set(RecordBytes(55, 5).data(), 55, true));
  c->ReleaseFile();
  {
    CFamFileDB other(kFile, kYear, 1, false);
    ASSERT_TRUE(other.InitializeFromFile(false));
    ASSERT_TRUE(other.Commit(&err));
  }
  EXPECT_EQ(mgr_.GetFamFileForClient(kFile, kYear, 1, false, false, &err), c);
  EXPECT_EQ(RecordOf(*c, kFile, 22), RecordBytes(55, 5));
  c->ReleaseFile();
  EXPECT_TRUE(mgr_.ReleaseUnused());
  EXPECT_EQ(mgr_.FindCachedFamFile(kFile, kYear), nullptr);
}

// An object that committed and was given back follows another writer's
// later commit, and its own next commit keeps what that writer stored.
TEST_P(FamFileMgrTest, ACommittedObjectIsReadAgainAfterAnotherWritersCommit) {
  auto clients = StoreClients(2);
  MakeFile(clients, kYear);
  int err = 0;
  CFamFileDB* a = mgr_.GetFamFileForClient(kFile, kYear, 1, false, false, &err);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->InitializeFromFile(false));
  auto* head = static_cast<CFamMemAllData*>(a->GetMemberById(kFile));
  ASSERT_TRUE(head->GetRec(22, 0)->Set(RecordBytes(60, 6).data(), 60, true));
  ASSERT_TRUE(a->Commit(&err)) << err;
  EXPECT_FALSE(a->HasUncommittedChanges());
  a->ReleaseFile();
  {
    CFamFileDB other(kFile, kYear, 1, false);
    ASSERT_TRUE(other.InitializeFromFile(false));
    auto* spouse = static_cast<CFamMemAllData*>(other.GetMemberById(kFile + 1));
    ASSERT_TRUE(spouse->GetRec(22, 0)->Set(RecordBytes(70, 7).data(), 70, true));
    ASSERT_TRUE(other.Commit(&err));
  }
  CFamFileDB* b = mgr_.GetFamFileForClient(kFile, kYear, 1, false, false, &err);
  ASSERT_EQ(b, a);
  head = static_cast<CFamMemAllData*>(b->GetMemberById(kFile));
  ASSERT_TRUE(head->GetRec(22, 0)->Set(RecordBytes(80, 8).data(), 80, true));
  ASSERT_TRUE(b->Commit(&err)) << err;
  b->ReleaseFile();
  CFamFileDB fresh(kFile, kYear, 1, false);
  ASSERT_TRUE(fresh.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(fresh, kFile, 22), RecordBytes(80, 8));
  EXPECT_EQ(RecordOf(fresh, kFile + 1, 22), RecordBytes(70, 7)) << "the other writer's change";
}

// A process that died making a client's first family file can leave it
// empty: the next caller gets the family built from the database and a
// sound file with its version stamp, as for a missing file.
TEST_P(FamFileMgrTest, AnEmptyFamilyFileIsMadeAgainFromTheDatabase) {
  StoreClients(2);
  ASSERT_TRUE(testing::WriteFileBytes(t_.root().PathOf(kFile, kYear), {}));
  int err = 0;
  CFamFileDB* fam = mgr_.GetFamFileForClient(kFile, kYear, 1, false, true, &err);
  ASSERT_NE(fam, nullptr) << err;
  EXPECT_EQ(Ids(*fam), (std::vector<int32_t>{kFile, kFile + 1}));
  ASSERT_TRUE(fam->Commit(&err)) << err;
  fam->ReleaseFile();
  EXPECT_EQ(LoadedIds(kFile, kYear), (std::vector<int32_t>{kFile, kFile + 1}));
  CKVFile file;
  ASSERT_TRUE(file.Init(t_.root().PathOf(kFile, kYear).c_str(), kYear, false, false));
  EXPECT_TRUE(file.AccessSection(4)) << "version stamp";
}

// A missing year is rolled forward from the nearest year with the family
// (the year after before the others), through GetFamFileForClient and through
// a family file's own load; each member is recorded as audit event 28.
TEST_P(FamFileMgrTest, MissingYearsAreRolledForwardFromTheNearestYear) {
  AuditLog audit;
  auto clients = StoreClients(2);
  for (int year : {2015, 2021}) ASSERT_TRUE(platform::Env::Default()->CreateDirs(FolderOf(year)).ok());
  MakeFile(clients, 2015, 1);
  MakeFile({clients[0]}, 2021, 2);  // only the head
  int err = 0;
  CFamFileDB* made = mgr_.GetFamFileForClient(kFile, 2019, 1, true, false, &err);
  ASSERT_NE(made, nullptr) << err;
  EXPECT_EQ(Ids(*made), std::vector<int32_t>{kFile}) << "rolled from 2021, not 2015";
  EXPECT_EQ(LoadedIds(kFile, 2019), std::vector<int32_t>{kFile});
  EXPECT_EQ(audit.events, std::vector<std::string>{"28 500 500 0 0 (2021)"});
  made->ReleaseFile();

  // A family file loading with create a year it lacks gets it the same way
  // (from 2019, the year after).
  audit.events.clear();
  CFamFile loaded(kFile, 2018, 0, false);
  ASSERT_TRUE(loaded.LoadWithCreate(kFile, 2018, true, true, &err));
  EXPECT_EQ(err, 4);
  EXPECT_EQ(Ids(loaded), std::vector<int32_t>{kFile});
  EXPECT_EQ(LoadedIds(kFile, 2018), std::vector<int32_t>{kFile});
  EXPECT_EQ(audit.events, std::vector<std::string>{"28 500 500 0 0 (2019)"});

  // Without any year to roll from, the family comes from the database, with
  // its inactive members too.
  audit.events.clear();
  auto other = StoreClients(2, kYear, 650);
  KvDbRec_t inactive = Client(652, 3, 650, kYear, false);
  t_.Store(inactive);
  CFamFileDB* built = mgr_.CreateFamilyForYear(650, kYear);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(Ids(*built), (std::vector<int32_t>{650, 651, 652}));
  EXPECT_EQ(LoadedIds(650, kYear), (std::vector<int32_t>{650, 651, 652}));
  EXPECT_EQ(audit.events.size(), 3u);
  delete built;
}

// A year whose file cannot be read stops the creation: nothing is built from
// elsewhere, and the file made for the new year goes again so that no later
// open fills it from the database.
TEST_P(FamFileMgrTest, AnUnreadableYearIsNeverReplacedByAFamilyFromElsewhere) {
  auto clients = StoreClients(2);
  MakeFile(clients, kYear);
  std::string path = t_.root().PathOf(kFile, kYear);
  std::vector<uint8_t> bytes = testing::ReadFileBytes(path);
  // A cut file the database cannot rebuild either (it no longer knows the
  // family).
  ASSERT_TRUE(testing::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200)));
  ASSERT_TRUE(t_.db().Remove(kFile, true));
  int status = 0;
  EXPECT_EQ(mgr_.CreateFamilyForYear(kFile, kYear + 1, &status), nullptr);
  EXPECT_EQ(status, kFamErrCommitRefused);
  EXPECT_FALSE(Exists(kFile, kYear + 1));
  CFamFile loading(kFile, kYear + 1, 0, false);
  int err = 0;
  EXPECT_FALSE(loading.LoadWithCreate(kFile, kYear + 1, true, true, &err));
  EXPECT_EQ(err, kFamErrCommitRefused);
  EXPECT_TRUE(loading.GetReadSecurityFail());
  EXPECT_FALSE(Exists(kFile, kYear + 1));
}

// Renumbering the head renames every year's file and renumbers the client
// once in the database, with audit events 22 and system events 134.
TEST_P(FamFileMgrTest, RenumberingAHeadRenamesEveryYearsFile) {
  AuditLog audit;
  auto clients = StoreClients(2);
  MakeFile(clients, 2019);
  MakeFile(clients, kYear);
  int err = 0;
  ASSERT_TRUE(mgr_.RenumberClient(kFile, 900, &err)) << err;
  EXPECT_FALSE(Exists(kFile, 2019));
  EXPECT_FALSE(Exists(kFile, kYear));
  EXPECT_EQ(LoadedIds(900, 2019), (std::vector<int32_t>{kFile + 1, 900}));
  EXPECT_EQ(LoadedIds(900, kYear), (std::vector<int32_t>{kFile + 1, 900}));
  EXPECT_FALSE(t_.db().IsExist(kFile));
  EXPECT_EQ(int32_t{t_.Read(900).fileId}, 900);
  EXPECT_EQ(int32_t{t_.Read(kFile + 1).fileId}, 900);
  EXPECT_EQ(audit.events, (std::vector<std::string>{"22 500 900 0 2020 ( 500 )", "sys 134 900 0 0 2020",
                                                   "22 500 900 0 2019 ( 500 )", "sys 134 900 0 0 2019"}));

  // A client without any family file is renumbered in the database alone.
  t_.Store(Client(700, 1, 700, kYear));
  ASSERT_TRUE(mgr_.RenumberClient(700, 701, &err)) << err;
  EXPECT_TRUE(t_.db().IsExist(701));
  EXPECT_FALSE(t_.db().IsExist(700));
}

TEST_P(FamFileMgrTest, RenumberingRefusesAndChangesNothing) {
  auto clients = StoreClients(2);
  MakeFile(clients, kYear);
  t_.Store(Client(800, 1, 800, kYear));
  std::vector<uint8_t> before = testing::ReadFileBytes(t_.root().PathOf(kFile, kYear));
  struct Case {
    int32_t from, to;
    int err;
  } cases[] = {{kFile, 800, kFamErrClientExists}, {kFile, kFile, kFamErrBadClientId},
               {kFile, 0, kFamErrBadClientId},    {-3, 900, kFamErrBadClientId},
               {kFile + 1, 777, kFamErrFileExists}};
  MakeFile({Client(777, 1, 777, kYear)}, 2019);  // a file named 777, no client
  t_.db().Remove(777, false);
  for (const Case& c : cases) {
    int err = 0;
    EXPECT_FALSE(mgr_.RenumberClient(c.from, c.to, &err)) << c.from << " " << c.to;
    EXPECT_EQ(err, c.err) << c.from << " " << c.to;
  }

  // Another user's lock on the family.
  {
    std::vector<uint8_t> settings(1000, 0);
    std::memcpy(settings.data() + CClientLockMgr::kUserIdOffset, "CD", 2);
    std::string file = platform::JoinPath(platform::DirName(FolderOf(kYear)), "KV#UCD.SET");
    ASSERT_TRUE(testing::WriteFileBytes(file, settings));
    platform::OpenOptions o;
    o.access = platform::Access::kRead;
    o.share = platform::Share::kDenyWrite;
    std::unique_ptr<platform::File> running;
    ASSERT_TRUE(platform::Env::Default()->OpenFile(file, o, &running).ok());
    SetUserId("CD");
    CClientLockMgr locks;
    tagClientLock_t lock;
    ASSERT_TRUE(locks.Lock(&lock, kFile, nullptr, nullptr));
    SetUserId("ab");
    int err = 0;
    EXPECT_FALSE(mgr_.RenumberClient(kFile, 900, &err));
    EXPECT_EQ(err, kFamErrLockedByOther);
    // The current user's own lock does not stand in the way.
    SetUserId("cd");
    ASSERT_TRUE(mgr_.RenumberClient(kFile + 1, 901, &err)) << err;
    SetUserId("AB");
  }
  EXPECT_TRUE(t_.db().IsExist(kFile));
  EXPECT_EQ(LoadedIds(kFile, kYear), (std::vector<int32_t>{kFile, 901}));
}

// A year that fails stops the renumbering and puts back the years done:
// files, members and database as they were.
TEST_P(FamFileMgrTest, AFailingYearPutsTheDoneYearsBack) {
  auto clients = StoreClients(2);
  MakeFile(clients, 2019);
  MakeFile(clients, kYear);
  std::vector<uint8_t> before2019 = testing::ReadFileBytes(t_.root().PathOf(kFile, 2019));
  // The older year's file is held by another process throughout.
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  std::unique_ptr<platform::File> held;
  ASSERT_TRUE(platform::Env::Default()->OpenFile(t_.root().PathOf(kFile, 2019), o, &held).ok());
  int err = 0;
  EXPECT_FALSE(mgr_.RenumberClient(kFile, 900, &err));
  EXPECT_NE(err, 0);
  held.reset();
  EXPECT_TRUE(Exists(kFile, 2019));
  EXPECT_TRUE(Exists(kFile, kYear));
  EXPECT_FALSE(Exists(900, kYear));
  EXPECT_EQ(testing::ReadFileBytes(t_.root().PathOf(kFile, 2019)), before2019);
  EXPECT_EQ(LoadedIds(kFile, kYear), (std::vector<int32_t>{kFile, kFile + 1}));
  EXPECT_TRUE(t_.db().IsExist(kFile));
  EXPECT_FALSE(t_.db().IsExist(900));
}

// Account codes and activity reach the database, with or without files.
TEST_P(FamFileMgrTest, AccountCodeAndActivityAreStored) {
  auto clients = StoreClients(2);
  MakeFile(clients, kYear);
  ASSERT_TRUE(mgr_.ChangeClientAcct(kFile + 1, "NEW1"));
  EXPECT_EQ(std::string(t_.Read(kFile + 1).acct, 4), "NEW1");
  CFamFileDB fam(kFile, kYear, 1, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  EXPECT_EQ(std::string(fam.GetMemberById(kFile + 1)->GetAcct(), 4), "NEW1");

  t_.Store(Client(600, 1, 600, kYear));
  ASSERT_TRUE(mgr_.ChangeClientAcct(600, "ONLY"));
  EXPECT_EQ(std::string(t_.Read(600).acct, 4), "ONLY");

  ASSERT_TRUE(mgr_.SetClientActive(600, false, kYear, false));
  KvDbRec_t r = t_.Read(600);
  EXPECT_FALSE(CKvDbRec(&r).IsActive(kYear));
  EXPECT_TRUE(Exists(600, kYear)) << "the year's file is made";
  EXPECT_FALSE(mgr_.SetClientActive(12345, true, kYear, false));
}

// Removing only the head keeps the family: the spouse stays in every year's
// file and becomes the head. The whole family goes with every file and
// summary record.
TEST_P(FamFileMgrTest, RemovingAClientOrItsWholeFamily) {
  auto clients = StoreClients(3);
  MakeFile(clients, 2019);
  MakeFile(clients, kYear);
  ASSERT_TRUE(mgr_.RemoveClient(kFile, false));
  EXPECT_FALSE(t_.db().IsExist(kFile));
  EXPECT_EQ(LoadedIds(kFile, 2019), (std::vector<int32_t>{kFile + 1, kFile + 2}));
  EXPECT_EQ(LoadedIds(kFile, kYear), (std::vector<int32_t>{kFile + 1, kFile + 2}));
  KvDbRec_t spouse = t_.Read(kFile + 1);
  EXPECT_EQ(CKvDbRec(&spouse).GetClientType(), 1u);

  auto family = StoreClients(2, kYear, 650);
  MakeFile(family, 2019);
  MakeFile(family, kYear);
  // Whether the summary file holds anything in a client's slot.
  auto slotUsed = [&](uint32_t seq) {
    std::vector<uint8_t> image =
        testing::ReadFileBytes(SumFilePath(t_.root().path().c_str(), 1, kYear));
    size_t at = size_t{seq} * kSumSlotSize;
    if (at + kSumSlotSize > image.size()) return false;
    return std::any_of(image.begin() + static_cast<ptrdiff_t>(at),
                       image.begin() + static_cast<ptrdiff_t>(at + kSumSlotSize),
                       [](uint8_t b) { return b != 0; });
  };
  EXPECT_TRUE(slotUsed(650)) << "the commit wrote it";
  EXPECT_TRUE(slotUsed(651));
  ASSERT_TRUE(mgr_.RemoveClient(651, true));
  EXPECT_FALSE(Exists(650, 2019));
  EXPECT_FALSE(Exists(650, kYear));
  EXPECT_FALSE(t_.db().IsExist(650));
  EXPECT_FALSE(t_.db().IsExist(651));
  EXPECT_FALSE(slotUsed(650));
  EXPECT_FALSE(slotUsed(651));
}

// A year that cannot be changed keeps the client in the database.
TEST_P(FamFileMgrTest, RemovalThatFailsInAYearKeepsTheClient) {
  auto clients = StoreClients(2);
  MakeFile(clients, kYear);
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  std::unique_ptr<platform::File> held;
  ASSERT_TRUE(platform::Env::Default()->OpenFile(t_.root().PathOf(kFile, kYear), o, &held).ok());
  EXPECT_FALSE(mgr_.RemoveClient(kFile + 1, false));
  held.reset();
  EXPECT_TRUE(t_.db().IsExist(kFile + 1));
  EXPECT_EQ(LoadedIds(kFile, kYear), (std::vector<int32_t>{kFile, kFile + 1}));
}

// A clone joins the target family with the source's records; one that cannot
// join leaves no client record behind.
TEST_P(FamFileMgrTest, CloningIntoAFamily) {
  auto clients = StoreClients(2);
  MakeFile(clients, kYear);
  auto target = StoreClients(1, kYear, 660);
  MakeFile(target, kYear);
  int err = 0;
  ASSERT_TRUE(mgr_.CloneClient(kFile + 1, 660, 670, 3, &err)) << err;
  CFamFileDB fam(660, kYear, 1, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  EXPECT_EQ(Ids(fam), (std::vector<int32_t>{660, 670}));
  EXPECT_EQ(fam.GetMemberById(670)->GetClientType(), 3u);
  EXPECT_EQ(RecordOf(fam, 670, 22), RecordBytes(101, kFile + 1));
  EXPECT_EQ(int32_t{t_.Read(670).fileId}, 660);

  for (auto [to, id] : {std::pair<int32_t, int32_t>{660, kFile + 1}, {660, 0}, {0, 680}}) {
    EXPECT_FALSE(mgr_.CloneClient(kFile + 1, to, id, 3, &err));
    EXPECT_EQ(err, kFamErrBadClientId);
  }

  // A target family with every member number taken.
  std::vector<KvDbRec_t> full = StoreClients(29, kYear, 1000);
  MakeFile(full, kYear);
  EXPECT_FALSE(mgr_.CloneClient(kFile + 1, 1000, 1100, 3, &err));
  EXPECT_EQ(err, kFamErrNoMemberNumber);
  EXPECT_FALSE(t_.db().IsExist(1100));
}

TEST_P(FamFileMgrTest, BadSettingsAndIds) {
  CFamFileMgr_DB other;
  EXPECT_FALSE(other.Init(t_.root().path().c_str(), 5, kYear, 0));
  EXPECT_EQ(other.GetTaxType(), 0);
  int err = 0;
  EXPECT_EQ(other.GetFamFileForClient(kFile, kYear, 1, true, true, &err), nullptr);
  EXPECT_EQ(err, FILE_ERR_BADTYPE);
  // A root the directory refuses: the manager works on nothing, and the
  // directory stays on the root it had.
  std::string missing = platform::JoinPath(t_.root().path(), "nowhere");
  EXPECT_FALSE(other.Init(missing.c_str(), 1, kYear, 0));
  EXPECT_EQ(other.GetFamFileForClient(kFile, kYear, 1, true, true, &err), nullptr);
  EXPECT_EQ(err, FILE_ERR_NOTINIT);
  EXPECT_FALSE(other.RemoveClient(kFile, true));
  EXPECT_STREQ(g_pCKVFileDir->GetRoot(), t_.root().path().c_str());

  EXPECT_EQ(mgr_.GetFamFileForClient(0, kYear, 1, true, true, &err), nullptr);
  EXPECT_EQ(err, kFamErrBadClientId);
  EXPECT_FALSE(mgr_.RemoveClient(-1, true));
  EXPECT_FALSE(mgr_.ChangeClientAcct(0, "X"));
}

INSTANTIATE_TEST_SUITE_P(Engines, FamFileMgrTest,
                         ::testing::Values(recmgr::kFormatEngine, recmgr::kFormatRecordManager),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(testing::EngineName(p.param));
                         });

}  // namespace
}  // namespace kvw
