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
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "recmgr/convert.h"
#include "recmgr/create_file.h"
#include "recmgr/service_function.h"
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

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("convert", "BtrvEx");
  const double records = kClients + kYears * kEFileRecords;
  // Bytes per iteration: the records copied, so that the table shows speeds.
  reporter.AddRow("BM_ConvertFiles", {records * 32, 3.0, {}});
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
