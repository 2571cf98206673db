// Our implode coder against Debian's libstorm (when found) on the same inputs:
// compression and expansion throughput (bytes/second of uncompressed data)
// and the compressed size as a fraction of the input ("ratio").
//
//   cmake --preset native && cmake --build --preset native --target implode_bench &&
//   build/native/bench/implode_bench
//
// Each benchmark is repeated five times and reported by its median, and a
// table at the end sets both coders' medians side by side. The repetitions
// of all benchmarks run in a random interleaving, so that both coders of a
// comparison share the machine's good and bad moments (a flag given on the
// command line still decides).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/implode.h"
#include "testing/implode_corpus.h"
#include "testing/storm_oracle.h"

namespace {

using kvw::testing::CorpusFile;

// The interoperability corpus without its tiny files, plus a set of small
// records as the family files hold them.
const std::vector<CorpusFile>& Corpus() {
  static const std::vector<CorpusFile> files = [] {
    std::vector<CorpusFile> all;
    for (auto& f : kvw::testing::ImplodeCorpus()) {
      if (f.bytes.size() >= 40000) all.push_back(std::move(f));
    }
    return all;
  }();
  return files;
}

// 200 keyword-area records of 500 to 8,000 bytes, compressed one by one.
const std::vector<std::vector<uint8_t>>& Records() {
  static const std::vector<std::vector<uint8_t>> recs = [] {
    std::vector<std::vector<uint8_t>> r;
    kvw::testing::CorpusRng rng(77);
    for (int i = 0; i < 200; ++i)
      r.push_back(kvw::testing::CorpusKeywords(500 + rng.Below(7500), i));
    return r;
  }();
  return recs;
}

struct Coder {
  virtual ~Coder() = default;
  virtual size_t Compress(const uint8_t* in, size_t n, uint8_t* out, size_t cap) = 0;
  virtual size_t Expand(const uint8_t* in, size_t n, uint8_t* out, size_t cap) = 0;
};

struct Ours : Coder {
  size_t Compress(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    return kvw::dcl::Compress(in, n, out, cap);
  }
  size_t Expand(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    return kvw::dcl::Expand(in, n, out, cap).written;
  }
};

#if defined(KVW_HAVE_STORM)
// The reference through its callbacks, into preallocated buffers.
struct Storm : Coder {
  struct Io {
    const uint8_t* in;
    size_t n;
    size_t pos;
    uint8_t* out;
    size_t cap;
    size_t len;
  };
  static unsigned Read(char* buf, unsigned* size, void* param) {
    auto* io = static_cast<Io*>(param);
    const size_t k = std::min<size_t>(*size, io->n - io->pos);
    std::memcpy(buf, io->in + io->pos, k);
    io->pos += k;
    return static_cast<unsigned>(k);
  }
  static void Write(char* buf, unsigned* size, void* param) {
    auto* io = static_cast<Io*>(param);
    const size_t k = std::min<size_t>(*size, io->cap - io->len);
    std::memcpy(io->out + io->len, buf, k);
    io->len += k;
  }
  size_t Compress(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    Io io{in, n, 0, out, cap, 0};
    unsigned type = 0;
    unsigned dsize = 4096;
    implode(Read, Write, work.data(), &io, &type, &dsize);
    return io.len;
  }
  size_t Expand(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    Io io{in, n, 0, out, cap, 0};
    explode(Read, Write, work.data(), &io);
    return io.len;
  }
  std::vector<char> work = std::vector<char>(kvw::testing::kStormWorkSize);
};
#endif

template <typename C>
void BM_Compress(benchmark::State& state, const std::vector<uint8_t>* data) {
  C coder;
  std::vector<uint8_t> out(kvw::dcl::MaxCompressedSize(data->size()));
  size_t n = 0;
  for (auto _ : state) {
    n = coder.Compress(data->data(), data->size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(data->size());
}

template <typename C>
void BM_Expand(benchmark::State& state, const std::vector<uint8_t>* data) {
  // Both expand our stream, so that they do the same work.
  std::vector<uint8_t> stream(kvw::dcl::MaxCompressedSize(data->size()));
  stream.resize(kvw::dcl::Compress(data->data(), data->size(), stream.data(), stream.size()));
  C coder;
  std::vector<uint8_t> out(data->size());
  for (auto _ : state) {
    const size_t n = coder.Expand(stream.data(), stream.size(), out.data(), out.size());
    if (n != data->size()) state.SkipWithError("short expansion");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

template <typename C>
void BM_CompressRecords(benchmark::State& state) {
  C coder;
  std::vector<uint8_t> out(kvw::dcl::MaxCompressedSize(8000));
  size_t in = 0;
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& r : Records())
      total += coder.Compress(r.data(), r.size(), out.data(), out.size());
  }
  for (const auto& r : Records()) in += r.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(in);
}

template <typename C>
void BM_ExpandRecords(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> streams;
  size_t in = 0;
  for (const auto& r : Records()) {
    std::vector<uint8_t> s(kvw::dcl::MaxCompressedSize(r.size()));
    s.resize(kvw::dcl::Compress(r.data(), r.size(), s.data(), s.size()));
    streams.push_back(std::move(s));
    in += r.size();
  }
  C coder;
  std::vector<uint8_t> out(8000);
  for (auto _ : state) {
    for (const auto& s : streams) coder.Expand(s.data(), s.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
}

// The rows of the closing table, "direction/input", in the order registered.
std::vector<std::string>& Rows() {
  static std::vector<std::string> rows;
  return rows;
}

// Registers "direction/coder/input".
template <typename... Args>
void Add(const std::string& direction, const std::string& coder, const std::string& input,
         Args&&... args) {
  const std::string row = direction + "/" + input;
  if (std::find(Rows().begin(), Rows().end(), row) == Rows().end()) Rows().push_back(row);
  benchmark::RegisterBenchmark((direction + "/" + coder + "/" + input).c_str(),
                               std::forward<Args>(args)...)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

int Register() {
  for (const CorpusFile& f : Corpus()) {
    Add("Compress", "ours", f.name, BM_Compress<Ours>, &f.bytes);
#if defined(KVW_HAVE_STORM)
    Add("Compress", "storm", f.name, BM_Compress<Storm>, &f.bytes);
#endif
  }
  Add("Compress", "ours", "records", BM_CompressRecords<Ours>);
#if defined(KVW_HAVE_STORM)
  Add("Compress", "storm", "records", BM_CompressRecords<Storm>);
#endif
  for (const CorpusFile& f : Corpus()) {
    Add("Expand", "ours", f.name, BM_Expand<Ours>, &f.bytes);
#if defined(KVW_HAVE_STORM)
    Add("Expand", "storm", f.name, BM_Expand<Storm>, &f.bytes);
#endif
  }
  Add("Expand", "ours", "records", BM_ExpandRecords<Ours>);
#if defined(KVW_HAVE_STORM)
  Add("Expand", "storm", "records", BM_ExpandRecords<Storm>);
#endif
  return 0;
}

const int kRegistered = Register();

}  // namespace

// The console output, then a table of the medians side by side: for each
// input and direction both coders' MiB/s (as the console's M/s) and ours as a
// multiple of the reference's, and for compression both ratios.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  SideBySide() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const std::string& name = r.run_name.function_name;
      const size_t a = name.find('/');
      const size_t b = name.find('/', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      Median& m = medians_[name.substr(0, a) + name.substr(b)];
      const bool ours = name.compare(a + 1, b - a - 1, "ours") == 0;
      const auto bps = r.counters.find("bytes_per_second");
      const auto ratio = r.counters.find("ratio");
      if (bps != r.counters.end()) (ours ? m.ours : m.storm) = bps->second.value / 1048576.0;
      if (ratio != r.counters.end()) (ours ? m.ourRatio : m.stormRatio) = ratio->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-27s %10s %10s %7s %8s %8s\n", "medians", "ours M/s", "ref M/s", "x ref",
                "ratio", "ref");
    for (const std::string& row : Rows()) {
      const auto it = medians_.find(row);
      if (it == medians_.end()) continue;
      const Median& m = it->second;
      std::printf("%-27s %10.1f %10.1f %7.2f", row.c_str(), m.ours, m.storm,
                  m.storm > 0 ? m.ours / m.storm : 0.0);
      if (m.ourRatio > 0) std::printf(" %8.4f %8.4f", m.ourRatio, m.stormRatio);
      std::printf("\n");
    }
  }

 private:
  struct Median {
    double ours = 0;
    double storm = 0;
    double ourRatio = 0;
    double stormRatio = 0;
  };
  std::map<std::string, Median> medians_;  // by "direction/input"
};

int main(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0) {
      console = std::strcmp(argv[i] + 19, "console") == 0;
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (console) {
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
