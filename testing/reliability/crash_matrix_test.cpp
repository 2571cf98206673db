// A machine that stops in the middle of an operation: the operation runs on
// the fault-injecting platform, which stops all I/O at the n-th write,
// truncate, rename, sync or lock call, for every n up to the operation's last
// call. After each stop a fresh process opens the data root through the flat
// interface and finds every file sound, every section, summary slot, client
// record and lock file either as it was before the operation or as the
// operation left it, and carries out the next operation of the same kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "family/family_file.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/keyword_area.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/reliability/reliability_support.h"
#include "testing/temp_dir.h"

namespace kvw::reliability {
namespace {

using platform::FaultOp;

constexpr int32_t kHead = kFirstClient;
constexpr int32_t kSpouse = kFirstClient + 1;
constexpr int32_t kDependant = kFirstClient + 2;
constexpr int32_t kNewMember = kFirstClient + 100;  // no client has it yet
constexpr int64_t kNow = 1'700'000'000;

// Exit codes of the checking process.
enum Check : int {
  kSound = 0,
  kNoStart = 10,
  kFamilyMissing = 11,
  kMemberMissing = 12,
  kUnreadable = 13,
  kNeitherOldNorNew = 14,
  kVerifyFailed = 15,
  kNextFailed = 16,
  kVerifyAfterNextFailed = 17,
  kDuplicate = 18,
};

void Print(const std::vector<std::string>& lines, const char* what) {
  for (const std::string& l : lines) std::fprintf(stderr, "%s: %s\n", what, l.c_str());
}

// --- the changes a family commit carries

// Changed yearly, permanent and paragraph records, a new member and a removed
// record, made on any family file object.
bool ChangeFamily(CFamFile* family) {
  auto member = [family](int32_t id) {
    CFamMem* m = family->GetMemberById(id);
    return m != nullptr && m->GetFamMemClassType() == 2 ? static_cast<CFamMemAllData*>(m)
                                                        : nullptr;
  };
  CFamMemAllData* head = member(kHead);
  CFamMemAllData* spouse = member(kSpouse);
  CFamMemAllData* dependant = member(kDependant);
  if (head == nullptr || spouse == nullptr || dependant == nullptr) {
    std::fprintf(stderr, "a member is missing\n");
    return false;
  }
  const std::vector<uint8_t> yearly = YearlyBytes("changed yearly", 1500);
  if (!head->GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true))
    return false;
  std::vector<uint8_t> perm = FlatRecord(family, kSpouse, 1);
  if (perm.empty()) {
    std::fprintf(stderr, "no permanent record\n");
    return false;
  }
  kwarea::AppendEntry(&perm, 20003, "permanent data changed this year");
  if (KVFlat_SetRec(family, kSpouse, 1, 0, perm.data(), static_cast<unsigned>(perm.size()),
                    nullptr) != 1) {
    std::fprintf(stderr, "permanent record not set\n");
    return false;
  }
  CMemRecParaMgr* paragraphs = head->GetMemRecParaMgr(7, 0);
  static const char kChanged[] = "Meeting notes changed: every slip received.";
  static const char kAdded[] = "A second note, added with the change.";
  if (paragraphs == nullptr || paragraphs->GetPara(1, 1) == nullptr ||
      !paragraphs->GetPara(1, 1)->SetText(kChanged, sizeof kChanged - 1, 0, 0, true) ||
      !paragraphs->GetPara(2, 1, true)->SetText(kAdded, sizeof kAdded - 1, 0, 0, true))
    return false;
  head->GetRec(2, 0)->MarkForDeletion(true);  // the variables record goes
  spouse->ChangeAcct("KVX ");  // a change of the client record too
  const std::vector<uint8_t> depYearly = YearlyBytes("dependant changed", 700);
  if (!dependant->GetRec(22, 0)->Set(depYearly.data(), static_cast<unsigned>(depYearly.size()),
                                     true))
    return false;

  std::unique_ptr<CKvDbRec> rec(g_pCKvDb->orphanGetKvDbRec(kNewMember));
  if (!rec) {
    std::fprintf(stderr, "no client record for the new member\n");
    return false;
  }
  auto added = std::make_unique<CFamMemAllData>(family, 0);
  added->Init(rec.get(), kYear);
  const std::vector<uint8_t> newYearly = YearlyBytes("new member", 600);
  if (!added->GetRec(22, 0)->Set(newYearly.data(), static_cast<unsigned>(newYearly.size()), true) ||
      !family->AddMemberAndTakeOwnership(added.get())) {
    std::fprintf(stderr, "the new member does not join\n");
    return false;
  }
  added.release();
  return true;
}

// The new member's client record, made before the commit as the application
// makes it.
bool MakeNewMemberClient() {
  int status = 0;
  std::unique_ptr<CKvDbRec> rec(g_pCKvDb->orphanMakeNewKvDbRec(kNewMember, kHead, 3,
                                                               1'600'000'000, kYear, "KVW ",
                                                               &status));
  if (!rec) return false;
  rec->SetBasicT1Fields("100001003", nullptr, "01/02/2010", "TREMBLAY", "ALICE");
  return g_pCKvDb->Commit(rec.get(), false, &status);
}

// --- the operations of the matrix, as one process runs them

struct Process {
  Library lib;
  CFamFile* handle = nullptr;
  CFamFileDB* managed = nullptr;
  CClientLockMgr locks;
  tagClientLock_t lock{};
  int32_t created = 0;
};

// Names a new client, as the application does right after making it.
bool NameClient(int32_t id) {
  std::unique_ptr<CKvDbRec> rec(g_pCKvDb->orphanGetKvDbRec(id));
  if (!rec) return false;
  rec->SetBasicT1Fields("100009999", nullptr, "03/04/1980", "LAVOIE", "JULIE");
  int status = 0;
  return g_pCKvDb->Commit(rec.get(), false, &status);
}

struct Scenario {
  const char* name;
  const char* check;  // what the checking process looks at and does next
  std::function<bool(const std::string& root)> setUp;  // on the root every run copies
  std::function<bool(Process&)> prepare;                // before the cut-short part
  // The part that is cut short, in the steps whose results a crash may leave.
  std::vector<std::function<bool(Process&)>> act;
  std::function<void(Process&)> abandon;                // what the process drops at its end
};

bool LockFileHolds(const std::string& root, const std::vector<std::pair<int32_t, const char*>>& l) {
  std::vector<uint8_t> bytes;
  for (const auto& [client, user] : l) {
    tagClientLock_t r{};
    r.clientId = client;
    std::memcpy(r.user, user, 4);
    r.time = static_cast<int32_t>(kNow - 3600);
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    bytes.insert(bytes.end(), p, p + sizeof r);
  }
  return testing::WriteFileBytes(platform::JoinPath(platform::JoinPath(root, "T1"), "KV1#lock"),
                                 bytes);
}

// The users whose instances run while the lock matrix's roots are checked.
const char* const kLockUsers[] = {"AAAA", "CRSH", "DDDD", "CHK1"};
const std::vector<std::pair<int32_t, const char*>> kLocksBefore = {
    {kHead, "AAAA"}, {kFirstClient + 3, "CRSH"}, {kFirstClient + 6, "DDDD"}};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> s;
  s.push_back({"family commit through a flat handle", "family", nullptr,
               [](Process& p) {
                 if (!MakeNewMemberClient()) return false;
                 p.handle = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
                 return p.handle != nullptr && ChangeFamily(p.handle);
               },
               {[](Process& p) {
                 int err = 0;
                 CFamFile* h = p.handle;
                 p.handle = nullptr;
                 return KVFlat_ReleaseFamHandle(h, 1, &err) == 1;
               }},
               [](Process& p) {
                 if (p.handle != nullptr) KVFlat_ReleaseFamHandle(p.handle, 0, nullptr);
                 p.handle = nullptr;
               }});
  s.push_back({"family commit with the client database", "family", nullptr,
               [](Process& p) {
                 if (!MakeNewMemberClient()) {
                   std::fprintf(stderr, "no new client\n");
                   return false;
                 }
                 int err = 0;
                 p.managed = g_pCFamFileMgr->GetFamFileForClient(kHead, kYear, 1, false, false, &err);
                 if (p.managed == nullptr) std::fprintf(stderr, "no family: code %d\n", err);
                 // The manager hands out the object of an existing file unread.
                 if (p.managed != nullptr && p.managed->GetMemberCount(true) == 0 &&
                     !p.managed->InitializeFromFile(false))
                   return false;
                 return p.managed != nullptr && ChangeFamily(p.managed);
               },
               {[](Process& p) {
                 int err = 0;
                 return p.managed->Commit(&err);
               }},
               [](Process& p) {
                 if (p.managed != nullptr) p.managed->ReleaseFile();
                 p.managed = nullptr;
               }});
  s.push_back({"client creation", "client", nullptr, [](Process&) { return true; },
               {[](Process& p) {
                  int status = 0;
                  p.created = g_pCKvDb->GetNewClientNum(kFirstClient, kFirstClient + 100000,
                                                        &status);
                  std::unique_ptr<CKvDbRec> rec(
                      p.created < 1 ? nullptr
                                    : g_pCKvDb->orphanMakeNewKvDbRec(p.created, p.created, 1, 0,
                                                                     kYear, "KVW ", &status));
                  return rec != nullptr;
                },
                [](Process& p) { return NameClient(p.created); },
                [](Process& p) {
                  int err = 0;
                  p.managed =
                      g_pCFamFileMgr->GetFamFileForClient(p.created, kYear, 1, false, true, &err);
                  return p.managed != nullptr;
                },
                [](Process& p) {
                  CFamMem* m = p.managed->GetMemberById(p.created);
                  if (m == nullptr || m->GetFamMemClassType() != 2) return false;
                  const std::vector<uint8_t> yearly = YearlyBytes("first year", 800);
                  int err = 0;
                  return static_cast<CFamMemAllData*>(m)->GetRec(22, 0)->Set(
                             yearly.data(), static_cast<unsigned>(yearly.size()), true) &&
                         p.managed->Commit(&err);
                }},
               [](Process& p) {
                 if (p.managed != nullptr) p.managed->ReleaseFile();
                 p.managed = nullptr;
               }});
  auto lockSetUp = [](const std::string& root) { return LockFileHolds(root, kLocksBefore); };
  s.push_back({"client lock taken", "lock", lockSetUp, [](Process&) { return true; },
               {[](Process& p) {
                 char holder[8], info[40];
                 return p.locks.Lock(&p.lock, kFirstClient + 9, holder, info);
               }},
               [](Process&) {}});
  s.push_back({"client lock released", "lock", lockSetUp, [](Process&) { return true; },
               {[](Process& p) {
                 tagClientLock_t mine{};
                 mine.clientId = kFirstClient + 3;
                 std::memcpy(mine.user, "CRSH", 4);
                 p.locks.UnLock(&mine);
                 return true;
               }},
               [](Process&) {}});
  s.push_back({"stale client lock taken over", "lock",
               [](const std::string& root) {
                 return LockFileHolds(root, {{kHead, "AAAA"}, {kFirstClient + 6, "ZZZZ"},
                                             {kFirstClient + 3, "CRSH"}});
               },
               [](Process&) { return true; },
               {[](Process& p) {
                 char holder[8], info[40];
                 return p.locks.Lock(&p.lock, kFirstClient + 6, holder, info);
               }},
               [](Process&) {}});
  return s;
}

const Scenario* FindScenario(const std::string& name) {
  static const std::vector<Scenario> all = Scenarios();
  for (const Scenario& s : all) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// --- the checking process

// args: check, root, key file, then the images of the states the operation
// passes through (before it, after each step). Returns a Check.
KVW_CHILD_MAIN(crash_check) {
  if (args.size() < 5) return 90;
  const std::string& check = args[0];
  const std::string& root = args[1];
  const std::string& keyFile = args[2];
  std::vector<Image> states(args.size() - 3);
  for (size_t i = 3; i < args.size(); ++i) {
    if (!LoadImage(args[i], &states[i - 3])) return 91;
  }
  Image now;

  Library lib;
  if (!lib.Start(root, "CHK1")) return kNoStart;
  if (check == "family") {
    // The family loads with every member it had, each record whole.
    CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    if (h == nullptr) return kFamilyMissing;
    for (int32_t id : {kHead, kSpouse, kDependant}) {
      if (h->GetMemberById(id) == nullptr || FlatRecord(h, id, 22).empty() ||
          FlatRecord(h, id, 1).empty()) {
        std::fprintf(stderr, "member %d missing or unreadable\n", id);
        KVFlat_ReleaseFamHandle(h, 0, nullptr);
        return kMemberMissing;
      }
    }
    KVFlat_ReleaseFamHandle(h, 0, nullptr);
  }
  std::string problem;
  if (!TakeImage(root, &now, &problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return kUnreadable;
  }
  const std::vector<std::string> wrong = NoneOf(states, now);
  if (!wrong.empty()) {
    Print(wrong, "neither old nor new");
    if (std::getenv("KVW_CRASH_DIFF") != nullptr) {
      const std::string key = wrong.front().substr(0, wrong.front().find(" ("));
      auto hex = [](const Image& i, const std::string& k) {
        auto it = i.find(k);
        std::string t;
        if (it == i.end()) return std::string("absent");
        char b[4];
        for (size_t j = 0; j < it->second.size() && j < 120; ++j) {
          std::snprintf(b, sizeof b, "%02x", it->second[j]);
          t += b;
        }
        return t;
      };
      std::fprintf(stderr, "now    %s\n", hex(now, key).c_str());
      for (const Image& st : states) std::fprintf(stderr, "state  %s\n", hex(st, key).c_str());
    }
    return kNeitherOldNorNew;
  }
  lib.Stop();
  // A stale lock the root had before the operation is not the operation's doing.
  auto verify = [&] {
    std::vector<std::string> found = VerifyRoot(root, keyFile);
    std::erase_if(found, [](const std::string& p) {
      return p.find("\"ZZZZ\"") != std::string::npos && p.find("stale") != std::string::npos;
    });
    return found;
  };
  std::vector<std::string> problems = verify();
  // The first family file of a client being made: empty, or without its
  // family record yet. The library makes it again at the next open with
  // creation, or builds its record from the database; the next operation
  // below finishes it and the last check takes it as any other file.
  std::vector<int32_t> madeNow;
  for (const auto& [key, bytes] : states.back()) {
    if (key.rfind("db ", 0) == 0 && states.front().count(key) == 0)
      madeNow.push_back(std::atoi(key.c_str() + 3));
  }
  std::erase_if(problems, [&](const std::string& p) {
    for (int32_t id : madeNow) {
      const std::string file = std::to_string(id) + ".P";
      if (p.find(file) != std::string::npos &&
          (p.find("the file holds 0 bytes") != std::string::npos ||
           p.find("the file has no family record") != std::string::npos))
        return true;
    }
    return false;
  });
  if (!problems.empty()) {
    Print(problems, "verify");
    return kVerifyFailed;
  }

  // The next operation of the same kind succeeds on what the crash left.
  if (!lib.Start(root, "CHK1")) return kNoStart;
  if (check == "family") {
    CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    const std::vector<uint8_t> next = YearlyBytes("after the crash", 1100);
    int err = 0;
    if (h == nullptr ||
        KVFlat_SetRec(h, kSpouse, 22, 0, next.data(), static_cast<unsigned>(next.size()), &err) !=
            1 ||
        KVFlat_ReleaseFamHandle(h, 1, &err) != 1) {
      std::fprintf(stderr, "commit after the crash failed: %d\n", err);
      return kNextFailed;
    }
    h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    const bool back = h != nullptr && FlatRecord(h, kSpouse, 22) == next;
    if (h != nullptr) KVFlat_ReleaseFamHandle(h, 0, nullptr);
    if (!back) return kNextFailed;
  } else if (check == "client") {
    // The client the crash cut short gets its family file.
    for (int32_t id : madeNow) {
      KvDbRec_t r{};
      int status = 0;
      if (!g_pCKvDb->GetKvDbRec(id, &r, &status)) continue;  // the crash came before the record
      if (!NameClient(id)) return kNextFailed;
      int err = 0;
      CFamFileDB* fam = g_pCFamFileMgr->GetFamFileForClient(id, kYear, 1, false, true, &err);
      if (fam != nullptr && fam->GetMemberById(id) == nullptr) fam->InitializeFromFile(false);
      const bool made = fam != nullptr && fam->GetMemberById(id) != nullptr && fam->Commit(&err);
      if (fam != nullptr) fam->ReleaseFile();
      if (!made) {
        std::fprintf(stderr, "client %d cut short: no family file (code %d)\n", id, err);
        return kNextFailed;
      }
    }
    int status = 0;
    const int32_t id = g_pCKvDb->GetNewClientNum(kFirstClient, kFirstClient + 100000, &status);
    std::unique_ptr<CKvDbRec> rec(
        id < 1 ? nullptr : g_pCKvDb->orphanMakeNewKvDbRec(id, id, 1, 0, kYear, "KVW ", &status));
    if (rec && !NameClient(id)) rec.reset();
    int err = 0;
    CFamFileDB* fam =
        rec ? g_pCFamFileMgr->GetFamFileForClient(id, kYear, 1, false, true, &err) : nullptr;
    const bool made = fam != nullptr && fam->Commit(&err);
    if (fam != nullptr) fam->ReleaseFile();
    if (!made) {
      std::fprintf(stderr, "next client %d failed: status %d, code %d\n", id, status, err);
      return kNextFailed;
    }
    // No client number and no summary sequence number twice.
    if (WalkDatabaseNumbers().duplicates != 0) {
      std::fprintf(stderr, "a client number or sequence number twice\n");
      return kDuplicate;
    }
  } else if (check == "lock") {
    CClientLockMgr locks;
    tagClientLock_t lock{};
    char holder[8], info[40];
    if (!locks.Lock(&lock, kFirstClient + 12, holder, info)) return kNextFailed;
    char who[8];
    if (!locks.IsLocked(kFirstClient + 12, who) || std::string(who) != "CHK1") return kNextFailed;
    locks.UnLock(&lock);
    if (locks.IsLocked(kFirstClient + 12, who)) return kNextFailed;
  }
  lib.Stop();
  problems = verify();
  if (!problems.empty()) {
    Print(problems, "verify after the next operation");
    return kVerifyAfterNextFailed;
  }
  return kSound;
}

// --- the matrix

bool Counted(FaultOp op) {
  return op == FaultOp::kWrite || op == FaultOp::kTruncate || op == FaultOp::kRename ||
         op == FaultOp::kSync || op == FaultOp::kLock;
}

class CrashMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContextForTesting();
    ForgetRememberedYearRangeForTesting();
    keyFile_ = dir_.Sub("key");
    std::string error;
    base_ = dir_.Sub("base");
    ASSERT_TRUE(platform::GetEnv()->CreateDirs(base_).ok());
    ASSERT_TRUE(BuildRoot(base_, 3, keyFile_, &error)) << error;
  }
  void TearDown() override { ResetContextForTesting(); }

  // One run on a copy of the base root: the scenario's preparation and
  // its steps, with all I/O stopped at the crash-th counted call (0: never).
  // With `states`, the image after the preparation and after each step.
  // Returns the counted calls the steps made.
  uint64_t Run(const Scenario& s, const std::string& root, uint64_t crash, bool* crashed,
               bool* result, std::vector<Image>* states = nullptr) {
    // Every run on a clock of its own, so that each writes the same times.
    platform::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    env.SetNowUnix(kNow);
    *crashed = false;
    *result = true;
    EXPECT_TRUE(CopyTree(base_, root));
    if (s.setUp) {
      EXPECT_TRUE(s.setUp(root));
    }
    ForgetRememberedYearRangeForTesting();
    Process p;
    EXPECT_TRUE(p.lib.Start(root, "CRSH"));
    EXPECT_TRUE(s.prepare(p)) << s.name;
    uint64_t calls = 0;
    auto snapshot = [&] {
      if (states == nullptr) return;
      states->emplace_back();
      std::string problem;
      EXPECT_TRUE(TakeImage(root, &states->back(), &problem)) << problem;
    };
    snapshot();
    env.SetCallHook([&](FaultOp op, const std::string&) {
      if (Counted(op) && ++calls == crash) env.Crash();
    });
    for (const auto& step : s.act) {
      *result = *result && step(p);
      if (env.crashed()) break;
      env.SetCallHook(nullptr);
      snapshot();
      env.SetCallHook([&](FaultOp op, const std::string&) {
        if (Counted(op) && ++calls == crash) env.Crash();
      });
    }
    env.SetCallHook(nullptr);
    *crashed = env.crashed();
    // The process ends: what it holds goes, and with I/O stopped nothing of
    // that reaches the disk.
    s.abandon(p);
    p.lib.Stop();
    env.Reset();
    return calls;
  }

  struct Figures {
    uint64_t points = 0, neither = 0, failed = 0;
  };

  Figures RunMatrix(const Scenario& s) {
    Figures f;
    bool crashed = false, result = false;
    std::vector<Image> states;
    const uint64_t calls = Run(s, dir_.Sub("reference"), 0, &crashed, &result, &states);
    EXPECT_TRUE(result) << s.name << ": the operation fails without a crash";
    EXPECT_GT(calls, 0u);
    EXPECT_TRUE(states.front() != states.back()) << s.name << ": the operation changes nothing";
    std::vector<std::string> images;
    for (size_t i = 0; i < states.size(); ++i) {
      images.push_back(dir_.Sub("state" + std::to_string(i) + ".img"));
      EXPECT_TRUE(SaveImage(images.back(), states[i]));
    }

    for (uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(s.name) + ", crash at counted call " + std::to_string(n));
      testing::TempDir crashDir;
      const std::string root = crashDir.Sub("root");
      Run(s, root, n, &crashed, &result);
      EXPECT_TRUE(crashed);
      // The checking process sees the users' instances running.
      std::vector<std::unique_ptr<Instance>> instances;
      if (std::string(s.check) == "lock") {
        for (const char* user : kLockUsers) {
          instances.push_back(std::make_unique<Instance>());
          EXPECT_TRUE(instances.back()->Start(root, user, "crash matrix station"));
        }
      }
      std::vector<std::string> args = {s.check, root, keyFile_};
      args.insert(args.end(), images.begin(), images.end());
      const int rc = testing::RunChild("crash_check", args);
      ++f.points;
      if (rc == kNeitherOldNorNew) ++f.neither;
      if (rc != kSound) ++f.failed;
      EXPECT_EQ(rc, kSound);
    }
    std::printf("crash matrix: %s: %llu crash points, %llu neither old nor new, %llu failed\n",
                s.name, static_cast<unsigned long long>(f.points),
                static_cast<unsigned long long>(f.neither),
                static_cast<unsigned long long>(f.failed));
    std::fflush(stdout);
    return f;
  }

  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
  std::string base_, keyFile_;
};

TEST_F(CrashMatrixTest, FamilyCommitThroughAFlatHandle) {
  RunMatrix(*FindScenario("family commit through a flat handle"));
}

TEST_F(CrashMatrixTest, FamilyCommitWithTheClientDatabase) {
  RunMatrix(*FindScenario("family commit with the client database"));
}

TEST_F(CrashMatrixTest, ClientCreation) { RunMatrix(*FindScenario("client creation")); }

TEST_F(CrashMatrixTest, ClientLockFile) {
  for (const char* name :
       {"client lock taken", "client lock released", "stale client lock taken over"}) {
    RunMatrix(*FindScenario(name));
  }
}

}  // namespace
}  // namespace kvw::reliability
