// Client locks and the database-bound family file's commit, each timed side
// by side with its floor in one run.
//
//   cmake --preset native && cmake --build --preset native --target family_level_bench &&
//   build/native/bench/family_level_bench
//
// Lock + UnLock on a lock file of 100 records against the bare file work the
// two cannot avoid: twice an exclusive open, the read of the records, their
// write, the cut to length and the close. Goal: within 1.5 times.
//
// CFamFileDB::Commit of a family of four (yearly records of 0.3 to 5 KB, one
// of them and one client record changed per commit) against CFamFile::Commit
// of the same object followed by the database writes of its changed client
// records, done by hand; on the own engine with 10,000 and 100,000 clients.
// Goal: within 1.25 times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/create_db.h"
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/cbtrv.h"
#include "summary/sum_file.h"

namespace {

namespace platform = kvw::platform;

constexpr int kYear = 2020;

std::string NewRoot(const char* prefix) {
  std::string root;
  if (!platform::Env::Default()->CreateTempDir(prefix, &root).ok()) std::abort();
  if (!platform::Env::Default()->CreateDirs(platform::JoinPath(platform::JoinPath(root, "T1"), "2020")).ok()) {
    std::abort();
  }
  kvw::Context& c = kvw::Ctx();
  std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", root.c_str());
  c.taxType = 1;
  c.taxYear = kYear;
  return root;
}

// --- client locks -----------------------------------------------------------

void BM_LockAndUnlock(benchmark::State& state) {
  const std::string root = NewRoot("kvwlockbench");
  kvw::SetUserId("AB");
  std::string path;
  if (!kvw::ClientLockFilePath(&path)) std::abort();
  // Ninety-nine locks of other users: with the user's own the file holds 100.
  std::vector<tagClientLock_t> others(99);
  for (int i = 0; i < 99; ++i) {
    others[i] = tagClientLock_t{1000 + i, {'U', char('0' + i / 10), char('0' + i % 10), 0}, 1700000000};
  }
  {
    platform::OpenOptions o;
    o.disposition = platform::Disposition::kCreateAlways;
    std::unique_ptr<platform::File> f;
    if (!platform::Env::Default()->OpenFile(path, o, &f).ok() ||
        !f->WriteAt(0, others.data(), others.size() * sizeof(tagClientLock_t)).ok()) {
      std::abort();
    }
  }
  CClientLockMgr mgr;
  std::vector<tagClientLock_t> records(CClientLockMgr::kBufferRecords);
  // The bare work of one pass over the file: open, read, write back, cut, close.
  const auto floorPass = [&](size_t count) {
    platform::OpenOptions o;
    o.share = platform::Share::kExclusive;
    o.disposition = platform::Disposition::kOpenAlways;
    std::unique_ptr<platform::File> f;
    if (!platform::Env::Default()->OpenFile(path, o, &f).ok()) std::abort();
    size_t got = 0;
    if (!f->ReadAt(0, records.data(), records.size() * sizeof(tagClientLock_t), &got).ok()) {
      std::abort();
    }
    const size_t bytes = count * sizeof(tagClientLock_t);
    if (!f->WriteAt(0, records.data(), bytes).ok() || !f->Truncate(bytes).ok()) std::abort();
  };
  kvw::bench::SideBySide(
      state,
      [&] {
        tagClientLock_t lock;
        char holder[5];
        if (!mgr.Lock(&lock, 500, holder, nullptr)) std::abort();
        mgr.UnLock(&lock);
      },
      [&] {
        floorPass(100);
        floorPass(99);
      });
  platform::Env::Default()->RemoveTree(root);
}

// --- the database-bound commit ---------------------------------------------

class Family {
 public:
  explicit Family(int clients) : root_(NewRoot("kvwfambench")) {
    const std::string dbPath = platform::JoinPath(platform::JoinPath(root_, "T1"), "KV1DB");
    if (KVFlat_CreateDB(dbPath.c_str(), 1, 4, 0) != 0 || file_.Init(dbPath.c_str(), 0, nullptr) != 0) {
      std::abort();
    }
    db_.Init(&file_, 1);
    kvw::SetClientDatabase(&db_);
    // Families of four: head, spouse, two dependants.
    for (int32_t id = 1; id <= clients; ++id) {
      KvDbRec_t r{};
      r.clientId = id;
      std::memcpy(r.acct, "AC01", 4);
      char surname[16];
      std::snprintf(surname, sizeof surname, "N%07d", id);
      std::memcpy(r.name.person.surname, surname, 8);
      r.fileId = (id - 1) / 4 * 4 + 1;
      r.sin = 100000000 + id;
      r.sumRecSeqNum = static_cast<uint32_t>(id);
      r.createTime = 1500000000 + id;
      r.aux16 = 1;
      const unsigned type = (id - 1) % 4 == 0 ? 1 : (id - 1) % 4 == 1 ? 2 : 3;
      r.yearInfo = static_cast<uint16_t>(type << 12 | (2017 - 1996) << 6);
      CKvDbRec rec(&r);
      rec.SetActive(true, 2017, true);
      if (file_.Insert(rec.GetKvDbRec(), sizeof(KvDbRec_t), id) != 0) std::abort();
    }
    sums_.Init(root_.c_str(), 1, kYear);
    g_pCSumFileMgr = &sums_;
    if (!mgr_.Init(root_.c_str(), 1, kYear, 0)) std::abort();
    kvw::SetFamilyFileManager(&mgr_);

    fam_ = std::make_unique<CFamFileDB>(1, kYear, 1, true);
    const unsigned sizes[] = {300, 1200, 2500, 5000};
    for (int32_t id = 1; id <= 4; ++id) {
      KvDbRec_t r{};
      int status = 0;
      if (!db_.GetKvDbRec(id, &r, &status)) std::abort();
      auto* m = new CFamMemAllData(fam_.get(), 0);
      CKvDbRec rec(&r);
      m->Init(&rec, kYear);
      std::vector<unsigned char> bytes(sizes[id - 1]);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + id);
      m->GetRec(22, 0)->Set(bytes.data(), static_cast<unsigned>(bytes.size()), true);
      if (!fam_->AddMemberAndTakeOwnership(m)) std::abort();
    }
    int err = 0;
    if (!fam_->Commit(&err)) std::abort();
  }
  ~Family() {
    fam_.reset();
    kvw::SetFamilyFileManager(nullptr);
    g_pCSumFileMgr = nullptr;
    kvw::SetClientDatabase(nullptr);
    platform::Env::Default()->RemoveTree(root_);
  }

  // One member's yearly record and one client record changed.
  void Change() {
    ++round_;
    auto* m = static_cast<CFamMemAllData*>(fam_->GetMemberById(1 + round_ % 4));
    std::vector<unsigned char> bytes(1200, static_cast<unsigned char>(round_));
    m->GetRec(22, 0)->Set(bytes.data(), static_cast<unsigned>(bytes.size()), true);
    m->GetCKvDbRec()->SetDirty(true);
  }
  CFamFileDB& fam() { return *fam_; }
  CKvDb& db() { return db_; }

 private:
  std::string root_;
  CBtrvEx file_;
  CKvDb db_;
  CSumFileMgr sums_;
  CFamFileMgr_DB mgr_;
  std::unique_ptr<CFamFileDB> fam_;
  unsigned round_ = 0;
};

void BM_DatabaseBoundCommit(benchmark::State& state, int clients) {
  Family f(clients);
  kvw::bench::SideBySide(
      state,
      [&] {
        f.Change();
        int err = 0;
        if (!f.fam().Commit(&err)) std::abort();
      },
      [&] {
        f.Change();
        int err = 0;
        if (!f.fam().CFamFile::Commit(&err)) std::abort();
        for (unsigned i = 0; i < f.fam().GetMemberCount(true); ++i) {
          CKvDbRec* rec = f.fam().GetMember(i)->GetCKvDbRec();
          if (rec == nullptr || !rec->IsDirty()) continue;
          int status = 0;
          if (!f.db().Commit(rec, false, &status)) std::abort();
          rec->SetDirty(false);
        }
      });
}

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("ours us", "floor us");
  benchmark::RegisterBenchmark("LockAndUnlock/100", BM_LockAndUnlock)
      ->UseManualTime()
      ->Repetitions(5)
      ->MinTime(0.2);
  reporter.AddRow("LockAndUnlock/100", {0, 1.5, {}});
  for (int clients : {10000, 100000}) {
    const std::string row = "FamFileDBCommit/" + std::to_string(clients);
    // A commit writes through to the disk several times: longer repetitions
    // let the disk's moods even out.
    benchmark::RegisterBenchmark(row.c_str(), BM_DatabaseBoundCommit, clients)
        ->UseManualTime()
        ->Repetitions(5)
        ->MinTime(1.0);
    reporter.AddRow(row, {0, 1.25, {}});
  }
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
