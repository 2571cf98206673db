// kvw verify against its floor: reading every file of the data root and
// expanding every packed section and summary slot once, which any check of
// the root must do at least. Roots of 1,250, 2,500 and 5,000 families of three
// members over two years are built through the library first (that takes a
// while, and is not timed); the closing table gives verify's time over the
// floor's for each (goal: at most 2) and verify's time per family, which stays
// flat when verify grows linearly with the number of families.
//
//   build/native/bench/kvw_verify_bench [--benchmark_repetitions=5]
//
// KVW_BENCH_ROOTS names a folder to keep the built roots in between runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "family/kv_file_format.h"
#include "foundation/record_pack.h"
#include "platform/env.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/fixture/data_root_builder.h"

namespace {

namespace fx = kvw::tool::fixture;
namespace kf = kvw::kvfile;
using kvw::platform::Env;
using kvw::platform::GetEnv;

constexpr int kSizes[] = {1250, 2500, 5000};

// The roots, built on first use: in KVW_BENCH_ROOTS when set (and kept), else
// in a temporary folder removed at exit.
class Roots {
 public:
  ~Roots() {
    if (!keep_ && !base_.empty()) GetEnv()->RemoveTree(base_);
  }
  const std::string& Root(int families) {
    auto it = roots_.find(families);
    if (it != roots_.end()) return it->second;
    Env* env = GetEnv();
    if (base_.empty()) {
      keep_ = env->GetEnvVar("KVW_BENCH_ROOTS", &base_) && !base_.empty();
      if (!keep_) env->CreateTempDir("kvwvb", &base_);
      env->CreateDirs(base_);
    }
    const std::string root = kvw::platform::JoinPath(base_, "root" + std::to_string(families));
    const std::string done = root + ".done";
    if (!env->FileExists(done)) {
      env->RemoveTree(root);
      env->CreateDirs(root);
      std::fprintf(stderr, "building a data root of %d families in %s ...\n", families,
                   root.c_str());
      fx::DataRootBuilder builder(root);
      fx::RootSpec spec;
      spec.families = families;
      spec.years = {2023, 2024};
      spec.yearlyBytes = 1500;
      std::string error;
      if (!builder.Build(spec, &error)) {
        std::fprintf(stderr, "cannot build the root: %s\n", error.c_str());
        std::exit(1);
      }
      std::unique_ptr<kvw::platform::File> marker;
      kvw::platform::OpenOptions o;
      o.disposition = kvw::platform::Disposition::kCreateAlways;
      env->OpenFile(done, o, &marker);
    }
    return roots_[families] = root;
  }

 private:
  std::string base_;
  bool keep_ = false;
  std::map<int, std::string> roots_;
};

Roots& TheRoots() {
  static Roots roots;
  return roots;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::unique_ptr<kvw::platform::File> f;
  kvw::platform::OpenOptions o;
  o.access = kvw::platform::Access::kRead;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  if (!GetEnv()->OpenFile(path, o, &f).ok() || !f->Size(&size).ok()) return bytes;
  bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  f->ReadAt(0, bytes.data(), bytes.size(), &got);
  bytes.resize(got);
  return bytes;
}

// The floor: every file read once, every packed section and summary slot
// expanded once.
uint64_t Floor(const std::string& root) {
  Env* env = GetEnv();
  uint64_t expanded = 0;
  std::vector<uint8_t> plain(1 << 20);
  auto unpack = [&](uint8_t* data, size_t length) {
    if (length < kvw::kRecHeaderSize) return;
    const uint64_t want = uint64_t(KVW_FLAT_GetDataLenFromHeader(data)) + kvw::kRecHeaderSize;
    if (want > plain.size()) plain.resize(static_cast<size_t>(want));
    unsigned got = 0;
    int code = 0;
    UnpackRecBuff(data, static_cast<unsigned>(length), plain.data(), static_cast<unsigned>(want),
                  &got, &code);
    expanded += got;
  };
  const std::string t1 = kvw::platform::JoinPath(root, "T1");
  ReadAll(kvw::platform::JoinPath(t1, "KV1DB"));
  ReadAll(kvw::platform::JoinPath(t1, "KV1DB.lck"));
  for (int year : {2023, 2024}) {
    const std::string folder = kvw::platform::JoinPath(t1, std::to_string(year));
    std::vector<kvw::platform::DirEntry> entries;
    env->ListDir(folder, "*", &entries);
    for (const kvw::platform::DirEntry& e : entries) {
      std::vector<uint8_t> b = ReadAll(kvw::platform::JoinPath(folder, e.name));
      if (b.size() >= 4 && std::memcmp(b.data(), "KVSF", 4) == 0) {
        for (size_t at = kvw::kSumSlotSize; at + kvw::kSumSlotSize <= b.size();
             at += kvw::kSumSlotSize) {
          if (b[at + 2] != 0 || b[at + 7] != 0) unpack(b.data() + at, kvw::kSumSlotSize);
        }
        continue;
      }
      if (b.size() < kf::kHeaderSize) continue;
      kf::FileHeader h;
      std::memcpy(h.bytes.data(), b.data(), kf::kHeaderSize);
      for (int i = 0; i < h.Count(); ++i) {
        kf::DirEntry d;
        std::memcpy(d.bytes.data(), b.data() + kf::kHeaderSize + kf::kEntrySize * size_t(i),
                    kf::kEntrySize);
        if (!d.Used() || d.Section() == 4 || d.Section() == 6 || d.Section() == 14) continue;
        unpack(b.data() + d.Offset(), static_cast<size_t>(d.Length()));
      }
    }
  }
  return expanded;
}

void Verify(benchmark::State& state, int families) {
  const std::string& root = TheRoots().Root(families);
  fx::DataRootBuilder::InstallKey();
  kvw::tool::Settings settings;
  settings.root = root;
  settings.quiet = true;
  bool sound = true;
  kvw::bench::SideBySide(
      state,
      [&] {
        kvw::tool::VerifyResult result;
        kvw::tool::Verify(settings, &result);
        sound = sound && result.sound() && result.familyFiles.checked == uint64_t(2 * families);
      },
      [&] { benchmark::DoNotOptimize(Floor(root)); });
  if (!sound) state.SkipWithError("verify did not find the root sound");
  state.counters["us_per_family"] = state.counters["ours_ns"] / 1000.0 / families;
}

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("verify us", "floor us");
  for (int n : kSizes) {
    const std::string name = "Verify/families:" + std::to_string(n);
    benchmark::RegisterBenchmark(name.c_str(), Verify, n)->UseManualTime()->Iterations(1);
    reporter.AddRow(name, {0, 2.0, {"us_per_family"}});
  }
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
