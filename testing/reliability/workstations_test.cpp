// Several workstations on one data root: real processes, each a user with a
// running instance, edit families under their client locks (through flat
// handles and through the family file manager), create clients with their
// first family files, read other families and search the client database,
// all at once. Each logs what it committed; afterwards a checker finds every
// committed change, no client number or summary sequence number twice, every
// file sound and no lock left held. The only failures a worker meets are the
// documented busy answers, which it retries as an application does.
//
// KVW_WORKSTATIONS and KVW_WORKSTATION_OPS set the number of processes and
// the operations each carries out (8 and a CI-sized count by default;
// scripts/reliability.sh runs the larger size).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/keyword_area.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/reliability/reliability_support.h"
#include "testing/temp_dir.h"

namespace kvw::reliability {
namespace {

constexpr int kFamilies = 6;  // of three members: heads kFirstClient, +3, +6, ...
constexpr int kMembers = 3;
constexpr int16_t kCounterKeyword = 9000;  // + the worker's number: its commits to the family
constexpr int kDefaultOps = 500;

int EnvNumber(const char* name, int fallback) {
  std::string value;
  if (!platform::GetEnv()->GetEnvVar(name, &value) || value.empty()) return fallback;
  const int n = std::atoi(value.c_str());
  return n > 0 ? n : fallback;
}

int32_t HeadOf(int family) { return kFirstClient + family * kMembers; }

// The head's yearly record: a keyword entry per worker with the count of its
// commits to this family, and some text.
std::map<int16_t, std::string> Counters(const std::vector<uint8_t>& record) {
  std::map<int16_t, std::string> entries;
  if (record.size() < 20) return entries;
  std::span<const uint8_t> area(record);
  kwarea::ForEachEntry(area, 20, kwarea::Stop::kShortTail, [&](const kwarea::Entry& e) {
    entries[e.keyword] = std::string(kwarea::ValueOf(area, e));
    return true;
  });
  return entries;
}

std::vector<uint8_t> WithCounter(const std::vector<uint8_t>& record, int worker, int count) {
  std::map<int16_t, std::string> entries = Counters(record);
  entries[static_cast<int16_t>(kCounterKeyword + worker)] = std::to_string(count);
  std::vector<uint8_t> r(20, 0);
  if (record.size() >= 20) std::copy(record.begin(), record.begin() + 20, r.begin());
  for (const auto& [keyword, value] : entries) kwarea::AppendEntry(&r, keyword, value);
  return r;
}

// --- a workstation

// How long a worker goes on retrying one busy answer before it counts as a
// failure: real time, so that a slow, loaded machine only makes the run
// longer, while a lock or file that is never given back still ends the run
// well within the test's time limit.
constexpr auto kPatience = std::chrono::minutes(5);

class Patience {
 public:
  bool Exhausted() const { return std::chrono::steady_clock::now() - start_ > kPatience; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The busy answers a worker met and retried, by what answered.
using Tally = std::map<std::string, int>;
Tally* g_tally = nullptr;

// Record-manager statuses that mean another user got there first or holds
// the file or record for a moment: 5 (the number was taken meanwhile), -2 (no
// free sequence number in the quick passes), 80, 84 and 85 (conflict, record
// or file in use).
bool BusyStatus(int status) {
  return status == 5 || status == -2 || status == 80 || status == 84 || status == 85;
}

// A family file another process holds through the open's attempts: the
// application asks its user, who tries again.
int RetryWhileHeld(int category, int code, const char*) {
  if (code == FILE_ERR_OPEN && (category == 4 || category == 0 || category == 2 || category == 3)) {
    if (g_tally != nullptr) ++(*g_tally)["family file held"];
    return 1;
  }
  return 0;
}

class Worker {
 public:
  Worker(std::string root, int index, uint32_t seed)
      : root_(std::move(root)), index_(index), rng_(seed) {
    std::snprintf(user_, sizeof user_, "W%03d", index);
  }

  // 0, or the number of the step that failed for another reason than busy.
  int Run(int ops, std::string* log) {
    Instance instance;
    if (!instance.Start(root_, user_, "workstation of the reliability suite")) return 80;
    if (!lib_.Start(root_, user_, true)) return 81;
    g_tally = &tally_;
    KVFlat_SetCallBack(KVFLAT_CALLBACK_MESSAGE, 0, reinterpret_cast<KvFlatCallback>(&RetryWhileHeld));
    int rc = 0;
    for (int i = 0; i < ops && rc == 0; ++i) {
      const uint32_t pick = Next() % 100;
      if (pick < 50) {
        rc = Edit(static_cast<int>(Next() % kFamilies), i % 2 == 0, log);
      } else if (pick < 62) {
        rc = Create(i, log);
      } else if (pick < 85) {
        rc = Read(static_cast<int>(Next() % kFamilies));
      } else {
        rc = Search(static_cast<int32_t>(kFirstClient + Next() % (kFamilies * kMembers)));
      }
      if (rc != 0) std::fprintf(stderr, "%s: operation %d failed with %d\n", user_, i, rc);
    }
    KVFlat_SetCallBack(KVFLAT_CALLBACK_MESSAGE, 0, nullptr);
    lib_.Stop();
    g_tally = nullptr;
    for (const auto& [what, n] : tally_) *log += "busy " + std::to_string(n) + " " + what + "\n";
    return rc;
  }

 private:
  uint32_t Next() {
    rng_ = rng_ * 1664525u + 1013904223u;
    return rng_ >> 8;
  }
  void Pause() { platform::GetEnv()->SleepMs(100); }
  int Unexpected(const char* what, int status) {
    std::fprintf(stderr, "%s: %s: status %d\n", user_, what, status);
    return 43;
  }

  // Takes the family's client lock, adds one to this worker's counter in the
  // head's yearly record, commits and releases the lock.
  int Edit(int family, bool flat, std::string* log) {
    const int32_t head = HeadOf(family);
    CClientLockMgr locks;
    tagClientLock_t lock{};
    char holder[8], info[40];
    for (Patience patience;;) {
      if (locks.Lock(&lock, head, holder, info)) break;
      ++tally_[holder[0] != 0 ? "family locked by another user" : "lock file held"];
      if (patience.Exhausted()) return 10;
      Pause();
    }
    const int count = ++counts_[head];
    int rc = 0;
    for (Patience patience;;) {
      bool refused = false;
      rc = flat ? EditFlat(head, count, &refused) : EditManaged(head, count, &refused);
      if (rc == 0) break;
      if (!refused || patience.Exhausted()) break;
      ++tally_["commit refused: the family changed since it was read"];
    }
    // A release that met the lock file held by others for all its attempts
    // leaves the lock in place: the application sees it still listed and
    // releases it again.
    char who[8];
    for (Patience patience;;) {
      tagClientLock_t mine = lock;
      locks.UnLock(&mine);
      if (!locks.IsLocked(head, who) || std::strcmp(who, user_) != 0) break;
      ++tally_["lock still listed after its release"];
      if (patience.Exhausted()) return 11;
      Pause();
    }
    if (rc == 0) *log += "commit " + std::to_string(head) + " " + std::to_string(count) + "\n";
    return rc;
  }

  int EditFlat(int32_t head, int count, bool* refused) {
    CFamFile* h = KVFlat_GetFamHandle(head, 0, 0, nullptr);
    if (h == nullptr) return 20;
    const std::vector<uint8_t> record = FlatRecord(h, head, 22);
    if (record.empty()) {
      KVFlat_ReleaseFamHandle(h, 0, nullptr);
      return 21;
    }
    const std::vector<uint8_t> next = WithCounter(record, index_, count);
    int err = 0;
    if (KVFlat_SetRec(h, head, 22, 0, next.data(), static_cast<unsigned>(next.size()), &err) != 1) {
      KVFlat_ReleaseFamHandle(h, 0, nullptr);
      return 22;
    }
    if (KVFlat_ReleaseFamHandle(h, 1, &err) != 1) {
      *refused = err == kFamErrChangedElsewhere || err == FILE_ERR_OPEN;
      std::fprintf(stderr, "%s: flat commit of %d: code 0x%X\n", user_, head, err);
      return 23;
    }
    return 0;
  }

  int EditManaged(int32_t head, int count, bool* refused) {
    int err = 0;
    CFamFileDB* fam = g_pCFamFileMgr->GetFamFileForClient(head, kYear, 1, false, false, &err);
    if (fam == nullptr) {
      *refused = err == FILE_ERR_OPEN;
      return 30;
    }
    // The manager hands out the object of an existing file unread.
    if (fam->GetMemberById(head) == nullptr && !fam->InitializeFromFile(false)) {
      fam->ReleaseFile();
      return 34;
    }
    CFamMem* m = fam->GetMemberById(head);
    CMemRec* rec =
        m != nullptr && m->GetFamMemClassType() == 2 ? static_cast<CFamMemAllData*>(m)->GetRec(22, 0)
                                                     : nullptr;
    std::vector<uint8_t> record(70000);
    unsigned length = 0;
    if (rec == nullptr ||
        !rec->Get(record.data(), static_cast<unsigned>(record.size()), &length, true)) {
      fam->ReleaseFile();
      return 31;
    }
    record.resize(length);
    const std::vector<uint8_t> next = WithCounter(record, index_, count);
    if (!rec->Set(next.data(), static_cast<unsigned>(next.size()), true)) {
      fam->ReleaseFile();
      return 32;
    }
    const bool ok = fam->Commit(&err);
    fam->ReleaseFile();
    if (!ok) {
      *refused = err == kFamErrChangedElsewhere || err == FILE_ERR_OPEN;
      std::fprintf(stderr, "%s: managed commit of %d: code 0x%X\n", user_, head, err);
      return 33;
    }
    return 0;
  }

  // A new client with a new number and sequence number, and its first family file.
  int Create(int op, std::string* log) {
    std::unique_ptr<CKvDbRec> rec;
    int status = 0;
    for (Patience patience; !rec;) {
      if (patience.Exhausted()) return 40;
      const int32_t id = g_pCKvDb->GetNewClientNum(kFirstClient, kFirstClient + 1'000'000, &status);
      if (id < 1) {
        if (!BusyStatus(status)) return Unexpected("new client number", status);
        ++tally_["new client number: status " + std::to_string(status)];
        Pause();
        continue;
      }
      rec.reset(g_pCKvDb->orphanMakeNewKvDbRec(id, id, 1, 0, kYear, "WKST", &status));
      if (!rec) {
        if (!BusyStatus(status)) return Unexpected("new client record", status);
        ++tally_["new client record: status " + std::to_string(status)];
      }
    }
    char sin[16];
    std::snprintf(sin, sizeof sin, "%09d", 200000000 + index_ * 100000 + op);
    rec->SetBasicT1Fields(sin, nullptr, "05/06/1975", "WORKSTATION", user_);
    for (Patience patience; !g_pCKvDb->Commit(rec.get(), false, &status);) {
      if (patience.Exhausted() || !BusyStatus(status))
        return Unexpected("client record update", status);
      ++tally_["client record update: status " + std::to_string(status)];
      Pause();
    }
    const int32_t id = rec->GetClientId();
    for (Patience patience;;) {
      int err = 0;
      CFamFileDB* fam = g_pCFamFileMgr->GetFamFileForClient(id, kYear, 1, false, true, &err);
      const bool ok = fam != nullptr && fam->GetMemberById(id) != nullptr && fam->Commit(&err);
      if (fam != nullptr) fam->ReleaseFile();
      if (ok) break;
      std::fprintf(stderr, "%s: family file of new client %d: code 0x%X\n", user_, id, err);
      if (patience.Exhausted() || err != FILE_ERR_OPEN) return 42;
      ++tally_["first family file held"];
    }
    *log += "create " + std::to_string(id) + " " + std::to_string(rec->GetKvDbRec()->sumRecSeqNum) +
            "\n";
    return 0;
  }

  // Another family, read whole through the flat interface without its lock.
  int Read(int family) {
    const int32_t head = HeadOf(family);
    CFamFile* h = KVFlat_GetFamHandle(head, 0, 0, nullptr);
    if (h == nullptr) return 50;
    int rc = 0;
    for (int m = 0; m < kMembers && rc == 0; ++m) {
      if (FlatRecord(h, head + m, 22).empty() || FlatRecord(h, head + m, 1).empty()) rc = 51;
    }
    KVFlat_ReleaseFamHandle(h, 0, nullptr);
    return rc;
  }

  // The client database by social insurance number.
  int Search(int32_t client) {
    int32_t ids[10];
    int count = 0;
    for (Patience patience;;) {
      const int rc =
          KVWFlat_FindClientIDsMatchingSinAndClientcode(100000000 + client, "", ids, 10, &count);
      if (rc >= 0) break;
      if (rc != KVFLAT_SEARCH_FAILED || patience.Exhausted()) return 60;
      ++tally_["client search failed"];
      Pause();
    }
    for (int i = 0; i < count; ++i) {
      if (ids[i] == client) return 0;
    }
    return 61;
  }

  std::string root_;
  int index_;
  uint32_t rng_;
  char user_[8];
  Library lib_;
  Tally tally_;
  std::map<int32_t, int> counts_;
};

// args: root, worker number, operations, log file.
KVW_CHILD_MAIN(workstation) {
  if (args.size() != 4) return 90;
  const int index = std::atoi(args[1].c_str());
  if (auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv())) {
    env->SetFakeSleepPause(2000);
  }
  Worker worker(args[0], index, 7919u * static_cast<uint32_t>(index + 1));
  std::string log;
  const int rc = worker.Run(std::atoi(args[2].c_str()), &log);
  if (!testing::WriteFileBytes(args[3], std::vector<uint8_t>(log.begin(), log.end()))) return 91;
  return rc;
}

// --- the run and its checker

class WorkstationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContextForTesting();
    ForgetRememberedYearRangeForTesting();
  }
  void TearDown() override { ResetContextForTesting(); }

  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
};

TEST_F(WorkstationsTest, EveryCommitIsKeptAndNoNumberIsGivenTwice) {
  const int workers = EnvNumber("KVW_WORKSTATIONS", 8);
  const int ops = EnvNumber("KVW_WORKSTATION_OPS", kDefaultOps);
  const std::string root = dir_.Sub("root"), keyFile = dir_.Sub("key");
  ASSERT_TRUE(platform::GetEnv()->CreateDirs(root).ok());
  std::string error;
  ASSERT_TRUE(BuildRoot(root, kFamilies, keyFile, &error)) << error;

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<platform::Process>> children;
  for (int w = 0; w < workers; ++w) {
    children.push_back(testing::StartChild(
        "workstation", {root, std::to_string(w), std::to_string(ops), dir_.Sub("log" + std::to_string(w))}));
  }
  for (size_t w = 0; w < children.size(); ++w) {
    ASSERT_NE(children[w], nullptr);
    EXPECT_EQ(children[w]->Wait(), 0) << "workstation " << w;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // What the workstations say they committed.
  std::map<std::pair<int32_t, int>, int> last;  // (family, worker) -> last count committed
  std::map<int32_t, uint32_t> created;
  int duplicates = 0, commits = 0;
  std::map<std::string, int> answers;  // busy answers retried, by what answered
  for (int w = 0; w < workers; ++w) {
    const std::vector<uint8_t> bytes = testing::ReadFileBytes(dir_.Sub("log" + std::to_string(w)));
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string kind;
      long a = 0, b = 0;
      fields >> kind >> a;
      if (kind == "commit" && fields >> b) {
        last[{static_cast<int32_t>(a), w}] = static_cast<int>(b);
        ++commits;
      } else if (kind == "create" && fields >> b) {
        if (!created.emplace(static_cast<int32_t>(a), static_cast<uint32_t>(b)).second) ++duplicates;
      } else if (kind == "busy") {
        std::string what;
        std::getline(fields >> std::ws, what);
        answers[what] += static_cast<int>(a);
      }
    }
  }

  // Every committed change is there.
  Library lib;
  ASSERT_TRUE(lib.Start(root, "CHKR"));
  int lost = 0;
  for (int f = 0; f < kFamilies; ++f) {
    const int32_t head = HeadOf(f);
    CFamFile* h = KVFlat_GetFamHandle(head, 0, 0, nullptr);
    ASSERT_NE(h, nullptr) << head;
    const std::map<int16_t, std::string> counters = Counters(FlatRecord(h, head, 22));
    KVFlat_ReleaseFamHandle(h, 0, nullptr);
    for (int w = 0; w < workers; ++w) {
      auto it = last.find({head, w});
      auto got = counters.find(static_cast<int16_t>(kCounterKeyword + w));
      const std::string want = it == last.end() ? "" : std::to_string(it->second);
      const std::string have = got == counters.end() ? "" : got->second;
      if (want != have) {
        ++lost;
        ADD_FAILURE() << "family " << head << ", workstation " << w << ": committed " << want
                      << ", found " << have;
      }
    }
  }
  // Every new client is in the database with its number and its family file.
  std::set<uint32_t> seqs;
  for (const auto& [id, seq] : created) {
    KvDbRec_t r{};
    int status = 0;
    EXPECT_TRUE(g_pCKvDb->GetKvDbRec(id, &r, &status)) << id;
    EXPECT_EQ(r.sumRecSeqNum, seq) << id;
    if (!seqs.insert(seq).second) ++duplicates;
    CFamFile* h = KVFlat_GetFamHandle(id, 0, 0, nullptr);
    EXPECT_TRUE(h != nullptr && h->GetMemberById(id) != nullptr) << id;
    if (h != nullptr) KVFlat_ReleaseFamHandle(h, 0, nullptr);
  }
  // No number twice in the database either, and no lock left.
  const DatabaseNumbers numbers = WalkDatabaseNumbers();
  duplicates += numbers.duplicates;
  EXPECT_EQ(numbers.clients, static_cast<size_t>(kFamilies * kMembers) + created.size());
  CClientLockMgr locks;
  tagClientLock_t lock{};
  EXPECT_FALSE(locks.GetFirstLock(&lock)) << "family " << lock.clientId << " still locked";
  lib.Stop();
  for (const std::string& p : VerifyRoot(root, keyFile)) ADD_FAILURE() << p;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicates, 0);
  int busy = 0;
  for (const auto& entry : answers) busy += entry.second;
  std::printf(
      "workstations: %d processes x %d operations in %.1f s: %d commits, %zu clients created, "
      "%d lost updates, %d duplicate numbers, %d busy answers retried\n",
      workers, ops, seconds, commits, created.size(), lost, duplicates, busy);
  for (const auto& [what, n] : answers) std::printf("  busy, retried: %s: %d\n", what.c_str(), n);
}

}  // namespace
}  // namespace kvw::reliability
