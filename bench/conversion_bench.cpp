// Conversion of record-manager files into engine files: a client master
// database of 20,000 clients and e-file databases of five years (20,000
// records each), converted in place, against copying the same records
// through BtrvEx one by one (Step Next on the source, Insert into an engine
// file made from the same create buffer). Goal: at least 3x the peer's speed.
//
//   cmake --preset native && cmake --build --preset native --target conversion_bench
//   build/native/bench/conversion_bench
//
// The sources are files of the tests' stand-in record manager. Every
// iteration converts fresh copies of them: the copies are put back untimed
// after each side.
//
// The conversion run (KvxFlatCtrl) over three years of old databases of
// 20,000 clients (T1 families of a head and a spouse, each with a yearly
// record and a print page a year): per family within 1.5x of its time with
// 2,000 clients, and at most 1.5x the time of committing the same family
// files alone (the members made from the same records, without reading the
// old files). Each run starts without family files or master database.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "clientdb/kv_db.h"
#include "dbsetup/kvx_flat_ctrl.h"
#include "dbsetup/old_records.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "flatapi/kvflat_op.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "recmgr/convert.h"
#include "recmgr/create_file.h"
#include "recmgr/service_function.h"
#include "testing/old_db_builder.h"
#include "testing/recmgr_double/recmgr_double.h"

namespace {

namespace platform = kvw::platform;
namespace rm = kvw::recmgr;

constexpr int kClients = 20000;
constexpr int kEFileRecords = 20000;
constexpr int kYears = 5;

struct Source {
  std::string path;
  int kind;
  std::vector<uint8_t> bytes;  // the pristine file
};

class Sources {
 public:
  Sources() {
    kvw::testing::UseRecordManagerDouble();
    platform::Env::Default()->CreateTempDir("kvwconvbench", &dir_);
    Make(platform::JoinPath(dir_, "KV1DB"), rm::kKindClientMaster, kClients);
    for (int y = 0; y < kYears; ++y) {
      char name[16];
      std::snprintf(name, sizeof name, "KV1EI%02d", 20 + y);
      Make(platform::JoinPath(dir_, name), rm::kKindEFile, kEFileRecords);
    }
  }
  ~Sources() { platform::Env::Default()->RemoveTree(dir_); }

  const std::vector<Source>& all() const { return sources_; }
  std::string PeerPath(const Source& s) const { return s.path + "_PEER"; }

  // Every source back as it was, nothing of a conversion left beside it.
  void Restore() const {
    platform::Env* env = platform::Env::Default();
    for (const Source& s : sources_) {
      for (const char* tail : {"_btrv", ".lck", "_PEER", "_PEER.lck"})
        env->DeleteFile(s.path + tail);
      std::unique_ptr<platform::File> f;
      platform::OpenOptions o;
      o.disposition = platform::Disposition::kCreateAlways;
      env->OpenFile(s.path, o, &f);
      f->WriteAt(0, s.bytes.data(), s.bytes.size());
    }
  }

 private:
  void Make(const std::string& path, int kind, int n) {
    rm::CreateDatabaseFile(path.c_str(), kind, rm::kFormatRecordManager, 0);
    CBtrvEx f;
    f.Init(path.c_str(), -4, nullptr);  // exclusive: the stand-in writes the file once
    const unsigned length = kind == rm::kKindClientMaster ? 90 : 32;
    std::vector<uint8_t> r(length);
    for (int i = 1; i <= n; ++i) {
      std::fill(r.begin(), r.end(), 0);
      const int32_t id = 100000 + i;
      if (kind == rm::kKindClientMaster) {
        std::memcpy(&r[0], &id, 4);
        std::snprintf(reinterpret_cast<char*>(&r[8]), 20, "NAME%06d", i * 7919 % kClients);
        std::memcpy(&r[28], &id, 4);
        std::memcpy(&r[48], &i, 4);
      } else {
        std::memcpy(&r[0], &i, 4);
        std::memcpy(&r[4], &id, 4);
      }
      f.Insert(r.data(), length, kind == rm::kKindClientMaster ? id : i);
    }
    f.Init(path.c_str(), 0, nullptr);  // closes the exclusive open: written
    Source s{path, kind, {}};
    std::unique_ptr<platform::File> file;
    platform::OpenOptions o;
    o.access = platform::Access::kRead;
    platform::Env::Default()->OpenFile(path, o, &file);
    uint64_t size = 0;
    file->Size(&size);
    s.bytes.resize(size);
    file->ReadExactAt(0, s.bytes.data(), size);
    sources_.push_back(std::move(s));
  }

  std::string dir_;
  std::vector<Source> sources_;
};

Sources& TheSources() {
  static Sources sources;
  return sources;
}

void ConvertInPlace(const Sources& sources) {
  for (const Source& s : sources.all()) {
    int count = 0;
    const int rc = s.kind == rm::kKindClientMaster
                       ? ConvertBtrieveToFtrieve(s.path.c_str(), &count)
                       : ConvertEfileBtrieveToFtrieve(s.path.c_str(), &count);
    if (rc != 0) std::fprintf(stderr, "conversion of %s: %d\n", s.path.c_str(), rc);
  }
}

// The records one by one through the call layer into a new engine file.
void CopyThroughBtrvEx(const Sources& sources) {
  for (const Source& s : sources.all()) {
    const std::string target = sources.PeerPath(s);
    rm::CreateDatabaseFile(target.c_str(), s.kind, rm::kFormatEngine, 0);
    CBtrvEx in, out;
    in.Init(s.path.c_str(), 0, nullptr);
    out.Init(target.c_str(), 0, nullptr);
    uint8_t record[1024];
    unsigned length = 0;
    int rc = in.Step(rm::kOpStepFirst, record, sizeof record, &length, nullptr);
    int copied = 0;
    while (rc == 0) {
      int32_t key;
      std::memcpy(&key, record, 4);
      if (out.Insert(record, length, key) == 0) ++copied;
      rc = in.Step(rm::kOpStepNext, record, sizeof record, &length, nullptr);
    }
    benchmark::DoNotOptimize(copied);
  }
}

void BM_ConvertFiles(benchmark::State& state) {
  Sources& sources = TheSources();
  sources.Restore();
  kvw::bench::SideBySide(
      state, [&] { ConvertInPlace(sources); }, [&] { CopyThroughBtrvEx(sources); },
      [&] { sources.Restore(); });
}
BENCHMARK(BM_ConvertFiles)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The conversion run.

constexpr int kRunYears = 3;
constexpr int kFirstRunYear = 2002;

struct OldFamily {
  int32_t head;
  std::vector<uint8_t> headRecord, spouseRecord;
};

// Old databases of `clients` clients in a data root of their own.
class OldRoot {
 public:
  explicit OldRoot(int clients) {
    kvw::testing::UseRecordManagerDouble();
    platform::Env::Default()->CreateTempDir("kvwrunbench", &root_);
    kvw::testing::OldDbBuilder b(root_, 1);
    for (int f = 0; f < clients / 2; ++f) {
      const int32_t head = 1000 + 2 * f;
      kvw::testing::OldClient h, w;
      h.number = head;
      h.surname = "Tremblay" + std::to_string(f);
      h.given = "Jean";
      h.createTime = 900000000 + head;
      h.sin = "123-456-789";
      h.birth = "03-11-1961";
      h.keywords = {{102, "x"}, {103, "une note"}};
      w = h;
      w.number = head + 1;
      w.given = "Marie";
      w.spouseLink = head;
      w.createTime = h.createTime + 1;
      b.AddClient(h);
      b.AddClient(w);
      families_.push_back({head, h.Bytes(), w.Bytes()});
      for (int y = kFirstRunYear; y < kFirstRunYear + kRunYears; ++y) {
        for (int32_t n : {head, head + 1}) {
          b.AddYear(y, 0, n, kvw::testing::OldYearRecord(true, {{5000, "revenu"}, {5001, "1234"}}));
          b.AddPage(y, 0, 0, n, kvw::testing::OldPrintPage(false, 400));
        }
      }
    }
  }
  ~OldRoot() { platform::Env::Default()->RemoveTree(root_); }
  const std::string& root() const { return root_; }
  const std::vector<OldFamily>& families() const { return families_; }
  // The run's work gone: no master database, family files, summaries or log.
  void Clear() const {
    platform::Env::Default()->RemoveTree(platform::JoinPath(root_, "T1"));
    platform::Env::Default()->RemoveTree(platform::JoinPath(root_, "log"));
  }
  FlatInit_t Init() const {
    FlatInit_t init{};
    init.rootPath = root_.c_str();
    init.taxType = 1;
    init.key = "K";
    init.keyLen = 1;
    return init;
  }

 private:
  std::string root_;
  std::vector<OldFamily> families_;
};

int Quiet(int, int, const char*) { return 0; }

// The master database in the own engine's format, as the run makes it on a
// machine without an external record manager (here the stand-in is loaded,
// for the old files).
std::string MakeMaster(const OldRoot& root) {
  const std::string folder = platform::JoinPath(root.root(), "T1");
  const std::string master = platform::JoinPath(folder, "KV1DB");
  platform::Env::Default()->CreateDirs(folder);
  KVFlat_CreateDB(master.c_str(), 1, rm::kFormatEngine, 1);
  return master;
}

void RunConversion(const OldRoot& root) {
  MakeMaster(root);
  const FlatInit_t init = root.Init();
  int error = 0;
  // The listing also goes to the standard output: away from the benchmark's.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  KvxFlatCtrl(&init, kFirstRunYear + kRunYears - 1, kFirstRunYear, -1, &error);
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  if (error != 0) std::fprintf(stderr, "run: %d\n", error);
}

// The same family files made and committed from the records in memory.
void CommitAlone(const OldRoot& root) {
  namespace ds = kvw::dbsetup;
  const std::string master = MakeMaster(root);
  const std::string folder = platform::DirName(master);
  CBtrvEx db;
  db.Init(master.c_str(), 0, nullptr);
  const std::vector<uint8_t> yearly =
      kvw::testing::OldYearRecord(true, {{5000, "revenu"}, {5001, "1234"}});
  const std::vector<uint8_t> page = kvw::testing::OldPrintPage(false, 400);
  for (int y = kFirstRunYear; y < kFirstRunYear + kRunYears; ++y) {
    KVFlat_Close();
    FlatInit_t init = root.Init();
    init.taxYear = y;
    init.clientDb = &db;
    KVFlat_Init(&init);
    platform::Env::Default()->CreateDirs(platform::JoinPath(folder, std::to_string(y)));
    for (const OldFamily& f : root.families()) {
      std::unique_ptr<CFamFileDB> family(g_pCFamFileMgr->GetFamFile(f.head, y, true));
      for (const std::vector<uint8_t>* old : {&f.headRecord, &f.spouseRecord}) {
        std::vector<uint8_t> r = *old;
        const int32_t n = old == &f.headRecord ? f.head : f.head + 1;
        KvDbRec_t fields;
        ds::ClientFieldsFromOld(r, 1, n, f.head, &fields);
        int status = 0;
        CKvDbRec* made = g_pCKvDb->orphanMakeNewKvDbRec(n, f.head, ds::OldClientType(r, 1, f.head),
                                                        static_cast<uint32_t>(fields.createTime), y,
                                                        "A1  ", &status);
        if (made == nullptr) continue;
        auto member = std::make_unique<CFamMemAllData>(family.get(), 1);
        member->Init(made, y);
        made->Destroy();
        member->SetMemberNumber(family->GetUnusedMemberNumberForNewMember());
        member->GetCKvDbRec()->SetActiveAllYear(true);
        member->GetCKvDbRec()->SetDirty(true);
        ds::SetMemberTypeAndInactivity(r, ds::OldClientType(r, 1, f.head), y, nullptr, nullptr);
        member->GetPermRec()->Set(r.data(), static_cast<unsigned>(r.size()), true);
        member->GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
        member->GetRec(30, 0)->Set(page.data(), static_cast<unsigned>(page.size()), true);
        if (family->AddMemberAndTakeOwnership(member.get())) member.release();
      }
      KVFlatOp(1, nullptr, nullptr);
      int err = 0;
      family->Commit(&err);
      KVFlatOp(2, nullptr, nullptr);
    }
  }
  KVFlat_Close();
}

// KVW_RUN_CLIENTS sets the larger size (for a quick look; the goals are
// stated for 20,000).
OldRoot& Root20000() {
  static OldRoot root(std::getenv("KVW_RUN_CLIENTS") != nullptr
                          ? std::atoi(std::getenv("KVW_RUN_CLIENTS"))
                          : 20000);
  return root;
}
OldRoot& Root2000() {
  static OldRoot root(2000);
  return root;
}

// Per family: the run at 20,000 clients against the run at 2,000.
void BM_RunPerFamilyAt20000Against2000(benchmark::State& state) {
  OldRoot& big = Root20000();
  OldRoot& small = Root2000();
  KVFlat_SetCallBack(1, 0, reinterpret_cast<KvFlatCallback>(&Quiet));
  big.Clear();
  small.Clear();
  kvw::bench::SideBySide(
      state, [&] { RunConversion(big); }, [&] { RunConversion(small); },
      [&] {
        big.Clear();
        small.Clear();
      });
  const double perBig = static_cast<double>(big.families().size() * kRunYears);
  const double perSmall = static_cast<double>(small.families().size() * kRunYears);
  state.counters["ours_ns"] = state.counters["ours_ns"] / perBig;
  state.counters["peer_ns"] = state.counters["peer_ns"] / perSmall;
}
// One repetition each: a run over 20,000 clients takes minutes.
BENCHMARK(BM_RunPerFamilyAt20000Against2000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The run against committing the same family files alone, at 20,000 clients.
void BM_RunAgainstCommitAlone(benchmark::State& state) {
  OldRoot& big = Root20000();
  KVFlat_SetCallBack(1, 0, reinterpret_cast<KvFlatCallback>(&Quiet));
  big.Clear();
  kvw::bench::SideBySide(
      state, [&] { RunConversion(big); }, [&] { CommitAlone(big); }, [&] { big.Clear(); });
}
BENCHMARK(BM_RunAgainstCommitAlone)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("convert", "BtrvEx");
  const double records = kClients + kYears * kEFileRecords;
  // Bytes per iteration: the records copied, so that the table shows speeds.
  reporter.AddRow("BM_ConvertFiles", {records * 32, 3.0, {}});
  reporter.AddRow("BM_RunPerFamilyAt20000Against2000", {0, 1.5, {}});
  reporter.AddRow("BM_RunAgainstCommitAlone", {0, 1.5, {}});
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
