// Section reads and writes of the family file container, each beside a peer that
// does only the file work one operation cannot avoid (an exclusive,
// write-through open, the section's bytes and, for a write, the directory), so
// the difference is what the container's validation and bookkeeping cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

using kvw::platform::Env;
using kvw::platform::File;

constexpr int kSections = 20;

struct Fixture {
  std::string dir;
  std::string path;
  CKVFile file;

  explicit Fixture(size_t length) {
    if (!Env::Default()->CreateTempDir("kvwbench", &dir).ok()) std::abort();
    path = kvw::platform::JoinPath(dir, "1.P20");
    if (!file.Init(path.c_str(), 2020, true, false)) std::abort();
    std::vector<unsigned char> data(length, 0x5A);
    for (int i = 0; i < kSections; ++i) {
      if (!file.WriteSection(1011 + i, data.data(), static_cast<unsigned>(length))) std::abort();
    }
  }
  ~Fixture() { Env::Default()->RemoveTree(dir); }
};

std::unique_ptr<File> OpenLikeTheContainer(const std::string& path) {
  kvw::platform::OpenOptions o;
  o.share = kvw::platform::Share::kExclusive;
  o.write_through = true;
  std::unique_ptr<File> f;
  if (!Env::Default()->OpenFile(path, o, &f).ok()) std::abort();
  return f;
}

void BM_ReadSection(benchmark::State& state) {
  size_t length = static_cast<size_t>(state.range(0));
  Fixture fx(length);
  std::vector<unsigned char> buf(length);
  for (auto _ : state) {
    unsigned got = 0;
    if (!fx.file.ReadSection(1021, buf.data(), static_cast<unsigned>(length), &got)) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_PeerOpenAndRead(benchmark::State& state) {
  size_t length = static_cast<size_t>(state.range(0));
  Fixture fx(length);
  std::vector<unsigned char> buf(length);
  uint64_t offset = 144 + 48 * 20 + 10 * length;
  for (auto _ : state) {
    auto f = OpenLikeTheContainer(fx.path);
    if (!f->ReadExactAt(offset, buf.data(), length).ok()) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_WriteSectionInPlace(benchmark::State& state) {
  size_t length = static_cast<size_t>(state.range(0));
  Fixture fx(length);
  std::vector<unsigned char> data(length, 0xA5);
  for (auto _ : state) {
    if (!fx.file.WriteSection(1021, data.data(), static_cast<unsigned>(length))) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_PeerOpenAndWrite(benchmark::State& state) {
  size_t length = static_cast<size_t>(state.range(0));
  Fixture fx(length);
  std::vector<unsigned char> data(length, 0xA5), head(144 + 48 * 20);
  uint64_t offset = 144 + 48 * 20 + 10 * length;
  for (auto _ : state) {
    auto f = OpenLikeTheContainer(fx.path);
    if (!f->ReadExactAt(0, head.data(), head.size()).ok()) std::abort();
    if (!f->WriteAt(offset, data.data(), length).ok()) std::abort();
    if (!f->WriteAt(0, head.data(), head.size()).ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

BENCHMARK(BM_ReadSection)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_PeerOpenAndRead)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_WriteSectionInPlace)->Arg(1024)->Arg(16384);
BENCHMARK(BM_PeerOpenAndWrite)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
