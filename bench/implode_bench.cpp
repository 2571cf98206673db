// Our implode coder against Debian's libstorm (when found) on the same inputs:
// compression and expansion throughput (bytes/second of uncompressed data)
// and the compressed size as a fraction of the input ("ratio").
//
//   cmake --preset native && cmake --build --preset native --target implode_bench &&
//   build/native/bench/implode_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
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

int Register() {
  for (const CorpusFile& f : Corpus()) {
    benchmark::RegisterBenchmark(("Compress/ours/" + f.name).c_str(), BM_Compress<Ours>, &f.bytes);
#if defined(KVW_HAVE_STORM)
    benchmark::RegisterBenchmark(("Compress/storm/" + f.name).c_str(), BM_Compress<Storm>,
                                 &f.bytes);
#endif
  }
  benchmark::RegisterBenchmark("Compress/ours/records", BM_CompressRecords<Ours>);
#if defined(KVW_HAVE_STORM)
  benchmark::RegisterBenchmark("Compress/storm/records", BM_CompressRecords<Storm>);
#endif
  for (const CorpusFile& f : Corpus()) {
    benchmark::RegisterBenchmark(("Expand/ours/" + f.name).c_str(), BM_Expand<Ours>, &f.bytes);
#if defined(KVW_HAVE_STORM)
    benchmark::RegisterBenchmark(("Expand/storm/" + f.name).c_str(), BM_Expand<Storm>, &f.bytes);
#endif
  }
  benchmark::RegisterBenchmark("Expand/ours/records", BM_ExpandRecords<Ours>);
#if defined(KVW_HAVE_STORM)
  benchmark::RegisterBenchmark("Expand/storm/records", BM_ExpandRecords<Storm>);
#endif
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
